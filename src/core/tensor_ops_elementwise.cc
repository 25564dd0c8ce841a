// Broadcasting element-wise arithmetic of tensor_ops. Operands are cast to the
// type NumPy's ufunc loop would run in, then one templated loop per (type, op)
// does the work; float16 loops compute in float32 and round back, as NumPy's do.
#include <algorithm>
#include <cmath>

#include "core/tensor_ops.h"
#include "core/tensor_ops_internal.h"

namespace ovm::ops {

using namespace detail;

namespace {

// --- broadcasting iteration ---

// Element strides of `s` seen through the broadcast shape `out` (0 on broadcast axes).
std::vector<int64_t> broadcast_strides(const Shape& s, const Shape& out) {
  // Shapes align at their last axis, so s is shifted right by the missing ranks and the new
  // leading axes keep stride 0. Shape [3,1] seen through [2,3,4] gives [0,1,0]. The rank of out
  // must be at least that of s.
  std::vector<int64_t> st(out.size(), 0);
  int64_t step = 1;
  size_t off = out.size() - s.size();
  for (size_t i = s.size(); i-- > 0;) {
    st[off + i] = s[i] == 1 ? 0 : step;
    step *= s[i];
  }
  return st;
}

// Calls row(out_offset, a_offset, b_offset, n, a_step, b_step) for every run of
// the innermost axis of `out` (output rows are contiguous).
template <class Row>
void for_each_row(const Shape& out, const std::vector<int64_t>& sa, const std::vector<int64_t>& sb,
                  Row&& row) {
  int64_t total = shape_numel(out);
  // An empty result must leave here: with an innermost extent of 0 the loop below would not
  // advance.
  if (total == 0) return;
  // Rank 0 has no innermost axis to index, so its single element is passed as a run of length 1.
  if (out.empty()) {
    row(0, 0, 0, 1, 0, 0);
    return;
  }
  size_t nd = out.size();
  int64_t inner = out[nd - 1];
  std::vector<int64_t> idx(nd, 0);
  int64_t oa = 0, ob = 0;
  // The offsets move along with the index instead of being recomputed. For out [2,3] with strides
  // sa [3,1] and sb [0,1], the rows start at (0,0,0) and (3,3,0): b's one row is read twice.
  for (int64_t o = 0; o < total; o += inner) {
    row(o, oa, ob, inner, sa[nd - 1], sb[nd - 1]);
    // Advance the outer index like an odometer.
    for (size_t d = nd - 1; d-- > 0;) {
      ++idx[d];
      oa += sa[d];
      ob += sb[d];
      if (idx[d] < out[d]) break;
      // Axis d has run its full length, so its whole span is taken back before the next outer axis
      // advances.
      oa -= sa[d] * out[d];
      ob -= sb[d] * out[d];
      idx[d] = 0;
    }
  }
}

// --- per-type scalar arithmetic ---

template <class F>
F py_floor_divide(F a, F b) {
  // Division by zero yields the IEEE infinity or NaN directly; fmod would turn each such case into
  // NaN.
  if (b == 0) return a / b;
  F mod = std::fmod(a, b);
  F div = (a - mod) / b;
  if (mod != 0) {
    // fmod takes the sign of a, while floor division needs a remainder with the sign of b. For -7
    // and 2, mod is -1 and div is -3, which is corrected to -4.
    if ((b < 0) != (mod < 0)) div -= F(1);
  }
  F floordiv;
  if (div != 0) {
    floordiv = std::floor(div);
    // div should be whole by now but may have been rounded slightly below an integer; floor would
    // then land one too low, so it is moved back up.
    if (div - floordiv > F(0.5)) floordiv += F(1);
  } else {
    // A zero quotient keeps the sign of the true quotient, so -0.0 divided by 3 gives -0.0.
    floordiv = std::copysign(F(0), a / b);
  }
  return floordiv;
}

// The plain product, used for the integral powers in complex_pow. Element-wise Mul goes through
// complex_mul_fused instead; exchanging the two may change the last bits of results.
template <class C>
C complex_mul(C a, C b) {
  using F = typename C::value_type;
  F ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
  return C(ar * br - ai * bi, ar * bi + ai * br);
}

// Smith's method: dividing by the larger part of b first avoids squaring its parts, which could
// overflow. For (1+2i)/(3+4i) the second branch has rat 0.75 and scl 1/6.25 = 0.16, giving
// 0.44+0.08i.
template <class C>
C complex_div(C a, C b) {
  using F = typename C::value_type;
  F ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
  F abs_br = std::fabs(br), abs_bi = std::fabs(bi);
  if (abs_br >= abs_bi) {
    // With b zero, rat would be 0/0 and turn everything into NaN; dividing each part by zero keeps
    // the infinities.
    if (abs_br == 0 && abs_bi == 0) return C(ar / abs_br, ai / abs_br);
    F rat = bi / br;
    F scl = F(1) / (br + bi * rat);
    return C((ar + ai * rat) * scl, (ai - ar * rat) * scl);
  }
  F rat = br / bi;
  F scl = F(1) / (bi + br * rat);
  return C((ar * rat + ai) * scl, (ai * rat - ar) * scl);
}

template <class C>
C complex_pow(C a, C b) {
  using F = typename C::value_type;
  F br = b.real(), bi = b.imag();
  // Tested before the zero base, so 0 to the power 0 gives 1. A zero base with any other exponent
  // gives 0 if that is real and positive, and NaN otherwise.
  if (br == 0 && bi == 0) return C(1, 0);
  if (a.real() == 0 && a.imag() == 0) {
    if (br > 0 && bi == 0) return C(0, 0);
    F nan = std::numeric_limits<F>::quiet_NaN();
    return C(nan, nan);
  }
  // Small integral exponents by repeated multiplication, as NumPy does.
  if (bi == 0 && br > -100 && br < 100 && static_cast<F>(static_cast<int64_t>(br)) == br) {
    int64_t n = static_cast<int64_t>(br);
    if (n == 1) return a;
    if (n == 2) return complex_mul(a, a);
    if (n == 3) return complex_mul(complex_mul(a, a), a);
    int64_t m = n < 0 ? -n : n;
    C acc(1, 0), p = a;
    int64_t mask = 1;
    // Walks the bits of m from the lowest, squaring p each round. For m = 5, acc takes a at bit 1,
    // skips bit 2 and takes a^4 at bit 4; then mask is 8, above m, and the loop ends before a
    // needless squaring.
    while (true) {
      if (m & mask) acc = complex_mul(acc, p);
      mask <<= 1;
      if (m < mask) break;
      p = complex_mul(p, p);
    }
    // Negative exponents were raised as positive ones, so the reciprocal is taken once at the end.
    if (br < 0) acc = complex_div(C(1, 0), acc);
    return acc;
  }
  return std::pow(a, b);
}

// Lexicographic order with NaN propagation, as NumPy's complex maximum/minimum.
template <class C, bool Max>
C complex_pick(C a, C b) {
  auto ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
  if (std::isnan(ar) || std::isnan(ai)) return a;
  bool keep;
  // If b holds a NaN, keep comes out false and b is returned, so NaN propagates from either side.
  // Equal real parts are decided by the imaginary ones: the maximum of 3+1i and 3+2i is 3+2i.
  // Equal values give a.
  if constexpr (Max)
    keep = (ar > br && !std::isnan(ai) && !std::isnan(bi)) || (ar == br && ai >= bi);
  else
    keep = (ar < br && !std::isnan(ai) && !std::isnan(bi)) || (ar == br && ai <= bi);
  return keep ? a : b;
}

// |z| the way NumPy's vector loop computes it: larger * sqrt(1 + ratio^2) with
// a fused multiply-add; infinities win over NaN.
template <class F>
F complex_abs(std::complex<F> z) {
  constexpr F inf = std::numeric_limits<F>::infinity();
  constexpr F nan = std::numeric_limits<F>::quiet_NaN();
  F re = std::fabs(z.real()), im = std::fabs(z.imag());
  if (re == inf || im == inf) return inf;
  if (std::isnan(re) || std::isnan(im)) return nan;
  F larger = std::max(re, im), smaller = std::min(re, im);
  // Avoids 0/0 in the ratio, which would make the magnitude of zero NaN.
  if (larger == 0) return 0;
  // Scaling by the larger part keeps the squares from overflowing. For 3+4i the ratio is 0.75, the
  // root of 1.5625 is 1.25, and times 4 that gives 5.
  F ratio = smaller / larger;
  return std::sqrt(std::fma(ratio, ratio, F(1))) * larger;
}

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -7 / 2
// truncates to -3, and since -3 * 2 is not -7 the result is -4. -6 / 2 is exact and stays -3.
// Division by zero gives 0.
template <class I>
I int_floor_divide(I a, I b) {
  if (b == 0) return 0;
  if constexpr (std::is_signed_v<I>) {
    if (a == std::numeric_limits<I>::min() && b == -1) return a;  // wraps, as NumPy gives
    I q = static_cast<I>(a / b);
    if (((a > 0) != (b > 0)) && static_cast<I>(q * b) != a) --q;
    return q;
  } else {
    return static_cast<I>(a / b);
  }
}

template <class I>
I int_power(I base, I exp) {
  // exp >= 0 is checked before the loop runs.
  if (exp == 0 || base == 1) return 1;
  // Squares and multiplies modulo 2^64, where overflow is well defined, and the final cast keeps
  // the low bits. Hence narrow types wrap: 3 to the power 5 is 243, which as int8_t is -13. A
  // negative base also works, since its sign-extended bits multiply correctly modulo 2^64.
  uint64_t b = static_cast<uint64_t>(base), e = static_cast<uint64_t>(exp);
  uint64_t out = (e & 1) ? b : 1;
  e >>= 1;
  while (e > 0) {
    b *= b;
    if (e & 1) out *= b;
    e >>= 1;
  }
  return static_cast<I>(out);
}

template <DType D, BinaryOp Op>
struct Bin {
  using T = S<D>;
  // Type and operation are fixed at compile time, so each instance reduces to one expression.
  // Pairs that binary_loop_type rejects or moves to another type still get instantiated by
  // binary_dispatch_op, which is why they have a branch here that merely has to compile.
  static T apply(T a, T b) {
    if constexpr (D == DType::Bool) {
      bool x = a != 0, y = b != 0;
      if constexpr (Op == BinaryOp::Add || Op == BinaryOp::Maximum) return x || y;
      else return x && y;  // Mul, Minimum
    } else if constexpr (is_int_v<D>) {
      // Unsigned arithmetic wraps, where signed overflow would be undefined: for int8_t, 100 + 100
      // is 200 and is stored as -56. Division and comparison depend on the sign and use a and b
      // themselves.
      uint64_t x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
      if constexpr (Op == BinaryOp::Add) return static_cast<T>(x + y);
      else if constexpr (Op == BinaryOp::Sub) return static_cast<T>(x - y);
      else if constexpr (Op == BinaryOp::Mul) return static_cast<T>(x * y);
      else if constexpr (Op == BinaryOp::FloorDiv) return int_floor_divide<T>(a, b);
      else if constexpr (Op == BinaryOp::Maximum) return a >= b ? a : b;
      else if constexpr (Op == BinaryOp::Minimum) return a <= b ? a : b;
      else if constexpr (Op == BinaryOp::Pow) return int_power<T>(a, b);
      else return T(0);  // Div runs in float64
    } else if constexpr (D == DType::Float16) {
      // Maximum and minimum return one of the original half values, so no rounding back is needed,
      // and a tie gives the first operand, unlike float32 and float64 below. The other operations
      // run in float32 and round once.
      float x = half_to_float(a), y = half_to_float(b);
      if constexpr (Op == BinaryOp::Maximum) return (x >= y || std::isnan(x)) ? a : b;
      else if constexpr (Op == BinaryOp::Minimum) return (x <= y || std::isnan(x)) ? a : b;
      else return float_to_half(Bin<DType::Float32, Op>::apply(x, y));
    } else if constexpr (is_real_float_v<D>) {
      if constexpr (Op == BinaryOp::Add) return a + b;
      else if constexpr (Op == BinaryOp::Sub) return a - b;
      else if constexpr (Op == BinaryOp::Mul) return a * b;
      else if constexpr (Op == BinaryOp::Div) return a / b;
      else if constexpr (Op == BinaryOp::FloorDiv) return py_floor_divide<T>(a, b);
      else if constexpr (Op == BinaryOp::Pow) return std::pow(a, b);
      // The vector max/min NumPy runs: NaN wins, ties give the second operand.
      else if constexpr (Op == BinaryOp::Maximum)
        return std::isnan(a) ? a : std::isnan(b) ? b : (a > b ? a : b);
      else
        return std::isnan(a) ? a : std::isnan(b) ? b : (a < b ? a : b);
    } else {  // complex
      // FloorDiv does not reach complex operands, but its branch must exist for the template to
      // compile.
      if constexpr (Op == BinaryOp::Add) return T(a.real() + b.real(), a.imag() + b.imag());
      else if constexpr (Op == BinaryOp::Sub) return T(a.real() - b.real(), a.imag() - b.imag());
      else if constexpr (Op == BinaryOp::Mul) return complex_mul_fused(a, b);
      else if constexpr (Op == BinaryOp::Div) return complex_div(a, b);
      else if constexpr (Op == BinaryOp::Pow) return complex_pow(a, b);
      else if constexpr (Op == BinaryOp::Maximum) return complex_pick<T, true>(a, b);
      else if constexpr (Op == BinaryOp::Minimum) return complex_pick<T, false>(a, b);
      else return T(0);  // FloorDiv is rejected before
    }
  }
};

// Expects a and b already cast to D and out allocated with the broadcast shape, as binary()
// prepares them. The fast paths give the same values as the general one and merely save the index
// bookkeeping.
template <DType D, BinaryOp Op>
void binary_loop(const Tensor& a, const Tensor& b, Tensor& out) {
  using T = S<D>;
  const T* pa = a.data_as<T>();
  const T* pb = b.data_as<T>();
  T* po = out.mutable_data_as<T>();
  int64_t n = out.numel();
  if (n == 0) return;
  // Fast paths: same shape, or one side a single value.
  if (a.shape() == b.shape()) {
    for (int64_t i = 0; i < n; ++i) po[i] = Bin<D, Op>::apply(pa[i], pb[i]);
    return;
  }
  // The shape test matters beside the count: b of shape [1,1] against a of shape [3] gives out
  // [1,3], which is not a's shape, so that pair takes the general path.
  if (b.numel() == 1 && a.shape() == out.shape()) {
    T y = pb[0];
    for (int64_t i = 0; i < n; ++i) po[i] = Bin<D, Op>::apply(pa[i], y);
    return;
  }
  if (a.numel() == 1 && b.shape() == out.shape()) {
    T x = pa[0];
    for (int64_t i = 0; i < n; ++i) po[i] = Bin<D, Op>::apply(x, pb[i]);
    return;
  }
  // The general path reads repeated axes through stride 0, so neither operand is expanded in
  // memory.
  auto sa = broadcast_strides(a.shape(), out.shape());
  auto sb = broadcast_strides(b.shape(), out.shape());
  for_each_row(out.shape(), sa, sb,
               [&](int64_t o, int64_t ia, int64_t ib, int64_t len, int64_t da, int64_t db) {
                 for (int64_t k = 0; k < len; ++k)
                   po[o + k] = Bin<D, Op>::apply(pa[ia + k * da], pb[ib + k * db]);
               });
}

// Turns the runtime op into a template argument once per call, which keeps the switch out of the
// element loop.
template <DType D>
void binary_dispatch_op(BinaryOp op, const Tensor& a, const Tensor& b, Tensor& out) {
  switch (op) {
    case BinaryOp::Add: return binary_loop<D, BinaryOp::Add>(a, b, out);
    case BinaryOp::Sub: return binary_loop<D, BinaryOp::Sub>(a, b, out);
    case BinaryOp::Mul: return binary_loop<D, BinaryOp::Mul>(a, b, out);
    case BinaryOp::Div: return binary_loop<D, BinaryOp::Div>(a, b, out);
    case BinaryOp::FloorDiv: return binary_loop<D, BinaryOp::FloorDiv>(a, b, out);
    case BinaryOp::Maximum: return binary_loop<D, BinaryOp::Maximum>(a, b, out);
    case BinaryOp::Minimum: return binary_loop<D, BinaryOp::Minimum>(a, b, out);
    case BinaryOp::Pow: return binary_loop<D, BinaryOp::Pow>(a, b, out);
  }
}

// NumPy's ufunc names, for error messages. They differ from the enumerators in places, such as
// "true_divide" for Div.
const char* binary_name(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "add";
    case BinaryOp::Sub: return "subtract";
    case BinaryOp::Mul: return "multiply";
    case BinaryOp::Div: return "true_divide";
    case BinaryOp::FloorDiv: return "floor_divide";
    case BinaryOp::Maximum: return "maximum";
    case BinaryOp::Minimum: return "minimum";
    case BinaryOp::Pow: return "power";
  }
  return "?";
}

// The doubled quotes around safe are part of the message text and are kept as they are.
[[noreturn]] void unsupported_types(const char* ufunc) {
  throw TypeError(std::string("ufunc '") + ufunc +
                  "' not supported for the input types, and the inputs could not be safely "
                  "coerced to any supported types according to the casting rule ''safe''");
}

// The type NumPy's loop for `op` runs in, given the promoted operand type.
DType binary_loop_type(BinaryOp op, DType rt) {
  // Runs after promotion and before any operand is cast, so a rejected combination throws without
  // work done.
  DKind k = dtype_kind(rt);
  switch (op) {
    case BinaryOp::Sub:
      if (k == DKind::Bool)
        throw TypeError(
            "numpy boolean subtract, the `-` operator, is not supported, use the bitwise_xor, the "
            "`^` operator, or the logical_xor function instead.");
      return rt;
    case BinaryOp::Div:
      // True division of integers leaves the integer types whatever their width: Int8 by Int8 runs
      // in Float64.
      return (k == DKind::Bool || k == DKind::Int) ? DType::Float64 : rt;
    case BinaryOp::FloorDiv:
      if (k == DKind::Complex) unsupported_types(binary_name(op));
      // Bool has no floor division or power of its own here, so both run in Int8 and return Int8.
      return k == DKind::Bool ? DType::Int8 : rt;
    case BinaryOp::Pow:
      return k == DKind::Bool ? DType::Int8 : rt;
    default:
      return rt;
  }
}

// --- unary ---

template <DType D, UnaryOp Op>
struct Un {
  using T = S<D>;
  static T apply(T x) {
    if constexpr (D == DType::Float16) {
      // Sign changes are done on the bits, with no conversion, so NaN payloads survive: 1.0 is
      // 0x3c00 and its negative 0xbc00.
      if constexpr (Op == UnaryOp::Neg) return static_cast<T>(x ^ 0x8000u);
      else if constexpr (Op == UnaryOp::Abs) return static_cast<T>(x & 0x7fffu);
      else return float_to_half(Un<DType::Float32, Op>::apply(half_to_float(x)));
    } else if constexpr (D == DType::Bool) {
      return x != 0;  // Abs; Neg is rejected before
    } else if constexpr (is_int_v<D>) {
      // Negating through uint64_t avoids signed overflow. The smallest value has no positive twin
      // and maps to itself: for int8_t, -128 stays -128, under Abs as well.
      if constexpr (Op == UnaryOp::Neg) return static_cast<T>(0 - static_cast<uint64_t>(x));
      else if constexpr (std::is_signed_v<T>) return x < 0 ? static_cast<T>(0 - static_cast<uint64_t>(x)) : x;
      else return x;  // Abs of unsigned
    } else {  // float32/64 and complex (complex Abs has its own loop)
      // The complex branch of Abs is there to compile; unary() handles complex magnitudes before
      // it gets here.
      if constexpr (Op == UnaryOp::Neg) return -x;
      else if constexpr (Op == UnaryOp::Abs) { if constexpr (is_real_float_v<D>) return std::fabs(x); else return x; }
      else if constexpr (Op == UnaryOp::Sqrt) return std::sqrt(x);
      else if constexpr (Op == UnaryOp::Exp) return std::exp(x);
      else if constexpr (Op == UnaryOp::Log) return std::log(x);
      else if constexpr (Op == UnaryOp::Sin) return std::sin(x);
      else if constexpr (Op == UnaryOp::Cos) return std::cos(x);
      else if constexpr (Op == UnaryOp::Tanh) return std::tanh(x);
      else if constexpr (is_real_float_v<D>) {
        if constexpr (Op == UnaryOp::Floor) return std::floor(x);
        else return std::ceil(x);
      } else {
        return x;  // complex floor/ceil are rejected before
      }
    }
  }
};

// Input and output share one element type, which is why complex Abs, with its real result, cannot
// use this loop.
template <DType D, UnaryOp Op>
void unary_loop(const Tensor& t, Tensor& out) {
  const S<D>* p = t.data_as<S<D>>();
  S<D>* o = out.mutable_data_as<S<D>>();
  int64_t n = t.numel();
  for (int64_t i = 0; i < n; ++i) o[i] = Un<D, Op>::apply(p[i]);
}

const char* unary_name(UnaryOp op) {
  switch (op) {
    case UnaryOp::Neg: return "negative";
    case UnaryOp::Abs: return "absolute";
    case UnaryOp::Sqrt: return "sqrt";
    case UnaryOp::Exp: return "exp";
    case UnaryOp::Log: return "log";
    case UnaryOp::Sin: return "sin";
    case UnaryOp::Cos: return "cos";
    case UnaryOp::Tanh: return "tanh";
    case UnaryOp::Floor: return "floor";
    case UnaryOp::Ceil: return "ceil";
  }
  return "?";
}

}  // namespace

std::optional<Shape> broadcast_shape_if(const Shape& a, const Shape& b) {
  size_t nd = std::max(a.size(), b.size());
  Shape out(nd);
  for (size_t i = 0; i < nd; ++i) {
    // Axes are matched from the right and a missing leading axis counts as 1: [3,1] with [4] gives
    // [3,4]. An extent of 0 follows the same rule, so 1 with 0 gives 0, while 2 with 0 does not
    // broadcast.
    int64_t da = i < nd - a.size() ? 1 : a[i - (nd - a.size())];
    int64_t db = i < nd - b.size() ? 1 : b[i - (nd - b.size())];
    if (da == db || db == 1) {
      out[i] = da;
    } else if (da == 1) {
      out[i] = db;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  if (std::optional<Shape> out = broadcast_shape_if(a, b)) return *std::move(out);
  // The trailing space belongs to the text, so the message matches NumPy's character for
  // character.
  throw ValueError("operands could not be broadcast together with shapes " + shape_tuple(a) + " " +
                   shape_tuple(b) + " ");
}

Tensor binary(BinaryOp op, const Tensor& a, const Tensor& b) {
  require_numeric(a, binary_name(op));
  require_numeric(b, binary_name(op));
  // Must see a and b as given, because promotion may depend on the value of a rank-0 operand.
  DType loop = binary_loop_type(op, result_type(a, b));
  Shape out_shape = broadcast_shapes(a.shape(), b.shape());
  // cast_to hands back the same storage when no cast is needed, so ca and cb may alias the
  // caller's tensors and are just read. The result goes to storage of its own.
  Tensor ca = cast_to(a, loop), cb = cast_to(b, loop);
  Tensor out = Tensor::zeros(loop, out_shape);
  // Integer powers with a negative exponent have no whole result, and int_power would take one for
  // a huge unsigned number. All exponents are checked before the first element is computed; an
  // empty result skips the check and does not throw.
  if (op == BinaryOp::Pow && dtype_is_integer(loop) && !dtype_is_unsigned(loop) && out.numel() > 0) {
    for (int64_t v : to_ints(cb))
      if (v < 0) throw ValueError("Integers to negative integer powers are not allowed.");
  }
  dispatch(loop, [&]<DType D>() { binary_dispatch_op<D>(op, ca, cb, out); });
  return out;
}

Tensor unary(UnaryOp op, const Tensor& t) {
  require_numeric(t, unary_name(op));
  DType in = t.dtype();
  DKind k = dtype_kind(in);
  if (op == UnaryOp::Neg && k == DKind::Bool)
    throw TypeError(
        "The numpy boolean negative, the `-` operator, is not supported, use the `~` operator or "
        "the logical_not function instead.");
  if ((op == UnaryOp::Floor || op == UnaryOp::Ceil) && k == DKind::Complex)
    unsupported_types(unary_name(op));
  // The result has the real type of the parts, so this case needs its own loop and returns early.
  if (op == UnaryOp::Abs && k == DKind::Complex) {
    Tensor out = Tensor::zeros(in == DType::Complex64 ? DType::Float32 : DType::Float64, t.shape());
    int64_t n = t.numel();
    if (in == DType::Complex64) {
      auto* p = t.data_as<std::complex<float>>();
      auto* o = out.mutable_data_as<float>();
      for (int64_t i = 0; i < n; ++i) o[i] = complex_abs(p[i]);
    } else {
      auto* p = t.data_as<std::complex<double>>();
      auto* o = out.mutable_data_as<double>();
      for (int64_t i = 0; i < n; ++i) o[i] = complex_abs(p[i]);
    }
    return out;
  }
  DType loop = in;
  // Neg and Abs stay in the input type. The other operations need a float type, so integers and
  // bool are promoted first: Int8 runs in Float16, Int16 in Float32, Int32 in Float64.
  bool float_ufunc = op != UnaryOp::Neg && op != UnaryOp::Abs;
  if (float_ufunc && (k == DKind::Bool || k == DKind::Int)) {
    // The smallest float type that holds the input exactly.
    loop = promote_types(in, DType::Float16);
  }
  // Shares storage with t when the type is unchanged; the loops read src and write the fresh
  // tensor.
  Tensor src = cast_to(t, loop);
  Tensor out = Tensor::zeros(loop, t.shape());
  dispatch(loop, [&]<DType D>() {
    switch (op) {
      case UnaryOp::Neg: return unary_loop<D, UnaryOp::Neg>(src, out);
      case UnaryOp::Abs: return unary_loop<D, UnaryOp::Abs>(src, out);
      case UnaryOp::Sqrt: return unary_loop<D, UnaryOp::Sqrt>(src, out);
      case UnaryOp::Exp: return unary_loop<D, UnaryOp::Exp>(src, out);
      case UnaryOp::Log: return unary_loop<D, UnaryOp::Log>(src, out);
      case UnaryOp::Sin: return unary_loop<D, UnaryOp::Sin>(src, out);
      case UnaryOp::Cos: return unary_loop<D, UnaryOp::Cos>(src, out);
      case UnaryOp::Tanh: return unary_loop<D, UnaryOp::Tanh>(src, out);
      case UnaryOp::Floor: return unary_loop<D, UnaryOp::Floor>(src, out);
      case UnaryOp::Ceil: return unary_loop<D, UnaryOp::Ceil>(src, out);
    }
  });
  return out;
}

// The lower bound is applied first and the upper one last, so where lo > hi the result is hi.
Tensor clip(const Tensor& t, double lo, double hi) {
  require_numeric(t, "clip");
  Tensor out = Tensor::zeros(t.dtype(), t.shape());
  int64_t n = t.numel();
  dispatch(t.dtype(), [&]<DType D>() {
    using T = S<D>;
    const T* p = t.data_as<T>();
    T* o = out.mutable_data_as<T>();
    if constexpr (is_int_v<D>) {
      // Bounds outside the type's range clamp to it instead of wrapping.
      auto bound = [](double v, bool upper) -> T {
        constexpr double tmin = static_cast<double>(std::numeric_limits<T>::min());
        constexpr double tmax = static_cast<double>(std::numeric_limits<T>::max());
        // For integers a NaN bound means no limit on that side. In the float branch below it turns
        // the elements into NaN instead.
        if (std::isnan(v)) return upper ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
        // Rounding inwards keeps results within the real bounds. For uint8_t, bounds -3.5 and
        // 200.7 become -3 and 200, and the lower one is then raised to 0.
        v = upper ? std::floor(v) : std::ceil(v);
        if (v <= tmin) return std::numeric_limits<T>::min();
        // Limits are tested before the cast because an out-of-range conversion is undefined. For
        // int64_t, tmax rounds up to 2^63 as a double, so >= is needed to catch that very value.
        if (v >= tmax) return std::numeric_limits<T>::max();
        return static_cast<T>(v);
      };
      T l = bound(lo, false), h = bound(hi, true);
      for (int64_t i = 0; i < n; ++i) o[i] = std::min(std::max(p[i], l), h);
    } else if constexpr (D == DType::Bool) {
      for (int64_t i = 0; i < n; ++i) {
        // Clips 0 or 1 as a double and then tests for nonzero, so true clipped to an upper bound
        // of 0.5 stays true.
        double v = std::min(std::max(p[i] != 0 ? 1.0 : 0.0, lo), hi);
        o[i] = v != 0;
      }
    } else if constexpr (is_complex_v<D>) {
      // Complex elements are compared by real part and then by imaginary part, with the same
      // picking rule as Maximum and Minimum.
      T l = cast_elem<DType::Float64, D>(lo), h = cast_elem<DType::Float64, D>(hi);
      for (int64_t i = 0; i < n; ++i)
        o[i] = complex_pick<T, false>(complex_pick<T, true>(p[i], l), h);
    } else {
      // Bounds are rounded to the element type before comparing, and reusing Bin lets a NaN
      // element pass through both steps unchanged.
      T l = cast_elem<DType::Float64, D>(lo), h = cast_elem<DType::Float64, D>(hi);
      for (int64_t i = 0; i < n; ++i)
        o[i] = Bin<D, BinaryOp::Minimum>::apply(Bin<D, BinaryOp::Maximum>::apply(p[i], l), h);
    }
  });
  return out;
}

}  // namespace ovm::ops
