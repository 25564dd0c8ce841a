// The generic element-wise handlers, which the Python face also offers with the
// layer kind as a second argument.
#pragma once

#include <string>

#include "nnef_frontend/importer.h"

namespace ovm::nnef_frontend {

// One layer of kind `op_name` over input `x` with x's shape (prelu adds `scales`,
// leaky_relu `alpha`).
void import_unary(NNEFImporter& r, const Operation& op, const std::string& op_name);
// One layer of kind `op_name` over `x` and `y`; literal operands become constants.
void import_binary(NNEFImporter& r, const Operation& op, const std::string& op_name);

}  // namespace ovm::nnef_frontend
