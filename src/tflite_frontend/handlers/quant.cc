/*
 * Reads quantization parameters from records, converts between integer codes and real values with
 * them, and gathers what an element-wise layer is built from. quant_of() checks the scales,
 * along_axis() shapes the parameters, and dequantize() and quantize() apply them in opposite
 * directions. The two load functions must follow the matching read, whose name or keys they use.
 */
#include "tflite_frontend/handlers/quant.h"

#include <cmath>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/text.h"

namespace ovm::tflite_frontend {

// The parameters of a record, when it has usable ones: both vectors present
// and at least one scale. Scales must be positive and finite.
std::optional<QuantParams> quant_of(const Attributes& rec, const std::string& what) {
  const Value* scale = rec.find("quant_scale");
  const Value* zero = rec.find("zero_point");
  if (!scale || !zero) return std::nullopt;
  QuantParams q{scale->as_tensor("quant_scale"), zero->as_tensor("zero_point"), 0};
  if (q.scale.numel() == 0) return std::nullopt;
  if (const Value* axis = rec.find("quant_axis")) q.axis = axis->as_int("quant_axis");
  // One bad scale refuses the whole record: zero, a negative or NaN fails the first test, infinity
  // the second.
  for (double s : ops::to_reals(q.scale))
    if (!(s > 0) || !std::isfinite(s))
      throw ValueError(what + " has the quantization scale " + std::to_string(s) + "; scales must be positive");
  return q;
}

// Parameters shaped to broadcast against a value: one parameter becomes a
// scalar, several lie along the quantized axis.
Tensor along_axis(const Tensor& params, const Shape& shape, int64_t axis, const std::string& what) {
  Tensor p = ops::astype(params, DType::Float64);
  // A single parameter ignores `axis`, so an axis outside the shape is no error here.
  if (p.numel() == 1) return ops::reshape(p, {});
  const int64_t nd = static_cast<int64_t>(shape.size());
  if (axis < 0 || axis >= nd || shape[static_cast<size_t>(axis)] != p.numel())
    throw ValueError(what + ": " + std::to_string(p.numel()) + " quantization parameters do not fit axis " +
                     std::to_string(axis) + " of the shape " + shape_str(shape));
  // Ones elsewhere let the parameters broadcast: 3 of them on axis 3 of {2, 4, 4, 3} become {1, 1,
  // 1, 3}.
  Shape s(shape.size(), 1);
  s[static_cast<size_t>(axis)] = p.numel();
  return ops::reshape(p, s);
}

// (code - zero point) * scale, in float64. The zero point must match the
// scale's layout.
Tensor dequantize(const Tensor& v, const QuantParams& q, const std::string& what) {
  // Checked before shaping: one zero point beside 3 scales would otherwise become a scalar and
  // broadcast unnoticed.
  if (q.zero.numel() != q.scale.numel())
    throw ValueError(what + " has " + std::to_string(q.scale.numel()) + " quantization scales but " +
                     std::to_string(q.zero.numel()) + " zero points");
  Tensor scale = along_axis(q.scale, v.shape(), q.axis, what);
  Tensor zero = along_axis(q.zero, v.shape(), q.axis, what);
  // Widening comes first because the difference can leave the code type: Int8 -128 less 127 is
  // -255. With zero point 3 and scale 0.5, code 10 gives 3.5.
  return ops::mul(ops::sub(ops::astype(v, DType::Float64), zero), scale);
}

std::pair<double, double> integer_range(DType t) {
  switch (t) {
    case DType::Int8: return {-128.0, 127.0};
    case DType::UInt8: return {0.0, 255.0};
    case DType::Int16: return {-32768.0, 32767.0};
    case DType::UInt16: return {0.0, 65535.0};
    case DType::Int32: return {-2147483648.0, 2147483647.0};
    case DType::UInt32: return {0.0, 4294967295.0};
    case DType::UInt64: return {0.0, 18446744073709551615.0};
    default: return {-9223372036854775808.0, 9223372036854775807.0};
  }
}

// Real values to codes of an integer type, rounding half to even and
// saturating at the type's range.
Tensor quantize(const Tensor& real, const QuantParams& q, DType to, const std::string& what) {
  if (q.zero.numel() != q.scale.numel())
    throw ValueError(what + " has " + std::to_string(q.scale.numel()) + " quantization scales but " +
                     std::to_string(q.zero.numel()) + " zero points");
  Tensor scale = along_axis(q.scale, real.shape(), q.axis, what);
  Tensor zero = along_axis(q.zero, real.shape(), q.axis, what);
  // Rounding precedes the zero point, which matters for ties: 1.25 at scale 0.5 is 2.5, rounded to
  // 2, and zero point 3 makes 5; adding first would round 5.5 to 6.
  Tensor codes = ops::add(ops::rint(ops::div(ops::astype(real, DType::Float64), scale)), zero);
  auto [lo, hi] = integer_range(to);
  // The limits apply while the codes are still doubles: for Int8, 300 becomes 127 before the cast.
  return ops::astype(ops::clip(codes, lo, hi), to);
}

// --- operands of the element-wise handlers ---------------------------------------------

Operand read_operand(const OperatorFrame& f, size_t pos, size_t needed) {
  Operand o;
  o.name = f.input_layer(pos, needed);
  const Attributes& rec = f.record(o.name);
  // The extents are required, the value is optional; `quant` stays empty until
  // load_operand_quant().
  o.shape = rec.at(keys::output_shape).as_ints(keys::output_shape);
  if (const Value* v = rec.find(keys::np_tensor)) o.value = v->as_tensor(keys::np_tensor);
  return o;
}

void load_operand_quant(const OperatorFrame& f, Operand& o) {
  // Looks the record up again by name, so it must run before a new layer of that name is added.
  o.quant = quant_of(f.record(o.name), "layer '" + shown_name(o.name) + "'");
}

Output read_output(const OperatorFrame& f, bool with_quantization) {
  Output out;
  out.index = f.output_index();
  out.name = f.reader.tensor_name(out.index);
  out.dtype = f.reader.tensor_dtype(out.index);
  // When skipped, the keys stay empty and load_output_quant() finds no parameters.
  if (with_quantization) f.reader.copy_quantization(out.index, out.quant_keys);
  return out;
}

void load_output_quant(Output& out) { out.quant = quant_of(out.quant_keys, "tensor '" + shown_name(out.name) + "'"); }

void add_elementwise_layer(const OperatorFrame& f, const Output& out, std::string_view op, const Operand& x,
                           std::optional<Tensor> value) {
  Attributes rec;
  rec.set(keys::op, op);
  rec.set(keys::x, x.name);
  rec.set(keys::datatype, out.dtype);
  // The extents come from `x`, but the element type comes from the output, so the two layers may
  // differ in type.
  rec.set(keys::output_shape, x.shape);
  f.add_output_layer(out.index, out.name, std::move(rec), out.quant_keys, std::move(value), {x.name});
}

}  // namespace ovm::tflite_frontend
