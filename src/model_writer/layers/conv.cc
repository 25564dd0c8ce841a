// Writers of the window, weight and recurrent layers. Each makes its objects in a
// fixed order (name, shape, parameter tensors, params vector, inputs vector, then
// what generate_layer adds), since that order decides the bytes of the file.
#include "model_writer/layers/conv.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/host.h"
#include "core/keys.h"
#include "core/text.h"

namespace ovm {

namespace {

using StringOffset = flatbuffers::Offset<flatbuffers::String>;
template <typename T>
using VectorOffset = flatbuffers::Offset<flatbuffers::Vector<T>>;

// --- attribute reading ---------------------------------------------------------

bool is_unhashable(const Value& v) {
  return v.is<IntList>() || v.is<RealList>() || v.is<StringList>() || v.is<Tensor>();
}

// The index of the layer that `ref` names. Only a name can be a key of the map:
// any other plain value is a missing key, a list or array cannot be a key at all.
uint32_t layer_index(const LayerWriteArgs& a, const Value& ref) {
  if (ref.is_string()) return a.layers->at(ref.as_string());
  if (is_unhashable(ref)) throw TypeError("unhashable type: '" + std::string(ref.kind_name()) + "'");
  throw KeyError(host().repr(ref));
}

uint32_t input_of(const LayerWriteArgs& a, std::string_view key) { return layer_index(a, a.node.at(key)); }

// The bias of a convolution, when it has one. No key, or a number standing where
// the name belongs, means no bias. A name whose layer the run did not write is
// refused: the layer written without it would compute something else.
std::optional<uint32_t> conv_bias(const LayerWriteArgs& a) {
  const Value* v = a.node.find(keys::bias);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    if (is_unhashable(*v)) throw TypeError("unhashable type: '" + std::string(v->kind_name()) + "'");
    return std::nullopt;
  }
  const std::string& bias = v->as_string();
  if (!a.layers->contains(bias))
    throw ValueError("Layer " + a.name + " has bias " + bias + ", which is not a written layer");
  return a.layers->at(bias);
}

size_t value_len(const Value& v, std::string_view key) {
  if (auto p = std::get_if<IntList>(&v.variant())) return p->size();
  if (auto p = std::get_if<RealList>(&v.variant())) return p->size();
  if (auto p = std::get_if<StringList>(&v.variant())) return p->size();
  if (auto p = std::get_if<Tensor>(&v.variant()); p && p->ndim() > 0) return static_cast<size_t>(p->shape()[0]);
  throw TypeError("object of type '" + std::string(v.kind_name()) + "' has no len() (" + std::string(key) + ")");
}

int64_t real_to_int(double d, std::string_view key) {
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer (" + std::string(key) + ")");
  double t = std::trunc(d);
  // 2^63 is the first double past the int64 range.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
    throw FieldRangeError("bad number " + host().repr(Value(d)) + " for type int32 (" + std::string(key) + ")");
  return static_cast<int64_t>(t);
}

// int() of entry `i` of a list value: a fraction is cut toward zero.
int64_t entry_to_int(const Value& v, size_t i, std::string_view key) {
  if (auto p = std::get_if<IntList>(&v.variant())) return (*p)[i];
  if (auto p = std::get_if<RealList>(&v.variant())) return real_to_int((*p)[i], key);
  if (auto p = std::get_if<Tensor>(&v.variant()); p && p->ndim() == 1) {
    if (dtype_is_integer(p->dtype()) || p->dtype() == DType::Bool) return p->get_int(static_cast<int64_t>(i));
    if (dtype_is_float(p->dtype())) return real_to_int(p->get_double(static_cast<int64_t>(i)), key);
  }
  throw TypeError(std::string(key) + " entries must be numbers");
}

// A convolution window list (`dilation`, `stride`) as written: unchanged when it
// has one entry per output extent, else [1, first, second, 1], the NHWC form of
// the [h, w] lists some readers store.
std::vector<int64_t> conv_window(const Value& v, size_t rank, std::string_view key) {
  const size_t n = value_len(v, key);
  if (n == rank) return int_list(v, key);
  if (n < 2) throw IndexError("list index out of range (" + std::string(key) + ")");
  return {1, entry_to_int(v, 0, key), entry_to_int(v, 1, key), 1};
}

// An average-pool window list: unchanged at the output's rank, else with a 1
// added at each end.
std::vector<int64_t> avg_pool_window(const Value& v, size_t rank, std::string_view key) {
  std::vector<int64_t> l = int_list(v, key);
  if (l.size() == rank) return l;
  l.insert(l.begin(), 1);
  l.push_back(1);
  return l;
}


// Whether every number an attribute holds is 1; None counts as not set.
bool all_ones(const Value& v) {
  if (v.is_none()) return true;
  if (v.is_bool() || v.is_int()) return v.as_int() == 1;
  if (v.is_real()) return v.as_real() == 1.0;
  if (auto p = std::get_if<IntList>(&v.variant())) {
    for (int64_t x : *p)
      if (x != 1) return false;
    return true;
  }
  if (auto p = std::get_if<RealList>(&v.variant())) {
    for (double x : *p)
      if (x != 1.0) return false;
    return true;
  }
  if (auto p = std::get_if<Tensor>(&v.variant())) {
    const Tensor& t = *p;
    if (t.dtype() == DType::String) return false;
    for (int64_t i = 0; i < t.numel(); ++i)
      if (t.get_double(i) != 1.0) return false;
    return true;
  }
  return false;
}

// --- parameter tensors ---------------------------------------------------------

// The fused activation; a layer without the key has none ("linear"). A present
// key is written whatever it holds.
uint32_t activation_tensor(BetterBuilder& b, const Attributes& node) {
  if (const Value* v = node.find("activation")) return export_tensor_data(b, "activation", *v);
  return export_tensor_data(b, "activation", Value("linear"));
}

// A one-element list holding `v`, classified as export_tensor sees such a list.
TensorData one_element_list(const Value& v) {
  TensorData d;
  d.type_repr = "<class 'list'>";
  d.length = 1;
  if (v.is_bool() || v.is_int()) {
    d.kind = TensorData::Kind::Ints;
    d.ints = {v.as_int()};
  } else if (v.is_real()) {
    d.kind = TensorData::Kind::Reals;
    d.reals = {v.as_real()};
  } else if (v.is_string()) {
    d.kind = TensorData::Kind::Strings;
    d.strings = {v.as_string()};
  } else {
    d.kind = TensorData::Kind::BadSequence;
  }
  return d;
}

// The padding tensors "head" then "tail", when the node has both keys.
struct Padding {
  uint32_t head = 0;
  uint32_t tail = 0;
  bool present = false;
};

Padding padding_tensors(BetterBuilder& b, const Attributes& node) {
  Padding p;
  // `head` is tested first; without it `tail` is not looked at.
  if (!node.contains("head") || !node.contains("tail")) return p;
  p.head = export_tensor_shape(b, "head", int_list(node.at("head"), "head"));
  p.tail = export_tensor_shape(b, "tail", int_list(node.at("tail"), "tail"));
  p.present = true;
  return p;
}

// Layer name and shape vector; also the rank the window lists are measured by.
struct Head {
  uint32_t name = 0;
  uint32_t shape = 0;
  size_t rank = 0;
};

Head layer_head(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Head h;
  h.name = b.CreateStringChecked(a.layer_name());
  std::vector<int64_t> shape = int_list(a.node.at(keys::output_shape), keys::output_shape);
  h.rank = shape.size();
  h.shape = int32_vector(b, shape);
  return h;
}

// --- writers -------------------------------------------------------------------

// A window attribute the layer must hold. A reader may leave one out (an OVM
// file can lack any parameter, and its pooling layers then hold None), which is
// refused naming what is missing.
const Value& window_attr(const LayerWriteArgs& a, const char* key, const char* needs, bool none_is_missing) {
  const Value* v = a.node.find(key);
  if (!v || (none_is_missing && v->is_none()))
    throw ValueError("layer " + shown_name(a.name) + " (" + std::string(a.node.op()) + ") has no \"" + key + "\"; " +
        needs);
  return *v;
}

constexpr char kPoolNeeds[] = "a pooling layer needs its window size and its strides";
constexpr char kConvNeeds[] = "a convolution needs its strides, dilations and groups";

uint32_t export_pool(LayerWriteArgs& a, bool average) {
  BetterBuilder& b = a.b();
  Head h = layer_head(a);
  const Value& size = window_attr(a, "size", kPoolNeeds, true);
  const Value& stride = window_attr(a, "stride", kPoolNeeds, true);
  // Max pooling windows are written as stored; average pooling ones are widened
  // to the output's rank.
  std::vector<int64_t> ksize = average ? avg_pool_window(size, h.rank, "size") : int_list(size, "size");
  uint32_t ksize_t = export_tensor_shape(b, "ksize", ksize);
  std::vector<int64_t> strides = average ? avg_pool_window(stride, h.rank, "stride") : int_list(stride, "stride");
  uint32_t strides_t = export_tensor_shape(b, "strides", strides);
  uint32_t pooling = export_tensor_data(b, "pooling", Value(average ? "AVERAGE" : "MAXIMUM"));
  Padding pad = padding_tensors(b, a.node);
  std::vector<uint32_t> params{pooling, strides_t, ksize_t};
  if (pad.present) {
    params.push_back(pad.tail);
    params.push_back(pad.head);
  }
  uint32_t params_v = offset_vector(b, params);
  uint32_t input = input_of(a, "input");
  uint32_t inputs = uint32_vector(b, {input});
  return generate_layer(b, a.node, ovmx::Op::pool2d, h.name, h.shape, inputs, params_v);
}

uint32_t export_fully_connected(LayerWriteArgs& a, ovmx::Op type) {
  BetterBuilder& b = a.b();
  Head h = layer_head(a);
  uint32_t activation = activation_tensor(b, a.node);
  uint32_t params = offset_vector(b, {activation});
  uint32_t A = input_of(a, "A");
  uint32_t B = input_of(a, "B");
  // The bias is required: a fully connected layer has no two-input form.
  uint32_t bias = input_of(a, "bias");
  uint32_t inputs = uint32_vector(b, {A, B, bias});
  return generate_layer(b, a.node, type, h.name, h.shape, inputs, params);
}

}  // namespace

uint32_t export_conv(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Head h = layer_head(a);
  const Value& dilation = window_attr(a, "dilation", kConvNeeds, false);
  const Value& stride = window_attr(a, "stride", kConvNeeds, false);
  const Value& group_count = window_attr(a, "groups", kConvNeeds, false);
  uint32_t dilations = export_tensor_shape(b, "dilations", conv_window(dilation, h.rank, "dilation"));
  uint32_t strides = export_tensor_shape(b, "strides", conv_window(stride, h.rank, "stride"));
  uint32_t groups = export_tensor(b, "groups", std::nullopt, one_element_list(group_count));
  uint32_t activation = activation_tensor(b, a.node);
  Padding pad = padding_tensors(b, a.node);
  std::vector<uint32_t> params{activation, groups, dilations, strides};
  if (pad.present) {
    params.push_back(pad.tail);
    params.push_back(pad.head);
  }
  uint32_t params_v = offset_vector(b, params);
  uint32_t input = input_of(a, "input");
  uint32_t filter = input_of(a, "filter");
  std::optional<uint32_t> bias = conv_bias(a);
  uint32_t inputs = bias ? uint32_vector(b, {input, filter, *bias}) : uint32_vector(b, {input, filter});
  return generate_layer(b, a.node, ovmx::Op::conv2d, h.name, h.shape, inputs, params_v);
}

uint32_t export_transpose_conv(LayerWriteArgs& a) {
  // A deconv2d layer has no dilation or groups parameter: a layer that needs
  // either would be written as a different layer, so it is refused.
  for (const char* key : {"dilation", "groups"}) {
    const Value* v = a.node.find(key);
    if (v && !all_ones(*v))
      throw ValueError("Transposed convolution " + a.name + " has " + key + " " + host().repr(*v) +
                       "; only 1 can be written");
  }
  BetterBuilder& b = a.b();
  Head h = layer_head(a);
  const Value& stride = window_attr(a, "stride", "a transposed convolution needs its strides", false);
  uint32_t strides = export_tensor_shape(b, "strides", conv_window(stride, h.rank, "stride"));
  uint32_t activation = activation_tensor(b, a.node);
  Padding pad = padding_tensors(b, a.node);
  std::vector<uint32_t> params{activation, strides};
  if (pad.present) {
    params.push_back(pad.tail);
    params.push_back(pad.head);
  }
  uint32_t params_v = offset_vector(b, params);
  uint32_t input = input_of(a, "input");
  uint32_t filter = input_of(a, "filter");
  std::optional<uint32_t> bias = conv_bias(a);
  uint32_t inputs = bias ? uint32_vector(b, {input, filter, *bias}) : uint32_vector(b, {input, filter});
  return generate_layer(b, a.node, ovmx::Op::deconv2d, h.name, h.shape, inputs, params_v);
}

uint32_t export_avg_pool(LayerWriteArgs& a) { return export_pool(a, true); }
uint32_t export_max_pool(LayerWriteArgs& a) { return export_pool(a, false); }

uint32_t export_dense(LayerWriteArgs& a) { return export_fully_connected(a, ovmx::Op::dense); }
uint32_t export_linear(LayerWriteArgs& a) { return export_fully_connected(a, ovmx::Op::linear); }

uint32_t export_matmul(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Head h = layer_head(a);
  // The presence of a parameter is the flag; it never holds anything but "true".
  std::optional<uint32_t> ta, tb;
  if (a.node.at("transposeA").truthy()) ta = export_tensor_data(b, "transpose_a", Value("true"));
  if (a.node.at("transposeB").truthy()) tb = export_tensor_data(b, "transpose_b", Value("true"));
  std::vector<uint32_t> params;
  if (tb) params.push_back(*tb);
  if (ta) params.push_back(*ta);
  // Attached even when empty, so a layer without flags still has a params field.
  uint32_t params_v = offset_vector(b, params);
  uint32_t A = input_of(a, "A");
  uint32_t B = input_of(a, "B");
  uint32_t inputs = uint32_vector(b, {A, B});
  return generate_layer(b, a.node, ovmx::Op::matmul, h.name, h.shape, inputs, params_v);
}

uint32_t export_batch_normalization(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Head h = layer_head(a);
  std::vector<uint32_t> indices;
  for (const char* key : {keys::input, keys::mean, keys::variance, keys::offset, keys::scale, keys::epsilon})
    indices.push_back(input_of(a, key));
  uint32_t inputs = uint32_vector(b, indices);
  return generate_layer(b, a.node, ovmx::Op::batchnorm, h.name, h.shape, inputs);
}

uint32_t export_cudnn_gru(LayerWriteArgs& a) {
  BetterBuilder& b = a.b();
  Head h = layer_head(a);
  std::vector<uint32_t> indices;
  for (const char* key : {keys::input, keys::h, keys::w_ir, keys::b_ir, keys::w_h, keys::b_wh, keys::r_h, keys::b_rh})
    indices.push_back(input_of(a, key));
  uint32_t inputs = uint32_vector(b, indices);
  // Only the block reaches this Layer: the recurrent layer carries no type or
  // quantization fields. It is checked before the table opens.
  std::optional<int32_t> block;
  if (const Value* v = a.node.find("block")) block = checked_int32(v->as_int("block"), "block");
  ovmx::LayerBuilder lb(b);
  lb.add_type(ovmx::Op::gru);
  lb.add_name(StringOffset(h.name));
  lb.add_shape(VectorOffset<int32_t>(h.shape));
  lb.add_inputs(VectorOffset<uint32_t>(inputs));
  if (block) lb.add_block(*block);
  return lb.Finish().o;
}

namespace {

const LayerWriterRegistration kConv("conv", &export_conv);
const LayerWriterRegistration kTransposeConv("transpose_conv", &export_transpose_conv);
const LayerWriterRegistration kAvgPool("avg_pool", &export_avg_pool);
const LayerWriterRegistration kMaxPool("max_pool", &export_max_pool);
const LayerWriterRegistration kDense("dense", &export_dense);
const LayerWriterRegistration kLinear("linear", &export_linear);
const LayerWriterRegistration kMatmul("matmul", &export_matmul);
const LayerWriterRegistration kBatchNorm("batch_normalization", &export_batch_normalization);
const LayerWriterRegistration kCudnnGru("cudnn_gru", &export_cudnn_gru);

}  // namespace

}  // namespace ovm
