// Stand-alone output-shape rules for callers outside the converter: element-wise
// broadcasting, fully connected, split, concat and slice layers.
//
// A shape is a list of extents, outermost first. An extent may be open (a
// dimension the caller leaves unknown, None in Python); rules copy open extents
// through and fail with a TypeError where one would have to take part in
// arithmetic. Arithmetic that leaves the int64 range is a ValueError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ovm::shape_rules {

using Extent = std::optional<int64_t>;
using Shape = std::vector<Extent>;

// A slice bound: an integer or a real (a real difference is truncated toward zero).
using Bound = std::variant<int64_t, double>;

// "[1, 4, 4, 3]"; an open extent reads "None".
std::string shape_text(const Shape& s);

// Checks that x and y broadcast together and returns the one of the two shapes
// with the larger element count (x on a tie), copied whole.
// AssertionError when a pair of aligned extents neither matches nor broadcasts.
Shape define_elementwise_binary_output_shape(const Shape& x, const Shape& y);
Shape calc_binary_output(const Shape& node_x, const Shape& node_y);

// Input extents but the last, then weight extents but the first.
Shape fully_connected_shape(const Shape& input, const Shape& weights);

// `end`, with end - begin at `split_axis`.
Shape split_shape(const Shape& begin, const Shape& end, int64_t split_axis);

// The first shape with the extents at `axis` (a list index: negative counts from
// the end) of every following shape added to its own.
Shape concat_shape(const std::vector<Shape>& shapes, int64_t axis);

// `input_shape` with position i (i below `axes_count`) replaced by
// trunc(end[i] - begin[i]) where that is positive.
Shape slice_shape(const Shape& input_shape, size_t axes_count, const std::vector<Bound>& begin,
                  const std::vector<Bound>& end);

}  // namespace ovm::shape_rules
