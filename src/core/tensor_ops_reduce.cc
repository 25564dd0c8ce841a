// Reductions of tensor_ops. The visiting order is NumPy's for a C-contiguous
// input: rows of the innermost axis in memory order, sums of a reduced innermost
// axis by pairwise summation, every other reduced axis accumulated in order. So
// float sums match NumPy bit for bit wherever its iteration is this simple.
#include <algorithm>
#include <cmath>

#include "core/tensor_ops.h"
#include "core/tensor_ops_internal.h"

namespace ovm::ops {

using namespace detail;

namespace {

// Both constants decide where partial sums are cut, so changing either one changes the rounding of
// float results.
constexpr int64_t kBlock = 128;        // NumPy's pairwise block size (in values)
constexpr int64_t kBufferSize = 8192;  // NumPy's iterator buffer (in elements)

// NumPy's pairwise summation of n values read through `get` (as A).
template <class A, class Get>
A pairwise_sum(int64_t n, Get&& get, int64_t base) {
  if (n < 8) {
    A res = A(0);
    for (int64_t i = 0; i < n; ++i) res += get(base + i);
    return res;
  }
  if (n <= kBlock) {
    A r[8];
    for (int j = 0; j < 8; ++j) r[j] = get(base + j);
    int64_t i = 8;
    // Eight running sums each take every eighth value. With n = 20, r starts with values 0 to 7,
    // one pass adds 8 to 15, and the last four are added to the combined result one by one.
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += get(base + i + j);
    // The grouping fixes where rounding happens, so reordering these additions would change the
    // low bits of float results.
    A res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += get(base + i);
    return res;
  }
  // The left part is cut to a multiple of 8 so that its blocks leave no tail: n = 1000 splits into
  // 496 and 504.
  int64_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum<A>(n2, get, base) + pairwise_sum<A>(n - n2, get, base + n2);
}

// Complex pairwise summation: NumPy walks real and imaginary parts as one
// interleaved sequence of 2n values, so its blocks hold 4 complex values.
template <class F>
void complex_pairwise_sum(const std::complex<F>* p, int64_t n, F& rr, F& ri) {
  int64_t m = 2 * n;  // count in interleaved values
  if (m < 8) {
    rr = F(0);
    ri = F(0);
    for (int64_t i = 0; i < n; ++i) {
      rr += p[i].real();
      ri += p[i].imag();
    }
    return;
  }
  if (m <= kBlock) {
    F r[8];
    for (int j = 0; j < 4; ++j) {
      r[2 * j] = p[j].real();
      r[2 * j + 1] = p[j].imag();
    }
    int64_t i = 8;
    // i counts interleaved values, so i / 2 is the complex index. m is even, so the tail below
    // moves by whole pairs of real and imaginary parts.
    for (; i < m - (m % 8); i += 8)
      for (int j = 0; j < 4; ++j) {
        r[2 * j] += p[i / 2 + j].real();
        r[2 * j + 1] += p[i / 2 + j].imag();
      }
    rr = (r[0] + r[2]) + (r[4] + r[6]);
    ri = (r[1] + r[3]) + (r[5] + r[7]);
    for (; i < m; i += 2) {
      rr += p[i / 2].real();
      ri += p[i / 2].imag();
    }
    return;
  }
  // m2 is a multiple of 8, so m2 / 2 is a whole number of complex values: n = 100 gives m = 200,
  // m2 = 96, and parts of 48 and 52 values.
  int64_t m2 = m / 2;
  m2 -= m2 % 8;
  F rr1, ri1, rr2, ri2;
  complex_pairwise_sum(p, m2 / 2, rr1, ri1);
  complex_pairwise_sum(p + m2 / 2, n - m2 / 2, rr2, ri2);
  rr = rr1 + rr2;
  ri = ri1 + ri2;
}

// Element arithmetic for one dtype and operation. combine folds a single value and block a run;
// the two may round differently, so the choice between them affects results.
template <DType D, ReduceOp Op>
struct Reducer {
  using T = S<D>;

  static T identity() {
    if constexpr (Op == ReduceOp::Prod) return cast_elem<DType::Int64, D>(1);
    else return cast_elem<DType::Int64, D>(0);
  }

  static T combine(T acc, T x) {
    // Integers are added as uint64_t so that overflow wraps instead of being undefined: the
    // largest int64 plus 1 becomes the smallest. Float16 values are held as bit patterns and have
    // to pass through float.
    if constexpr (Op == ReduceOp::Sum || Op == ReduceOp::Mean) {
      if constexpr (D == DType::Float16) return float_to_half(half_to_float(acc) + half_to_float(x));
      else if constexpr (is_int_v<D>)
        return static_cast<T>(static_cast<uint64_t>(acc) + static_cast<uint64_t>(x));
      else if constexpr (is_complex_v<D>) return T(acc.real() + x.real(), acc.imag() + x.imag());
      else if constexpr (D == DType::Bool) return (acc != 0 || x != 0) ? 1 : 0;
      else return acc + x;
    } else if constexpr (Op == ReduceOp::Prod) {
      if constexpr (D == DType::Float16) return float_to_half(half_to_float(acc) * half_to_float(x));
      else if constexpr (is_int_v<D>)
        return static_cast<T>(static_cast<uint64_t>(acc) * static_cast<uint64_t>(x));
      else if constexpr (is_complex_v<D>) return complex_mul_fused(acc, x);
      else if constexpr (D == DType::Bool) return (acc != 0 && x != 0) ? 1 : 0;
      else return acc * x;
    } else {
      constexpr bool kMax = Op == ReduceOp::Max;
      if constexpr (D == DType::Bool) {
        bool a = acc != 0, b = x != 0;
        return (kMax ? (a || b) : (a && b)) ? 1 : 0;
      } else if constexpr (is_int_v<D>) {
        return kMax ? std::max(acc, x) : std::min(acc, x);
      } else if constexpr (D == DType::Float16) {
        // NaN wins on either side: a NaN acc is kept by the isnan test, and a NaN x makes the
        // comparison false, so x is returned.
        float a = half_to_float(acc), b = half_to_float(x);
        if constexpr (kMax) return (a >= b || std::isnan(a)) ? acc : x;
        else return (a <= b || std::isnan(a)) ? acc : x;
      } else if constexpr (is_complex_v<D>) {
        auto ar = acc.real(), ai = acc.imag(), br = x.real(), bi = x.imag();
        if (std::isnan(ar) || std::isnan(ai)) return acc;
        // Orders by real part, then by imaginary part: for Max, 1+2i against 1+5i ties on the real
        // part and yields x. A NaN in either part of x makes keep false, so x is taken and the
        // test above then holds on to it.
        bool keep = kMax ? ((ar > br && !std::isnan(ai) && !std::isnan(bi)) || (ar == br && ai >= bi))
                         : ((ar < br && !std::isnan(ai) && !std::isnan(bi)) || (ar == br && ai <= bi));
        return keep ? acc : x;
      } else {
        if (std::isnan(acc)) return acc;
        if (std::isnan(x)) return x;
        if constexpr (kMax) return acc > x ? acc : x;
        else return acc < x ? acc : x;
      }
    }
  }

  // Folds a contiguous run of n values into acc, as NumPy's reduce loop does.
  static T block(T acc, const T* p, int64_t n) {
    if constexpr ((Op == ReduceOp::Sum || Op == ReduceOp::Mean) && D == DType::Float16) {
      float s = pairwise_sum<float>(n, [p](int64_t i) { return half_to_float(p[i]); }, 0);
      return float_to_half(half_to_float(acc) + s);
    } else if constexpr ((Op == ReduceOp::Sum || Op == ReduceOp::Mean) && is_real_float_v<D>) {
      return acc + pairwise_sum<T>(n, [p](int64_t i) { return p[i]; }, 0);
    } else if constexpr ((Op == ReduceOp::Sum || Op == ReduceOp::Mean) && is_complex_v<D>) {
      typename T::value_type rr, ri;
      complex_pairwise_sum(p, n, rr, ri);
      return T(acc.real() + rr, acc.imag() + ri);
    } else if constexpr (Op == ReduceOp::Prod && is_complex_v<D>) {
      // NumPy's complex reduce loop multiplies without fusing.
      using F = typename T::value_type;
      for (int64_t i = 0; i < n; ++i) {
        F ar = acc.real(), ai = acc.imag(), br = p[i].real(), bi = p[i].imag();
        acc = T(ar * br - ai * bi, ar * bi + ai * br);
      }
      return acc;
    } else if constexpr (Op == ReduceOp::Prod && D == DType::Float16) {
      float a = half_to_float(acc);  // the half loop keeps the running product in float
      for (int64_t i = 0; i < n; ++i) a *= half_to_float(p[i]);
      return float_to_half(a);
    } else {
      for (int64_t i = 0; i < n; ++i) acc = combine(acc, p[i]);
      return acc;
    }
  }
};

// After coalesce, neighbouring axes differ in their reduced flag and at least one axis exists, so
// reduce_loop can read the last one unchecked.
struct Geometry {
  std::vector<int64_t> size;  // coalesced axes, size-1 axes dropped
  std::vector<bool> reduced;
};

// Merges neighbouring axes with the same flag. Shape (2, 3, 1, 4) reduced over the last two axes
// becomes sizes {6, 4}, kept then reduced. Merging reduced axes also lengthens the runs that reach
// block, which affects the pairwise grouping.
Geometry coalesce(const Shape& shape, const std::vector<bool>& red) {
  Geometry g;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    if (!g.size.empty() && g.reduced.back() == red[i]) {
      g.size.back() *= shape[i];
    } else {
      g.size.push_back(shape[i]);
      g.reduced.push_back(red[i]);
    }
  }
  if (g.size.empty()) {  // a single element
    g.size.push_back(1);
    g.reduced.push_back(true);
  }
  return g;
}

// Runs the reduction of `t` (already in the accumulation type) into `out`.
template <DType D, ReduceOp Op>
void reduce_loop(const Tensor& t, const std::vector<bool>& red, Tensor& out) {
  using T = S<D>;
  using R = Reducer<D, Op>;
  T* o = out.mutable_data_as<T>();
  int64_t n_out = out.numel();
  constexpr bool kNoIdentity = Op == ReduceOp::Max || Op == ReduceOp::Min;
  // Filling comes before the empty check, so an empty sum gives 0 and an empty product 1. The
  // early return also keeps row_len from being zero in the division below.
  if constexpr (!kNoIdentity) std::fill_n(o, n_out, R::identity());
  if (t.numel() == 0) return;
  const T* p = t.data_as<T>();
  Geometry g = coalesce(t.shape(), red);
  size_t nd = g.size.size();
  int64_t row_len = g.size[nd - 1];
  bool row_reduced = g.reduced[nd - 1];
  // Output strides of the outer axes (0 where reduced).
  std::vector<int64_t> ostride(nd, 0);
  // Sizes {2, 3, 4} with only the middle axis reduced start with step 4 and give strides {4, 0,
  // 0}; the innermost entry stays 0 because the callbacks handle whole rows.
  int64_t step = row_reduced ? 1 : row_len;
  for (size_t d = nd - 1; d-- > 0;) {
    if (!g.reduced[d]) {
      ostride[d] = step;
      step *= g.size[d];
    }
  }
  int64_t rows = t.numel() / row_len;
  // Calls row_fn with each input row in memory order and the offset of its first output. For sizes
  // {2, 3, 4} with the middle axis reduced, the six rows get offsets 0, 0, 0, 4, 4, 4.
  auto walk = [&](auto&& row_fn) {
    std::vector<int64_t> idx(nd, 0);
    int64_t off = 0;
    for (int64_t r = 0; r < rows; ++r) {
      row_fn(p + r * row_len, off);
      // Works like an odometer: an axis that runs over takes back its whole offset, returns to
      // zero and carries into the next outer axis.
      for (size_t d = nd - 1; d-- > 0;) {
        ++idx[d];
        off += ostride[d];
        if (idx[d] < g.size[d]) break;
        off -= ostride[d] * g.size[d];
        idx[d] = 0;
      }
    }
  };
  if constexpr (kNoIdentity) {
    // No identity: start from the first value each output sees.
    std::vector<uint8_t> seen(static_cast<size_t>(n_out), 0);
    walk([&](const T* row, int64_t off) {
      if (row_reduced) {
        // One value per output is enough, as the second walk folds the whole input, this value
        // included, and Max or Min of a value with itself changes nothing. seen keeps later rows
        // from overwriting it.
        if (!seen[off]) o[off] = row[0], seen[off] = 1;
      } else {
        for (int64_t k = 0; k < row_len; ++k)
          if (!seen[off + k]) o[off + k] = row[k], seen[off + k] = 1;
      }
    });
  }
  walk([&](const T* row, int64_t off) {
    // A reduced row of 20000 values is folded as runs of 8192, 8192 and 3616, each added to o[off]
    // in turn.
    if (row_reduced) {
      // NumPy's iterator hands the loop at most one buffer of values at a time.
      for (int64_t k = 0; k < row_len; k += kBufferSize)
        o[off] = R::block(o[off], row + k, std::min(kBufferSize, row_len - k));
    } else {
      for (int64_t k = 0; k < row_len; ++k) o[off + k] = R::combine(o[off + k], row[k]);
    }
  });
}

// Picks the type that values are cast to before reducing. Sums and products widen Bool and narrow
// integers to 64 bits, which keeps a sum of uint8 values from wrapping at 256; Max and Min keep
// the input type.
DType accumulation_type(ReduceOp op, DType t) {
  DKind k = dtype_kind(t);
  if (op == ReduceOp::Sum || op == ReduceOp::Prod) {
    if (k == DKind::Bool) return DType::Int64;
    if (k == DKind::Int && dtype_size(t) < 8) return dtype_is_unsigned(t) ? DType::UInt64 : DType::Int64;
  }
  if (op == ReduceOp::Mean) {
    if (k == DKind::Bool || k == DKind::Int) return DType::Float64;
    if (t == DType::Float16) return DType::Float32;
  }
  return t;
}

const char* reduce_name(ReduceOp op) {
  switch (op) {
    case ReduceOp::Sum: return "add";
    case ReduceOp::Mean: return "add";
    case ReduceOp::Prod: return "multiply";
    case ReduceOp::Max: return "maximum";
    case ReduceOp::Min: return "minimum";
  }
  return "?";
}

// Mean = sum / count, divided the way NumPy's mean does in each type.
template <DType D>
void divide_by_count(Tensor& sum, int64_t count) {
  using T = S<D>;
  T* p = sum.mutable_data_as<T>();
  int64_t n = sum.numel();
  for (int64_t i = 0; i < n; ++i) {
    if constexpr (is_complex_v<D>) {
      using F = typename T::value_type;
      // This is complex division by count + 0i: rat is 0 and scl is 1 / count, so 6+2i over 4 is
      // multiplied by 0.25, which can round differently from a division. A zero count would make
      // rat NaN, so that case divides each part directly.
      F br = static_cast<F>(count);
      F rat = F(0) / br;
      F scl = F(1) / (br + F(0) * rat);
      F ar = p[i].real(), ai = p[i].imag();
      p[i] = count == 0 ? T(ar / br, ai / br) : T((ar + ai * rat) * scl, (ai - ar * rat) * scl);
    } else if constexpr (is_real_float_v<D>) {
      p[i] = p[i] / static_cast<T>(count);
    }
  }
}

}  // namespace

// Reduces over the given axes, or over all of them when axes is empty. The input is cast to its
// accumulation type, folded by reduce_loop and, for Mean, divided by the number of reduced values.
// The result can differ in dtype from the input: an integer Mean returns Float64.
Tensor reduce(ReduceOp op, const Tensor& t, std::vector<int64_t> axes, bool keepdims) {
  require_numeric(t, "reduce");
  int64_t nd = t.ndim();
  std::vector<bool> red(static_cast<size_t>(nd), axes.empty());
  for (int64_t a : axes) {
    int64_t ax = normalize_axis(a, nd);
    if (red[static_cast<size_t>(ax)]) throw ValueError("duplicate value in 'axis'");
    red[static_cast<size_t>(ax)] = true;
  }
  if (axes.empty() && nd == 0) red.clear();
  // Shape (2, 3, 4) over axis 1 gives count 3 and out_shape (2, 4), or (2, 1, 4) with keepdims.
  // Both hold 8 elements in the same order, so reduce_loop needs no knowledge of keepdims.
  Shape out_shape, reduced_dims;
  for (int64_t d = 0; d < nd; ++d) {
    if (red[d]) {
      reduced_dims.push_back(t.shape()[d]);
      if (keepdims) out_shape.push_back(1);
    } else {
      out_shape.push_back(t.shape()[d]);
    }
  }
  int64_t count = shape_numel(reduced_dims);
  // An empty Max or Min fails only if some output would be left without a value: shape (0, 3) over
  // axis 0 throws, while over axis 1 it returns an empty result.
  if ((op == ReduceOp::Max || op == ReduceOp::Min) && count == 0 && shape_numel(out_shape) > 0)
    throw ValueError(std::string("zero-size array to reduction operation ") + reduce_name(op) +
                     " which has no identity");
  DType acc = accumulation_type(op, t.dtype());
  Tensor src = cast_to(t, acc);
  Tensor out = Tensor::zeros(acc, out_shape);
  ReduceOp loop_op = op == ReduceOp::Mean ? ReduceOp::Sum : op;
  dispatch(acc, [&]<DType D>() {
    switch (loop_op) {
      case ReduceOp::Sum:
      case ReduceOp::Mean: return reduce_loop<D, ReduceOp::Sum>(src, red, out);
      case ReduceOp::Prod: return reduce_loop<D, ReduceOp::Prod>(src, red, out);
      case ReduceOp::Max: return reduce_loop<D, ReduceOp::Max>(src, red, out);
      case ReduceOp::Min: return reduce_loop<D, ReduceOp::Min>(src, red, out);
    }
  });
  if (op != ReduceOp::Mean) return out;
  if (t.dtype() == DType::Float16) {
    // float32 sum -> float16 mean. A rank-0 result is divided in float64 (NumPy
    // goes through a Python-level scalar division there), others in float32.
    Tensor res = Tensor::zeros(DType::Float16, out_shape);
    const float* s = out.data_as<float>();
    auto* r = res.mutable_data_as<uint16_t>();
    for (int64_t i = 0; i < out.numel(); ++i)
      r[i] = out_shape.empty() ? double_to_half(static_cast<double>(s[i]) / static_cast<double>(count))
                               : float_to_half(s[i] / static_cast<float>(count));
    return res;
  }
  if (t.dtype() == DType::Complex64 && out_shape.empty()) {
    // A rank-0 complex64 mean is divided in complex128 and rounded back.
    Tensor wide = cast_to(out, DType::Complex128);
    divide_by_count<DType::Complex128>(wide, count);
    return cast_to(wide, DType::Complex64);
  }
  // A real Mean over zero values divides 0 by 0 here and gives NaN.
  dispatch(acc, [&]<DType D>() { divide_by_count<D>(out, count); });
  return out;
}

}  // namespace ovm::ops
