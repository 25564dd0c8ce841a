// The generic element-wise handlers, which the Python face also offers with the
// layer kind as a second argument.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "nnef_frontend/importer.h"

namespace ovm::nnef_frontend {

// One layer of kind `op_name` over input `x` with x's shape (prelu adds `scales`,
// leaky_relu `alpha`).
void import_unary(NNEFImporter& r, const Operation& op, const std::string& op_name);
// One layer of kind `op_name` over `x` and `y`; literal operands become constants.
void import_binary(NNEFImporter& r, const Operation& op, const std::string& op_name);

// The operand `name` as NNEF broadcasts it against data of shape `data`, on
// channels-first tensors: a constant of fewer axes than the data, which the file
// would align at the last axis, takes the trailing unit extents NNEF gives it (a
// one-axis constant of the channel count stays one value per channel). Returns
// the layer to read: the constant itself, reshaped, or a reshaped copy
// `copy_name` where others read it.
std::string align_constant_operand(NNEFImporter& r, const std::string& name, const IntList& data,
                                   const std::string& copy_name);

// Once every operation is read: a constant that only its aligned copies read
// goes, or, where all its readers took one alignment, is itself reshaped and
// read in place of its copy.
void settle_aligned_constants(NNEFImporter& r);

// The NNEF operations of two operands that import_binary turns into one layer of
// the same kind. The handlers are registered from this list, and the layout pass
// asks broadcast_operands, so a kind added here is laid out with its operands.
#define OVM_NNEF_BINARY_OPS(X) X(add) X(sub) X(mul) X(div) X(pow)

// The keys of the operands of a layer kind that broadcast against each other:
// x and y of the binary operations and of min and max, the halves of a clamp;
// x and scales of prelu; none for other kinds. A constant among them holds its
// data in the order of the other operand.
std::span<const char* const> broadcast_operands(std::string_view kind);

}  // namespace ovm::nnef_frontend
