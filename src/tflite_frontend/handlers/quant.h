// Quantization arithmetic shared by the TFLite handlers that fold constants: codes
// and real values convert through float64, rounding half to even and saturating
// at the integer type's range, as the interpreter's reference kernels do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/tensor.h"
#include "core/value.h"

namespace ovm::tflite_frontend {

struct QuantParams {
  Tensor scale;
  Tensor zero;
  int64_t axis = 0;
};

// The parameters of a record, when it has usable ones: both vectors present and
// at least one scale. Scales must be positive and finite.
std::optional<QuantParams> quant_of(const Attributes& rec, const std::string& what);
// Parameters shaped to broadcast against a value of `shape`: one parameter
// becomes a scalar, several lie along the quantized axis.
Tensor along_axis(const Tensor& params, const Shape& shape, int64_t axis, const std::string& what);
// (code - zero point) * scale, in float64.
Tensor dequantize(const Tensor& v, const QuantParams& q, const std::string& what);
// The value range of an integer type, as doubles.
std::pair<double, double> integer_range(DType t);
// Real values to codes of an integer type.
Tensor quantize(const Tensor& real, const QuantParams& q, DType to, const std::string& what);

}  // namespace ovm::tflite_frontend
