// Graph inputs become `external` layers, initializers `constant` layers.
#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/text.h"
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
IntList fitting_default(const IntList& stated, const IntList& given, const std::string& input_format) {
  IntList candidate = stated;
  if (stated.size() == 4) {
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

}  // namespace

void ONNXImporter::import_inputs() {
  for (const onnx::ValueInfoProto& input : onnx_graph().input()) {
    const std::string& name = input.name();
    if (!import_nxgraph->has_node(name)) continue;
    input_names.push_back(name);
    const onnx::TypeProto_Tensor& type = input.type().tensor_type();
    DType dtype = onnx_type_at(type.elem_type(), origin_ + ": input '" + name + "'");

    IntList shape;
    for (const onnx::TensorShapeProto_Dimension& dim : type.shape().dim())
      shape.push_back(!dim.dim_param().empty() ? -1 : dim.dim_value());
    std::string format = shape.size() == 4 ? input_format : "none";

    // An input whose extents past the batch are not all known takes the
    // caller's default shape as it stands; an unknown batch alone is left for
    // set_batch.
    bool unknown = false;
    for (size_t i = 1; i < shape.size(); ++i) unknown = unknown || shape[i] == -1;
    if (unknown && shape.size() == default_shape.size()) {
      // The default is taken position by position; where that would override an
      // extent the model states, it was meant for another axis order, and the
      // mismatch would only surface later, in some layer's shape check.
      if (!keeps_stated(shape, default_shape))
        throw ValueError(origin_ + ": input '" + name + "' has extents " + int_list_text(shape) +
                         ", which the default shape " + int_list_text(default_shape) +
                         " contradicts: give default_shape in the model's own axis order (for this input: " +
                         int_list_text(fitting_default(shape, default_shape, input_format)) + ")");
      shape = default_shape;
      console::print("The ONNX model does not have a definitive input shape for input " + name +
                     ", using default shape provided of " + int_list_text(shape, ",") + ".");
    }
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
