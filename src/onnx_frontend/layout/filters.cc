// Filter permutation: convolution weights go from the ONNX order to the one the
// writer takes, kernel axes first.
#include <unordered_set>

#include "core/errors.h"
#include "onnx_frontend/layout/layout.h"

namespace ovm::onnx_frontend::layout {

namespace {

// The new position of data axis `axis` under `perm` (negative axes count from the end).
int64_t moved_axis(int64_t axis, const IntList& perm, const std::string& layer) {
  int64_t a = axis < 0 ? axis + static_cast<int64_t>(perm.size()) : axis;
  for (size_t i = 0; i < perm.size(); ++i)
    if (perm[i] == a) return static_cast<int64_t>(i);
  throw ValueError("layer '" + layer + "': quant_axis " + std::to_string(axis) +
                   " is not an axis of a four-dimensional filter");
}

// Permutes the constant's value; returns the new extents. The value is passed
// as the record holds it (no second handle), so it may be moved in place.
IntList permute_value(Attributes& constant, const IntList& perm, const MoveAxes& move_axes) {
  Tensor permuted = move_axes(constant.at("np_tensor").as_tensor("np_tensor"), perm);
  IntList shape(permuted.shape().begin(), permuted.shape().end());
  constant.set("np_tensor", std::move(permuted));
  constant.set("output_shape", shape);
  return shape;
}

void remap_quant_axis(Attributes& layer, const IntList& perm, const std::string& name) {
  if (Value* v = layer.find("quant_axis")) *v = Value(moved_axis(v->as_int("quant_axis"), perm, name));
}

// Why `record`, which `subject` names, has no value to permute.
std::string not_constant(const std::string& subject, const Attributes& record) {
  const std::string& op = record.required_op();
  return subject + (op == "external" ? " is a graph input" : " is computed inside the model (a " + op + " layer)") +
         ", not a constant; it must be an initializer (or folded to one)";
}

bool is_float(const Attributes& record) {
  const Value* v = record.find("datatype");
  return v && v->is<DType>() && dtype_kind(v->as_dtype()) == DKind::Float;
}

}  // namespace

void clean_filters(LayerGraph& graph, const MoveAxes& move_axes) {
  std::unordered_set<std::string> cleaned_filters;
  for (LayerGraph::Node* node : graph.node_list()) {
    const std::string& op = node->attrs.required_op();
    if (op != "conv" && op != "transpose_conv") continue;
    const std::string& filter = text(node->attrs, "filter");
    Attributes& f = graph.attrs(filter);
    // A shared filter is permuted once, for the first layer that reads it.
    if (cleaned_filters.count(filter)) continue;
    // Kernel axes first, then the weight's leading axes in their order: [h, w, in,
    // out] for a transposed convolution (the order the TFLite route gives the file
    // too) and for a grouped one; a plain convolution's [out, in] is swapped.
    const bool keep_channel_order = op == "transpose_conv" || node->attrs.at("groups").as_int("groups") != 1;
    static const IntList kKeptOrder{2, 3, 0, 1}, kSwappedOrder{2, 3, 1, 0};
    const IntList& perm = keep_channel_order ? kKeptOrder : kSwappedOrder;
    const std::string& filter_op = f.required_op();
    if (filter_op == "dequant") {
      const std::string weight = text(f, "x");
      Attributes& q = graph.attrs(weight);
      if (q.required_op() != "constant")
        throw ValueError("Unable to transpose quantized filter. " +
                         not_constant("The filter of layer '" + node->name + "' dequantizes '" + weight + "', which", q));
      // Check the axis before changing anything, then move the weight's own
      // quantization axis with its data too, so it keeps naming the channels.
      if (const Value* v = f.find("quant_axis")) moved_axis(v->as_int("quant_axis"), perm, filter);
      if (const Value* v = q.find("quant_axis")) moved_axis(v->as_int("quant_axis"), perm, weight);
      f.set("output_shape", permute_value(q, perm, move_axes));
      remap_quant_axis(q, perm, weight);
    } else if (filter_op == "constant") {
      if (const Value* v = f.find("quant_axis")) moved_axis(v->as_int("quant_axis"), perm, filter);
      permute_value(f, perm, move_axes);
    } else if (filter_op == "external" && is_float(f)) {
      // A float filter is not quantized: the message would send the user the wrong way.
      throw ValueError(not_constant(op + " layer '" + node->name + "': its filter '" + filter + "'", f));
    } else {
      throw ValueError("Unable to transpose quantized filter. " +
                       not_constant("The filter '" + filter + "' of layer '" + node->name + "'", f));
    }
    remap_quant_axis(f, perm, filter);
    cleaned_filters.insert(filter);
  }
}

}  // namespace ovm::onnx_frontend::layout
