// Writers of the source and state layers: model inputs, constants, variables,
// copies and the caller's external constants.
#include <limits>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "model_writer/exporter.h"

namespace ovm {

namespace {

using StringOffset = flatbuffers::Offset<flatbuffers::String>;
template <typename T>
using VectorOffset = flatbuffers::Offset<flatbuffers::Vector<T>>;
using TensorVector = VectorOffset<flatbuffers::Offset<ovmx::Tensor>>;

int32_t int32_field(const Value& v, std::string_view key) { return checked_int32(v.as_int(key), key); }

// A model input: its shape, repeated as the parameter tensor "shape".
uint32_t export_external(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  std::vector<int64_t> shape = int_list(a.node.at(keys::output_shape), keys::output_shape);
  uint32_t name = b.CreateStringChecked(a.layer_name());
  uint32_t layer_shape = int32_vector(b, shape);
  uint32_t shape_tensor = export_tensor_shape(b, "shape", shape);
  uint32_t params = offset_vector(b, {shape_tensor});
  return generate_layer(b, a.node, ovmx::Op::input, name, layer_shape, 0, params);
}

// A constant: its stored value as the tensor "data", typed by that value.
uint32_t export_constant(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  uint32_t name = b.CreateStringChecked(a.layer_name());
  uint32_t layer_shape = output_shape_vector(b, a.node);
  TensorTable& table = *a.conversion().tensors;
  // The format has no float64 data: narrow the stored value itself, so the
  // consumers' writers and later runs see the same float32 value.
  if (table.at(a.name).dtype() == DType::Float64)
    table.set(a.name, ops::astype(table.at(a.name), DType::Float32));
  Tensor value = table.at(a.name);
  uint32_t data = export_tensor(b, "data", std::nullopt, TensorData::of_array(value));
  uint32_t params = offset_vector(b, {data});
  QuantVectors q = quant_vectors(b, a.node);

  ovmx::Datatype datatype = dtype_flag_or_throw(value.dtype());
  std::optional<int32_t> panel, axis;
  if (const Value* v = a.node.find("panel")) {
    int32_t p = int32_field(*v, "panel");
    if (p != 0) panel = p;
  }
  if (const Value* v = a.node.find("quant_axis")) axis = int32_field(*v, "quant_axis");

  ovmx::LayerBuilder lb(b);
  lb.add_type(ovmx::Op::constant);
  lb.add_name(StringOffset(name));
  lb.add_shape(VectorOffset<int32_t>(layer_shape));
  lb.add_datatype(datatype);
  lb.add_params(TensorVector(params));
  if (panel) lb.add_panel_size(*panel);
  if (q.present) {
    lb.add_scale(VectorOffset<float>(q.scale));
    lb.add_zero(VectorOffset<int32_t>(q.zero));
  }
  if (axis) lb.add_axis(*axis);
  return lb.Finish().o;
}

// A state layer holding its initial value; it always bears its node name.
uint32_t export_variable(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  uint32_t name = b.CreateStringChecked(a.name);
  uint32_t layer_shape = output_shape_vector(b, a.node);
  Tensor value = a.conversion().tensors->at(a.name);
  uint32_t data = export_tensor(b, "data", std::nullopt, TensorData::of_array(value));
  uint32_t params = offset_vector(b, {data});
  return generate_layer(b, a.node, ovmx::Op::variable, name, layer_shape, 0, params);
}

// Writes the source's output into the target variable; inputs read target, source.
uint32_t export_copy(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  uint32_t name = b.CreateStringChecked(a.layer_name());
  uint32_t layer_shape = output_shape_vector(b, a.node);
  uint32_t source = a.input_index("input");
  uint32_t target = a.input_index("target");
  uint32_t inputs = uint32_vector(b, {target, source});
  std::optional<int32_t> block;
  if (const Value* v = a.node.find("block")) block = int32_field(*v, "block");

  ovmx::LayerBuilder lb(b);
  lb.add_type(ovmx::Op::copy);
  lb.add_name(StringOffset(name));
  lb.add_shape(VectorOffset<int32_t>(layer_shape));
  lb.add_inputs(VectorOffset<uint32_t>(inputs));
  if (block) lb.add_block(*block);
  return lb.Finish().o;
}

const LayerWriterRegistration kExternal("external", &export_external);
const LayerWriterRegistration kConstant("constant", &export_constant);
const LayerWriterRegistration kVariable("variable", &export_variable);
const LayerWriterRegistration kCopy("copy", &export_copy);

}  // namespace

uint32_t export_external_constant(BetterBuilder& b, std::string_view name, const Tensor& array) {
  uint32_t layer_name = b.CreateStringChecked(name);
  // The caller's array is never touched: a cast makes a new one, and an array
  // that is float32 already is written as it stands.
  uint32_t layer_shape = int32_vector(b, array.shape());
  const Tensor values = array.dtype() == DType::Float32 ? array : ops::astype(array, DType::Float32);
  uint32_t data = export_tensor(b, "data", std::nullopt, TensorData::of_array(values));
  uint32_t params = offset_vector(b, {data});

  ovmx::LayerBuilder lb(b);
  lb.add_type(ovmx::Op::constant);
  lb.add_name(StringOffset(layer_name));
  lb.add_shape(VectorOffset<int32_t>(layer_shape));
  lb.add_params(TensorVector(params));
  return lb.Finish().o;
}

}  // namespace ovm
