// The tensor arithmetic that passes and handlers need, with NumPy 1.x results:
// element types follow NumPy 1.x promotion (including value-based casting of
// rank-0 operands: int8 array + 128 gives int16), casts follow `astype`, and float
// arithmetic is done in the result type so results match NumPy bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/tensor.h"

namespace ovm::ops {

// --- types ---
// np.promote_types.
DType promote_types(DType a, DType b);
// np.result_type of two operands; a rank-0 operand is a "scalar" and is cast by
// value when the other operand is an array of the same or a higher kind (bool <
// integer < float and complex, the last two counting as one).
DType result_type(const Tensor& a, const Tensor& b);
// np.min_scalar_type of a rank-0 tensor.
DType min_scalar_type(const Tensor& scalar);

// --- construction ---
// Python int and float scalars as NumPy sees them (int64 and float64, rank 0).
Tensor scalar_int(int64_t v);
Tensor scalar_real(double v);
Tensor full(DType dtype, Shape shape, double value);
// 1-D tensors from values, cast to `dtype`.
Tensor from_ints(const std::vector<int64_t>& values, DType dtype = DType::Int64);
Tensor from_reals(const std::vector<double>& values, DType dtype = DType::Float64);
// Every element as int64 / double (flat, row-major).
std::vector<int64_t> to_ints(const Tensor& t);
std::vector<double> to_reals(const Tensor& t);

// --- casts ---
// ndarray.astype: float -> int goes through int64 (NaN and out-of-range values
// give what NumPy gives on x86-64), integer narrowing wraps, bool is value != 0.
Tensor astype(const Tensor& t, DType to);
// np.rint: round half to even, same type (integers pass unchanged).
Tensor rint(const Tensor& t);

// --- element-wise ---
enum class BinaryOp { Add, Sub, Mul, Div, FloorDiv, Maximum, Minimum, Pow };
// np.broadcast_shapes; incompatible shapes are a ValueError with NumPy's text.
Shape broadcast_shapes(const Shape& a, const Shape& b);
// The same shape, or nothing where the shapes do not broadcast.
std::optional<Shape> broadcast_shape_if(const Shape& a, const Shape& b);
// Broadcasting binary ufunc. Div is true division (integers give float64).
Tensor binary(BinaryOp op, const Tensor& a, const Tensor& b);
inline Tensor add(const Tensor& a, const Tensor& b) { return binary(BinaryOp::Add, a, b); }
inline Tensor sub(const Tensor& a, const Tensor& b) { return binary(BinaryOp::Sub, a, b); }
inline Tensor mul(const Tensor& a, const Tensor& b) { return binary(BinaryOp::Mul, a, b); }
inline Tensor div(const Tensor& a, const Tensor& b) { return binary(BinaryOp::Div, a, b); }

enum class UnaryOp { Neg, Abs, Sqrt, Exp, Log, Sin, Cos, Tanh, Floor, Ceil };
// Float ufuncs on integers and bool compute in the smallest float that holds
// the input exactly, as NumPy picks: float16 for bool/int8/uint8, float32 for
// int16/uint16, float64 for wider integers. Neg/Abs keep the type (wrapping);
// Abs of complex gives the real type.
Tensor unary(UnaryOp op, const Tensor& t);
// np.clip(t, lo, hi) in t's type; for integer types the bounds are rounded
// inwards and clamped to the type's range rather than wrapped.
Tensor clip(const Tensor& t, double lo, double hi);

// --- layout ---
// np.transpose; an empty permutation reverses the axes.
Tensor transpose(const Tensor& t, const std::vector<int64_t>& perm = {});
// transpose's elements written to `out` (room for t.nbytes(), not overlapping
// t); returns the new extents. Not for string tensors.
Shape transpose_into(const Tensor& t, const std::vector<int64_t>& perm, void* out);
// The elements at `data` (of `dtype`, extents `shape`) moved into the axis order
// `perm` where they are, through `scratch` (grown as needed, kept for reuse);
// returns the new extents. Not for string tensors.
Shape transpose_in_place(void* data, DType dtype, const Shape& shape, const std::vector<int64_t>& perm,
                         std::vector<uint8_t>& scratch);
// np.reshape; one entry may be -1 (other negatives are an error). Shares storage.
Tensor reshape(const Tensor& t, const Shape& shape);
// np.broadcast_to, materialised.
Tensor broadcast_to(const Tensor& t, const Shape& shape);
// The elements of `t` at begin[d] + k * step[d] for k < count[d] on every axis d,
// in a new array of t's element type (t[b0::s0][:c0], ... in NumPy). The caller
// has checked the ranges against t's shape.
Tensor strided_slice(const Tensor& t, const std::vector<int64_t>& begin, const std::vector<int64_t>& step,
                     const std::vector<int64_t>& count);
// np.concatenate along `axis`.
Tensor concatenate(const std::vector<Tensor>& parts, int64_t axis);

// --- reductions ---
enum class ReduceOp { Sum, Mean, Max, Min, Prod };
// Reduces over `axes` (negative counts from the end; empty means all axes).
// Result types follow NumPy: sum/prod of small ints give int64 (uint64 for
// unsigned), mean of integers gives float64, max/min keep the type.
Tensor reduce(ReduceOp op, const Tensor& t, std::vector<int64_t> axes = {}, bool keepdims = false);

// --- comparison ---
bool array_equal(const Tensor& a, const Tensor& b);  // same shape and values
bool all_equal_to(const Tensor& t, double value);     // every element == value

}  // namespace ovm::ops
