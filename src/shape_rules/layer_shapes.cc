// Output shapes of fully connected, split, concat and slice layers. These rules
// compute and do not validate: operands that do not fit give a shape anyway, or
// fail only where a lookup finds no entry.
#include <cmath>

#include "core/errors.h"
#include "shape_rules/shape_rules.h"

namespace ovm::shape_rules {

namespace {

int64_t present(const Extent& e, const char* op) {
  if (!e) throw TypeError(std::string("unsupported operand type(s) for ") + op + ": 'NoneType' and 'int'");
  return *e;
}

int64_t checked_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) throw ValueError("extent difference out of range");
  return out;
}

int64_t checked_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) throw ValueError("extent sum out of range");
  return out;
}

double as_real(const Bound& b) {
  return std::holds_alternative<int64_t>(b) ? static_cast<double>(std::get<int64_t>(b)) : std::get<double>(b);
}

// end - begin as an integer, truncated toward zero.
int64_t truncated_difference(const Bound& end, const Bound& begin) {
  if (std::holds_alternative<int64_t>(end) && std::holds_alternative<int64_t>(begin))
    return checked_sub(std::get<int64_t>(end), std::get<int64_t>(begin));
  const double d = std::trunc(as_real(end) - as_real(begin));
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
  // 2^63 is the first double outside int64.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) throw ValueError("extent difference out of range");
  return static_cast<int64_t>(d);
}

// A list index the way Python takes one: negative counts from the end.
size_t list_index(int64_t index, size_t size) {
  const int64_t n = static_cast<int64_t>(size);
  const int64_t i = index < 0 ? index + n : index;
  if (i < 0 || i >= n) throw IndexError("list index out of range");
  return static_cast<size_t>(i);
}

}  // namespace

Shape fully_connected_shape(const Shape& input, const Shape& weights) {
  // The input's last extent and the weights' first meet in the product and are
  // dropped without being compared.
  Shape out;
  if (!input.empty()) out.assign(input.begin(), input.end() - 1);
  if (!weights.empty()) out.insert(out.end(), weights.begin() + 1, weights.end());
  return out;
}

Shape split_shape(const Shape& begin, const Shape& end, int64_t split_axis) {
  Shape out = end;
  if (split_axis >= 0 && static_cast<uint64_t>(split_axis) < end.size()) {
    const size_t i = static_cast<size_t>(split_axis);
    if (i >= begin.size()) throw IndexError("list index out of range");
    out[i] = checked_sub(present(end[i], "-"), present(begin[i], "-"));
  }
  return out;
}

Shape concat_shape(const std::vector<Shape>& shapes, int64_t axis) {
  if (shapes.empty()) throw IndexError("list index out of range");
  Shape out = shapes.front();
  for (size_t k = 1; k < shapes.size(); ++k) {
    Extent& total = out[list_index(axis, out.size())];
    const Extent& part = shapes[k][list_index(axis, shapes[k].size())];
    total = checked_add(present(total, "+="), present(part, "+="));
  }
  return out;
}

Shape slice_shape(const Shape& input_shape, size_t axes_count, const std::vector<Bound>& begin,
                  const std::vector<Bound>& end) {
  Shape out = input_shape;
  for (size_t i = 0; i < axes_count; ++i) {
    if (i >= end.size() || i >= begin.size()) throw IndexError("list index out of range");
    const int64_t extent = truncated_difference(end[i], begin[i]);
    // A zero end, or one at or below its begin, keeps the whole axis.
    if (extent <= 0) continue;
    if (i >= out.size()) throw IndexError("list assignment index out of range");
    out[i] = extent;
  }
  return out;
}

}  // namespace ovm::shape_rules
