// Types, construction, casts and comparisons of tensor_ops.
#include "core/tensor_ops.h"

#include <algorithm>

#include "core/errors.h"
#include "core/tensor_ops_internal.h"

namespace ovm::ops {

using namespace detail;

namespace {

// Meant for integer types: the callers use the rank to index signed_of_rank or to pick a float,
// and other sizes would just fall into the default.
int size_rank(DType t) {  // element size as 0..3 for 1, 2, 4, 8 bytes
  switch (dtype_size(t)) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    default: return 3;
  }
}

// Does no bounds check. promote_types asks for rank + 1, so it has to deal with UInt64 (rank 3)
// first or the index would run past the table.
DType signed_of_rank(int r) {
  static constexpr DType k[] = {DType::Int8, DType::Int16, DType::Int32, DType::Int64};
  return k[r];
}

// The smallest float that holds every value of an integer type.
DType float_for_int(DType t) {
  // float16 carries 11 significant bits, enough for 8-bit integers, and float32 carries 24, enough
  // for 16-bit ones; wider integers end at float64.
  switch (size_rank(t)) {
    case 0: return DType::Float16;
    case 1: return DType::Float32;
    default: return DType::Float64;
  }
}

// There is no complex type below Complex64 here, so float16 and float32 both lead to it.
DType complex_for_float(DType f) {
  return f == DType::Float64 ? DType::Complex128 : DType::Complex64;
}

// A tie returns a. promote_types passes two types of one kind and signedness, so equal sizes mean
// equal types.
DType larger(DType a, DType b) { return dtype_size(a) >= dtype_size(b) ? a : b; }

DType to_signed(DType t) {
  switch (t) {
    case DType::UInt8: return DType::Int8;
    case DType::UInt16: return DType::Int16;
    case DType::UInt32: return DType::Int32;
    case DType::UInt64: return DType::Int64;
    default: return t;
  }
}

// np.min_scalar_type, also telling whether an unsigned result would fit the
// signed type of the same size (NumPy then treats it as signed against signed
// or float operands).
std::pair<DType, bool> min_scalar_type_ex(const Tensor& s) {
  DType t = s.dtype();
  require_numeric(s, "min_scalar_type");
  if (s.numel() != 1) throw ValueError("min_scalar_type needs a single value");
  switch (dtype_kind(t)) {
    case DKind::Bool: return {DType::Bool, false};
    case DKind::Int: {
      bool negative = !dtype_is_unsigned(t) && s.get_int(0) < 0;
      if (negative) {
        // Negative values need a signed type, tried from the narrowest up: -128 gives Int8, -129
        // gives Int16.
        int64_t v = s.get_int(0);
        if (v >= INT8_MIN) return {DType::Int8, false};
        if (v >= INT16_MIN) return {DType::Int16, false};
        if (v >= INT32_MIN) return {DType::Int32, false};
        return {DType::Int64, false};
      }
      // Values above INT64_MAX do not fit what get_int returns, so unsigned tensors are read as
      // uint64.
      uint64_t v = dtype_is_unsigned(t) ? read_as<DType::UInt64>(s, 0)
                                        : static_cast<uint64_t>(s.get_int(0));
      // The flag tells result_type whether the signed twin would do: 100 gives {UInt8, true}, 128
      // gives {UInt8, false}. Zero takes this path too.
      if (v <= UINT8_MAX) return {DType::UInt8, v <= INT8_MAX};
      if (v <= UINT16_MAX) return {DType::UInt16, v <= INT16_MAX};
      if (v <= UINT32_MAX) return {DType::UInt32, v <= INT32_MAX};
      return {DType::UInt64, v <= INT64_MAX};
    }
    case DKind::Float: {
      if (t == DType::Float16) return {DType::Float16, false};
      double v = s.get_double(0);
      // The limit stays just below float16's largest finite value, 65504. NaN and infinities exist
      // in every float type, so they count as fitting the smallest. A float64 of 1e5 fails here
      // and becomes Float32 below.
      if ((v > -65000 && v < 65000) || !std::isfinite(v)) return {DType::Float16, false};
      if (t == DType::Float64 && v > -3.4e38 && v < 3.4e38) return {DType::Float32, false};
      return {t, false};
    }
    case DKind::Complex: {
      if (t == DType::Complex64) return {t, false};
      auto c = s.data_as<std::complex<double>>()[0];
      // Both parts must fit float32. The strict comparisons fail for NaN and infinity, so such a
      // value keeps Complex128.
      if (c.real() > -3.4e38 && c.real() < 3.4e38 && c.imag() > -3.4e38 && c.imag() < 3.4e38)
        return {DType::Complex64, false};
      return {t, false};
    }
    case DKind::String: break;
  }
  return {t, false};
}

}  // namespace

// Settles strings, equal types and bool first, then orders the pair by kind so that each mixed
// case is written once. An integer meeting a float or complex is first replaced by the float that
// float_for_int names: Int16 with Float16 becomes Float32, Int32 with Complex64 becomes
// Complex128.
DType promote_types(DType a, DType b) {
  if (a == DType::String || b == DType::String) {
    if (a == b) return a;
    throw TypeError("invalid type promotion with " + std::string(dtype_name(a)) + " and " +
                    std::string(dtype_name(b)));
  }
  if (a == b) return a;
  DKind ka = dtype_kind(a), kb = dtype_kind(b);
  if (ka == DKind::Bool) return b;
  if (kb == DKind::Bool) return a;
  // Relies on the numeric order of DKind (Bool < Int < Float < Complex); reordering that enum
  // would break the cases below.
  if (ka > kb) {
    std::swap(a, b);
    std::swap(ka, kb);
  }
  // Now kind(a) <= kind(b).
  if (ka == DKind::Int && kb == DKind::Int) {
    bool ua = dtype_is_unsigned(a), ub = dtype_is_unsigned(b);
    if (ua == ub) return larger(a, b);
    DType u = ua ? a : b, s = ua ? b : a;
    // Mixed signs: a wider signed type already covers the unsigned one (UInt8 with Int16 gives
    // Int16). Otherwise the next signed size up is needed (UInt8 with Int8 gives Int16), and
    // UInt64 has none, hence Float64.
    if (dtype_size(s) > dtype_size(u)) return s;
    if (u == DType::UInt64) return DType::Float64;
    return signed_of_rank(size_rank(u) + 1);
  }
  if (ka == DKind::Int && kb == DKind::Float) return larger(float_for_int(a), b);
  if (ka == DKind::Int) return larger(complex_for_float(float_for_int(a)), b);
  if (ka == DKind::Float && kb == DKind::Float) return larger(a, b);
  if (ka == DKind::Float) return larger(complex_for_float(a), b);
  return larger(a, b);
}

DType min_scalar_type(const Tensor& scalar) { return min_scalar_type_ex(scalar).first; }

// The result depends on the value of a rank-0 operand, not just on its type, so it has to be asked
// with the original operands before any cast. Two scalars or two arrays go by type alone.
DType result_type(const Tensor& a, const Tensor& b) {
  bool sa = a.ndim() == 0, sb = b.ndim() == 0;
  if (sa != sb && a.dtype() != DType::String && b.dtype() != DType::String) {
    const Tensor& s = sa ? a : b;
    DType arr = sa ? b.dtype() : a.dtype();
    // Value-based casting applies when the scalar's category is not above the
    // array's; float and complex count as one category here.
    auto category = [](DType t) { return std::min(static_cast<int>(dtype_kind(t)), 2); };
    if (category(s.dtype()) <= category(arr)) {
      auto [st, small_unsigned] = min_scalar_type_ex(s);
      // Without this step an int8 array + 100 would pair UInt8 with Int8 and widen to Int16. With
      // it 100 counts as Int8 and the result stays Int8, while 128 does not fit Int8 and still
      // gives Int16.
      if (small_unsigned && dtype_kind(arr) != DKind::Bool && !dtype_is_unsigned(arr))
        st = to_signed(st);
      return promote_types(st, arr);
    }
  }
  return promote_types(a.dtype(), b.dtype());
}

// --- construction ---

Tensor scalar_int(int64_t v) { return Tensor::scalar(DType::Int64, v); }
Tensor scalar_real(double v) { return Tensor::scalar(DType::Float64, v); }

Tensor full(DType dtype, Shape shape, double value) {
  Tensor t = Tensor::zeros(dtype, std::move(shape));
  if (dtype == DType::String) throw TypeError("full is not supported for string tensors");
  // The value is converted once, outside the fill, so every element gets the same bits.
  dispatch(dtype, [&]<DType D>() {
    S<D> v = cast_elem<DType::Float64, D>(value);
    std::fill_n(t.mutable_data_as<S<D>>(), t.numel(), v);
  });
  return t;
}

Tensor from_ints(const std::vector<int64_t>& values, DType dtype) {
  Tensor t = Tensor::from_bytes(DType::Int64, {static_cast<int64_t>(values.size())}, values.data(),
                                values.size() * sizeof(int64_t));
  // from_bytes has already made storage of its own, so a matching type is returned as it is;
  // astype would copy it a second time.
  return dtype == DType::Int64 ? t : astype(t, dtype);
}

Tensor from_reals(const std::vector<double>& values, DType dtype) {
  Tensor t = Tensor::from_bytes(DType::Float64, {static_cast<int64_t>(values.size())},
                                values.data(), values.size() * sizeof(double));
  return dtype == DType::Float64 ? t : astype(t, dtype);
}

std::vector<int64_t> to_ints(const Tensor& t) {
  // Strings have to be turned away before dispatch, since the element casts below are for numbers.
  require_numeric(t, "to_ints");
  std::vector<int64_t> out(static_cast<size_t>(t.numel()));
  dispatch(t.dtype(), [&]<DType D>() {
    const S<D>* p = t.data_as<S<D>>();
    for (size_t i = 0; i < out.size(); ++i) out[i] = cast_elem<D, DType::Int64>(p[i]);
  });
  return out;
}

std::vector<double> to_reals(const Tensor& t) {
  require_numeric(t, "to_reals");
  std::vector<double> out(static_cast<size_t>(t.numel()));
  dispatch(t.dtype(), [&]<DType D>() {
    const S<D>* p = t.data_as<S<D>>();
    for (size_t i = 0; i < out.size(); ++i) out[i] = cast_elem<D, DType::Float64>(p[i]);
  });
  return out;
}

// --- casts ---

Tensor detail::cast_to(const Tensor& t, DType to) {
  // Returns the same handle when the type already matches, so the result may share storage with t.
  // Callers must treat it as read-only; astype is the variant that gives independent storage.
  if (t.dtype() == to) return t;
  if (t.dtype() == DType::String || to == DType::String)
    throw TypeError("cannot cast between " + std::string(dtype_name(t.dtype())) + " and " +
                    std::string(dtype_name(to)));
  Tensor out = Tensor::zeros(to, t.shape());
  int64_t n = t.numel();
  // Two nested dispatches turn the runtime source and target types into template arguments, so the
  // inner loop runs without a type switch per element.
  dispatch(t.dtype(), [&]<DType F>() {
    dispatch(to, [&]<DType T>() {
      const S<F>* src = t.data_as<S<F>>();
      S<T>* dst = out.mutable_data_as<S<T>>();
      for (int64_t i = 0; i < n; ++i) dst[i] = cast_elem<F, T>(src[i]);
    });
  });
  return out;
}

Tensor astype(const Tensor& t, DType to) {
  // The copy keeps the promise of a new array: writes to the result do not reach t.
  if (t.dtype() == to) return t.copy();
  return cast_to(t, to);
}

Tensor rint(const Tensor& t) {
  require_numeric(t, "rint");
  // Works on a deep copy, which the cases below round in place; integers and bool return that copy
  // unchanged.
  Tensor out = t.copy();
  int64_t n = out.numel();
  switch (t.dtype()) {
    case DType::Float16: {
      auto* p = out.mutable_data_as<uint16_t>();
      // nearbyint follows the current rounding mode, by default half to even: 2.5 gives 2 and 3.5
      // gives 4. Half values are stored as uint16_t bits, so they pass through float.
      for (int64_t i = 0; i < n; ++i) p[i] = float_to_half(std::nearbyint(half_to_float(p[i])));
      break;
    }
    case DType::Float32: {
      auto* p = out.mutable_data_as<float>();
      for (int64_t i = 0; i < n; ++i) p[i] = std::nearbyint(p[i]);
      break;
    }
    case DType::Float64: {
      auto* p = out.mutable_data_as<double>();
      for (int64_t i = 0; i < n; ++i) p[i] = std::nearbyint(p[i]);
      break;
    }
    case DType::Complex64: {
      auto* p = out.mutable_data_as<std::complex<float>>();
      for (int64_t i = 0; i < n; ++i) p[i] = {std::nearbyint(p[i].real()), std::nearbyint(p[i].imag())};
      break;
    }
    case DType::Complex128: {
      auto* p = out.mutable_data_as<std::complex<double>>();
      for (int64_t i = 0; i < n; ++i) p[i] = {std::nearbyint(p[i].real()), std::nearbyint(p[i].imag())};
      break;
    }
    default: break;  // integers and bool are already whole
  }
  return out;
}

// --- comparison ---

bool array_equal(const Tensor& a, const Tensor& b) {
  if (a.shape() != b.shape()) return false;
  if (a.dtype() == DType::String || b.dtype() == DType::String) {
    if (a.dtype() != b.dtype()) return false;
    return a.string_values() == b.string_values();
  }
  // Types may differ: an Int8 and a Float32 tensor with the same shape and values compare equal,
  // because both are read in the promoted type.
  DType common = promote_types(a.dtype(), b.dtype());
  int64_t n = a.numel();
  return dispatch(common, [&]<DType D>() {
    for (int64_t i = 0; i < n; ++i) {
      S<D> x = read_as<D>(a, i), y = read_as<D>(b, i);
      if constexpr (D == DType::Float16) {
        // Comparing the raw half bits would call +0 and -0 different and a NaN equal to itself; as
        // floats they follow the usual rules. A NaN anywhere thus makes the arrays unequal.
        float fx = half_to_float(x), fy = half_to_float(y);
        if (!(fx == fy)) return false;
      } else {
        if (!(x == y)) return false;
      }
    }
    return true;
  });
}

bool all_equal_to(const Tensor& t, double value) {
  // An empty tensor passes, as no element differs, and a NaN value matches nothing.
  require_numeric(t, "all_equal_to");
  int64_t n = t.numel();
  return dispatch(t.dtype(), [&]<DType D>() {
    const S<D>* p = t.data_as<S<D>>();
    for (int64_t i = 0; i < n; ++i) {
      if constexpr (is_complex_v<D>) {
        // A complex element equals a real value just when its imaginary part is zero.
        if (!(static_cast<double>(p[i].real()) == value && p[i].imag() == 0)) return false;
      } else {
        if (!(to_double<D>(p[i]) == value)) return false;
      }
    }
    return true;
  });
}

// --- helpers shared by the other files ---

int64_t detail::normalize_axis(int64_t axis, int64_t ndim) {
  // With ndim 3 the valid range is -3..2, and -1 becomes 2. With ndim 0 every axis is rejected.
  if (axis < -ndim || axis >= ndim)
    throw ValueError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                     std::to_string(ndim));
  return axis < 0 ? axis + ndim : axis;
}

std::string detail::shape_tuple(const Shape& s) {
  std::string out = "(";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(s[i]);
  }
  // A single extent keeps a trailing comma as a Python tuple does: "(3,)" beside "(2,3)" and "()".
  if (s.size() == 1) out += ",";
  return out + ")";
}

}  // namespace ovm::ops
