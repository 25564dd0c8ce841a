// Handlers of the one-input operators: the unary element-wise functions (FLOOR,
// EXP, ABS, NEG, SIN, COS, SQRT, ELU, L2_NORMALIZATION), CAST, QUANTIZE,
// DEQUANTIZE, SOFTMAX and the MEAN reduction.
//
// Each handler reads everything it needs (operands, element type, shape,
// options, folded value) before it writes anything, so a malformed operator
// leaves the graph and the tensor map as they were. Constant inputs are folded
// on real values: quantized codes are dequantized first and the result is
// stored as the output tensor holds it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "tflite_frontend/handlers/frame.h"
#include "tflite_frontend/handlers/quant.h"
#include "tflite_frontend/importer.h"
#include "tflite_frontend/tables.h"
#include "core/text.h"

namespace ovm::tflite_frontend {

namespace {

// The input's value as real numbers (float64): quantized codes dequantized.
Tensor real_value(const Operand& o) {
  if (o.quantized()) return dequantize(*o.value, *o.quant, "layer '" + shown_name(o.name) + "'");
  return ops::astype(*o.value, DType::Float64);
}

// A real-valued result stored as the output tensor holds it: codes of its
// parameters for an integer output (scale 1 when it has none), its element
// type otherwise.
Tensor store_real(const Tensor& real, const Output& out) {
  if (dtype_is_integer(out.dtype)) {
    QuantParams unit{ops::full(DType::Float64, {1}, 1.0), ops::full(DType::Float64, {1}, 0.0), 0};
    return quantize(real, out.quantized() ? *out.quant : unit, out.dtype, "tensor '" + shown_name(out.name) + "'");
  }
  return real.dtype() == out.dtype ? real : ops::astype(real, out.dtype);
}

Tensor as_output_type(const Tensor& t, const Output& out) {
  return t.dtype() == out.dtype ? t : ops::astype(t, out.dtype);
}

void check_numeric(const Tensor& v, const OperatorFrame& f) {
  if (v.dtype() == DType::String) f.refuse_sentence("reads a string constant, which has no arithmetic");
}

// --- element-wise folding -----------------------------------------------------------------

enum class Fold { Floor, Exp, Abs, Report };

ops::UnaryOp unary_op(Fold f) {
  switch (f) {
    case Fold::Floor: return ops::UnaryOp::Floor;
    case Fold::Exp: return ops::UnaryOp::Exp;
    default: return ops::UnaryOp::Abs;
  }
}

Tensor fold_elementwise(Fold fold, Operand& x, Output& out, const OperatorFrame& f) {
  const Tensor& v = *x.value;
  check_numeric(v, f);
  load_operand_quant(f, x);
  load_output_quant(out);
  const ops::UnaryOp fn = unary_op(fold);
  if (x.quantized() || out.quantized()) return store_real(ops::unary(fn, real_value(x)), out);

  const DKind kind = dtype_kind(v.dtype());
  if (kind == DKind::Float || kind == DKind::Complex) {
    if (kind == DKind::Complex && fold == Fold::Floor) f.refuse_sentence("cannot floor complex values");
    return as_output_type(ops::unary(fn, v), out);
  }
  // Plain integers keep integer semantics: floor changes nothing, abs wraps
  // as the integer kernel does; exp has no integer form and is rounded.
  if (fold == Fold::Floor) return as_output_type(v, out);
  if (fold == Fold::Abs) return as_output_type(ops::unary(fn, v), out);
  return store_real(ops::unary(fn, ops::astype(v, DType::Float64)), out);
}

// --- handlers ------------------------------------------------------------------------------

// One input, one layer of the input's shape; a constant input is folded or
// reported.
void import_unary(TFLiteImporter& r, const tflite::Operator& op, std::string_view kind, Fold fold,
                  bool copies_quantization = true) {
  const OperatorFrame f(r, op, OperatorLabel::Position);
  Output out = read_output(f, copies_quantization);
  Operand x = read_operand(f, 0, 1);
  std::optional<Tensor> value;
  if (x.value && fold != Fold::Report) value = fold_elementwise(fold, x, out, f);

  add_elementwise_layer(f, out, kind, x, std::move(value));
  if (x.value && fold == Fold::Report) f.report_not_implemented();
}

void import_FLOOR(TFLiteImporter& r, const tflite::Operator& op) { import_unary(r, op, "floor", Fold::Floor); }
void import_EXP(TFLiteImporter& r, const tflite::Operator& op) { import_unary(r, op, "exp", Fold::Exp); }
void import_ABS(TFLiteImporter& r, const tflite::Operator& op) { import_unary(r, op, "abs", Fold::Abs); }
void import_NEG(TFLiteImporter& r, const tflite::Operator& op) { import_unary(r, op, "neg", Fold::Report); }
void import_SIN(TFLiteImporter& r, const tflite::Operator& op) { import_unary(r, op, "sin", Fold::Report); }
void import_COS(TFLiteImporter& r, const tflite::Operator& op) { import_unary(r, op, "cos", Fold::Report); }
void import_SQRT(TFLiteImporter& r, const tflite::Operator& op) { import_unary(r, op, "sqrt", Fold::Report); }
void import_ELU(TFLiteImporter& r, const tflite::Operator& op) { import_unary(r, op, "elu", Fold::Report); }

void import_L2_NORMALIZATION(TFLiteImporter& r, const tflite::Operator& op) {
  import_unary(r, op, "l2_normalization", Fold::Report);
}

// The target type is the output tensor's; a cast layer carries no
// quantization.
void import_CAST(TFLiteImporter& r, const tflite::Operator& op) {
  import_unary(r, op, "cast", Fold::Report, false);
}

// A quant layer carries the parameters of its own integer output; those of its
// input are not read.
void import_QUANTIZE(TFLiteImporter& r, const tflite::Operator& op) {
  const OperatorFrame f(r, op, OperatorLabel::Position);
  Output out = read_output(f);
  Operand x = read_operand(f, 0, 1);

  Attributes rec;
  rec.set(keys::op, "quant");
  rec.set(keys::x, x.name);
  rec.set(keys::datatype, out.dtype);
  rec.set(keys::format, "none");
  rec.set(keys::output_shape, x.shape);
  f.add_output_layer(out.index, out.name, std::move(rec), out.quant_keys, std::nullopt, {x.name});
  if (x.value) f.report_not_implemented();
}

// A dequant layer finds the parameters of its codes on its input layer. A
// float input without parameters (float16 weights) is only widened.
void import_DEQUANTIZE(TFLiteImporter& r, const tflite::Operator& op) {
  const OperatorFrame f(r, op, OperatorLabel::Position);
  Output out = read_output(f);
  Operand x = read_operand(f, 0, 1);
  const Attributes& in_rec = r.nxgraph->attrs(x.name);
  load_operand_quant(f, x);

  std::optional<DType> in_type;
  if (x.value)
    in_type = x.value->dtype();
  else if (const Value* dt = in_rec.find(keys::datatype); dt && dt->is<DType>())
    in_type = dt->as_dtype(keys::datatype);
  const bool widening = !x.quant && in_type && dtype_is_float(*in_type);
  if (!x.quant && !widening)
    f.refuse("its input '" + shown_name(x.name) +
        "' carries no quantization parameters, so its values cannot be dequantized");

  std::optional<Tensor> value;
  if (x.value) {
    check_numeric(*x.value, f);
    // The codes are the input's, so are the parameters that read them.
    value = as_output_type(widening ? *x.value : dequantize(*x.value, *x.quant, f.label()), out);
  }

  add_elementwise_layer(f, out, "dequant", x, std::move(value));
}

// Softmax over the last axis of a real array, shifted by the row maximum so
// that large inputs do not overflow.
Tensor softmax_last_axis(const Tensor& real, double beta) {
  Tensor t = real.ndim() == 0 ? ops::reshape(real, {1}) : real;
  std::vector<double> v = ops::to_reals(t);
  const int64_t n = t.shape().back();
  if (n > 0) {
    for (size_t start = 0; start < v.size(); start += static_cast<size_t>(n)) {
      double* row = v.data() + start;
      double top = -std::numeric_limits<double>::infinity();
      for (int64_t i = 0; i < n; ++i) {
        row[i] *= beta;
        top = std::max(top, row[i]);
      }
      double sum = 0;
      for (int64_t i = 0; i < n; ++i) {
        row[i] = std::exp(row[i] - top);
        sum += row[i];
      }
      for (int64_t i = 0; i < n; ++i) row[i] /= sum;
    }
  }
  return ops::reshape(ops::from_reals(v), real.shape());
}

// TFLite normalises over the last axis, whatever the rank.
void import_SOFTMAX(TFLiteImporter& r, const tflite::Operator& op) {
  const OperatorFrame f(r, op, OperatorLabel::Position);
  Output out = read_output(f);
  Operand x = read_operand(f, 0, 1);
  const auto& options = *f.options<tflite::SoftmaxOptions>(tflite::BuiltinOptions::SoftmaxOptions, true);
  const double beta = static_cast<double>(options.beta());
  if (x.shape.empty()) f.refuse_sentence("reads a scalar; softmax needs at least one axis");
  const int64_t axis = static_cast<int64_t>(x.shape.size()) - 1;

  std::optional<Tensor> value;
  if (x.value) {
    check_numeric(*x.value, f);
    load_operand_quant(f, x);
    load_output_quant(out);
    value = store_real(softmax_last_axis(real_value(x), beta), out);
  }

  Attributes rec;
  rec.set(keys::op, "softmax");
  rec.set(keys::x, x.name);
  rec.set("axes", IntList{axis});
  rec.set("beta", beta);
  rec.set(keys::datatype, out.dtype);
  rec.set(keys::format, "none");
  rec.set(keys::output_shape, x.shape);
  f.add_output_layer(out.index, out.name, std::move(rec), out.quant_keys, std::move(value), {x.name});
}

// A mean over constant axes. The mean_reduce layer drops the reduced axes; when
// the operator keeps them, a reshape layer behind it restores them as extents
// of 1.
void import_MEAN(TFLiteImporter& r, const tflite::Operator& op) {
  const OperatorFrame f(r, op, OperatorLabel::Position);
  Output out = read_output(f, false);
  Operand x = read_operand(f, 0, 2);
  const std::string axes_name = f.input_layer(1, 2);
  const Value* stored = r.nxgraph->attrs(axes_name).find(keys::np_tensor);
  if (!stored || !stored->is<Tensor>())
    f.refuse("its axes '" + shown_name(axes_name) + "' are not a constant");
  const Tensor& axes_value = stored->as_tensor();
  if (!dtype_is_integer(axes_value.dtype()))
    f.refuse("its axes '" + shown_name(axes_name) + "' hold " + std::string(dtype_name(axes_value.dtype())) +
             " values, not integers");

  const int64_t rank = static_cast<int64_t>(x.shape.size());
  IntList axes;
  for (int64_t a : ops::to_ints(axes_value)) {
    if (a < -rank || a >= rank)
      f.refuse("axis " + std::to_string(a) + " is out of range for an input of rank " + std::to_string(rank));
    axes.push_back(a < 0 ? a + rank : a);
  }
  // An axis named twice is reduced once.
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());

  const bool keep_dims =
      f.options<tflite::ReducerOptions>(tflite::BuiltinOptions::ReducerOptions, true)->keep_dims();

  IntList reduced_shape = x.shape;
  for (int64_t a : axes) reduced_shape[static_cast<size_t>(a)] = 1;
  IntList output_shape;
  for (int64_t i = 0; i < rank; ++i)
    if (!std::binary_search(axes.begin(), axes.end(), i)) output_shape.push_back(x.shape[static_cast<size_t>(i)]);

  auto mean_layer = [&](const std::string& name) {
    Attributes rec;
    rec.set(keys::op, "mean_reduce");
    rec.set(keys::input, x.name);
    rec.set("axes", axes);
    rec.set(keys::datatype, out.dtype);
    rec.set(keys::output_shape, output_shape);
    r.copy_quantization(out.index, rec);
    r.nxgraph->add_node(name, rec);
    r.nxgraph->add_edge(x.name, name);
  };
  if (keep_dims) {
    // The helper layer must not land on a layer that exists already.
    const std::string reduce_name = r.nxgraph->unique_name(out.name + "_mean_reduction_ov");
    mean_layer(reduce_name);
    Attributes rec;
    rec.set(keys::op, "reshape");
    rec.set(keys::input, reduce_name);
    rec.set(keys::datatype, out.dtype);
    rec.set(keys::output_shape, reduced_shape);
    // Arrays of its own, so a pass that rewrites one layer's leaves the other's.
    r.copy_quantization(out.index, rec);
    r.nxgraph->add_node(out.name, rec);
    r.nxgraph->add_edge(reduce_name, out.name);
  } else {
    mean_layer(out.name);
  }
  r.tensor_map.set(out.index, out.name);
  if (x.value) f.report_not_implemented();
}

const HandlerRegistration registered{
    {"FLOOR", import_FLOOR},
    {"EXP", import_EXP},
    {"ABS", import_ABS},
    {"NEG", import_NEG},
    {"SIN", import_SIN},
    {"COS", import_COS},
    {"SQRT", import_SQRT},
    {"ELU", import_ELU},
    {"L2_NORMALIZATION", import_L2_NORMALIZATION},
    {"CAST", import_CAST},
    {"QUANTIZE", import_QUANTIZE},
    {"DEQUANTIZE", import_DEQUANTIZE},
    {"SOFTMAX", import_SOFTMAX},
    {"MEAN", import_MEAN},
};

}  // namespace

}  // namespace ovm::tflite_frontend
