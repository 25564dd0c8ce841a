// Graph inputs become `external` layers, initializers `constant` layers.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/console.h"
#include "core/default_shape.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/text.h"
#include "core/trim.h"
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

std::vector<std::string> ONNXImporter::cut_inputs() {
  std::vector<std::string> names;
  if (trim_input_names.empty()) return names;
  const onnx::GraphProto& g = onnx_graph();
  std::unordered_set<std::string_view> given;
  for (const onnx::ValueInfoProto& input : g.input()) given.insert(input.name());
  for (const onnx::TensorProto& init : g.initializer()) given.insert(init.name());
  // Only a node's first output gives way to an input (see import_nodes).
  std::unordered_set<std::string_view> first_outputs;
  for (const onnx::NodeProto& node : g.node())
    if (node.output_size() > 0) first_outputs.insert(node.output(0));
  for (const std::string& name : trim_input_names)
    if (import_nxgraph->has_node(name) && !given.count(name) && first_outputs.count(name) &&
        std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  return names;
}

void ONNXImporter::check_default_shape() {
  // The built-in default gives way to what the model states (input_shape fits
  // it to each input); only a default the caller gave can be wrong.
  if (!default_shape_given) return;
  // The inputs whose open extents default_shape fills, as the model states them.
  struct Open {
    std::string name;
    IntList stated;
    bool cut;
  };
  // Inputs of another rank that leave extents past the batch open keep them: no
  // default_shape of this rank fills them, which advice to change it must tell.
  std::vector<Open> open, other_rank;
  auto note = [&](const std::string& name, const IntList& shape, bool cut) {
    if (shape.size() == default_shape.size() ? open_from(shape, 0) : open_from(shape, 1))
      (shape.size() == default_shape.size() ? open : other_rank).push_back({name, shape, cut});
  };
  for (const onnx::ValueInfoProto& input : onnx_graph().input())
    if (import_nxgraph->has_node(input.name())) note(input.name(), graph_input_shape(input), false);
  for (const std::string& name : cut_inputs())
    if (std::optional<IntList> shape = stated_shape(name)) note(name, *shape, true);
  if (open.empty()) return;
  for (size_t i = 0; i < default_shape.size(); ++i)
    if (default_shape[i] < 1)
      throw ValueError(origin_ + ": the default shape " + int_list_text(default_shape) + " has the extent " +
                       std::to_string(default_shape[i]) + " at axis " + std::to_string(i) +
                       ", which no open extent of an input can take: give default_shape extents of at least 1");
  auto label = [](const Open& in) { return std::string(in.cut ? "cut input '" : "input '") + in.name + "'"; };
  std::vector<std::string> other_items;
  for (const Open& in : other_rank)
    other_items.push_back(label(in) + " " + int_list_text(in.stated) + " of " + std::to_string(in.stated.size()) +
                          " extents");
  std::string others;
  if (!other_items.empty())
    others = "; " + and_list_text(other_items) + " leave" + std::string(other_rank.size() == 1 ? "s" : "") +
              " extents open too, which no default_shape of " + std::to_string(default_shape.size()) +
              " extents fills: state them in the model, or convert a part without " +
              (other_rank.size() == 1 ? "it" : "them") + ", cut with subgraph_names";

  const bool channels_last = input_format == "nhwc";
  // One shape serves them all only where no two state different extents on one
  // axis: any other default overrides what one of them states.
  std::vector<IntList> shapes;
  for (const Open& in : open) shapes.push_back(in.stated);
  const std::optional<IntList> merged = agreed_extents(shapes);
  if (!merged) {
    std::vector<std::string> listed, needs;
    const bool in_model_order =
        std::any_of(open.begin(), open.end(), [&](const Open& in) { return keeps_stated(in.stated, default_shape); });
    for (const Open& in : open) {
      listed.push_back(label(in) + " " + int_list_text(in.stated));
      needs.push_back("'" + in.name + "' " +
                      int_list_text(fitting_default(in.stated, default_shape, channels_last, in_model_order)));
    }
    throw ValueError(origin_ + ": " + and_list_text(listed) +
                     " leave extents open, and one default_shape cannot fill them all, as they state different "
                     "extents on one axis (they would need " + and_list_text(needs) +
                     "): state their extents in the model, or convert a part whose inputs one shape serves, cut "
                     "with subgraph_names at the tensors to start from" + others);
  }
  std::vector<const Open*> contradicted;
  for (const Open& in : open)
    if (!keeps_stated(in.stated, default_shape)) contradicted.push_back(&in);
  if (contradicted.empty()) return;
  // The default is taken position by position; where that would override an
  // extent the model states, it was meant for another axis order, and the
  // mismatch would only surface later, in some layer's shape check.
  std::vector<std::string> listed;
  for (const Open* in : contradicted)
    listed.push_back(label(*in) + (listed.empty() ? " has extents " : " ") + int_list_text(in->stated));
  const bool one = open.size() == 1;
  throw ValueError(origin_ + ": " + and_list_text(listed) + ", which the default shape " + int_list_text(default_shape) +
                   " contradicts: give default_shape in the model's own axis order (for " +
                   (one ? "this input: " : "the inputs it fills: ") +
                   int_list_text(fitting_default(*merged, default_shape, channels_last)) + ")" + others);
}

IntList ONNXImporter::input_shape(const std::string& name, const IntList& stated) {
  // A given default fills every open extent; the built-in one those past the
  // batch, and an open batch alone is left for set_batch.
  if (stated.size() != default_shape.size() || !open_from(stated, default_shape_given ? 0 : 1)) return stated;
  // check_default_shape refused a given default that overrides a stated extent;
  // the built-in one fills only what the model leaves open.
  const IntList used = default_shape_given || keeps_stated(stated, default_shape)
                           ? default_shape
                           : fitting_default(stated, default_shape, input_format == "nhwc");
  console::print(default_shape_line("ONNX", name, used, default_shape, default_shape_given));
  return used;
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
  for (const std::string& in : inputs) listed.push_back("input '" + in + "' " + shape_str(full_shape(nxgraph->attrs(in))));
  // A default_shape of an input's rank fills all its open extents.
  const std::string& first = inputs.front();
  return "; it comes from the open extents of " + and_list_text(listed) + ": give a default_shape of " +
         std::to_string(full_shape(nxgraph->attrs(first)).size()) + " extents for '" + first + "'";
}

void ONNXImporter::import_inputs() {
  check_default_shape();
  for (const onnx::ValueInfoProto& input : onnx_graph().input()) {
    const std::string& name = input.name();
    if (!import_nxgraph->has_node(name)) continue;
    input_names.push_back(name);
    const onnx::TypeProto_Tensor& type = input.type().tensor_type();
    DType dtype = onnx_type_at(type.elem_type(), origin_ + ": input '" + name + "'");

    IntList shape = graph_input_shape(input);
    std::string format = shape.size() == 4 ? input_format : "none";
    // An input of open extents takes the default shape where their numbers of
    // extents agree (see input_shape).
    shape = input_shape(name, shape);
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
}

void ONNXImporter::import_constants() {
  for (const onnx::TensorProto& init : onnx_graph().initializer()) {
    const std::string& name = init.name();
    if (!import_nxgraph->has_node(name)) continue;
    DType dtype = onnx_type_at(init.data_type(), origin_ + ": initializer '" + name + "'");
    Tensor value = tensor_value(init, "initializer '" + name + "'");
    IntList shape = value.shape();
    // A graph input of the same name held its own extents; the value's count.
    if (LayerGraph::Node* listed = nxgraph->find(name)) listed->attrs.erase("base_shape");
    nxgraph->add_node(name, Attributes{{keys::op, "constant"},
                                       {keys::datatype, dtype},
                                       {keys::format, "none"},
                                       {keys::output_shape, shape},
                                       {keys::np_tensor, value}});
    if (shape.size() > 4) {
      apply_five_dim_rule(name);
      Attributes& layer = nxgraph->attrs(name);
      layer.set(keys::np_tensor, value.reshaped(layer.at(keys::output_shape).as_ints()));
    }
  }
}

}  // namespace ovm::onnx_frontend
