#include "optimizer/passes/quantization/quant_common.h"

#include <algorithm>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"

namespace ovm::quant {

DType layer_dtype(const Attributes& a) {
  const Value* v = a.find(keys::datatype);
  return v ? v->as_dtype(keys::datatype) : DType::Float32;
}

DType requested_type(std::string_view option, const std::string& value) {
  if (value == "float32") return DType::Float32;
  if (value == "int8") return DType::Int8;
  if (value == "uint8") return DType::UInt8;
  throw ValueError(std::string(option) + " must be one of 'none', 'float32', 'int8' or 'uint8', not '" +
                   value + "'");
}

Value copied(const Value& v) { return v.is<Tensor>() ? Value(v.as_tensor().copy()) : v; }

Tensor param_array(const Value& v) { return value_as_array(v); }

Tensor recentre_zero_point(const Value& zero_point, DType to) {
  Tensor wide = ops::astype(param_array(zero_point), DType::Int32);
  // The shift is done in int32, so no value wraps before the final cast.
  Tensor shift = Tensor::scalar(DType::Int32, to == DType::Int8 ? -128 : 128);
  return ops::astype(ops::add(wide, shift), to);
}

void replace_first(std::vector<std::string>& names, std::string_view old_name,
                   std::string_view new_name) {
  auto it = std::find(names.begin(), names.end(), old_name);
  if (it != names.end()) *it = std::string(new_name);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<int64_t> extents(const Value& v, std::string_view what) {
  if (v.is<IntList>()) return v.as_ints(what);
  if (v.is<Tensor>()) return ops::to_ints(v.as_tensor(what));
  return v.as_ints(what);  // a TypeError naming the key
}

}  // namespace ovm::quant
