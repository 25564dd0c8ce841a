// Graph inputs become `external` layers, initializers `constant` layers.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/console.h"
#include "core/default_shape.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/text.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

namespace {

// The shape leaves an extent open at `from` or after.
bool open_from(const IntList& shape, size_t from) {
  for (size_t i = from; i < shape.size(); ++i)
    if (shape[i] < 0) return true;
  return false;
}

IntList graph_input_shape(const onnx::ValueInfoProto& input) {
  IntList shape;
  for (const onnx::TensorShapeProto_Dimension& dim : input.type().tensor_type().shape().dim())
    // An extent with neither a value nor a name is as open as a named one.
    shape.push_back(!dim.dim_param().empty() || !dim.has_dim_value() ? -1 : dim.dim_value());
  return shape;
}

}  // namespace

std::optional<IntList> ONNXImporter::stated_shape(const std::string& name) {
  const onnx::GraphProto& g = onnx_graph();
  auto shape_of = [&](const onnx::ValueInfoProto& v) -> std::optional<IntList> {
    if (v.name() != name || !v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) return std::nullopt;
    IntList shape;
    for (const onnx::TensorShapeProto_Dimension& dim : v.type().tensor_type().shape().dim())
      shape.push_back(dim.has_dim_value() && dim.dim_value() >= 0 ? dim.dim_value() : -1);
    return shape;
  };
  for (const onnx::ValueInfoProto& v : g.value_info())
    if (std::optional<IntList> shape = shape_of(v)) return shape;
  for (const onnx::ValueInfoProto& v : g.output())
    if (std::optional<IntList> shape = shape_of(v)) return shape;
  return std::nullopt;
}

IntList ONNXImporter::input_shape(const std::string& name, const std::optional<IntList>& stated, bool cut) {
  InputShapeRequest request;
  request.origin = origin_;
  request.model_kind = "ONNX";
  request.input = name;
  request.cut = cut;
  request.stated_known = stated.has_value();
  if (stated) request.stated = *stated;
  request.default_shape = default_shape;
  request.given = default_shape_given;
  request.channels_last = input_format == "nhwc";
  request.batch = batch;
  const InputShape fitted = fit_input_shape(request);
  if (fitted.filled) {
    filled_inputs.push_back(name);
    filled_shapes.emplace_back(name, fitted.shape);
    if (!fitted.from_given) guessed_inputs.push_back(name);
    console::print(fitted.line);
  }
  return fitted.shape;
}

std::vector<std::string> ONNXImporter::open_inputs_behind(const std::string& name) {
  // Only on failure: one walk back over the nodes from the tensor.
  std::unordered_map<std::string_view, const onnx::NodeProto*> producer;
  for (const onnx::NodeProto& n : onnx_graph().node())
    for (const std::string& out : n.output()) producer.emplace(out, &n);
  std::vector<std::string> inputs;
  std::unordered_set<std::string_view> seen{name};
  std::vector<std::string_view> stack{name};
  while (!stack.empty()) {
    std::string_view t = stack.back();
    stack.pop_back();
    const LayerGraph::Node* layer = nxgraph->find(t);
    if (layer && layer->attrs.op() == "external") {
      const IntList shape = full_shape(layer->attrs);
      if (open_from(shape, 0)) inputs.emplace_back(t);
      continue;
    }
    auto it = producer.find(t);
    if (it == producer.end()) continue;
    for (const std::string& in : it->second->input())
      if (!in.empty() && seen.insert(in).second) stack.push_back(in);
  }
  std::stable_sort(inputs.begin(), inputs.end(), [&](const std::string& a, const std::string& b) {
    auto pos = [&](const std::string& n) { return std::find(input_names.begin(), input_names.end(), n); };
    return pos(a) < pos(b);
  });
  return inputs;
}

std::string ONNXImporter::open_extent_hint(const std::string& name) {
  const std::vector<std::string> inputs = open_inputs_behind(name);
  if (inputs.empty()) return "";
  std::vector<std::string> listed;
  for (const std::string& in : inputs) listed.push_back("input '" + shown_name(in) + "' " +
      shape_str(full_shape(nxgraph->attrs(in))));
  // A default_shape of an input's rank fills all its open extents.
  const std::string& first = inputs.front();
  return "; it comes from the open extents of " + and_list_text(listed) + ": give a default_shape of " +
         std::to_string(full_shape(nxgraph->attrs(first)).size()) + " extents for '" + shown_name(first) + "'";
}

void ONNXImporter::import_inputs() {
  const onnx::GraphProto& g = onnx_graph();
  // A graph input that an initializer also gives is a default the caller may
  // override: the model runs on its other inputs alone, so it is converted as
  // that constant (import_constants fills its layer) and is no input of the
  // file. Only a cut made at it, or a model with no other input, keeps it an
  // input: input_names holds the requested inputs here once the trimming took them.
  std::unordered_set<std::string_view> stored;
  for (const onnx::TensorProto& init : g.initializer()) stored.insert(init.name());
  const std::unordered_set<std::string> requested(input_names.begin(), input_names.end());
  // A model whose every input has one is fed those listed tensors: as constants
  // the file would have no input at all. Without a cut they stay its inputs,
  // fed in place of the stored values, as the caller clearly means to.
  bool unlisted_left = false;
  for (const onnx::ValueInfoProto& input : g.input())
    unlisted_left = unlisted_left || (import_nxgraph->has_node(input.name()) && !stored.count(input.name()));
  const bool keep_listed = requested.empty() && !unlisted_left;
  std::vector<std::string> kept;
  for (const onnx::ValueInfoProto& input : g.input()) {
    const std::string& name = input.name();
    if (!import_nxgraph->has_node(name)) continue;
    if (stored.count(name) && !requested.count(name)) {
      if (!keep_listed) {
        // Its layer keeps the input's place in the layer order.
        nxgraph->add_node(name);
        continue;
      }
      kept.push_back("'" + shown_name(name) + "'");
    }
    // A kept one, cut at or not, is read as fed: its stored value is no layer's
    // (see import_constants), or a consumer would fold that value in.
    if (stored.count(name)) listed_inputs_kept.insert(name);
    input_names.push_back(name);
    const onnx::TypeProto_Tensor& type = input.type().tensor_type();
    DType dtype = onnx_type_at(type.elem_type(), origin_ + ": input '" + shown_name(name) + "'");

    IntList shape = graph_input_shape(input);
    std::string format = shape.size() == 4 ? input_format : "none";
    // An input of open extents takes the default shape's (see input_shape).
    shape = input_shape(name, shape, false);
    nxgraph->add_node(name, Attributes{{keys::op, "external"},
                                       {keys::datatype, dtype},
                                       {keys::format, format},
                                       {keys::output_shape, shape}});
    // An input of more than four extents is held as every other layer is, without
    // its leading 1, so the layers that read it state what they compute. Other
    // such inputs keep their extents: a consumer that cannot take them refuses
    // them by its own name, and a reshape may still read them whole.
    if (shape.size() > 4 && shape[0] == 1) apply_five_dim_rule(name);
  }
  if (!kept.empty())
    console::print("WARNING: every input of the model also has an initializer: " + and_list_text(kept) +
                   (kept.size() == 1 ? " is" : " are") +
                   " kept as inputs of the file, fed in place of the stored values, because the model has no other");
}

void ONNXImporter::import_constants() {
  for (const onnx::TensorProto& init : onnx_graph().initializer()) {
    const std::string& name = init.name();
    if (!import_nxgraph->has_node(name) || listed_inputs_kept.count(name)) continue;
    DType dtype = onnx_type_at(init.data_type(), origin_ + ": initializer '" + shown_name(name) + "'");
    Tensor value = tensor_value(init, "initializer '" + shown_name(name) + "'");
    IntList shape = value.shape();
    // A graph input of the same name held its own extents; the value's count.
    if (LayerGraph::Node* listed = nxgraph->find(name)) listed->attrs.erase("base_shape");
    nxgraph->add_node(name, Attributes{{keys::op, "constant"},
                                       {keys::datatype, dtype},
                                       {keys::format, "none"},
                                       {keys::output_shape, shape},
                                       {keys::np_tensor, value}});
    if (shape.size() > 4) {
      apply_five_dim_rule(name, true);
      Attributes& layer = nxgraph->attrs(name);
      layer.set(keys::np_tensor, value.reshaped(layer.at(keys::output_shape).as_ints()));
    }
  }
}

}  // namespace ovm::onnx_frontend
