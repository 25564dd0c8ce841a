#include "core/tensor_ops.h"

#include "core/errors.h"

namespace ovm::ops {

Tensor scalar_int(int64_t v) { return Tensor::scalar(DType::Int64, v); }
Tensor scalar_real(double v) { return Tensor::scalar(DType::Float64, v); }

Tensor from_ints(const std::vector<int64_t>& values, DType dtype) {
  Tensor t = Tensor::from_bytes(DType::Int64, {static_cast<int64_t>(values.size())}, values.data(),
                                values.size() * sizeof(int64_t));
  return dtype == DType::Int64 ? t : astype(t, dtype);
}

Tensor from_reals(const std::vector<double>& values, DType dtype) {
  Tensor t = Tensor::from_bytes(DType::Float64, {static_cast<int64_t>(values.size())}, values.data(),
                                values.size() * sizeof(double));
  return dtype == DType::Float64 ? t : astype(t, dtype);
}

Tensor astype(const Tensor& t, DType to) {
  if (t.dtype() == to) return t.copy();
  throw NotImplementedError("astype");
}

}  // namespace ovm::ops
