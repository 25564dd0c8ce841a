/*
 * Translates the integer codes of a TFLite model into element types and activation names,
 * answering nullopt for a code without an entry.
 */
#include "tflite_frontend/tables.h"

namespace ovm::tflite_frontend {

std::optional<DType> tflite_type(int code) {
  static constexpr DType kTypes[kTypeCodes] = {
      DType::Float32,  // FLOAT32
      DType::Float16,  // FLOAT16
      DType::Int32,    // INT32
      DType::UInt8,    // UINT8
      DType::Int64,    // INT64
      DType::String,   // STRING
      DType::Bool,     // BOOL
      DType::Int16,    // INT16
      DType::Complex64,  // COMPLEX64
      DType::Int8,     // INT8
      DType::Float64,  // FLOAT64
  };
  // The code indexes the array directly, so both ends are checked: -1 and 11 give nullopt, 10
  // gives Float64.
  if (code < 0 || code >= kTypeCodes) return std::nullopt;
  return kTypes[code];
}

const std::vector<std::pair<int, std::string_view>>& activation_entries() {
  static const std::vector<std::pair<int, std::string_view>> entries = {
      {0, "linear"}, {1, "relu"}, {3, "relu6"}, {4, "tanh"}};
  return entries;
}

std::optional<std::string_view> activation_name(int code) {
  // Searched, not indexed, because the codes have a gap: 2 matches no entry.
  for (const auto& [c, name] : activation_entries())
    if (c == code) return name;
  return std::nullopt;
}

}  // namespace ovm::tflite_frontend
