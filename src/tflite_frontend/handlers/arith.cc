// Handlers of the element-wise arithmetic operators (ADD, SUB, MUL, DIV) and of
// the activations (LOGISTIC, TANH, RELU, RELU6, PRELU, LEAKY_RELU, HARD_SWISH).
//
// Each handler reads everything it needs (operands, element type, shape,
// options, folded value) before it writes anything, so a malformed operator
// leaves the graph and the tensor map as they were.
#include "tflite_frontend/handlers/arith.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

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

IntList calc_binary_shape(const IntList& x, const IntList& y) {
  const size_t nd = std::max(x.size(), y.size());
  IntList out(nd);
  for (size_t i = 0; i < nd; ++i) {
    int64_t dx = i < nd - x.size() ? 1 : x[i - (nd - x.size())];
    int64_t dy = i < nd - y.size() ? 1 : y[i - (nd - y.size())];
    if (dx == dy || dy == 1)
      out[i] = dx;
    else if (dx == 1)
      out[i] = dy;
    else if (dx < 0 && dy < 0)
      out[i] = -1;
    else if (dx < 0)
      out[i] = dy;
    else if (dy < 0)
      out[i] = dx;
    else
      throw ValueError("the shapes " + shape_str(x) + " and " + shape_str(y) + " do not broadcast together");
  }
  return out;
}

namespace {

// Folding materialises the broadcast result (and float64 intermediates); past
// this many elements the layer is left for the runtime to compute.
constexpr int64_t kMaxFoldElements = int64_t{1} << 24;

std::string fused_activation(int code) {
  if (auto name = activation_name(code)) return std::string(*name);
  console::print(format_message(fuse_act_warning_message, std::to_string(code)));
  return "linear";
}

Tensor apply_activation(const Tensor& t, std::string_view activation) {
  if (activation == "relu") return ops::clip(t, 0.0, std::numeric_limits<double>::infinity());
  if (activation == "relu6") return ops::clip(t, 0.0, 6.0);
  if (activation == "tanh") return ops::unary(ops::UnaryOp::Tanh, t);
  return t;
}

// An operand with the quantization parameters its value is folded with.
Operand read_folding_operand(const OperatorFrame& f, size_t pos, size_t needed) {
  Operand o = read_operand(f, pos, needed);
  if (o.value) load_operand_quant(f, o);
  return o;
}

bool too_large_to_fold(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) return true;
    if (d != 0 && n > kMaxFoldElements / d) return true;
    n *= d;
  }
  return n > kMaxFoldElements;
}

// A real-valued result stored as the output tensor holds it: quantized codes
// for an integer output (saturating, with scale 1 when it carries no
// parameters), the output's element type otherwise.
Tensor store_real(const Tensor& real, const Output& out) {
  if (dtype_is_integer(out.dtype)) {
    if (out.quantized()) return quantize(real, *out.quant, out.dtype, "tensor '" + shown_name(out.name) + "'");
    return quantize(real, QuantParams{ops::full(DType::Float64, {}, 1.0), ops::full(DType::Float64, {}, 0.0), 0},
                    out.dtype, "tensor '" + shown_name(out.name) + "'");
  }
  return real.dtype() == out.dtype ? real : ops::astype(real, out.dtype);
}

Tensor real_value(const Operand& o) {
  if (o.quantized()) return dequantize(*o.value, *o.quant, "layer '" + shown_name(o.name) + "'");
  return ops::astype(*o.value, DType::Float64);
}

// Integer division truncating toward zero, as the TFLite kernel divides.
Tensor truncating_divide(const Tensor& a, const Tensor& b, const OperatorFrame& f) {
  Shape shape = ops::broadcast_shapes(a.shape(), b.shape());
  std::vector<int64_t> av = ops::to_ints(ops::broadcast_to(a, shape));
  std::vector<int64_t> bv = ops::to_ints(ops::broadcast_to(b, shape));
  std::vector<int64_t> q(av.size());
  for (size_t i = 0; i < av.size(); ++i) {
    if (bv[i] == 0) f.refuse_sentence("divides by zero in its constant operands");
    // -1 would overflow for the most negative value: negate with wrap-around.
    q[i] = bv[i] == -1 ? static_cast<int64_t>(0 - static_cast<uint64_t>(av[i])) : av[i] / bv[i];
  }
  return ops::reshape(ops::from_ints(q, ops::result_type(a, b)), shape);
}

// The value of a binary layer whose operands are both constant, or nothing when
// it is too large to compute here. Quantized operands are computed on their real
// values; plain integers keep integer semantics (wrapping, truncating division).
std::optional<Tensor> fold_binary(ops::BinaryOp fn, const Operand& x, const Operand& y, const std::string& activation,
                                  const Output& out, const OperatorFrame& f) {
  const Tensor& xv = *x.value;
  const Tensor& yv = *y.value;
  if (xv.dtype() == DType::String || yv.dtype() == DType::String)
    f.refuse_sentence("reads string constants, which have no arithmetic");
  Shape shape;
  try {
    shape = ops::broadcast_shapes(xv.shape(), yv.shape());
  } catch (const ValueError&) {
    f.refuse("its constant operands of shapes " + shape_str(xv.shape()) + " and " + shape_str(yv.shape()) +
             " do not broadcast together");
  }
  if (too_large_to_fold(shape)) return std::nullopt;

  if (x.quantized() || y.quantized() || out.quantized()) {
    Tensor real = apply_activation(ops::binary(fn, real_value(x), real_value(y)), activation);
    return store_real(real, out);
  }
  auto integral = [](DType t) { return dtype_is_integer(t) || t == DType::Bool; };
  Tensor result = fn == ops::BinaryOp::Div && integral(xv.dtype()) && integral(yv.dtype())
                      ? truncating_divide(xv, yv, f)
                      : ops::binary(fn, xv, yv);
  result = apply_activation(result, activation);
  return result.dtype() == out.dtype ? result : ops::astype(result, out.dtype);
}

Tensor sigmoid(const Tensor& v) {
  Tensor e = ops::unary(ops::UnaryOp::Exp, ops::mul(ops::scalar_int(-1), v));
  return ops::div(ops::scalar_int(1), ops::add(ops::scalar_int(1), e));
}

enum class UnaryFold { None, Sigmoid, Tanh, Report };

std::optional<Tensor> fold_unary(UnaryFold kind, const Operand& x, const Output& out, const OperatorFrame& f) {
  const Tensor& v = *x.value;
  if (v.dtype() == DType::String) f.refuse_sentence("reads a string constant, which has no arithmetic");
  if (too_large_to_fold(v.shape())) return std::nullopt;
  auto apply = [&](const Tensor& t) {
    return kind == UnaryFold::Sigmoid ? sigmoid(t) : ops::unary(ops::UnaryOp::Tanh, t);
  };
  if (x.quantized() || out.quantized()) return store_real(apply(real_value(x)), out);
  Tensor result = apply(dtype_is_float(v.dtype()) || dtype_kind(v.dtype()) == DKind::Complex
                        ? v
                        : ops::astype(v, DType::Float64));
  return result.dtype() == out.dtype ? result : ops::astype(result, out.dtype);
}

// --- handlers ------------------------------------------------------------------------

template <typename Options>
void import_binary(TFLiteImporter& r, const tflite::Operator& op, std::string_view kind,
                   tflite::BuiltinOptions options_type, ops::BinaryOp fn) {
  const OperatorFrame f(r, op, OperatorLabel::Position);
  Output out = read_output(f);
  Operand x = read_folding_operand(f, 0, 2);
  Operand y = read_folding_operand(f, 1, 2);
  IntList shape;
  try {
    shape = calc_binary_shape(x.shape, y.shape);
  } catch (const ValueError& e) {
    f.refuse(e.what());
  }
  const Options* options = f.options<Options>(options_type, true);
  std::string activation = fused_activation(static_cast<int>(options->fused_activation_function()));

  std::optional<Tensor> value;
  if (x.value && y.value) {
    load_output_quant(out);
    // The folded value carries the fused activation; the clean-up drops the
    // `activation` of every folded layer, so it is not applied twice.
    value = fold_binary(fn, x, y, activation, out, f);
  }

  Attributes rec;
  rec.set(keys::op, kind);
  rec.set(keys::x, x.name);
  rec.set(keys::y, y.name);
  rec.set("activation", activation);
  rec.set(keys::datatype, out.dtype);
  rec.set(keys::output_shape, std::move(shape));
  f.add_output_layer(out.index, out.name, std::move(rec), out.quant_keys, std::move(value), {x.name, y.name});
}

void import_ADD(TFLiteImporter& r, const tflite::Operator& op) {
  import_binary<tflite::AddOptions>(r, op, "add", tflite::BuiltinOptions::AddOptions, ops::BinaryOp::Add);
}

void import_SUB(TFLiteImporter& r, const tflite::Operator& op) {
  import_binary<tflite::SubOptions>(r, op, "sub", tflite::BuiltinOptions::SubOptions, ops::BinaryOp::Sub);
}

void import_MUL(TFLiteImporter& r, const tflite::Operator& op) {
  import_binary<tflite::MulOptions>(r, op, "mul", tflite::BuiltinOptions::MulOptions, ops::BinaryOp::Mul);
}

void import_DIV(TFLiteImporter& r, const tflite::Operator& op) {
  import_binary<tflite::DivOptions>(r, op, "div", tflite::BuiltinOptions::DivOptions, ops::BinaryOp::Div);
}

// One-input activations: the layer keeps its input's shape; a constant input is
// folded or reported.
void import_activation(TFLiteImporter& r, const tflite::Operator& op, std::string_view kind, UnaryFold fold) {
  const OperatorFrame f(r, op, OperatorLabel::Position);
  Output out = read_output(f);
  Operand x = read_folding_operand(f, 0, 1);
  std::optional<Tensor> value;
  if (x.value && (fold == UnaryFold::Sigmoid || fold == UnaryFold::Tanh)) {
    load_output_quant(out);
    value = fold_unary(fold, x, out, f);
  }

  add_elementwise_layer(f, out, kind, x, std::move(value));
  if (x.value && fold == UnaryFold::Report) f.report_not_implemented();
}

void import_LOGISTIC(TFLiteImporter& r, const tflite::Operator& op) {
  import_activation(r, op, "sigmoid", UnaryFold::Sigmoid);
}

void import_TANH(TFLiteImporter& r, const tflite::Operator& op) { import_activation(r, op, "tanh", UnaryFold::Tanh); }

void import_RELU(TFLiteImporter& r, const tflite::Operator& op) { import_activation(r, op, "relu", UnaryFold::Report); }

void import_RELU6(TFLiteImporter& r, const tflite::Operator& op) {
  import_activation(r, op, "relu6", UnaryFold::Report);
}

void import_PRELU(TFLiteImporter& r, const tflite::Operator& op) {
  const OperatorFrame f(r, op, OperatorLabel::Position);
  Output out = read_output(f);
  Operand x = read_folding_operand(f, 0, 2);
  // The slope is only referenced, but it must be a layer: an edge from a
  // missing name would invent one.
  const std::string slope = f.input_layer(1, 2);
  // A prelu layer keeps its input's shape: slopes that would widen it are refused.
  const Value* slope_shape = r.nxgraph->attrs(slope).find(keys::output_shape);
  if (slope_shape && slope_shape->is<IntList>()) {
    IntList shape;
    try {
      shape = calc_binary_shape(x.shape, slope_shape->as_ints());
    } catch (const ValueError& e) {
      f.refuse(e.what());
    }
    if (shape != x.shape)
      f.refuse("its slopes of shape " + shape_str(slope_shape->as_ints()) + " broadcast its input of shape " +
               shape_str(x.shape) + " to " + shape_str(shape) + ", but a prelu layer gives its input's shape");
  }

  Attributes rec;
  rec.set(keys::op, "prelu");
  rec.set(keys::x, x.name);
  rec.set(keys::scales, slope);
  rec.set(keys::datatype, out.dtype);
  rec.set(keys::output_shape, x.shape);
  f.add_output_layer(out.index, out.name, std::move(rec), out.quant_keys, std::nullopt, {x.name, slope});
  if (x.value) f.report_not_implemented();
}

void import_LEAKY_RELU(TFLiteImporter& r, const tflite::Operator& op) {
  const OperatorFrame f(r, op, OperatorLabel::Position);
  Output out = read_output(f);
  Operand x = read_folding_operand(f, 0, 1);
  const auto* options =
      f.options<tflite::LeakyReluOptions>(tflite::BuiltinOptions::LeakyReluOptions, true);
  const double alpha = static_cast<double>(options->alpha());

  Attributes rec;
  rec.set(keys::op, "leaky_relu");
  rec.set(keys::x, x.name);
  rec.set("alpha", alpha);
  rec.set(keys::datatype, out.dtype);
  rec.set(keys::output_shape, x.shape);
  f.add_output_layer(out.index, out.name, std::move(rec), out.quant_keys, std::nullopt, {x.name});
  if (x.value) f.report_not_implemented();
}

// Float32 hard-swish is written out as x * relu6(x + 3) / 6 with layers the rest
// of the converter knows; other element types keep one `swish` layer.
void import_HARD_SWISH(TFLiteImporter& r, const tflite::Operator& op) {
  const OperatorFrame f(r, op, OperatorLabel::Position);
  Output out = read_output(f);
  Operand x = read_folding_operand(f, 0, 1);
  LayerGraph& g = *r.nxgraph;

  if (out.dtype != DType::Float32) {
    Attributes rec;
    rec.set(keys::op, "swish");
    rec.set(keys::x, x.name);
    rec.set("hard", int64_t{1});
    rec.set("beta", int64_t{1});
    rec.set(keys::datatype, out.dtype);
    rec.set(keys::output_shape, x.shape);
    f.add_output_layer(out.index, out.name, std::move(rec), out.quant_keys, std::nullopt, {x.name});
    if (x.value) f.report_not_implemented();
    return;
  }

  auto constant = [&](const std::string& name, double v) {
    Attributes rec;
    rec.set(keys::op, "constant");
    rec.set(keys::output_shape, IntList{1});
    rec.set(keys::datatype, DType::Float32);
    rec.set(keys::np_tensor, ops::full(DType::Float32, {1}, v));
    g.add_node(name, rec);
  };
  auto layer = [&](const std::string& name, std::string_view kind, const std::string& in_x,
                   const std::string* in_y) {
    Attributes rec;
    rec.set(keys::op, kind);
    rec.set(keys::x, in_x);
    if (in_y) rec.set(keys::y, *in_y);
    rec.set(keys::output_shape, x.shape);
    rec.set(keys::datatype, DType::Float32);
    g.add_node(name, rec);
    g.add_edge(in_x, name);
    if (in_y) g.add_edge(*in_y, name);
  };
  // The helper layers must not land on layers that exist already.
  const std::string three = g.unique_name(out.name + "_ov_3");
  constant(three, 3.0);
  const std::string plus3 = g.unique_name(out.name + "_ov_plus_3");
  layer(plus3, "add", x.name, &three);
  const std::string relu6 = g.unique_name(out.name + "_ov_relu6");
  layer(relu6, "relu6", plus3, nullptr);
  const std::string six = g.unique_name(out.name + "_ov_6");
  constant(six, 6.0);
  const std::string div6 = g.unique_name(out.name + "_ov_div6");
  layer(div6, "div", relu6, &six);
  layer(out.name, "mul", x.name, &div6);
  r.tensor_map.set(out.index, out.name);
}

const HandlerRegistration registered{
    {"ADD", import_ADD},
    {"SUB", import_SUB},
    {"MUL", import_MUL},
    {"DIV", import_DIV},
    {"LOGISTIC", import_LOGISTIC},
    {"TANH", import_TANH},
    {"RELU", import_RELU},
    {"RELU6", import_RELU6},
    {"PRELU", import_PRELU},
    {"LEAKY_RELU", import_LEAKY_RELU},
    {"HARD_SWISH", import_HARD_SWISH},
};

}  // namespace

}  // namespace ovm::tflite_frontend
