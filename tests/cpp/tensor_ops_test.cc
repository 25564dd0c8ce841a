// Units of the core's tensor arithmetic on its own (the Python tests compare it
// with NumPy over large tables; these pin the behaviours passes rely on).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/errors.h"
#include "core/tensor_ops.h"

using namespace ovm;
using ovm::ops::BinaryOp;
using ovm::ops::ReduceOp;
using ovm::ops::UnaryOp;

namespace {

// An empty shape means "leave the result of from_ints as it is", so this helper cannot be used to
// ask for a zero-dimensional tensor.
Tensor ints(std::vector<int64_t> v, DType t, Shape shape = {}) {
  Tensor out = ops::from_ints(v, t);
  return shape.empty() ? out : ops::reshape(out, shape);
}

}  // namespace

TEST(TensorOps, ValueBasedPromotionOfScalars) {
  Tensor i8 = ints({1, 2}, DType::Int8);
  Tensor u8 = ints({1, 2}, DType::UInt8);
  // A scalar beside an array counts by its value, not its own dtype: 1 fits int8, 128 is past
  // int8's 127 and needs int16, and -1 beside uint8 needs int16 to cover both -1 and 255.
  EXPECT_EQ(ops::result_type(i8, ops::scalar_int(1)), DType::Int8);
  EXPECT_EQ(ops::result_type(i8, ops::scalar_int(128)), DType::Int16);
  EXPECT_EQ(ops::result_type(u8, ops::scalar_int(-1)), DType::Int16);
  // A real scalar does not widen a float32 array even though 0.1 is inexact there, but beside an
  // integer array it brings in float64.
  EXPECT_EQ(ops::result_type(ops::from_reals({1}, DType::Float32), ops::scalar_real(0.1)), DType::Float32);
  EXPECT_EQ(ops::result_type(i8, ops::scalar_real(1.5)), DType::Float64);
  // Two scalars: plain promotion.
  EXPECT_EQ(ops::result_type(Tensor::scalar(DType::Int8, 1), ops::scalar_int(1)), DType::Int64);
  // No integer type holds both the uint64 range and negative numbers, so the pair goes to float64.
  // Float16 has 11 significant bits, too few for int16, hence float32.
  EXPECT_EQ(ops::promote_types(DType::UInt64, DType::Int8), DType::Float64);
  EXPECT_EQ(ops::promote_types(DType::Int16, DType::Float16), DType::Float32);
  EXPECT_THROW(ops::promote_types(DType::String, DType::Int8), TypeError);
}

TEST(TensorOps, IntegerArithmeticWrapsAndDividesSafely) {
  Tensor a = ints({-128, 127, 7, -7, 5}, DType::Int8);
  Tensor b = ints({-1, 1, 0, 2, -1}, DType::Int8);
  // Quotients round toward negative infinity, so -7 / 2 is -4. Division by zero gives 0, and -128
  // / -1 = 128 wraps back to -128 in int8.
  EXPECT_EQ(ops::to_ints(ops::binary(BinaryOp::FloorDiv, a, b)), (std::vector<int64_t>{-128, 127, 0, -4, -5}));
  // -128 + -1 = -129 wraps to 127, and 127 + 1 = 128 wraps to -128.
  EXPECT_EQ(ops::to_ints(ops::add(a, b)), (std::vector<int64_t>{127, -128, 7, -5, 4}));
  // The quotient 2^63 does not fit int64, and the plain C++ division would be undefined behaviour,
  // so the kernel has to treat a divisor of -1 specially.
  Tensor big = ints({std::numeric_limits<int64_t>::min()}, DType::Int64);
  EXPECT_EQ(ops::to_ints(ops::binary(BinaryOp::FloorDiv, big, ints({-1}, DType::Int64)))[0],
            std::numeric_limits<int64_t>::min());
  // True division leaves the integers: 1 / 0 becomes infinity and 0 / 0 becomes NaN, with no
  // exception, unlike the negative integer power below.
  Tensor q = ops::div(ints({1, 0}, DType::Int32), ints({0, 0}, DType::Int32));
  EXPECT_EQ(q.dtype(), DType::Float64);
  EXPECT_TRUE(std::isinf(q.data_as<double>()[0]));
  EXPECT_TRUE(std::isnan(q.data_as<double>()[1]));
  EXPECT_THROW(ops::binary(BinaryOp::Pow, ints({2}, DType::Int32), ints({-1}, DType::Int32)), ValueError);
}

TEST(TensorOps, CastsFollowAstype) {
  Tensor f = ops::from_reals({300.7, -1.0, std::nan(""), 1e10, 2.5});
  // The fraction is dropped first, then the low byte kept: 300.7 becomes 300, and 300 - 256 = 44.
  // NaN and 1e10 give 0, which matches the low byte of the INT32_MIN they become in the int32 cast
  // below.
  EXPECT_EQ(ops::to_ints(ops::astype(f, DType::Int8)), (std::vector<int64_t>{44, -1, 0, 0, 2}));
  EXPECT_EQ(ops::to_ints(ops::astype(f, DType::Int32)),
            (std::vector<int64_t>{300, -1, INT32_MIN, INT32_MIN, 2}));
  EXPECT_EQ(ops::to_ints(ops::astype(f, DType::Int64))[2], std::numeric_limits<int64_t>::min());
  // float64 -> float16 rounds once: 1 + 2^-11 + 2^-40 is just above a halfway point.
  Tensor h = ops::astype(ops::from_reals({1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 65520.0}),
                         DType::Float16);
  // 0x3c01 is the float16 just above 1.0. Going through float32 would lose the 2^-40, leave an
  // exact tie and round it to the even 0x3c00.
  EXPECT_EQ(h.data_as<uint16_t>()[0], 0x3c01);
  // 65520 lies halfway between 65504, the largest finite float16, and 65536, so it rounds up to
  // infinity.
  EXPECT_EQ(h.data_as<uint16_t>()[1], 0x7c00);
  // Halves go to the even neighbour: 0.5 to 0, but 1.5 and 2.5 both to 2.
  EXPECT_EQ(ops::to_reals(ops::rint(ops::from_reals({0.5, 1.5, 2.5, -0.5}))),
            (std::vector<double>{0.0, 2.0, 2.0, -0.0}));
}

TEST(TensorOps, BroadcastingAndErrors) {
  Tensor a = ints({1, 2, 3, 4, 5, 6}, DType::Int32, {2, 3});
  Tensor row = ints({10, 20, 30}, DType::Int32);
  // Shapes align from the last axis, so the three-element row is added to both rows of a.
  Tensor s = ops::add(a, row);
  EXPECT_EQ(s.shape(), (Shape{2, 3}));
  EXPECT_EQ(ops::to_ints(s), (std::vector<int64_t>{11, 22, 33, 14, 25, 36}));
  try {
    ops::add(a, ints({1, 2, 3, 4}, DType::Int32));
    FAIL();
  } catch (const ValueError& e) {
    // The space at the end belongs to the expected text.
    EXPECT_STREQ(e.what(), "operands could not be broadcast together with shapes (2,3) (4,) ");
  }
  EXPECT_THROW(ops::add(Tensor::strings({1}, {"x"}), a), TypeError);
  EXPECT_THROW(ops::unary(UnaryOp::Neg, ops::from_ints({1}, DType::Bool)), TypeError);
  Tensor r = ops::unary(UnaryOp::Sqrt, ints({4, 9}, DType::Int16));
  // Square roots of int16 come out as float32, not float64.
  EXPECT_EQ(r.dtype(), DType::Float32);
  EXPECT_EQ(ops::to_reals(r), (std::vector<double>{2.0, 3.0}));
}

// Every axis order of shapes that take the tiled path (ragged tiles, nine-row
// planes, planes split across threads, planes fewer than threads) and the
// gathered one, for each element width, against element-by-element indexing:
// into a new array, into given memory, and in place (block by block where
// leading axes stay).
TEST(TensorOps, TransposeMatchesIndexing) {
  // Output axis i is input axis perm[i].
  struct Case {
    Shape shape;
    std::vector<int64_t> perm;
  };
  const std::vector<Case> cases{
      {{3, 5, 7, 2}, {0, 2, 3, 1}},     {{37, 41}, {1, 0}},          {{64, 64, 3, 3}, {0, 2, 3, 1}},
      {{5, 3, 3, 64}, {1, 2, 3, 0}},    {{2, 1, 33, 1, 35}, {4, 1, 0, 3, 2}},
      {{160, 160, 3, 3}, {2, 3, 1, 0}},  // up to 3.7 MB: tiled
      {{256, 256, 3, 3}, {0, 2, 3, 1}},  // 4.7 MB as float64: planes over threads
      {{4608, 300}, {1, 0}},             // 5.5 MB as float32, one plane: columns over threads
      {{4, 6, 8}, {2, 0, 1}},           {{4, 6, 8}, {1, 0, 2}},      {{7}, {0}}};
  for (DType dtype : {DType::UInt8, DType::Int16, DType::Float32, DType::Float64, DType::Complex128}) {
    for (const Case& c : cases) {
      const size_t width = dtype_size(dtype);
      Tensor t = Tensor::zeros(dtype, c.shape);
      // The largest shapes only at the widths that make them threaded.
      if (t.nbytes() > (size_t{6} << 20) || (t.numel() > 300000 && t.nbytes() < (size_t{4} << 20))) continue;
      auto* bytes = static_cast<uint8_t*>(t.mutable_data());
      // Scrambled bytes make neighbouring elements differ, so an element put in the wrong place
      // shows up in the comparison.
      for (size_t i = 0; i < t.nbytes(); ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
      const size_t nd = c.shape.size();
      Shape out(nd);
      std::vector<int64_t> in_strides(nd, 1);
      // Row-major strides in elements, from the second-last axis back: {3, 5, 7, 2} gives {70, 14,
      // 2, 1}. The i-- > 0 form keeps the unsigned index from wrapping, and a one-axis shape skips
      // the loop.
      for (size_t i = nd - 1; i-- > 0;) in_strides[i] = in_strides[i + 1] * c.shape[i + 1];
      for (size_t i = 0; i < nd; ++i) out[i] = c.shape[static_cast<size_t>(c.perm[i])];
      std::vector<uint8_t> expected(t.nbytes());
      std::vector<int64_t> idx(nd, 0);
      for (int64_t k = 0; k < t.numel(); ++k) {
        int64_t src = 0;
        // idx is a position in the output. With strides {70, 14, 2, 1} and perm {0, 2, 3, 1}, a
        // step along the last output axis moves 14 elements in the source.
        for (size_t i = 0; i < nd; ++i) src += idx[i] * in_strides[static_cast<size_t>(c.perm[i])];
        std::memcpy(expected.data() + static_cast<size_t>(k) * width, bytes + static_cast<size_t>(src) * width, width);
        // Counts like an odometer: the last axis moves fastest, and an axis that reaches its
        // extent resets to 0 and carries to the one before.
        for (size_t i = nd; i-- > 0;)
          if (++idx[i] < out[i]) break;
          else idx[i] = 0;
      }
      Tensor moved = ops::transpose(t, c.perm);
      ASSERT_EQ(moved.shape(), out);
      EXPECT_EQ(std::memcmp(moved.data(), expected.data(), expected.size()), 0)
          << dtype_name(dtype) << " " << shape_str(c.shape);
      std::vector<uint8_t> into(t.nbytes());
      EXPECT_EQ(ops::transpose_into(t, c.perm, into.data()), out);
      EXPECT_EQ(into, expected) << dtype_name(dtype) << " " << shape_str(c.shape);
      // Works on a copy of the source bytes, so t stays as it was.
      std::vector<uint8_t> in_place(bytes, bytes + t.nbytes()), scratch;
      EXPECT_EQ(ops::transpose_in_place(in_place.data(), dtype, c.shape, c.perm, scratch), out);
      EXPECT_EQ(in_place, expected) << dtype_name(dtype) << " " << shape_str(c.shape);
    }
  }
}

TEST(TensorOps, LayoutOperations) {
  Tensor a = ints({0, 1, 2, 3, 4, 5}, DType::Int64, {2, 3});
  // Without a permutation the axes are reversed.
  EXPECT_EQ(ops::to_ints(ops::transpose(a)), (std::vector<int64_t>{0, 3, 1, 4, 2, 5}));
  // A permutation must name every axis once: {0, 0} repeats one, and {0, 2} names an axis that a
  // two-axis tensor lacks.
  EXPECT_THROW(ops::transpose(a, {0, 0}), ValueError);
  EXPECT_THROW(ops::transpose(a, {0, 2}), ValueError);
  // The -1 is worked out as 6 / 2 = 3, and the result shares a's storage instead of copying it.
  Tensor r = ops::reshape(a, {-1, 2});
  EXPECT_EQ(r.shape(), (Shape{3, 2}));
  EXPECT_EQ(r.data(), a.data());
  // 6 elements do not divide by 4, and two unknown extents cannot be solved.
  EXPECT_THROW(ops::reshape(a, {4, -1}), ValueError);
  EXPECT_THROW(ops::reshape(a, {-1, -1}), ValueError);
  EXPECT_EQ(ops::to_ints(ops::broadcast_to(ints({7, 8}, DType::Int64), {2, 2})),
            (std::vector<int64_t>{7, 8, 7, 8}));
  Tensor c = ops::concatenate({a, ints({9, 9}, DType::Int8, {2, 1})}, 1);
  EXPECT_EQ(c.shape(), (Shape{2, 4}));
  EXPECT_EQ(ops::to_ints(c), (std::vector<int64_t>{0, 1, 2, 9, 3, 4, 5, 9}));
  // Ranks must match: a one-axis tensor is not promoted to a row.
  EXPECT_THROW(ops::concatenate({a, ints({1}, DType::Int64)}, 0), ValueError);
  // The element count would pass 2^80, beyond int64, so the request must be refused before any
  // size is computed from it.
  EXPECT_THROW(ops::broadcast_to(a, {1LL << 40, 1LL << 40, 2, 3}), ValueError);
}

TEST(TensorOps, Reductions) {
  Tensor a = ints({100, 100, 100, -1, 2, 3}, DType::Int8, {2, 3});
  // The first row adds up to 300, past int8's 127, so the sum is taken in int64.
  Tensor s = ops::reduce(ReduceOp::Sum, a, {1});
  EXPECT_EQ(s.dtype(), DType::Int64);
  EXPECT_EQ(ops::to_ints(s), (std::vector<int64_t>{300, 4}));
  // The true keeps the reduced axis with length 1. The first column is (100 + -1) / 2 = 49.5.
  Tensor m = ops::reduce(ReduceOp::Mean, a, {0}, true);
  EXPECT_EQ(m.dtype(), DType::Float64);
  EXPECT_EQ(m.shape(), (Shape{1, 3}));
  EXPECT_EQ(ops::to_reals(m), (std::vector<double>{49.5, 51.0, 51.5}));
  EXPECT_EQ(ops::to_ints(ops::reduce(ReduceOp::Max, a)), (std::vector<int64_t>{100}));
  EXPECT_EQ(ops::reduce(ReduceOp::Prod, ints({2}, DType::UInt8)).dtype(), DType::UInt64);
  // A maximum over no elements has no value to return.
  EXPECT_THROW(ops::reduce(ReduceOp::Max, Tensor::zeros(DType::Float32, {2, 0}), {1}), ValueError);
  EXPECT_THROW(ops::reduce(ReduceOp::Sum, a, {2}), ValueError);
  // -1 counts from the end and means axis 1 here, so the same axis is given twice.
  EXPECT_THROW(ops::reduce(ReduceOp::Sum, a, {1, -1}), ValueError);
  // Float32 sums use pairwise summation: 1 + 2^-24 * 16 adds up exactly only pairwise.
  std::vector<double> v(17, std::ldexp(1.0, -24));
  // Added one at a time, each 2^-24 is half a float32 step above 1.0 and the tie rounds back to
  // 1.0; the small terms must first be added to one another to count.
  v[0] = 1.0;
  Tensor f = ops::from_reals(v, DType::Float32);
  EXPECT_GT(ops::to_reals(ops::reduce(ReduceOp::Sum, f))[0], 1.0);
}

TEST(TensorOps, EqualityHelpers) {
  // Values are compared across dtypes, but the shapes must be the same.
  EXPECT_TRUE(ops::array_equal(ints({1, 2}, DType::Int8), ops::from_reals({1.0, 2.0}, DType::Float16)));
  EXPECT_FALSE(ops::array_equal(ints({1, 2}, DType::Int8), ints({1, 2}, DType::Int8, {2, 1})));
  EXPECT_TRUE(ops::all_equal_to(ops::full(DType::Float32, {3}, 6.0), 6.0));
  // NaN equals nothing, so one NaN makes the answer false.
  EXPECT_FALSE(ops::all_equal_to(ops::from_reals({6.0, std::nan("")}), 6.0));
}
