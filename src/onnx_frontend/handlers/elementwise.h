// The generic element-wise handlers, shared with the quantized arithmetic ones.
#pragma once

#include <string_view>

#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

// One-input layer of kind `op` named after the node's first output.
void import_unary(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op);
// Two-input layer of kind `op`; an `add` of two value-carrying inputs carries their sum.
void import_binary(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op);

}  // namespace ovm::onnx_frontend
