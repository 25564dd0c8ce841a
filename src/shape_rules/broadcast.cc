// The element-wise broadcast rule.
#include <algorithm>

#include "core/errors.h"
#include "shape_rules/shape_rules.h"

namespace ovm::shape_rules {

namespace {

// Element count of a shape; 1 for a shape without extents. Wide enough that no
// product of int64 extents that callers meet overflows.
__int128 element_count(const Shape& s) {
  __int128 product = 1;
  for (const Extent& e : s) {
    if (!e) throw TypeError("unsupported operand type(s) for *=: 'int' and 'NoneType'");
    if (__builtin_mul_overflow(product, static_cast<__int128>(*e), &product))
      throw ValueError("element count of shape " + shape_text(s) + " is out of range");
  }
  return product;
}

}  // namespace

std::string shape_text(const Shape& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += s[i] ? std::to_string(*s[i]) : "None";
  }
  return out + "]";
}

Shape define_elementwise_binary_output_shape(const Shape& x, const Shape& y) {
  // Align on the last axes: the shorter shape's missing leading axes pass, as its
  // own open extents do.
  const size_t rank = std::max(x.size(), y.size());
  const size_t pad_x = rank - x.size(), pad_y = rank - y.size();
  for (size_t i = 0; i < rank; ++i) {
    const Extent a = i < pad_x ? Extent{} : x[i - pad_x];
    const Extent b = i < pad_y ? Extent{} : y[i - pad_y];
    const bool passes = a == b || a == 1 || b == 1 || !a || !b;
    if (!passes)
      throw AssertionError("Binary operands could not be broadcast together with shapes " + shape_text(x) + ", " +
                           shape_text(y));
  }
  // One operand's whole shape, never a mix of both: the larger one, x on a tie.
  return element_count(x) >= element_count(y) ? x : y;
}

Shape calc_binary_output(const Shape& node_x, const Shape& node_y) {
  return define_elementwise_binary_output_shape(node_x, node_y);
}

}  // namespace ovm::shape_rules
