// Shape handlers: concat, split, pad, the reductions, reshape, squeeze,
// unsqueeze, slice, transpose, stack and unstack. The generic reduction is also
// offered to Python with the layer kind as a second argument.
#pragma once

#include <string>

#include "nnef_frontend/importer.h"

namespace ovm::nnef_frontend {

// One layer of kind `op_name` over `input`, reduced axes kept with extent 1; the
// axes of a 4-D input are stored renumbered to NHWC, since the layout pass leaves
// them alone.
void import_reduce(NNEFImporter& r, const Operation& op, const std::string& op_name);

}  // namespace ovm::nnef_frontend
