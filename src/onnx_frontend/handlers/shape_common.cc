// Shared steps of the ONNX shape handlers.
#include <cstring>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/text.h"
#include "onnx_frontend/handlers/shape.h"

namespace ovm::onnx_frontend::shape_ops {

// The count is tested first because input(i) may only be called with an index the node has.
bool has_input(const onnx::NodeProto& node, int i) { return i < node.input_size() && !node.input(i).empty(); }

void note_unconverted(ONNXImporter& r, const onnx::NodeProto& node, const std::string& why) {
  // The input names and the outputs left without a layer go along with the reason, which lets a
  // later failure be traced back to this node.
  r.unsupported.add_unconverted(r.node_label(node) + ": " + why, {node.input().begin(), node.input().end()},
                                r.outputs_without_layer(node));
}

const Tensor* value_of(const Attributes& layer) {
  // The pointer refers into the layer's own attribute, so it holds only while that attribute does;
  // handlers copy the tensor before they change the graph. An entry of another type counts as no
  // value.
  const Value* v = layer.find(keys::np_tensor);
  return v && v->is<Tensor>() ? &std::get<Tensor>(v->variant()) : nullptr;
}

namespace {

void require_numeric(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& value) {
  DKind kind = dtype_kind(value.dtype());
  if (kind == DKind::String || kind == DKind::Complex)
    refuse(r, node, "a parameter input holds " + std::string(dtype_name(value.dtype())) + " values");
}

}  // namespace

IntList int_values(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& value) {
  require_numeric(r, node, value);
  if (dtype_is_float(value.dtype())) {
    // Whole numbers only; anything else (NaN, fractions, huge values) is no extent.
    IntList out;
    for (double d : ops::to_reals(value)) {
      // The negated range test also catches NaN, for which every comparison is false. It must come
      // before the cast, since converting a double outside the 64-bit range is undefined. 3.0
      // passes as 3, while 2.5 is refused because the cast back gives 2.0.
      if (!(d >= -9.2e18 && d <= 9.2e18) || d != static_cast<double>(static_cast<int64_t>(d)))
        refuse(r, node, "a parameter input holds the non-integer value " + std::to_string(d));
      out.push_back(static_cast<int64_t>(d));
    }
    return out;
  }
  return ops::to_ints(value);
}

std::vector<double> real_values(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& value) {
  require_numeric(r, node, value);
  return ops::to_reals(value);
}

Tensor value_as(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& value, const IntList& shape) {
  bool known = true;
  // With all extents known, only the element count decides: a value {2, 3, 4, 5} asked for as {1,
  // 2, 3, 4, 5} has 120 elements either way and is reshaped. One unknown extent selects the
  // comparison axis by axis instead.
  for (int64_t d : shape) known = known && d >= 0;
  if (known) {
    // The extents come from the model; compare counts without overflow.
    int64_t n = 1;
    bool fits = true;
    for (int64_t d : shape) {
      // Dividing the limit by d tests the product before it is formed; d of 0 is skipped to avoid
      // dividing by it, and then makes n 0.
      if (d != 0 && n > INT64_MAX / d) {
        fits = false;
        break;
      }
      n *= d;
    }
    if (fits && n == value.numel()) return value.shape() == shape ? value : value.reshaped(shape);
  } else if (value.ndim() == static_cast<int64_t>(shape.size())) {
    // The ranks must match here, and each known extent must agree. {-1, 3} accepts a value of {2,
    // 3} in its own extents but not {2, 4}, which falls through to the refusal.
    bool same = true;
    for (size_t i = 0; i < shape.size(); ++i) same = same && (shape[i] < 0 || shape[i] == value.shape()[i]);
    if (same) return value;
  }
  refuse(r, node, "an input's value has the extents " + shape_str(value.shape()) + ", not " + shape_str(shape));
}

Tensor reshape_value(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& value, const IntList& shape) {
  try {
    return ops::reshape(value, shape);
  } catch (const ValueError& e) {
    refuse(r, node, e.what());
  }
}


// An extent of -1 has no special meaning to these two helpers; checked_add of -1 and 4 gives 3.
// Callers must deal with unknown extents first, as Concat does.
int64_t checked_mul(const ONNXImporter& r, const onnx::NodeProto& node, int64_t a, int64_t b) {
  int64_t out;
  // The builtin returns true when the result does not fit, so `out` is returned only when it is
  // exact.
  if (__builtin_mul_overflow(a, b, &out)) refuse(r, node, "extents overflow 64-bit integers");
  return out;
}

int64_t checked_add(const ONNXImporter& r, const onnx::NodeProto& node, int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) refuse(r, node, "extents overflow 64-bit integers");
  return out;
}

std::optional<size_t> batch_position(const IntList& shape) {
  // Later unknown extents are not the batch: {-1, 3, -1} gives position 0.
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == -1) return i;
  return std::nullopt;
}

void copy_quantization(const Attributes& from, Attributes& to) {
  if (!from.contains("quant_scale") || !from.contains("zero_point")) return;
  // All three values are read into locals before the first set, so `to` is left untouched until
  // every read has succeeded.
  Value scale = from.at("quant_scale");
  Value zero = from.at("zero_point");
  Value axis = from.at("quant_axis");
  to.set("quant_scale", std::move(scale));
  to.set("zero_point", std::move(zero));
  to.set("quant_axis", std::move(axis));
}

void five_dim_error(const ONNXImporter& r, const onnx::NodeProto& node, const std::string& layer_name) {
  refuse(r, node, "Unable to handle, 5-dim layer " + shown_name(layer_name) +
      ", please trim the model before this node.");
}

void require_whole_input(const ONNXImporter& r, const onnx::NodeProto& node, const Attributes& in_layer,
                         int index) {
  const Value* base = in_layer.find("base_shape");
  // Without base_shape the layer is held in its whole form, so the node's axes already count
  // correctly and the call has no effect.
  if (!base) return;
  refuse(r, node, "its input '" + shown_name(node.input(index)) + "' has the extents " +
      int_list_text(base->as_ints("base_shape")) +
                      ", which the reader holds without the leading 1, and the node's axes count on all of them; "
                      "trim the model before this node");
}

IntList iota(int64_t n) {
  // n must not be negative, as the cast would turn it into a huge size; 0 gives an empty list and
  // 3 gives {0, 1, 2}.
  IntList v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

}  // namespace ovm::onnx_frontend::shape_ops
