// Encoding of parameter tensors and layer tables, shared by every layer writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/tensor.h"
#include "core/value.h"
#include "model_writer/builder.h"
#include "ovm_generated.h"

namespace ovm {

namespace ovmx = ::orvane::ovmx;

// --- the element-type tables ---
// The FlatBuffers number type of an array element type; nullopt for the types the
// format has no row for (float16, bool, complex, strings).
std::optional<NumberType> type_flag(DType t);
// The OVM Datatype of an element type; nullopt as above.
std::optional<ovmx::Datatype> dtype_flag(DType t);
// dtype_flag or a KeyError naming the type, as a lookup in the table would fail.
ovmx::Datatype dtype_flag_or_throw(DType t);

// --- tensor encoding ---
// A value handed to export_tensor, classified the way the encoder decides: text,
// plain integer (booleans included), plain real, array, or a sequence of texts,
// integers or reals. `type_repr` names the value's type in error messages.
struct TensorData {
  enum class Kind { None, Text, Int, Real, Array, Strings, Ints, Reals, BadSequence, Unsupported };
  Kind kind = Kind::None;
  std::string text;
  int64_t int_value = 0;
  double real_value = 0.0;
  Tensor array;
  std::vector<std::string> strings;
  std::vector<int64_t> ints;
  std::vector<double> reals;
  size_t length = 0;  // element count of a sequence (BadSequence included)
  std::string type_repr;

  static TensorData none() { return {}; }
  static TensorData of_array(Tensor t);
  // An attribute value: strings are text, ints and bools plain integers, reals plain
  // reals, lists sequences, tensors arrays; None is no data.
  static TensorData from_value(const Value& v);
};

// A number the model gives that the field it goes to cannot hold ("bad number
// ..."). The export run catches it to name the layer.
class FieldRangeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// An array whose element type has no data field. The export run catches it to
// name the layer and the element type after the text.
class UnsupportedTensorData : public ValueError {
 public:
  UnsupportedTensorData(const std::string& message, DType dtype, std::string_view field = {})
      : ValueError(message), dtype(dtype), field(field) {}
  DType dtype;
  std::string field;  // the Tensor table's name, where the encoder knows it
};

// Writes one Tensor table: `name`, the int32 `shape` when given, and the data
// field that the data's kind selects. Returns the table's offset.
uint32_t export_tensor(BetterBuilder& b, std::string_view name,
                       const std::optional<std::vector<int64_t>>& shape, const TensorData& data);
// The two forms the layer writers use: an integer list carried as the shape only,
// and a value carried as data.
uint32_t export_tensor_shape(BetterBuilder& b, std::string_view name, const std::vector<int64_t>& shape);
uint32_t export_tensor_data(BetterBuilder& b, std::string_view name, const Value& data);

// `v` as an int32 field; out of range, a ValueError naming `what`.
int32_t checked_int32(int64_t v, std::string_view what);

// --- vectors ---
// An int32 vector of `values` in their order (range-checked).
uint32_t int32_vector(BetterBuilder& b, const std::vector<int64_t>& values);
uint32_t uint32_vector(BetterBuilder& b, const std::vector<uint32_t>& values);
// A vector of table or string offsets in their order.
uint32_t offset_vector(BetterBuilder& b, const std::vector<uint32_t>& offsets);

// The integer list of an attribute (an int list or a 1-D integer array); anything
// else is a TypeError naming `what`.
std::vector<int64_t> int_list(const Value& v, std::string_view what);
// The layer shape vector of a record's `output_shape` (a KeyError when missing).
uint32_t output_shape_vector(BetterBuilder& b, const Attributes& node);

// --- layer encoding ---
// Writes the Layer table of the general path: type, name, shape, inputs and params
// when given (non-zero), then block, datatype, scale and zero, axis as the record
// has them. The scale and zero vectors are built first, only when the record holds
// both quantization keys.
uint32_t generate_layer(BetterBuilder& b, const Attributes& node, ovmx::Op op, uint32_t name,
                        uint32_t shape, uint32_t inputs = 0, uint32_t params = 0);

// The quantization vectors of a record: float32 scales and int32 zero points (cast
// as NumPy's astype does). Both or neither are built.
struct QuantVectors {
  uint32_t scale = 0;
  uint32_t zero = 0;
  bool present = false;
};
QuantVectors quant_vectors(BetterBuilder& b, const Attributes& node);

}  // namespace ovm
