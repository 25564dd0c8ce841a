// Tensors whose extents come from a model file. A damaged model can name any
// extent; a tensor larger than one output file can hold is refused before any
// memory is taken, naming the layer and the extents to fix.
#pragma once

#include <cstdint>
#include <string>

#include "core/tensor.h"

namespace ovm {

// Largest tensor a model can carry: the output is one FlatBuffers image, which
// cannot exceed 2 GiB.
inline constexpr uint64_t kMaxModelTensorBytes = uint64_t{1} << 31;

// Throws ValueError when a tensor of `dtype` and `shape` made for `layer`
// would be negative in an extent or larger than kMaxModelTensorBytes.
void check_model_tensor(DType dtype, const Shape& shape, const std::string& layer);

// True when a tensor of `dtype` and `shape` would be larger than
// kMaxModelTensorBytes; extents not known yet (negative) count as 1.
bool exceeds_model_tensor_bound(DType dtype, const Shape& shape);

// Tensor::zeros after check_model_tensor.
Tensor bounded_zeros(DType dtype, Shape shape, const std::string& layer);

}  // namespace ovm
