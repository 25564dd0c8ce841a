// Names of the record keys that readers, passes and the writer all use. Each is
// a character array, so it stands wherever the literal stood (a std::string, a
// std::string_view, a Value or a C string) with the same meaning.
#pragma once

namespace ovm::keys {

// Every layer.
inline constexpr char op[] = "op";
inline constexpr char output_shape[] = "output_shape";
inline constexpr char datatype[] = "datatype";
inline constexpr char format[] = "format";
// A constant's value while it travels with the record, before the constant table takes it.
inline constexpr char np_tensor[] = "np_tensor";

// Input references: each names one producing layer.
inline constexpr char x[] = "x";
inline constexpr char y[] = "y";
inline constexpr char input[] = "input";
inline constexpr char filter[] = "filter";
inline constexpr char bias[] = "bias";
inline constexpr char A[] = "A";
inline constexpr char B[] = "B";
inline constexpr char scales[] = "scales";
inline constexpr char mean[] = "mean";
inline constexpr char variance[] = "variance";
inline constexpr char offset[] = "offset";
inline constexpr char scale[] = "scale";
// A reference on batch normalization only; a number on rsqrt.
inline constexpr char epsilon[] = "epsilon";
inline constexpr char target[] = "target";
inline constexpr char min[] = "min";
inline constexpr char max[] = "max";
inline constexpr char plane_filter[] = "plane_filter";
inline constexpr char point_filter[] = "point_filter";
inline constexpr char h[] = "h";
inline constexpr char w_ir[] = "w_ir";
inline constexpr char b_ir[] = "b_ir";
inline constexpr char w_h[] = "w_h";
inline constexpr char b_wh[] = "b_wh";
inline constexpr char r_h[] = "r_h";
inline constexpr char b_rh[] = "b_rh";
// The ordered list of input layers of concat, add_n, stack and unstack.
inline constexpr char values[] = "values";

}  // namespace ovm::keys
