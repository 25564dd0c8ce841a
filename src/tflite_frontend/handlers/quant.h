// Quantization arithmetic shared by the TFLite handlers that fold constants: codes
// and real values convert through float64, rounding half to even and saturating
// at the integer type's range, as the interpreter's reference kernels do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/tensor.h"
#include "core/value.h"
#include "tflite_frontend/handlers/frame.h"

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

// --- operands of the element-wise handlers ---------------------------------------------

// What an element-wise handler reads of the layer producing one of its inputs
// (copies: the handler may go on to rewrite that very record when names
// coincide).
struct Operand {
  std::string name;
  IntList shape;
  std::optional<Tensor> value;
  std::optional<QuantParams> quant;  // read where a value is folded

  bool quantized() const { return quant && value && dtype_is_integer(value->dtype()); }
};

// Input `pos` of an operator that needs `needed` inputs.
Operand read_operand(const OperatorFrame& f, size_t pos, size_t needed);
void load_operand_quant(const OperatorFrame& f, Operand& o);

// The first output tensor of an operator: its layer name, element type and
// quantization keys.
struct Output {
  int32_t index = 0;
  std::string name;
  DType dtype = DType::Float32;
  Attributes quant_keys;
  std::optional<QuantParams> quant;

  bool quantized() const { return quant && dtype_is_integer(dtype); }
};

Output read_output(const OperatorFrame& f, bool with_quantization = true);
void load_output_quant(Output& out);

// The one-input element-wise layer `op` over `x`, of x's extents, with the
// folded value when there is one.
void add_elementwise_layer(const OperatorFrame& f, const Output& out, std::string_view op, const Operand& x,
                           std::optional<Tensor> value);

}  // namespace ovm::tflite_frontend
