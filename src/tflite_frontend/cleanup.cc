// Clean-up of the imported graph, run between the two node counts of run(): values
// computed at import become constants, constant filters move to [H, W, I, O], pads
// fold into the convolution behind them, fused activations outside convolutions
// become layers of their own, and what no output needs is removed.
#include "tflite_frontend/cleanup.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/wiring.h"
#include "tflite_frontend/importer.h"
#include "tflite_frontend/tables.h"
#include "core/text.h"

namespace ovm::tflite_frontend {

namespace {

// The keys a layer keeps when it becomes a source layer (a constant, or an
// external layer cut out of the graph).
constexpr std::array<std::string_view, 8> kConstantKeys = {
    keys::op, keys::datatype, keys::np_tensor, keys::output_shape, "quant_scale", "zero_point", "quant_axis", keys::format};
constexpr std::array<std::string_view, 7> kExternalKeys = {
    keys::op, keys::datatype, keys::output_shape, "quant_scale", "zero_point", "quant_axis", keys::format};

// Axis k of a cleaned filter is axis kFilterAxes[k] of the stored one.
constexpr std::array<int64_t, 4> kFilterAxes = {1, 2, 3, 0};
// The same for the [1, H, W, M] filter of a depthwise convolution of a
// one-channel input: it has one group, and a one-group convolution reads its
// filter as [H, W, in, out], so the multiplier's channels stay last.
constexpr std::array<int64_t, 4> kOneGroupDepthwiseAxes = {1, 2, 0, 3};

template <size_t N>
void keep_only(Attributes& record, const std::array<std::string_view, N>& keep) {
  std::vector<std::string> drop;
  for (const auto& [key, value] : record)
    if (std::find(keep.begin(), keep.end(), key) == keep.end()) drop.push_back(key);
  for (const auto& key : drop) record.erase(key);
}

// A convolution of one group whose stored filter is [1, H, W, O] with O its own
// output channel count: a depthwise convolution of a one-channel input (a regular
// filter would be [O, H, W, in]). With O = 1 both layouts hold the same bytes; a
// quantization axis on the last axis then tells the depthwise one.
bool one_group_depthwise(const Attributes& conv, const Shape& stored, bool quantized_on_last_axis) {
  if (conv.op() != "conv") return false;
  const Value* groups = conv.find("groups");
  const Value* shape = conv.find(keys::output_shape);
  if (!groups || !groups->is_int() || groups->as_int() != 1 || !shape || !shape->is<IntList>()) return false;
  const IntList& out = shape->as_ints();
  if (out.size() != 4 || stored[0] != 1 || stored[3] != out[3]) return false;
  return out[3] > 1 || quantized_on_last_axis;
}

void remove_in_edges(LayerGraph& g, const std::string& name) {
  for (const auto& producer : g.predecessors(name)) g.remove_edge(producer, name);
}

// --- values ----------------------------------------------------------------------------

Tensor tensor_of(const Value& v, std::string_view what) {
  if (v.is<Tensor>()) return v.as_tensor();
  if (v.is_bool()) return Tensor::scalar(DType::Bool, v.as_bool() ? 1 : 0);
  if (v.is_int()) return ops::scalar_int(v.as_int());
  if (v.is_real()) return ops::scalar_real(v.as_real());
  if (v.is<IntList>()) return ops::from_ints(v.as_ints());
  if (v.is<RealList>()) return ops::from_reals(v.as_reals());
  throw TypeError(std::string(what) + " holds a " + std::string(v.kind_name()) + ", not an array");
}

bool is_numeric(DType t) {
  DKind k = dtype_kind(t);
  return k == DKind::Bool || k == DKind::Int || k == DKind::Float;
}

// A plain number, or an array holding exactly one number.
std::optional<double> single_number(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_real()) return v.as_real();
  if (v.is<IntList>() && v.as_ints().size() == 1) return static_cast<double>(v.as_ints()[0]);
  if (v.is<RealList>() && v.as_reals().size() == 1) return v.as_reals()[0];
  if (v.is<Tensor>()) {
    const Tensor& t = v.as_tensor();
    if (t.numel() == 1 && is_numeric(t.dtype())) return t.get_double(0);
  }
  return std::nullopt;
}

// Every element of a numeric value (plain number, list or array).
std::optional<std::vector<double>> numbers(const Value& v) {
  if (v.is<Tensor>()) {
    const Tensor& t = v.as_tensor();
    if (!is_numeric(t.dtype())) return std::nullopt;
    return ops::to_reals(t);
  }
  if (v.is<IntList>()) return std::vector<double>(v.as_ints().begin(), v.as_ints().end());
  if (v.is<RealList>()) return v.as_reals();
  if (auto one = single_number(v)) return std::vector<double>{*one};
  return std::nullopt;
}

Tensor float_activation(const Tensor& x, std::string_view activation) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (activation == "relu") return ops::clip(x, 0.0, inf);
  if (activation == "relu6") return ops::clip(x, 0.0, 6.0);
  if (activation == "tanh") return ops::unary(ops::UnaryOp::Tanh, x);
  // sigmoid; the caller admits no other kind
  Tensor one = ops::scalar_real(1.0);
  Tensor e = ops::unary(ops::UnaryOp::Exp, ops::unary(ops::UnaryOp::Neg, x));
  return ops::astype(ops::div(one, ops::add(one, e)), x.dtype());
}

// The value of a layer computed at import, with its fused activation applied:
// the activation key goes when the layer becomes a constant, so its effect must
// be in the value by then.
Tensor activated_value(const std::string& layer, const Tensor& value, const Attributes& record,
                       std::string_view activation) {
  auto refuse = [&](const std::string& why) {
    return ValueError("Cannot apply the fused activation '" + std::string(activation) + "' of layer '" +
        shown_name(layer) +
                      "' to its computed value: " + why);
  };
  static const std::unordered_set<std::string_view> known = {"relu", "relu6", "tanh", "sigmoid"};
  if (!known.count(activation)) throw refuse("the activation is unknown");
  const DType dt = value.dtype();
  if (dtype_is_float(dt)) return float_activation(value, activation);
  if (!dtype_is_integer(dt))
    throw refuse("its element type " + std::string(dtype_name(dt)) + " is not numeric");

  constexpr double inf = std::numeric_limits<double>::infinity();
  const Value* scale_v = record.find("quant_scale");
  const Value* zero_v = record.find("zero_point");
  if (!scale_v || !zero_v) {
    // Plain integers: the clamping activations apply as they stand.
    if (activation == "relu") return ops::clip(value, 0.0, inf);
    if (activation == "relu6") return ops::clip(value, 0.0, 6.0);
    throw refuse("the value holds integers without quantization");
  }
  auto scales = numbers(*scale_v);
  auto zeros = numbers(*zero_v);
  if (!scales || !zeros || scales->size() != 1 || zeros->size() != 1)
    throw refuse("the value is not quantized per tensor");
  const double scale = (*scales)[0], zero = (*zeros)[0];
  if (!std::isfinite(scale) || scale <= 0) throw refuse("its quantization scale is not a positive number");
  // Stored values: real 0 is the zero point, real 6 its quantized counterpart.
  if (activation == "relu") return ops::clip(value, zero, inf);
  if (activation == "relu6") return ops::clip(value, zero, zero + std::round(6.0 / scale));
  Tensor real = ops::mul(ops::sub(ops::astype(value, DType::Float64), ops::scalar_real(zero)),
                         ops::scalar_real(scale));
  Tensor act = float_activation(real, activation);
  Tensor stored = ops::add(ops::rint(ops::div(act, ops::scalar_real(scale))), ops::scalar_real(zero));
  // Back into the stored type, saturating at its range.
  double lo = -9.2e18, hi = 9.2e18;
  switch (dt) {
    case DType::Int8: lo = -128, hi = 127; break;
    case DType::UInt8: lo = 0, hi = 255; break;
    case DType::Int16: lo = -32768, hi = 32767; break;
    case DType::UInt16: lo = 0, hi = 65535; break;
    case DType::Int32: lo = -2147483648.0, hi = 2147483647.0; break;
    case DType::UInt32: lo = 0, hi = 4294967295.0; break;
    case DType::UInt64: lo = 0; break;
    default: break;
  }
  return ops::astype(ops::clip(stored, lo, hi), dt);
}

// --- padding folding ------------------------------------------------------------------

const IntList* int_list(const Attributes& record, std::string_view key) {
  const Value* v = record.find(key);
  return v && v->is<IntList>() ? &v->as_ints() : nullptr;
}

// A pad folds into its convolution only when the convolution's own padding
// would produce the same elements: amounts on height and width only, none of
// them negative, and a fill that equals what the convolution pads with (0, or
// the input's zero point when the input is quantized).
bool pad_folds_into(const LayerGraph& g, const std::string& pad_name, const Attributes& pad,
                    const Attributes& conv) {
  // The pad feeds a filter or a bias, which read the padded tensor.
  if (conv.str(keys::input) != pad_name || refers_to_besides(conv, pad_name, keys::input)) return false;
  const IntList* ph = int_list(pad, "head");
  const IntList* pt = int_list(pad, "tail");
  const IntList* ch = int_list(conv, "head");
  const IntList* ct = int_list(conv, "tail");
  if (!ph || !pt || !ch || !ct) return false;
  if (ph->size() != 4 || pt->size() != 4 || ch->size() != 4 || ct->size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if ((*ph)[i] < 0 || (*pt)[i] < 0) return false;
    if ((i == 0 || i == 3) && ((*ph)[i] != 0 || (*pt)[i] != 0)) return false;
  }
  std::string_view input = pad.str(keys::input);
  const LayerGraph::Node* source = input.empty() ? nullptr : g.find(input);
  if (!source) return false;

  double fill = 0;
  if (const Value* v = pad.find("value")) {
    auto n = single_number(*v);
    if (!n) return false;
    fill = *n;
  }
  const Value* zero_point = source->attrs.find("zero_point");
  if (!zero_point) zero_point = pad.find("zero_point");
  if (!zero_point) return fill == 0;
  auto zeros = numbers(*zero_point);
  if (!zeros || zeros->empty()) return false;
  return std::all_of(zeros->begin(), zeros->end(), [&](double z) { return z == fill; });
}

// True when a layer reads `filter` other than as the filter of a convolution:
// such a reader must keep seeing the stored order.
bool read_by_other_layers(const LayerGraph::Node* filter) {
  for (const LayerGraph::Node* reader : filter->succ) {
    const Attributes& a = reader->attrs;
    const std::string_view op = a.op();
    if (op != "conv" && op != "transpose_conv") return true;
    if (a.str(keys::filter) != filter->name || refers_to_besides(a, filter->name, keys::filter)) return true;
  }
  return false;
}

}  // namespace

// --- the sequence -----------------------------------------------------------------------

void TFLiteImporter::clean_graph() {
  using Step = void (TFLiteImporter::*)();
  static constexpr std::pair<Step, std::string_view> kSteps[] = {
      {&TFLiteImporter::modify_to_constants, "modify_to_constants"},
      {&TFLiteImporter::clean_filters, "clean_filters"},
      {&TFLiteImporter::fold_padding, "fold_padding"},
      {&TFLiteImporter::expand_activations, "expand_activations"},
      {&TFLiteImporter::prune_graph, "prune_graph"},
  };
  for (const auto& [step, name] : kSteps) checked_step(*nxgraph, name, [&] { (this->*step)(); });
}

void TFLiteImporter::modify_to_constants() {
  LayerGraph& g = *nxgraph;
  for (LayerGraph::Node* node : g.node_list()) {
    Attributes& record = node->attrs;
    if (record.op() == "constant") continue;
    Value* value = record.find(keys::np_tensor);
    if (!value) continue;
    if (const Value* act = record.find("activation"); act && act->is_string() && act->as_string() != "linear") {
      Tensor computed = tensor_of(*value, "np_tensor of layer '" + shown_name(node->name) + "'");
      *value = activated_value(node->name, computed, record, act->as_string());
    }
    record.set(keys::op, "constant");
    keep_only(record, kConstantKeys);
    remove_in_edges(g, node->name);
  }
}

void TFLiteImporter::clean_filters() {
  LayerGraph& g = *nxgraph;
  std::unordered_set<std::string> cleaned_filters;
  std::unordered_map<std::string, std::string> copies;  // shared filter -> the convolutions' copy
  for (LayerGraph::Node* node : g.node_list()) {
    std::string_view op = node->attrs.op();
    if (op != "conv" && op != "transpose_conv") continue;
    std::string filter_name = node->attrs.at(keys::filter).as_string(keys::filter);
    const Attributes& source = g.attrs(filter_name);
    if (source.op() != "constant") {
      // A transposed convolution's filter is turned when the model is written;
      // a value the model computes cannot be.
      if (op == "transpose_conv")
        throw ValueError(origin_ + ": the transposed convolution '" + shown_name(node->name) + "' reads its filter '" +
                         shown_name(filter_name) + "', which is " +
                         (source.op() == "external" ? std::string("an input of the model")
                                                    : "computed by a " + std::string(source.op()) + " layer") +
                         ", not a constant: its filter must be stored in the model");
      console::print(format_message(filter_not_constant_warning, node->name));
      continue;
    }
    if (cleaned_filters.count(filter_name)) continue;
    if (auto copied = copies.find(filter_name); copied != copies.end()) {
      repoint_key(g, node, keys::filter, copied->second);
      continue;
    }
    if (read_by_other_layers(g.find(filter_name))) {
      // The other readers keep the stored order: the convolutions share a copy.
      const std::string copy_name = g.unique_name(filter_name + "_filter", "");
      g.add_node(copy_name, source);
      repoint_key(g, node, keys::filter, copy_name);
      copies.emplace(filter_name, copy_name);
      filter_name = copy_name;
    }
    Attributes& filter = g.attrs(filter_name);

    const Tensor& stored = filter.at(keys::np_tensor).as_tensor(keys::np_tensor);
    if (stored.ndim() != 4)
      throw ValueError("The filter '" + shown_name(filter_name) + "' of layer '" + shown_name(node->name) + "' has " +
                       std::to_string(stored.ndim()) + " dimensions, not 4");
    const Value* axis = filter.find("quant_axis");
    const int64_t old_axis = axis ? axis->as_int("quant_axis") : -1;
    const std::array<int64_t, 4>& axes =
        one_group_depthwise(node->attrs, stored.shape(), old_axis == 3) ? kOneGroupDepthwiseAxes : kFilterAxes;
    std::optional<int64_t> new_axis;
    if (axis) {
      auto at = std::find(axes.begin(), axes.end(), old_axis);
      if (at == axes.end())
        throw ValueError("The filter '" + shown_name(filter_name) + "' has quant_axis " + std::to_string(old_axis) +
                         ", outside 0 to 3");
      new_axis = at - axes.begin();
    }
    // In the stored bytes' place when nothing else sees them; else a new array,
    // so whoever else holds the stored one keeps seeing it unchanged.
    const std::vector<int64_t> perm(axes.begin(), axes.end());
    std::optional<Tensor> in_place = transpose_in_place(stored, perm);
    Tensor moved = in_place ? std::move(*in_place) : ops::transpose(stored, perm);
    IntList shape(moved.shape().begin(), moved.shape().end());
    filter.set(keys::np_tensor, std::move(moved));
    filter.set(keys::output_shape, std::move(shape));
    if (new_axis) filter.set("quant_axis", *new_axis);
    cleaned_filters.insert(filter_name);
  }
  // The room for moving filters is not needed past here.
  std::vector<uint8_t>().swap(scratch_);
}

void TFLiteImporter::fold_padding() {
  LayerGraph& g = *nxgraph;
  const std::unordered_set<std::string_view> outputs(output_names.begin(), output_names.end());
  std::vector<std::string> folded;
  for (LayerGraph::Node* node : g.node_list()) {
    const Attributes& pad = node->attrs;
    if (pad.op() != "pad" || node->succ.size() != 1) continue;
    LayerGraph::Node* consumer = node->succ.front();
    Attributes& conv = consumer->attrs;
    if (conv.op() != "conv") continue;
    // A listed output must keep its layer.
    if (outputs.count(node->name)) continue;
    if (!pad_folds_into(g, node->name, pad, conv)) continue;

    const IntList& pad_head = pad.at("head").as_ints();
    const IntList& pad_tail = pad.at("tail").as_ints();
    IntList head = conv.at("head").as_ints();
    IntList tail = conv.at("tail").as_ints();
    for (size_t i = 0; i < pad_head.size(); ++i) {
      head[i] += pad_head[i];
      tail[i] += pad_tail[i];
    }
    conv.set("head", std::move(head));
    conv.set("tail", std::move(tail));
    std::string source(pad.str(keys::input));
    conv.set(keys::input, source);
    g.add_edge(source, consumer->name);
    folded.push_back(node->name);
  }
  g.remove_nodes_from(folded);
}

void TFLiteImporter::expand_activations() {
  LayerGraph& g = *nxgraph;
  struct Split {
    std::string name;
    std::string activation;
    Value datatype;
    Value output_shape;
  };
  std::vector<Split> splits;
  for (LayerGraph::Node* node : g.node_list()) {
    Attributes& record = node->attrs;
    if (record.op() == "conv") continue;
    Value* act = record.find("activation");
    if (!act || !act->is_string() || act->as_string() == "linear") continue;
    splits.push_back({node->name, act->as_string(), record.at(keys::datatype), record.at(keys::output_shape)});
    *act = Value("linear");
  }
  if (splits.empty()) return;

  // The pre-activation layers move to free names: "<name>_preact_ov", or the
  // first free "_1", "_2", ... after it when that is taken. The names the split
  // layers leave are reserved for their activation layers.
  std::unordered_set<std::string> reserved;
  for (const auto& s : splits) reserved.insert(s.name);
  std::vector<std::string> preact_names;
  for (const auto& s : splits) {
    std::string base = s.name + std::string(preact_suffix);
    std::string candidate = base;
    for (size_t k = 1; g.has_node(candidate) || reserved.count(candidate); ++k)
      candidate = base + "_" + std::to_string(k);
    reserved.insert(candidate);
    preact_names.push_back(candidate);
  }
  for (size_t i = 0; i < splits.size(); ++i) g.relabel(splits[i].name, preact_names[i]);

  for (size_t i = 0; i < splits.size(); ++i) {
    const Split& s = splits[i];
    const std::string& pre = preact_names[i];
    Attributes activation_layer{{keys::op, s.activation}, {keys::x, pre}, {keys::datatype, s.datatype},
                                {keys::output_shape, s.output_shape}};
    const Attributes& pre_record = g.attrs(pre);
    if (pre_record.contains("quant_scale"))
      for (std::string_view key : {"quant_scale", "zero_point", "quant_axis"})
        if (const Value* v = pre_record.find(key)) activation_layer.set(key, *v);
    g.add_node(s.name, activation_layer);
    for (const auto& consumer : g.successors(pre)) {
      g.remove_edge(pre, consumer);
      g.add_edge(s.name, consumer);
    }
    g.add_edge(pre, s.name);
  }
}

void TFLiteImporter::prune_graph() {
  LayerGraph& g = *nxgraph;
  // The writer looks every listed output up as a layer: an output whose operator
  // was not converted cannot be written.
  for (const auto& name : output_names)
    if (!g.has_node(name)) {
      // Only on failure: a scan of the tensors for the one of that name.
      for (int32_t t = 0; t < tensor_count(); ++t) {
        if (tensor_name(t) != name) continue;
        if (std::optional<std::string> why = unsupported.explain({std::to_string(t)}))
          throw ValueError(*why + "; the model output '" + shown_name(name) + "' has no layer");
      }
      throw ValueError("The model output '" + shown_name(name) +
                       "' has no layer in the imported graph: the operator that computes it was not converted");
    }

  std::unordered_set<std::string> explored;
  std::vector<std::string> to_explore(output_names.rbegin(), output_names.rend());
  std::unordered_set<std::string> waiting(to_explore.begin(), to_explore.end());
  while (!to_explore.empty()) {
    std::string name = std::move(to_explore.back());
    to_explore.pop_back();
    waiting.erase(name);
    if (!explored.insert(name).second) continue;
    if (const LayerGraph::Node* node = g.find(name))
      for (const LayerGraph::Node* producer : node->pred)
        if (!explored.count(producer->name) && waiting.insert(producer->name).second)
          to_explore.push_back(producer->name);
  }
  // Model inputs stay even when no output reads them: the caller feeds them.
  for (const auto& name : input_names) explored.insert(name);

  std::vector<std::string> remove_nodes;
  for (const auto& name : g.nodes())
    if (!explored.count(name)) remove_nodes.push_back(name);
  g.remove_nodes_from(remove_nodes);
}

void TFLiteImporter::find_subgraph() {
  LayerGraph& g = *nxgraph;
  auto all_layers = [&](const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return g.has_node(n); });
  };
  if (!all_layers(trim_input_names) || !all_layers(trim_output_names)) {
    console::print(subgraph_names_warning);
    return;
  }
  if (!trim_input_names.empty()) input_names = trim_input_names;
  for (const auto& name : input_names) {
    LayerGraph::Node* node = g.find(name);
    if (!node || node->attrs.op() == "external") continue;
    node->attrs.set(keys::op, "external");
    keep_only(node->attrs, kExternalKeys);
    remove_in_edges(g, name);
  }
  if (!trim_output_names.empty()) output_names = trim_output_names;
}

}  // namespace ovm::tflite_frontend
