// Shared pieces of the tensor_ops implementation: element storage per DType, one
// dispatch from a runtime DType to a templated loop, and the element casts that
// reproduce NumPy's results on x86-64.
#pragma once

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "core/errors.h"
#include "core/tensor.h"

namespace ovm::ops::detail {

template <DType D> struct Storage;
template <> struct Storage<DType::Bool> { using type = uint8_t; };  // read as != 0
template <> struct Storage<DType::Int8> { using type = int8_t; };
template <> struct Storage<DType::UInt8> { using type = uint8_t; };
template <> struct Storage<DType::Int16> { using type = int16_t; };
template <> struct Storage<DType::UInt16> { using type = uint16_t; };
template <> struct Storage<DType::Int32> { using type = int32_t; };
template <> struct Storage<DType::UInt32> { using type = uint32_t; };
template <> struct Storage<DType::Int64> { using type = int64_t; };
template <> struct Storage<DType::UInt64> { using type = uint64_t; };
template <> struct Storage<DType::Float16> { using type = uint16_t; };  // IEEE half bits
template <> struct Storage<DType::Float32> { using type = float; };
template <> struct Storage<DType::Float64> { using type = double; };
template <> struct Storage<DType::Complex64> { using type = std::complex<float>; };
template <> struct Storage<DType::Complex128> { using type = std::complex<double>; };

template <DType D> using S = typename Storage<D>::type;

template <DType D> inline constexpr bool is_int_v =
    D == DType::Int8 || D == DType::UInt8 || D == DType::Int16 || D == DType::UInt16 ||
    D == DType::Int32 || D == DType::UInt32 || D == DType::Int64 || D == DType::UInt64;
template <DType D> inline constexpr bool is_complex_v = D == DType::Complex64 || D == DType::Complex128;
template <DType D> inline constexpr bool is_real_float_v = D == DType::Float32 || D == DType::Float64;

// Calls f.template operator()<D>() for the numeric type `t`; strings are a TypeError.
template <class F>
decltype(auto) dispatch(DType t, F&& f, const char* what = "this operation") {
  switch (t) {
    case DType::Bool: return f.template operator()<DType::Bool>();
    case DType::Int8: return f.template operator()<DType::Int8>();
    case DType::UInt8: return f.template operator()<DType::UInt8>();
    case DType::Int16: return f.template operator()<DType::Int16>();
    case DType::UInt16: return f.template operator()<DType::UInt16>();
    case DType::Int32: return f.template operator()<DType::Int32>();
    case DType::UInt32: return f.template operator()<DType::UInt32>();
    case DType::Int64: return f.template operator()<DType::Int64>();
    case DType::UInt64: return f.template operator()<DType::UInt64>();
    case DType::Float16: return f.template operator()<DType::Float16>();
    case DType::Float32: return f.template operator()<DType::Float32>();
    case DType::Float64: return f.template operator()<DType::Float64>();
    case DType::Complex64: return f.template operator()<DType::Complex64>();
    case DType::Complex128: return f.template operator()<DType::Complex128>();
    case DType::String: break;
  }
  throw TypeError(std::string(what) + " is not supported for string tensors");
}

inline void require_numeric(const Tensor& t, const char* what) {
  if (t.dtype() == DType::String)
    throw TypeError(std::string(what) + " is not supported for string tensors");
}

// Correctly rounded double -> half (NumPy converts float64 straight to float16,
// not through float32, so no double rounding).
inline uint16_t double_to_half(double d) {
  uint64_t x = std::bit_cast<uint64_t>(d);
  auto sign = static_cast<uint16_t>((x >> 48) & 0x8000u);
  uint64_t absx = x & 0x7fffffffffffffffull;
  if (absx >= 0x7ff0000000000000ull) {
    if (absx == 0x7ff0000000000000ull) return sign | 0x7c00u;
    // NaN: keep the top payload bits, but stay a NaN.
    auto h = static_cast<uint16_t>(0x7c00u + ((absx & 0xfffffffffffffull) >> 42));
    if (h == 0x7c00u) ++h;
    return sign | h;
  }
  int e = static_cast<int>(absx >> 52);
  if (e == 0) return sign;  // double subnormals are far below half's range
  uint64_t m = (absx & 0xfffffffffffffull) | (1ull << 52);
  int he = e - 1023 + 15;
  if (he >= 31) return sign | 0x7c00u;
  if (he <= 0) {
    int shift = 1051 - e;  // half subnormals count in units of 2^-24
    if (shift > 54) return sign;
    uint64_t hm = m >> shift;
    uint64_t rem = m & ((1ull << shift) - 1);
    uint64_t halfway = 1ull << (shift - 1);
    if (rem > halfway || (rem == halfway && (hm & 1))) ++hm;
    return static_cast<uint16_t>(sign | hm);
  }
  uint64_t h = (static_cast<uint64_t>(he) << 10) | ((m & 0xfffffffffffffull) >> 42);
  uint64_t rem = m & ((1ull << 42) - 1);
  if (rem > (1ull << 41) || (rem == (1ull << 41) && (h & 1))) ++h;  // may carry into inf
  return static_cast<uint16_t>(sign | h);
}

// The x86-64 truncating conversions NumPy's casts compile to: out-of-range and
// NaN give the "integer indefinite" value (the most negative integer).
inline int64_t cvtt64(double v) {
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return static_cast<int64_t>(v);
  return std::numeric_limits<int64_t>::min();
}
inline int32_t cvtt32(double v) {
  if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
  return std::numeric_limits<int32_t>::min();
}

// Float value -> integer type I as NumPy's astype gives it: 8/16-bit targets and
// int32 go through a 32-bit conversion, uint32 and int64 through a 64-bit one,
// uint64 through the compiler's unsigned sequence.
template <class I>
I float_to_int(double v) {
  if constexpr (std::is_same_v<I, int64_t>) {
    return cvtt64(v);
  } else if constexpr (std::is_same_v<I, uint64_t>) {
    if (v >= 9223372036854775808.0)
      return static_cast<uint64_t>(cvtt64(v - 9223372036854775808.0)) ^ (1ull << 63);
    return static_cast<uint64_t>(cvtt64(v));
  } else if constexpr (std::is_same_v<I, uint32_t>) {
    return static_cast<uint32_t>(static_cast<uint64_t>(cvtt64(v)));
  } else {
    return static_cast<I>(cvtt32(v));
  }
}

// Half -> double bit for bit: NaN payloads move up unchanged (going through
// float would quiet signalling NaNs on the way).
inline double half_to_double(uint16_t h) {
  if ((h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) != 0) {
    uint64_t bits = (static_cast<uint64_t>(h & 0x8000u) << 48) | 0x7ff0000000000000ull |
                    (static_cast<uint64_t>(h & 0x3ffu) << 42);
    return std::bit_cast<double>(bits);
  }
  return static_cast<double>(half_to_float(h));
}

// NumPy's complex product: its vector loop fuses each multiply-add.
template <class C>
inline C complex_mul_fused(C a, C b) {
  return C(std::fma(a.real(), b.real(), -(a.imag() * b.imag())),
           std::fma(a.real(), b.imag(), a.imag() * b.real()));
}

// Real value of an element as double (complex: real part; bool: 0/1).
template <DType D>
inline double to_double(S<D> x) {
  if constexpr (D == DType::Bool) return x != 0 ? 1.0 : 0.0;
  else if constexpr (D == DType::Float16) return half_to_double(x);
  else if constexpr (is_complex_v<D>) return static_cast<double>(x.real());
  else return static_cast<double>(x);
}

// One element from type F to type T with ndarray.astype semantics.
template <DType F, DType T>
inline S<T> cast_elem(S<F> x) {
  if constexpr (F == T) {
    if constexpr (F == DType::Bool) return x != 0 ? 1 : 0;
    else return x;
  } else if constexpr (T == DType::Bool) {
    if constexpr (F == DType::Float16) return (x & 0x7fffu) != 0 ? 1 : 0;
    else if constexpr (is_complex_v<F>) return (x.real() != 0 || x.imag() != 0) ? 1 : 0;
    else return x != 0 ? 1 : 0;
  } else if constexpr (is_int_v<T>) {
    if constexpr (F == DType::Bool) return static_cast<S<T>>(x != 0 ? 1 : 0);
    else if constexpr (is_int_v<F>) return static_cast<S<T>>(x);  // modular: wraps
    else return float_to_int<S<T>>(to_double<F>(x));
  } else if constexpr (T == DType::Float16) {
    if constexpr (F == DType::Float32) return float_to_half(x);
    else if constexpr (F == DType::Complex64) return float_to_half(x.real());
    else if constexpr (F == DType::Bool) return x != 0 ? 0x3c00u : 0;
    else if constexpr (is_int_v<F>) return double_to_half(static_cast<double>(x));
    else return double_to_half(to_double<F>(x));  // float64, complex128
  } else if constexpr (T == DType::Float32 || T == DType::Float64) {
    using R = S<T>;
    if constexpr (F == DType::Bool) return x != 0 ? R(1) : R(0);
    else if constexpr (F == DType::Float16 && T == DType::Float32) return half_to_float(x);
    else if constexpr (F == DType::Float16) return half_to_double(x);
    else if constexpr (is_complex_v<F>) return static_cast<R>(x.real());
    else return static_cast<R>(x);
  } else {  // complex target
    using R = typename S<T>::value_type;
    if constexpr (is_complex_v<F>) return S<T>(static_cast<R>(x.real()), static_cast<R>(x.imag()));
    else if constexpr (F == DType::Float16 && T == DType::Complex64) return S<T>(half_to_float(x), R(0));
    else if constexpr (F == DType::Float16) return S<T>(half_to_double(x), R(0));
    else if constexpr (F == DType::Bool) return S<T>(x != 0 ? R(1) : R(0), R(0));
    else return S<T>(static_cast<R>(x), R(0));
  }
}

// Element i of any numeric tensor cast to type T.
template <DType T>
inline S<T> read_as(const Tensor& t, int64_t i) {
  return dispatch(t.dtype(), [&]<DType F>() { return cast_elem<F, T>(t.data_as<S<F>>()[i]); });
}

Tensor cast_to(const Tensor& t, DType to);  // astype without the copy when types agree

// Axis in [-ndim, ndim) -> [0, ndim); else the error NumPy gives.
int64_t normalize_axis(int64_t axis, int64_t ndim);
// NumPy's text for a shape: "(2,3)", "(4,)", "()".
std::string shape_tuple(const Shape& s);

}  // namespace ovm::ops::detail
