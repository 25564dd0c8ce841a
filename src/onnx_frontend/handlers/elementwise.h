// The generic element-wise handlers, shared with the quantized arithmetic ones.
#pragma once

#include <string_view>

#include "core/value.h"

#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

// One-input layer of kind `op` named after the node's first output.
void import_unary(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op);
// The output shape of a two-input layer: NumPy's broadcast of the operands'
// shapes; operands that do not broadcast are a ValueError naming the node.
IntList binary_shape(const ONNXImporter& reader, const onnx::NodeProto& node, const IntList& x, const IntList& y);
// The layout tag of a two-input layer over operands of shapes `x` and `y`
// (their full shapes) and of output shape `shape`.
Value binary_format(const Attributes& x_layer, const Attributes& y_layer, const IntList& x, const IntList& y,
                    const IntList& shape);
// Two-input layer of kind `op`; an `add` of two value-carrying inputs carries their sum.
void import_binary(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op);

}  // namespace ovm::onnx_frontend
