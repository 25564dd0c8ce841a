// Steps the shape handlers share: the failed-check path and reading shapes and
// constant operands out of producer records.
#pragma once

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor.h"
#include "core/value.h"
#include "mmdnn_frontend/handlers/layers.h"
#include "mmdnn_frontend/importer.h"

namespace ovm::mmdnn_frontend {

using layers::output_shape_of;
using layers::shape_failure;

namespace {

// The refusal of an operand that should be a constant: `role` says what the
// node reads from it ("its begin"), `layer` is the operand's layer.
[[noreturn]] inline void not_a_constant(const Attributes& rec, std::string_view role, std::string_view layer) {
  const Value* op = rec.find(keys::op);
  throw KeyError(std::string(role) + ", " + std::string(layer) +
                 (op && op->is_string() ? " (" + op->as_string() + ")" : std::string()) +
                 ", is not a constant; the converter needs that value when it converts the model");
}

inline const Value& constant_value(const Attributes& rec, std::string_view role, std::string_view layer) {
  const Value* v = rec.find(keys::np_tensor);
  if (!v) not_a_constant(rec, role, layer);
  return *v;
}

// The integers a constant operand holds, flattened; float values are refused.
inline IntList int_values(const Value& v, const std::string& node) {
  if (v.is<IntList>()) return v.as_ints();
  if (!v.is<Tensor>()) throw TypeError("constant operand of " + node + " does not hold integers");
  const Tensor& t = v.as_tensor();
  if (!dtype_is_integer(t.dtype()) && t.dtype() != DType::Bool)
    throw TypeError("constant operand of " + node + " does not hold integers");
  IntList out;
  out.reserve(static_cast<size_t>(t.numel()));
  for (int64_t i = 0; i < t.numel(); ++i) out.push_back(t.get_int(i));
  return out;
}

// One number of a constant as an integer, truncating toward zero.
inline int64_t to_int(const Tensor& t, int64_t i, const std::string& node) {
  if (dtype_is_integer(t.dtype()) || t.dtype() == DType::Bool) return t.get_int(i);
  if (!dtype_is_float(t.dtype())) throw TypeError("constant operand of " + node + " does not hold numbers");
  const double d = std::trunc(t.get_double(i));
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw ValueError("amount out of range in node " + node);
  return static_cast<int64_t>(d);
}

// Element count, or nullopt when it does not fit 64 bits.
inline std::optional<int64_t> numel(const IntList& shape) {
  int64_t n = 1;
  for (int64_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  return n;
}

inline Attributes reshape_record(const std::string& input, const IntList& shape, bool maintain_format = false) {
  return Attributes{{keys::op, "reshape"}, {keys::input, input}, {"shape", shape}, {keys::output_shape, shape},
                    {"maintain_format", maintain_format}};
}

}  // namespace

}  // namespace ovm::mmdnn_frontend
