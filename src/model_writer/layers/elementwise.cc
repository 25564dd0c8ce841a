// Writers of the element-wise layers: arithmetic, unary math, activations without
// parameters, quantize and dequantize. None writes a parameter tensor; block,
// datatype and quantization reach the Layer through generate_layer.
#include "model_writer/layers/elementwise.h"

#include <vector>

#include "core/keys.h"

namespace ovm {

namespace {

// The inputs vector reads in the order of `indices`. Every lookup is done before
// it opens, so a missing producer leaves no half-built vector behind.
uint32_t finish(LayerWriteArgs& a, ovmx::Op type, uint32_t name, uint32_t shape,
                const std::vector<uint32_t>& indices) {
  uint32_t inputs = uint32_vector(a.b(), indices);
  return generate_layer(a.b(), a.node, type, name, shape, inputs);
}

template <ovmx::Op Type>
uint32_t unary(LayerWriteArgs& a) {
  return export_elementwise(a, Type, {"x"});
}

template <ovmx::Op Type>
uint32_t binary(LayerWriteArgs& a) {
  return export_elementwise(a, Type, {keys::x, keys::y});
}

// A square is its input multiplied by itself; a `y` on the node is not read.
uint32_t export_sqr(LayerWriteArgs& a) { return export_elementwise(a, ovmx::Op::multiply, {keys::x, keys::x}); }

// The slopes are always the second input.
uint32_t export_prelu(LayerWriteArgs& a) { return export_elementwise(a, ovmx::Op::prelu, {keys::x, keys::scales}); }

// The sum of the layers listed in `values`, in the list's order (repeats kept,
// an empty list gives an empty inputs vector).
uint32_t export_add_n(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  uint32_t name = b.CreateStringChecked(a.layer_name());
  uint32_t shape = output_shape_vector(b, a.node);
  const StringList& values = a.node.at(keys::values).as_strings(keys::values);
  std::vector<uint32_t> indices;
  indices.reserve(values.size());
  for (const std::string& v : values) indices.push_back(a.layers->at(v));
  return finish(a, ovmx::Op::none, name, shape, indices);
}

const LayerWriterRegistration kAdd("add", &binary<ovmx::Op::add>);
const LayerWriterRegistration kSub("sub", &binary<ovmx::Op::subtract>);
const LayerWriterRegistration kMul("mul", &binary<ovmx::Op::multiply>);
const LayerWriterRegistration kDiv("div", &binary<ovmx::Op::divide>);
const LayerWriterRegistration kPow("pow", &binary<ovmx::Op::pow>);
const LayerWriterRegistration kSqr("sqr", &export_sqr);
const LayerWriterRegistration kAddN("add_n", &export_add_n);
const LayerWriterRegistration kAbs("abs", &unary<ovmx::Op::abs>);
const LayerWriterRegistration kExp("exp", &unary<ovmx::Op::exp>);
const LayerWriterRegistration kLog("log", &unary<ovmx::Op::log>);
const LayerWriterRegistration kSqrt("sqrt", &unary<ovmx::Op::sqrt>);
// The format has no layer types of their own for these: they are written untyped.
const LayerWriterRegistration kCos("cos", &unary<ovmx::Op::none>);
const LayerWriterRegistration kSin("sin", &unary<ovmx::Op::none>);
const LayerWriterRegistration kElu("elu", &unary<ovmx::Op::none>);
const LayerWriterRegistration kNeg("neg", &unary<ovmx::Op::none>);
const LayerWriterRegistration kRelu("relu", &unary<ovmx::Op::relu>);
const LayerWriterRegistration kRelu6("relu6", &unary<ovmx::Op::relu6>);
const LayerWriterRegistration kSigmoid("sigmoid", &unary<ovmx::Op::sigmoid>);
const LayerWriterRegistration kTanh("tanh", &unary<ovmx::Op::tanh>);
const LayerWriterRegistration kPrelu("prelu", &export_prelu);
// A quant layer's scale, zero and axis are its own output's, taken from the node;
// a dequant layer's input carries the parameters of the values it converts.
const LayerWriterRegistration kQuant("quant", &unary<ovmx::Op::quant>);
const LayerWriterRegistration kDequant("dequant", &unary<ovmx::Op::dequant>);

}  // namespace

uint32_t export_elementwise(LayerWriteArgs& a, ovmx::Op type, std::initializer_list<std::string_view> input_keys) {
  BetterBuilder& b = a.b();
  uint32_t name = b.CreateStringChecked(a.layer_name());
  uint32_t shape = output_shape_vector(b, a.node);
  std::vector<uint32_t> indices;
  indices.reserve(input_keys.size());
  for (std::string_view key : input_keys) indices.push_back(a.input_index(key));
  return finish(a, type, name, shape, indices);
}

}  // namespace ovm
