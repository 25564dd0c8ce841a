// Shared steps of the ONNX shape handlers: node attributes, parameters read from
// constant layers, checked extent arithmetic and the cuts that folding needs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "core/value.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/handlers/context.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend::shape_ops {

// Folds that materialise new elements (gather, the ones of an expand) stop here:
// a model value must not decide how much memory the conversion takes.
constexpr int64_t kMaxFoldElements = int64_t{1} << 26;

// Attribute reads (attr<T>) and refusals (refuse, refuse_index) are the
// handler context's (handlers/context.h).

// Input `i` is given: the node has it and its name is not the empty name by
// which ONNX marks an omitted optional input.
bool has_input(const onnx::NodeProto& node, int i);

// Records that the node's handler adds no layer, and why, so that a later
// failure for want of its output can say so.
void note_unconverted(ONNXImporter& r, const onnx::NodeProto& node, const std::string& why);

// The constant value a layer holds, or nullptr.
const Tensor* value_of(const Attributes& layer);
// The value of a parameter layer as integers / reals; a value of another kind
// (strings, complex numbers) is a ValueError naming the node.
IntList int_values(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& value);
std::vector<double> real_values(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& value);

// `value` with the extents `shape`: folded values of layers in the 5-D form may
// be stored with or without the leading 1, so only the element count must agree.
// Extents still unknown (-1) accept the value's own extents.
Tensor value_as(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& value, const IntList& shape);

// np.reshape of a folded value, with a failure naming the node.
Tensor reshape_value(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& value, const IntList& shape);

// Overflow-checked extent arithmetic; an overflow is a ValueError naming the node.
int64_t checked_mul(const ONNXImporter& r, const onnx::NodeProto& node, int64_t a, int64_t b);
int64_t checked_add(const ONNXImporter& r, const onnx::NodeProto& node, int64_t a, int64_t b);

// Position of the first unknown extent: the one the batch substitution fills.
std::optional<size_t> batch_position(const IntList& shape);

// Copies `quant_scale`, `zero_point` and `quant_axis` when the source has the first two.
void copy_quantization(const Attributes& from, Attributes& to);

// "Unable to handle, 5-dim layer %s, please trim the model before this node."
[[noreturn]] void five_dim_error(const ONNXImporter& r, const onnx::NodeProto& node, const std::string& layer_name);

// Refuses a node whose axes count on its input's whole shape when that input
// (input `index` of the node) is held without its leading 1 (more than four
// extents), naming the input.
void require_whole_input(const ONNXImporter& r, const onnx::NodeProto& node, const Attributes& in_layer,
                         int index = 0);

IntList iota(int64_t n);

}  // namespace ovm::onnx_frontend::shape_ops
