// Names of the record keys that readers, passes and the writer all use.
#pragma once

#include <string_view>

namespace ovm::keys {

// Every layer.
inline constexpr std::string_view op = "op";
inline constexpr std::string_view output_shape = "output_shape";
inline constexpr std::string_view datatype = "datatype";
inline constexpr std::string_view format = "format";
// A constant's value while it travels with the record, before the constant table takes it.
inline constexpr std::string_view np_tensor = "np_tensor";

// Input references: each names one producing layer.
inline constexpr std::string_view x = "x";
inline constexpr std::string_view y = "y";
inline constexpr std::string_view input = "input";
inline constexpr std::string_view filter = "filter";
inline constexpr std::string_view bias = "bias";
inline constexpr std::string_view A = "A";
inline constexpr std::string_view B = "B";
inline constexpr std::string_view scales = "scales";
inline constexpr std::string_view mean = "mean";
inline constexpr std::string_view variance = "variance";
inline constexpr std::string_view offset = "offset";
inline constexpr std::string_view scale = "scale";
// A reference on batch normalization only; a number on rsqrt.
inline constexpr std::string_view epsilon = "epsilon";
inline constexpr std::string_view target = "target";
inline constexpr std::string_view min = "min";
inline constexpr std::string_view max = "max";
inline constexpr std::string_view plane_filter = "plane_filter";
inline constexpr std::string_view point_filter = "point_filter";
inline constexpr std::string_view h = "h";
inline constexpr std::string_view w_ir = "w_ir";
inline constexpr std::string_view b_ir = "b_ir";
inline constexpr std::string_view w_h = "w_h";
inline constexpr std::string_view b_wh = "b_wh";
inline constexpr std::string_view r_h = "r_h";
inline constexpr std::string_view b_rh = "b_rh";
// The ordered list of input layers of concat, add_n, stack and unstack.
inline constexpr std::string_view values = "values";

}  // namespace ovm::keys
