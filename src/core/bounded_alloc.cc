/*
 * Works out how many bytes a tensor of a given type and extents would take and compares that with
 * kMaxModelTensorBytes. One form throws an error that names the layer, the other answers yes or
 * no, and bounded_zeros allocates only after the throwing one has passed.
 */
#include "core/bounded_alloc.h"

#include <utility>

#include "core/errors.h"

namespace ovm {

void check_model_tensor(DType dtype, const Shape& shape, const std::string& layer) {
  const std::string what = "layer " + layer + ": a tensor of shape " + shape_str(shape) + " and type " +
                           std::string(dtype_name(dtype));
  const std::string fix = "; check the extents the model gives this layer";
  for (int64_t d : shape)
    if (d < 0) throw ValueError(what + " has a negative extent" + fix);
  // No bytes are needed with a zero extent, however large the others are; negative ones were
  // refused above.
  for (int64_t d : shape)
    if (d == 0) return;
  // Strings are counted at one byte each: their storage is at least that.
  uint64_t bytes = dtype_size(dtype) ? dtype_size(dtype) : 1;
  bool wrapped = false;
  for (int64_t d : shape)
    wrapped = wrapped || __builtin_mul_overflow(bytes, static_cast<uint64_t>(d), &bytes);
  // The bound itself passes: four-byte elements in {1024, 1024, 512} make 2147483648 bytes,
  // exactly 2^31.
  if (wrapped || bytes > kMaxModelTensorBytes) {
    const std::string size = wrapped ? "more bytes than 64 bits count" : std::to_string(bytes) + " bytes";
    throw ValueError(what + " would need " + size + ", more than the 2 GiB one model can hold" + fix);
  }
}

bool exceeds_model_tensor_bound(DType dtype, const Shape& shape) {
  uint64_t bytes = dtype_size(dtype) ? dtype_size(dtype) : 1;
  for (int64_t d : shape) {
    if (d == 0) return false;
    if (d > 0 && __builtin_mul_overflow(bytes, static_cast<uint64_t>(d), &bytes)) return true;
  }
  return bytes > kMaxModelTensorBytes;
}

Tensor bounded_zeros(DType dtype, Shape shape, const std::string& layer) {
  check_model_tensor(dtype, shape, layer);
  return Tensor::zeros(dtype, std::move(shape));
}

}  // namespace ovm
