// Writers of the shape, reduction, softmax and parameterised activation layers.
// Every one builds its Layer the same way: name string, shape vector, parameter
// tensors, params vector, inputs vector, then generate_layer. Only resize and
// rsqrt build their inputs vector before their parameters. The order of these
// steps decides where each object lies in the file, so it is kept as it is.
#include "model_writer/layers/shape.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/keys.h"
#include "core/text.h"

namespace ovm {

namespace {

// --- the frame shared by every writer here ---------------------------------------

struct Frame {
  uint32_t name = 0;
  uint32_t shape = 0;
};

// The Layer's name (the alternative name when one is given) and its shape vector.
Frame layer_frame(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Frame f;
  f.name = b.CreateStringChecked(a.layer_name());
  f.shape = output_shape_vector(b, a.node);
  return f;
}

// The one-element inputs vector of the layer that `key` names.
uint32_t single_input(LayerWriteArgs& a, std::string_view key) {
  const uint32_t index = a.input_index(key);
  return uint32_vector(a.b(), {index});
}

// --- attribute values --------------------------------------------------------------

// The number a one-element numeric array holds, as the plain value of its kind,
// the way NumPy scalars cross into the graph. `any_rank` false accepts only a
// rank-0 array, which stands for a NumPy scalar.
std::optional<Value> lone_number(const Value& v, bool any_rank) {
  const Tensor* t = std::get_if<Tensor>(&v.variant());
  if (!t || t->numel() != 1 || (!any_rank && t->ndim() != 0)) return std::nullopt;
  const DType d = t->dtype();
  if (d == DType::Bool) return Value(t->get_int(0) != 0);
  if (dtype_is_integer(d)) {
    const int64_t x = t->get_int(0);
    if (d == DType::UInt64 && x < 0) throw FieldRangeError("bad number " + std::to_string(static_cast<uint64_t>(x)));
    return Value(x);
  }
  if (dtype_is_float(d)) return Value(t->get_double(0));
  return std::nullopt;
}

std::string type_repr(const Value& v) { return TensorData::from_value(v).type_repr; }

// A parameter that must hold one number: an integer goes as int16 data, a real
// as float32 data. A one-element array (a fill value taken from a constant)
// counts as its element; anything else cannot be written as one number.
uint32_t number_param(BetterBuilder& b, std::string_view name, const Value& v) {
  if (v.is_bool() || v.is_int() || v.is_real()) return export_tensor_data(b, name, v);
  if (auto n = lone_number(v, true)) return export_tensor_data(b, name, *n);
  throw ValueError("Unsupported data type: " + type_repr(v));
}

// A parameter handed on as the layer holds it; only a NumPy scalar is first
// turned into the plain number it stands for.
uint32_t passed_param(BetterBuilder& b, std::string_view name, const Value& v) {
  if (auto n = lone_number(v, false)) return export_tensor_data(b, name, *n);
  return export_tensor_data(b, name, v);
}

int64_t real_to_int(double d) {
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
  const double t = std::trunc(d);
  // 2^63 is the first double past the int64 range; such a value fits no field.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
    throw FieldRangeError("bad number " + std::to_string(t) + " for type int16");
  return static_cast<int64_t>(t);
}

// int() of an attribute: a real loses its fraction toward zero, a text must spell
// a whole number.
int64_t to_int(const Value& v, std::string_view key) {
  if (v.is_bool() || v.is_int()) return v.as_int();
  if (v.is_real()) return real_to_int(v.as_real());
  if (v.is_string()) {
    const std::string& s = v.as_string();
    size_t i = 0, j = s.size();
    while (i < j && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    while (j > i && std::isspace(static_cast<unsigned char>(s[j - 1]))) --j;
    if (i < j && s[i] == '+') ++i;
    int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + j, out);
    if (i == j || ec != std::errc() || end != s.data() + j)
      throw ValueError("invalid literal for int() with base 10: '" + shown_name(s) + "' (" + std::string(key) + ")");
    return out;
  }
  if (auto n = lone_number(v, true)) return to_int(*n, key);
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                  std::string(v.kind_name()) + "' (" + std::string(key) + ")");
}


uint32_t flag_param(BetterBuilder& b, std::string_view name, const Value& v) {
  return export_tensor_data(b, name, Value(static_cast<int64_t>(v.truthy() ? 1 : 0)));
}

// The node's `axes`, sorted ascending in place: the graph keeps the sorted list,
// so writing the same graph again gives the same layer. An integer array is
// replaced by the sorted list of its entries.
const IntList& sort_axes(Attributes& node) {
  Value& v = node.at("axes");
  if (!v.is<IntList>()) v = Value(v.is<Tensor>() ? int_list(v, "axes") : v.as_ints("axes"));
  IntList& axes = std::get<IntList>(v.variant());
  std::sort(axes.begin(), axes.end());
  return axes;
}

// --- writers -----------------------------------------------------------------------

// A reduction: "keep_dims" (always 0; the output shape already says whether the
// reduced axes were kept) then the sorted "axes". The OVM reader relies on both
// positions.
uint32_t export_reduce(LayerWriteArgs& a, ovmx::Op op) {
  BetterBuilder& b = a.b();
  Frame f = layer_frame(a);
  uint32_t axes = export_tensor_shape(b, "axes", sort_axes(a.node));
  uint32_t keep_dims = export_tensor_data(b, "keep_dims", Value(0));
  std::vector<uint32_t> params{keep_dims, axes};
  uint32_t params_v = offset_vector(b, params);
  uint32_t inputs = single_input(a, "input");
  return generate_layer(b, a.node, op, f.name, f.shape, inputs, params_v);
}

}  // namespace

uint32_t export_concat(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Frame f = layer_frame(a);
  // Stored as given, a negative axis included.
  uint32_t axis = export_tensor_data(b, "axis", Value(to_int(a.node.at("axis"), "axis")));
  uint32_t params = offset_vector(b, {axis});
  const StringList& values = a.node.at(keys::values).as_strings(keys::values);
  std::vector<uint32_t> indices;
  indices.reserve(values.size());
  for (const std::string& v : values) indices.push_back(a.layers->at(v));
  uint32_t inputs = uint32_vector(b, indices);
  return generate_layer(b, a.node, ovmx::Op::concat, f.name, f.shape, inputs, params);
}

uint32_t export_pad(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Frame f = layer_frame(a);
  uint32_t head = export_tensor_shape(b, "head", int_list(a.node.at("head"), "head"));
  uint32_t tail = export_tensor_shape(b, "tail", int_list(a.node.at("tail"), "tail"));
  uint32_t value = number_param(b, "value", a.node.at("value"));
  std::vector<uint32_t> params{head, tail, value};
  // Only the presence of the marker counts; the OVM reader restores it from a
  // fourth parameter.
  if (a.node.contains("fusible")) params.push_back(export_tensor_shape(b, "fusible", {}));
  uint32_t params_v = offset_vector(b, params);
  uint32_t inputs = single_input(a, "input");
  return generate_layer(b, a.node, ovmx::Op::pad, f.name, f.shape, inputs, params_v);
}

uint32_t export_max_reduce(LayerWriteArgs& a) { return export_reduce(a, ovmx::Op::reduce_max); }
uint32_t export_mean_reduce(LayerWriteArgs& a) { return export_reduce(a, ovmx::Op::reduce_mean); }
uint32_t export_min_reduce(LayerWriteArgs& a) { return export_reduce(a, ovmx::Op::reduce_min); }
uint32_t export_sum_reduce(LayerWriteArgs& a) { return export_reduce(a, ovmx::Op::reduce_sum); }
uint32_t export_prod_reduce(LayerWriteArgs& a) { return export_reduce(a, ovmx::Op::reduce_product); }

uint32_t export_leaky_relu(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Frame f = layer_frame(a);
  // No default slope: guessing one would change what the layer computes.
  uint32_t alpha = number_param(b, "alpha", a.node.at("alpha"));
  uint32_t params = offset_vector(b, {alpha});
  uint32_t inputs = single_input(a, "x");
  return generate_layer(b, a.node, ovmx::Op::leaky_relu, f.name, f.shape, inputs, params);
}

uint32_t export_reshape(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Frame f = layer_frame(a);
  // The target shape is the output shape; a `shape` key with -1 entries is not
  // what the engine needs.
  uint32_t shape = export_tensor_shape(b, "shape", int_list(a.node.at(keys::output_shape), keys::output_shape));
  uint32_t params = offset_vector(b, {shape});
  uint32_t inputs = single_input(a, "input");
  return generate_layer(b, a.node, ovmx::Op::reshape, f.name, f.shape, inputs, params);
}

uint32_t export_transpose(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Frame f = layer_frame(a);
  // The permutation in its stored order: unlike a reduction's axes it is not sorted.
  uint32_t axes = export_tensor_shape(b, "axes", int_list(a.node.at("axes"), "axes"));
  uint32_t params = offset_vector(b, {axes});
  uint32_t inputs = single_input(a, "input");
  return generate_layer(b, a.node, ovmx::Op::shuffle, f.name, f.shape, inputs, params);
}

uint32_t export_slice(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Frame f = layer_frame(a);
  std::vector<int64_t> axes_l = int_list(a.node.at("axes"), "axes");
  uint32_t axes = export_tensor_shape(b, "axes", axes_l);
  uint32_t head = export_tensor_shape(b, "head", int_list(a.node.at("begin"), "begin"));
  uint32_t tail = export_tensor_shape(b, "tail", int_list(a.node.at("end"), "end"));
  // Slices made without steps (and a step list left unset) take every element.
  const Value* s = a.node.find("strides");
  std::vector<int64_t> strides_l =
      s && !s->is_none() ? int_list(*s, "strides") : std::vector<int64_t>(axes_l.size(), 1);
  uint32_t strides = export_tensor_shape(b, "strides", strides_l);
  uint32_t params = offset_vector(b, {axes, head, tail, strides});
  uint32_t inputs = single_input(a, "input");
  return generate_layer(b, a.node, ovmx::Op::slice, f.name, f.shape, inputs, params);
}

uint32_t export_resize(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Frame f = layer_frame(a);
  uint32_t inputs = single_input(a, "input");
  // The interpolation code is passed through; its meaning is the engine's.
  uint32_t mode = export_tensor_data(b, "mode", Value(to_int(a.node.at("mode"), "mode")));
  uint32_t align = flag_param(b, "align_corners", a.node.at("align_corners"));
  uint32_t half = flag_param(b, "half_pixel_centers", a.node.at("half_pixel_centers"));
  uint32_t params = offset_vector(b, {mode, align, half});
  return generate_layer(b, a.node, ovmx::Op::resize, f.name, f.shape, inputs, params);
}

uint32_t export_softmax(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Frame f = layer_frame(a);
  // Axes as stored; a softmax `beta` is not part of the OVM layer.
  uint32_t axes = export_tensor_shape(b, "axes", int_list(a.node.at("axes"), "axes"));
  uint32_t params = offset_vector(b, {axes});
  uint32_t inputs = single_input(a, "x");
  return generate_layer(b, a.node, ovmx::Op::softmax, f.name, f.shape, inputs, params);
}

uint32_t export_rsqrt(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Frame f = layer_frame(a);
  uint32_t inputs = single_input(a, "x");
  // Without a folded epsilon the layer adds nothing: a real zero, so the file
  // carries float data either way.
  const Value* eps = a.node.find(keys::epsilon);
  uint32_t epsilon = eps && !eps->is_none() ? passed_param(b, "epsilon", *eps)
                                            : export_tensor_data(b, "epsilon", Value(0.0));
  uint32_t params = offset_vector(b, {epsilon});
  return generate_layer(b, a.node, ovmx::Op::rsqrt, f.name, f.shape, inputs, params);
}

uint32_t export_swish(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Frame f = layer_frame(a);
  uint32_t hard = passed_param(b, "hard", a.node.at("hard"));
  uint32_t beta = passed_param(b, "beta", a.node.at("beta"));
  uint32_t params = offset_vector(b, {beta, hard});
  uint32_t inputs = single_input(a, "x");
  return generate_layer(b, a.node, ovmx::Op::swish, f.name, f.shape, inputs, params);
}

namespace {

const LayerWriterRegistration kConcat("concat", &export_concat);
const LayerWriterRegistration kPad("pad", &export_pad);
const LayerWriterRegistration kMaxReduce("max_reduce", &export_max_reduce);
const LayerWriterRegistration kMeanReduce("mean_reduce", &export_mean_reduce);
const LayerWriterRegistration kMinReduce("min_reduce", &export_min_reduce);
const LayerWriterRegistration kSumReduce("sum_reduce", &export_sum_reduce);
const LayerWriterRegistration kProdReduce("prod_reduce", &export_prod_reduce);
const LayerWriterRegistration kLeakyRelu("leaky_relu", &export_leaky_relu);
const LayerWriterRegistration kReshape("reshape", &export_reshape);
const LayerWriterRegistration kTranspose("transpose", &export_transpose);
const LayerWriterRegistration kSlice("slice", &export_slice);
const LayerWriterRegistration kResize("resize", &export_resize);
const LayerWriterRegistration kSoftmax("softmax", &export_softmax);
const LayerWriterRegistration kRsqrt("rsqrt", &export_rsqrt);
const LayerWriterRegistration kSwish("swish", &export_swish);

}  // namespace

}  // namespace ovm
