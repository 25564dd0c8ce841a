// Graph inputs become `external` layers, initializers `constant` layers.
#include <algorithm>
#include <unordered_set>

#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/text.h"
#include "core/trim.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

namespace {


// True when `candidate` keeps every extent the model states (a positive one).
bool keeps_stated(const IntList& stated, const IntList& candidate) {
  for (size_t i = 0; i < stated.size(); ++i)
    if (stated[i] > 0 && stated[i] != candidate[i]) return false;
  return true;
}

// A default that would fit the input: every extent the model states, and the
// default's extents in the open places. For an image input the default's
// batch, channel and spatial extents go to the input's own batch, channel and
// spatial axes, so an open width never takes the default's channel count.
// A default `in_model_order` (one that keeps what some input states) fills the
// open places as it stands, whatever its extents.
IntList fitting_default(const IntList& stated, const IntList& given, const std::string& input_format,
                        bool in_model_order = false) {
  IntList candidate = stated;
  if (stated.size() == 4 && !in_model_order) {
    // The default's channel axis: the smaller of its second and last extents
    // ([1, 224, 224, 3] is channels last, [1, 3, 224, 224] channels first).
    const bool given_last = given[3] <= given[1];
    const int64_t channels = given_last ? given[3] : given[1];
    const IntList spatial = given_last ? IntList{given[1], given[2]} : IntList{given[2], given[3]};
    // The input's: where the model states a channel count and leaves the other
    // end open; else its layout tag, else ONNX's channels-first order.
    bool input_last = input_format == "nhwc";
    if (stated[1] > 0 && stated[3] <= 0) input_last = false;
    if (stated[3] > 0 && stated[1] <= 0) input_last = true;
    const size_t channel_axis = input_last ? 3 : 1;
    const size_t first_spatial = input_last ? 1 : 2;
    if (candidate[0] <= 0) candidate[0] = given[0];
    if (candidate[channel_axis] <= 0) candidate[channel_axis] = channels;
    for (size_t k = 0; k < 2; ++k)
      if (candidate[first_spatial + k] <= 0) candidate[first_spatial + k] = spatial[k];
    return candidate;
  }
  for (size_t i = 0; i < candidate.size(); ++i)
    if (candidate[i] <= 0) candidate[i] = given[i];
  return candidate;
}

// Extents past the batch that the shape leaves open (an open batch alone is
// left for set_batch).
bool open_past_batch(const IntList& shape) {
  for (size_t i = 1; i < shape.size(); ++i)
    if (shape[i] == -1) return true;
  return false;
}

IntList graph_input_shape(const onnx::ValueInfoProto& input) {
  IntList shape;
  for (const onnx::TensorShapeProto_Dimension& dim : input.type().tensor_type().shape().dim())
    shape.push_back(!dim.dim_param().empty() ? -1 : dim.dim_value());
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
  // The inputs whose open extents default_shape fills, as the model states them.
  struct Open {
    std::string name;
    IntList stated;
    bool cut;
  };
  // Open inputs of another rank keep their extents: no default_shape of this
  // rank fills them, which advice to change it must tell.
  std::vector<Open> open, other_rank;
  auto note = [&](const std::string& name, const IntList& shape, bool cut) {
    if (!open_past_batch(shape)) return;
    (shape.size() == default_shape.size() ? open : other_rank).push_back({name, shape, cut});
  };
  for (const onnx::ValueInfoProto& input : onnx_graph().input())
    if (import_nxgraph->has_node(input.name())) note(input.name(), graph_input_shape(input), false);
  for (const std::string& name : cut_inputs())
    if (std::optional<IntList> shape = stated_shape(name)) note(name, *shape, true);
  if (open.empty()) return;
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
                      int_list_text(fitting_default(in.stated, default_shape, input_format, in_model_order)));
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
                   int_list_text(fitting_default(*merged, default_shape, input_format)) + ")" + others);
}

IntList ONNXImporter::input_shape(const std::string& name, const IntList& stated) {
  if (!open_past_batch(stated) || stated.size() != default_shape.size()) return stated;
  // check_default_shape refused a default that overrides a stated extent.
  console::print("The ONNX model does not have a definitive input shape for input " + name +
                 ", using default shape provided of " + int_list_text(default_shape, ",") + ".");
  return default_shape;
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
    // An input whose extents past the batch are not all known takes the
    // caller's default shape; an unknown batch alone is left for set_batch.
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
