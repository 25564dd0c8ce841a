// Quantized operators, part one: QuantizeLinear and DequantizeLinear, the
// quantized activations, QLinearAdd and QLinearMul, QLinearMatMul and QGemm.
// Each imports as the plain layer; the scales and zero points move onto layers
// as quantization keys: onto the quant/dequant layer itself, and for the QLinear
// operators onto the new layer (its result) and onto the producer of each data
// operand. Every parameter is checked before the first change to the graph.
#include "onnx_frontend/handlers/quantized.h"

#include <cmath>
#include <limits>
#include <optional>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "onnx_frontend/handlers/elementwise.h"
#include "onnx_frontend/handlers/layers.h"
#include "onnx_frontend/handlers/shape.h"
#include "core/text.h"

namespace ovm::onnx_frontend {

namespace quantized {

// Handlers call this before reading node.input(0) to node.input(count - 1) directly. The count is
// tested first, so the loop never indexes past the inputs. An empty name is how ONNX marks an
// omitted input, hence the second test. Inputs beyond `count` are left to the caller.
void require_inputs(const ONNXImporter& r, const onnx::NodeProto& node, int count) {
  if (node.input_size() < count)
    refuse(r, node, "has " + std::to_string(node.input_size()) + " inputs; " + std::to_string(count) +
                        " are required");
  for (int i = 0; i < count; ++i)
    if (node.input(i).empty()) refuse(r, node, "input " + std::to_string(i) + " is required but omitted");
}

namespace {

// Returns a reference to the tensor held in the layer's attributes, not a copy, so it depends on
// that layer staying as it is. `role` only names the input in the refusal message.
const Tensor& constant_at(ONNXImporter& r, const onnx::NodeProto& node, int i, const char* role) {
  const std::string& name = r.input_name(node, i);
  const Value* v = r.nxgraph->attrs(name).find(keys::np_tensor);
  // An attribute that is present but holds no tensor is refused just like a missing one, so the
  // conversion below cannot meet another kind of value.
  if (!v || !v->is<Tensor>())
    refuse(r, node, std::string("the ") + role + " '" + shown_name(name) + "' (input " + std::to_string(i) + ") " +
                        r.not_constant(name));
  return v->as_tensor(keys::np_tensor);
}

// Bounds of an integer element type as doubles (exact for every type up to 32 bits).
std::optional<std::pair<double, double>> int_range(DType t) {
  switch (t) {
    case DType::Int8: return std::pair{-128.0, 127.0};
    case DType::UInt8: return std::pair{0.0, 255.0};
    case DType::Int16: return std::pair{-32768.0, 32767.0};
    case DType::UInt16: return std::pair{0.0, 65535.0};
    case DType::Int32: return std::pair{-2147483648.0, 2147483647.0};
    case DType::UInt32: return std::pair{0.0, 4294967295.0};
    // The 64-bit integers and the non-integer types have no entry here, which makes zero_point_at
    // skip its range test for them.
    default: return std::nullopt;
  }
}

}  // namespace

// Returns the constant of input `i` once it is known to hold at least one floating-point value and
// nothing but positive finite ones. zero_point_at and check_axis rely on that when they count its
// entries.
Tensor scale_at(ONNXImporter& r, const onnx::NodeProto& node, int i) {
  const Tensor& t = constant_at(r, node, i, "scale");
  if (!dtype_is_float(t.dtype()) || t.numel() < 1)
    refuse(r, node, "the scale '" + shown_name(node.input(i)) + "' must hold floating-point values");
  // Every entry is tested, so one bad value refuses a whole per-axis list. Zero is refused along
  // with negative values, infinities and NaN.
  for (double s : ops::to_reals(t))
    if (!std::isfinite(s) || !(s > 0))
      refuse(r, node, "the scale '" + shown_name(node.input(i)) + "' holds " + std::to_string(s) +
                          "; scales must be positive and finite");
  return t;
}

// `scale` must come from scale_at first, because the zero point has to match its entry count.
// `quantized` is the element type of the integer tensor that the parameters describe, which may
// differ from the type the zero point is stored in.
Tensor zero_point_at(ONNXImporter& r, const onnx::NodeProto& node, int i, const Tensor& scale,
                     const Value& quantized) {
  const Tensor& t = constant_at(r, node, i, "zero point");
  if (!dtype_is_integer(t.dtype()))
    refuse(r, node, "the zero point '" + shown_name(node.input(i)) + "' must hold integers");
  if (t.numel() != scale.numel())
    refuse(r, node, "the zero point '" + shown_name(node.input(i)) + "' has " + std::to_string(t.numel()) +
                        " entries for " + std::to_string(scale.numel()) + " scales");
  // The values are compared, not the storage types: for a UInt8 tensor an Int32 zero point of 128
  // passes and one of 300 is refused. The range stays empty when `quantized` holds no element
  // type, and then no value is refused here.
  std::optional<std::pair<double, double>> range;
  if (quantized.is<DType>()) range = int_range(quantized.as_dtype());
  if (range)
    for (double z : ops::to_reals(t))
      if (z < range->first || z > range->second)
        refuse(r, node, "the zero point '" + shown_name(node.input(i)) + "' holds " + std::to_string(int64_t(z)) +
                            ", outside the range of " + std::string(dtype_name(quantized.as_dtype())));
  return t;
}

// Checks that a scale with several entries has one for each position along `axis`. The axis must
// already be counted from the front, since a negative one is refused here.
void check_axis(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& scale, const IntList& shape,
                int64_t axis, const std::string& what) {
  // A single scale covers the whole tensor, so its axis has no meaning and is not looked at. A
  // vector input with the default axis 1 passes for this reason.
  if (scale.numel() == 1) return;
  if (axis < 0 || axis >= static_cast<int64_t>(shape.size()))
    refuse(r, node, "the quantization axis " + std::to_string(axis) + " of " + what + " is outside its " +
                        std::to_string(shape.size()) + " axes");
  const int64_t extent = shape[static_cast<size_t>(axis)];
  // A negative extent is one the model leaves open and matches any count. With shape {1, 3, 8, 8}
  // and 3 scales, axis 1 passes, while axis 2 is refused because its extent is 8.
  if (extent >= 0 && extent != scale.numel())
    refuse(r, node, what + " has " + std::to_string(scale.numel()) + " scales for the " + std::to_string(extent) +
                        " entries of its axis " + std::to_string(axis));
}

// Sets the three quantization keys together, so a layer never carries the scale of one tensor with
// the zero point or axis of another.
void stamp(Attributes& layer, const Tensor& scale, const Tensor& zero_point, int64_t axis) {
  layer.set("quant_scale", scale);
  layer.set("zero_point", zero_point);
  layer.set("quant_axis", axis);
}

}  // namespace quantized

namespace {

using namespace quantized;

// One quantized tensor's parameters, checked.
struct QParams {
  // One entry for the whole tensor, or one per position of axis 0, each positive and finite.
  Tensor scale;
  // Integers, as many as `scale` has entries.
  Tensor zero_point;
};

// Parameters at (scale_pos, zero_pos) of a tensor of element type `datatype`;
// a QLinear operator quantizes whole tensors, so one entry each, or (for the
// operands that allow it) one per entry of axis 0 of `shape`.
QParams params_at(ONNXImporter& r, const onnx::NodeProto& node, int scale_pos, int zero_pos, const Value& datatype,
                  const IntList& shape, const std::string& what) {
  QParams p;
  // The scale has to be read first: the zero point is checked against its entry count.
  p.scale = scale_at(r, node, scale_pos);
  p.zero_point = zero_point_at(r, node, zero_pos, p.scale, datatype);
  check_axis(r, node, p.scale, shape, 0, what);
  return p;
}

QParams per_tensor_at(ONNXImporter& r, const onnx::NodeProto& node, int scale_pos, int zero_pos,
                      const Value& datatype, const std::string& what) {
  // The empty shape has no axis 0, so check_axis already refuses a scale with more than one entry,
  // while a single one returns before the shape is used.
  QParams p = params_at(r, node, scale_pos, zero_pos, datatype, {}, what);
  if (p.scale.numel() != 1) refuse(r, node, what + " must have one scale");
  return p;
}

// --- QuantizeLinear / DequantizeLinear ---------------------------------------------------

void import_quant_dequant(ONNXImporter& r, const onnx::NodeProto& node, bool quant) {
  const std::string& name = r.output_name(node, 0);
  require_inputs(r, node, 2);
  const std::string& x = node.input(0);
  const Attributes& input = r.nxgraph->attrs(x);
  // Looked up only for its error: a scale name that is no layer fails here, before the zero point
  // is examined.
  r.nxgraph->attrs(node.input(1));
  // The axis of the node counts on the whole shape, so the leading 1 that a held input may lack
  // has to be back in place before the axis is resolved and checked.
  IntList shape = ONNXImporter::full_shape(input);
  Value format = input.at(keys::format);

  // An omitted third input (empty name) is the default zero point.
  const bool has_zero = node.input_size() == 3 && !node.input(2).empty();
  std::optional<Tensor> zero;
  // These are the types used without a zero point. For a quantize, a given zero point replaces
  // UInt8 with its own type below; a dequantize always yields Float32.
  Value datatype = quant ? Value(DType::UInt8) : Value(DType::Float32);
  if (has_zero) {
    const Attributes& zl = r.nxgraph->attrs(node.input(2));
    const Value* z = zl.find(keys::np_tensor);
    if (!z)
      throw ValueError("Cannot retrieve zero point for node " + shown_name(name) + ". The zero point '" +
          shown_name(node.input(2)) + "' " +
                       r.not_constant(node.input(2)));
    zero = z->as_tensor(keys::np_tensor);
    // The zero point decides the result type of a quantize, so an Int8 zero point gives an Int8
    // layer.
    if (quant) datatype = zl.at(keys::datatype);
  } else {
    // The default holds one zero whatever the number of scales. It does not go through
    // zero_point_at, which would refuse it beside a per-axis scale.
    zero = quant ? Tensor::zeros(DType::UInt8, {1}) : Tensor::zeros(DType::Int32, {1});
  }
  // Tested ahead of scale_at so that a scale computed at run time is reported with this message,
  // which names the node's output.
  if (!r.nxgraph->attrs(node.input(1)).contains(keys::np_tensor))
    throw ValueError("Cannot retrieve scale for node " + shown_name(name) + ". The scale '" +
        shown_name(node.input(1)) + "' " +
                     r.not_constant(node.input(1)));
  Tensor scale = scale_at(r, node, 1);
  // The integer side of a dequantize is its input; its zero point must fit it.
  if (has_zero) zero_point_at(r, node, 2, scale, quant ? datatype : input.at(keys::datatype));

  int64_t axis = attr<int64_t>(node, "axis", 1);
  // A negative axis counts from the end: -1 on four axes becomes 3. One that is still negative,
  // such as -5 on four axes, is refused by check_axis if there are several scales.
  if (axis < 0) axis += static_cast<int64_t>(shape.size());
  check_axis(r, node, scale, shape, axis, "the input");

  r.nxgraph->add_node(name, Attributes{{keys::op, quant ? "quant" : "dequant"},
                                       {keys::x, x},
                                       {"quant_scale", scale},
                                       {"zero_point", *zero},
                                       {"quant_axis", axis},
                                       {keys::datatype, datatype},
                                       {keys::format, format},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(x, name);
  // The layer was added with the whole shape, so the rule must run afterwards to bring a shape of
  // more than four extents into the form the reader holds.
  r.apply_five_dim_rule(name);
}

void import_QuantizeLinear(ONNXImporter& r, const onnx::NodeProto& node) { import_quant_dequant(r, node, true); }
void import_DequantizeLinear(ONNXImporter& r, const onnx::NodeProto& node) { import_quant_dequant(r, node, false); }

// --- activations ----------------------------------------------------------------------------

void import_qlinear_activation(ONNXImporter& r, const onnx::NodeProto& node, bool sigmoid) {
  const std::string& name = r.output_name(node, 0);
  // The inputs are the data, its scale and zero point, then the scale and zero point of the
  // result.
  require_inputs(r, node, 5);
  const std::string& x = node.input(0);
  const Attributes& input = r.nxgraph->attrs(x);
  IntList shape = sigmoid ? ONNXImporter::full_shape(input) : input.at(keys::output_shape).as_ints(keys::output_shape);
  Value datatype = input.at(keys::datatype);
  Value format = input.at(keys::format);
  QParams in = per_tensor_at(r, node, 1, 2, datatype, "the input");
  // The result keeps the element type of the input, so its zero point is checked against that same
  // type.
  QParams out = per_tensor_at(r, node, 3, 4, datatype, "the result");

  Attributes layer{{keys::op, sigmoid ? "sigmoid" : "leaky_relu"}, {keys::x, x}};
  if (!sigmoid) {
    const double alpha = attr<double>(node, "alpha", 0.1);
    // Refused while the layer is still a local value, so the graph is unchanged when this fails.
    if (!std::isfinite(alpha)) refuse(r, node, "\"alpha\" must be finite");
    layer.set("alpha", alpha);
  }
  layer.set(keys::datatype, datatype);
  layer.set(keys::format, format);
  layer.set(keys::output_shape, shape);
  stamp(layer, out.scale, out.zero_point);
  r.nxgraph->add_node(name, layer);
  r.nxgraph->add_edge(x, name);
  if (sigmoid) r.apply_five_dim_rule(name);
  // The producer of the input is changed last, after every check has passed and the new layer is
  // in place. The new layer itself carries only the result's parameters.
  stamp(r.nxgraph->attrs(x), in.scale, in.zero_point);
}

void import_QLinearSigmoid(ONNXImporter& r, const onnx::NodeProto& node) { import_qlinear_activation(r, node, true); }
void import_QLinearLeakyRelu(ONNXImporter& r, const onnx::NodeProto& node) {
  import_qlinear_activation(r, node, false);
}

// --- QLinearAdd / QLinearMul ---------------------------------------------------------------

void import_qlinear_binary(ONNXImporter& r, const onnx::NodeProto& node, bool add) {
  const std::string& name = r.output_name(node, 0);
  // Inputs 0 to 2 are the first operand with its scale and zero point, 3 to 5 the second, and 6
  // and 7 the scale and zero point of the result.
  require_inputs(r, node, 8);
  const std::string& x = node.input(0);
  const std::string& y = node.input(3);
  const Attributes& xl = r.nxgraph->attrs(x);
  const Attributes& yl = r.nxgraph->attrs(y);
  // Broadcasting aligns axes from the last one, so both operands are compared in their whole
  // shapes; the five-dimension rule is applied to the finished layer below.
  const IntList x_shape = ONNXImporter::full_shape(xl);
  const IntList y_shape = ONNXImporter::full_shape(yl);
  IntList shape = binary_shape(r, node, x_shape, y_shape);

  // A constant first operand leaves the choice of element type to the second one. If both are
  // constants, the type is still that of the second.
  Value datatype = xl.op() == "constant" ? yl.at(keys::datatype) : xl.at(keys::datatype);
  Value format;
  if (add) {
    format = binary_format(xl, yl, x_shape, y_shape, shape);
  } else {
    const Value& fx = xl.at(keys::format);
    const Value& fy = yl.at(keys::format);
    // The first operand with a layout other than "none" decides, the left one before the right. A
    // left "none" with a right "nhwc" gives "nhwc", and two operands without a layout give "none".
    format = fx.is_string() && fx.as_string() != "none" ? fx
             : fy.is_string() && fy.as_string() != "none" ? fy
                                                          : Value("none");
  }
  // Each operand's zero point is checked against that operand's own type, and the result's against
  // the type chosen above, since the three may differ.
  QParams px = per_tensor_at(r, node, 1, 2, xl.at(keys::datatype), "the first operand");
  QParams py = per_tensor_at(r, node, 4, 5, yl.at(keys::datatype), "the second operand");
  QParams out = per_tensor_at(r, node, 6, 7, datatype, "the result");

  Attributes layer{{keys::op, add ? "add" : "mul"}, {keys::x, x},           {keys::y, y},
                   {keys::datatype, datatype},       {keys::format, format}, {keys::output_shape, shape}};
  stamp(layer, out.scale, out.zero_point);
  r.nxgraph->add_node(name, layer);
  r.nxgraph->add_edge(x, name);
  r.nxgraph->add_edge(y, name);
  r.apply_five_dim_rule(name);
  stamp(r.nxgraph->attrs(x), px.scale, px.zero_point);
  stamp(r.nxgraph->attrs(y), py.scale, py.zero_point);
}

void import_QLinearAdd(ONNXImporter& r, const onnx::NodeProto& node) { import_qlinear_binary(r, node, true); }
void import_QLinearMul(ONNXImporter& r, const onnx::NodeProto& node) { import_qlinear_binary(r, node, false); }

// --- QLinearMatMul ---------------------------------------------------------------------------

void import_QLinearMatMul(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  // Inputs 0 to 2 describe A, 3 to 5 describe B, and 6 and 7 hold the scale and zero point of the
  // result.
  require_inputs(r, node, 8);
  const std::string& a = node.input(0);
  const std::string& b = node.input(3);
  const Attributes& al = r.nxgraph->attrs(a);
  const Attributes& bl = r.nxgraph->attrs(b);
  IntList a_shape = al.at(keys::output_shape).as_ints(keys::output_shape);
  const IntList b_shape = bl.at(keys::output_shape).as_ints(keys::output_shape);
  Value datatype = al.at(keys::datatype);
  // A vector B drops its axis from the product, which the layer does not model.
  if (b_shape.size() < 2) refuse(r, node, "B must have at least two axes");
  // The node's result broadcasts the batch extents of both operands.
  const IntList orig = layers::matmul_shape(r, node, a_shape, b_shape);
  QParams pa = per_tensor_at(r, node, 1, 2, datatype, "A");
  QParams pb = per_tensor_at(r, node, 4, 5, bl.at(keys::datatype), "B");
  QParams out = per_tensor_at(r, node, 6, 7, datatype, "the result");

  // Leading extents of A can be dropped only if there are some and each is exactly 1. The loop
  // stops at the first other value: {1, 1, 4, 8} qualifies, {2, 1, 4, 8} does not, and neither
  // does an open extent of -1.
  bool reshape_a = a_shape.size() > 2;
  for (size_t i = 0; reshape_a && i + 2 < a_shape.size(); ++i) reshape_a = a_shape[i] == 1;
  std::string a_operand = a;
  if (reshape_a) {
    a_operand = a + "_ov_matmul_reshape";
    // Keeps the last two extents, so {1, 1, 4, 8} becomes {4, 8}. No elements are lost because the
    // dropped extents are all 1.
    a_shape = IntList(a_shape.end() - 2, a_shape.end());
    r.nxgraph->add_node(a_operand, Attributes{{keys::op, "reshape"},
                                              {keys::input, a},
                                              {keys::datatype, datatype},
                                              {keys::format, "none"},
                                              {keys::output_shape, a_shape}});
    r.nxgraph->add_edge(a, a_operand);
  }
  // Computed again because A may have been trimmed. With A {1, 1, 4, 8} and B {8, 16} the product
  // layer has shape {4, 16}, while the node's own result `orig` is {1, 1, 4, 16}. Without trimming
  // the two are equal.
  const IntList product = layers::matmul_shape(r, node, a_shape, b_shape);
  const std::string matmul = name + "_ov_batch_matmul";
  Attributes layer{{keys::op, "matmul"},     {keys::A, a_operand},           {keys::B, b},
                   {"transposeA", false},     {"transposeB", false},          {keys::datatype, datatype},
                   {keys::format, "none"},    {keys::output_shape, product}};
  stamp(layer, out.scale, out.zero_point);
  r.nxgraph->add_node(matmul, layer);
  r.nxgraph->add_edge(a_operand, matmul);
  r.nxgraph->add_edge(b, matmul);
  // When A was trimmed, its parameters go onto the inserted reshape, which is what the product
  // reads, and not onto the original producer.
  stamp(r.nxgraph->attrs(a_operand), pa.scale, pa.zero_point);
  stamp(r.nxgraph->attrs(b), pb.scale, pb.zero_point);

  // This last reshape is added even when the shapes agree. It turns the product back into the
  // shape the model states and carries the node's output name, under which later nodes look it up.
  Attributes result{{keys::op, "reshape"},
                    {keys::input, matmul},
                    {keys::datatype, datatype},
                    {keys::format, "none"},
                    {keys::output_shape, orig}};
  // A reshape leaves the values alone, so it has the same scale and zero point as the product in
  // front of it.
  stamp(result, out.scale, out.zero_point);
  r.nxgraph->add_node(name, result);
  r.nxgraph->add_edge(matmul, name);
}

// --- QGemm -------------------------------------------------------------------------------------

void import_QGemm(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  // Only A and B with their scales and zero points are required. The bias (6), the output scale
  // (7) and the output zero point (8) are optional.
  require_inputs(r, node, 6);
  const std::string& a = node.input(0);
  const std::string& b = node.input(3);
  const Attributes& al = r.nxgraph->attrs(a);
  const Attributes& bl = r.nxgraph->attrs(b);
  const IntList a_shape = al.at(keys::output_shape).as_ints(keys::output_shape);
  const IntList b_shape = bl.at(keys::output_shape).as_ints(keys::output_shape);
  Value datatype = al.at(keys::datatype);

  const bool trans_a = attr<int64_t>(node, "transA", 0) != 0, trans_b = attr<int64_t>(node, "transB", 0) != 0;
  const double alpha = attr<double>(node, "alpha", 1);
  // The matmul layer built below has no factor to hold alpha, so any value other than 1 is refused
  // instead of being dropped.
  if (alpha != 1) throw ValueError("Support not implemented for scaled QGemm calls");
  if (a_shape.size() != 2 || b_shape.size() != 2) refuse(r, node, "its operands must be matrices");

  // A nine-input node with an omitted bias or output scale has no such input.
  const bool nine = node.input_size() == 9;
  const bool has_bias = nine && !node.input(6).empty();
  const bool has_out = nine && !node.input(7).empty();
  // Looked up for its error alone: a bias name that is no layer must fail before the graph is
  // changed.
  if (has_bias) r.nxgraph->attrs(node.input(6));
  QParams pa = per_tensor_at(r, node, 1, 2, datatype, "A");
  // B may carry one scale per output column; with transB those run along its axis 0.
  QParams pb = params_at(r, node, 4, 5, bl.at(keys::datatype), b_shape, "B");
  // For a transposed B of shape {16, 8} the 16 output columns lie along axis 0, the axis params_at
  // checks. Without transB they lie along axis 1, which that check does not cover.
  if (pb.scale.numel() != 1 && !trans_b)
    refuse(r, node, "per-column scales of B are supported only for a transposed B");
  // Stays empty when the node gives no output scale, and the result layer then gets no
  // quantization keys.
  std::optional<QParams> out;
  if (has_out) {
    if (node.input(8).empty()) refuse(r, node, "the output scale is given without a zero point");
    out = per_tensor_at(r, node, 7, 8, datatype, "the result");
  }

  // Rows come from A and columns from B, each read from the other end when transposed. A {4, 8}
  // with a transposed B {16, 8} gives {4, 16}.
  IntList shape{trans_a ? a_shape.back() : a_shape.front(), trans_b ? b_shape.front() : b_shape.back()};
  Attributes layer{{keys::op, "matmul"},      {keys::A, a},
                   {keys::B, b},               {"transposeA", trans_a},
                   {"transposeB", trans_b},    {keys::datatype, datatype},
                   {keys::format, "none"},     {keys::output_shape, shape}};
  r.nxgraph->add_node(name, layer);
  r.nxgraph->add_edge(a, name);
  r.nxgraph->add_edge(b, name);
  if (has_bias) {
    const std::string& bias = node.input(6);
    // The bias is an operand of the same layer rather than a separate addition, so it needs both
    // the key and an edge from its producer.
    r.nxgraph->attrs(name).set(keys::bias, bias);
    r.nxgraph->add_edge(bias, name);
    // The 32-bit bias is in units of the product of the operand scales.
    Tensor bias_scale = ops::mul(pa.scale, pb.scale);
    // The zero points take the bias's own element type, with Int32 standing in when its layer
    // states none.
    Value bias_type = r.nxgraph->attrs(bias).at(keys::datatype);
    DType zt = bias_type.is<DType>() ? bias_type.as_dtype() : DType::Int32;
    // The bias is stored without an offset, so its zero points are all 0, one for each entry of
    // the product scale. A scale of 0.5 for A and 0.25 for B gives a bias scale of 0.125.
    stamp(r.nxgraph->attrs(bias), bias_scale, Tensor::zeros(zt, {bias_scale.numel()}));
  }
  // The layer is already in the graph here, so the keys are set on its stored attributes; changing
  // the local `layer` would no longer reach it.
  if (out) stamp(r.nxgraph->attrs(name), out->scale, out->zero_point);
  stamp(r.nxgraph->attrs(a), pa.scale, pa.zero_point);
  stamp(r.nxgraph->attrs(b), pb.scale, pb.zero_point);
}

// Being a namespace-scope object, this table is built during static initialization. A new handler
// in this file needs an entry here to be tied to its operator name.
const HandlerRegistration registered{
    {"QuantizeLinear", import_QuantizeLinear},
    {"DequantizeLinear", import_DequantizeLinear},
    {"QLinearSigmoid", import_QLinearSigmoid},
    {"QLinearLeakyRelu", import_QLinearLeakyRelu},
    {"QLinearAdd", import_QLinearAdd},
    {"QLinearMul", import_QLinearMul},
    {"QLinearMatMul", import_QLinearMatMul},
    {"QGemm", import_QGemm},
};

}  // namespace

}  // namespace ovm::onnx_frontend
