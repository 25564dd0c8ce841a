// Filter permutation: convolution weights go from the ONNX order to the one the
// writer takes, kernel axes first.
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "core/keys.h"
#include "onnx_frontend/layout/layout.h"
#include "core/text.h"

namespace ovm::onnx_frontend::layout {

namespace {

// The new position of data axis `axis` under `perm` (negative axes count from the end).
int64_t moved_axis(int64_t axis, const IntList& perm, const std::string& layer) {
  int64_t a = axis < 0 ? axis + static_cast<int64_t>(perm.size()) : axis;
  for (size_t i = 0; i < perm.size(); ++i)
    if (perm[i] == a) return static_cast<int64_t>(i);
  throw ValueError("layer '" + shown_name(layer) + "': quant_axis " + std::to_string(axis) +
                   " is not an axis of a four-dimensional filter");
}

// Permutes the constant's value; returns the new extents. The value is passed
// as the record holds it (no second handle), so it may be moved in place.
IntList permute_value(Attributes& constant, const IntList& perm, const MoveAxes& move_axes) {
  Tensor permuted = move_axes(constant.at(keys::np_tensor).as_tensor(keys::np_tensor), perm);
  IntList shape(permuted.shape().begin(), permuted.shape().end());
  constant.set(keys::np_tensor, std::move(permuted));
  constant.set(keys::output_shape, shape);
  return shape;
}

void remap_quant_axis(Attributes& layer, const IntList& perm, const std::string& name) {
  if (Value* v = layer.find("quant_axis")) *v = Value(moved_axis(v->as_int("quant_axis"), perm, name));
}

// The order a convolution's filter takes: kernel axes first, then the weight's
// leading axes in their order ([h, w, in, out] for a transposed convolution,
// the order the TFLite route gives the file too, and for a grouped one); a
// plain convolution's [out, in] is swapped.
const IntList& filter_order(const Attributes& layer) {
  static const IntList kKeptOrder{2, 3, 0, 1}, kSwappedOrder{2, 3, 1, 0};
  const bool keep_channel_order =
      layer.required_op() == "transpose_conv" || layer.at("groups").as_int("groups") != 1;
  return keep_channel_order ? kKeptOrder : kSwappedOrder;
}

// True when every reader of `filter` takes it as the filter of a convolution
// in the order `perm`: only then is the one stored value permuted for all.
bool read_only_as_filter(const LayerGraph::Node* filter, const IntList& perm) {
  for (const LayerGraph::Node* reader : filter->succ) {
    const Attributes& a = reader->attrs;
    // A layer whose value was worked out at import no longer reads the filter.
    if (a.contains(keys::np_tensor)) continue;
    const std::string_view op = a.op();
    if (op != "conv" && op != "transpose_conv") return false;
    if (a.str(keys::filter) != filter->name || filter_order(a) != perm) return false;
    // A reference under another key (a bias) would see the permuted value too.
    if (refers_to_besides(a, filter->name, keys::filter)) return false;
  }
  return true;
}

// Gives `conv` a filter layer of its own (and, behind a dequant, a weight of its
// own), so the permutation leaves the value other layers read as it is.
std::string own_filter(LayerGraph& graph, LayerGraph::Node* conv, const std::string& filter) {
  Attributes copy = graph.attrs(filter);
  const std::string copy_name = graph.unique_name(filter + "_filter", "");
  std::string weight_copy;
  if (copy.required_op() == "dequant") {
    const std::string weight = text(copy, "x");
    weight_copy = graph.unique_name(weight + "_filter", "");
    graph.add_node(weight_copy, graph.attrs(weight));
    copy.set(keys::x, weight_copy);
  }
  graph.add_node(copy_name, std::move(copy));
  if (!weight_copy.empty()) graph.add_edge(weight_copy, copy_name);
  repoint_key(graph, conv, keys::filter, copy_name);
  return copy_name;
}

// Why `record`, which `subject` names, has no value to permute.
std::string not_constant(const std::string& subject, const Attributes& record) {
  const std::string& op = record.required_op();
  return subject + (op == "external" ? " is a graph input" : " is computed inside the model (a " + op + " layer)") +
         ", not a constant; it must be an initializer (or folded to one)";
}

bool is_float(const Attributes& record) {
  const Value* v = record.find(keys::datatype);
  return v && v->is<DType>() && dtype_kind(v->as_dtype()) == DKind::Float;
}

}  // namespace

void clean_filters(LayerGraph& graph, const MoveAxes& move_axes) {
  std::unordered_set<std::string> cleaned_filters;
  std::unordered_map<std::string, std::string> copies;  // filter and order -> the permuted copy
  for (LayerGraph::Node* node : graph.node_list()) {
    const std::string& op = node->attrs.required_op();
    if (op != "conv" && op != "transpose_conv") continue;
    std::string filter = text(node->attrs, "filter");
    graph.attrs(filter);  // a missing layer is the KeyError naming it
    // A shared filter is permuted once, for the first layer that reads it.
    if (cleaned_filters.count(filter)) continue;
    const IntList& perm = filter_order(node->attrs);
    // Convolutions that take a copied value in the same order share one copy.
    std::string key = filter;
    for (int64_t a : perm) {
      key += ',';
      key += std::to_string(a);
    }
    if (auto it = copies.find(key); it != copies.end()) {
      repoint_key(graph, node, keys::filter, it->second);
      continue;
    }
    // A value that other layers read as it is, or a weight behind a dequant that
    // others read, is copied for the convolutions rather than permuted under them.
    const LayerGraph::Node* filter_node = graph.find(filter);
    bool shared = !read_only_as_filter(filter_node, perm);
    if (!shared && filter_node->attrs.required_op() == "dequant") {
      const LayerGraph::Node* weight = graph.find(text(filter_node->attrs, "x"));
      shared = weight && weight->succ.size() > 1;
    }
    if (shared) filter = copies[key] = own_filter(graph, node, filter);
    Attributes& f = graph.attrs(filter);
    const std::string& filter_op = f.required_op();
    if (filter_op == "dequant") {
      const std::string weight = text(f, "x");
      Attributes& q = graph.attrs(weight);
      if (q.required_op() != "constant") {
        const std::string subject = "The filter of layer '" + shown_name(node->name) + "' dequantizes '" +
            shown_name(weight) + "', which";
        throw ValueError("Unable to transpose quantized filter. " + not_constant(subject, q));
      }
      // Check the axis before changing anything, then move the weight's own
      // quantization axis with its data too, so it keeps naming the channels.
      if (const Value* v = f.find("quant_axis")) moved_axis(v->as_int("quant_axis"), perm, filter);
      if (const Value* v = q.find("quant_axis")) moved_axis(v->as_int("quant_axis"), perm, weight);
      f.set(keys::output_shape, permute_value(q, perm, move_axes));
      remap_quant_axis(q, perm, weight);
    } else if (filter_op == "constant") {
      if (const Value* v = f.find("quant_axis")) moved_axis(v->as_int("quant_axis"), perm, filter);
      permute_value(f, perm, move_axes);
    } else if (filter_op == "external" && is_float(f)) {
      // A float filter is not quantized: the message would send the user the wrong way.
      throw ValueError(not_constant(op + " layer '" + shown_name(node->name) + "': its filter '" + shown_name(filter) +
          "'", f));
    } else {
      throw ValueError("Unable to transpose quantized filter. " +
                       not_constant("The filter '" + shown_name(filter) + "' of layer '" + shown_name(node->name) +
                           "'", f));
    }
    remap_quant_axis(f, perm, filter);
    cleaned_filters.insert(filter);
  }
}

}  // namespace ovm::onnx_frontend::layout
