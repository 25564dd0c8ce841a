// Element-wise arithmetic and activation handlers of the TFLite reader.
#pragma once

#include "core/value.h"

namespace ovm::tflite_frontend {

// Output shape of an element-wise binary operator: the broadcast of the two
// operand shapes (aligned at their last axis, an extent of 1 stretching to the
// other's). An unknown extent (negative) stands for whatever the runtime
// broadcasts it to: against a known extent it takes that extent, against another
// unknown one it stays -1. Shapes that cannot broadcast are a ValueError.
// The result is a new list; neither operand is changed.
IntList calc_binary_shape(const IntList& x, const IntList& y);

}  // namespace ovm::tflite_frontend
