/*
 * Implements tensors as a type, a shape and a pointer to elements, plus a shared owner that keeps
 * those elements alive. The factory functions either allocate zeroed memory, borrow memory from
 * elsewhere or hold a vector of strings, and they record which in `kind_`, which later decides how
 * the owner may be cast back. Borrowed read-only memory is replaced by a private copy the first
 * time a caller asks to write. Element reads go through double or int64, with bit-level
 * conversions for half precision.
 */
#include "core/tensor.h"

#include <bit>
#include <cstring>
#include <sstream>

#include "core/big_pages.h"
#include "core/errors.h"

namespace ovm {

namespace {

struct DTypeInfo {
  std::string_view name;
  size_t size;
  DKind kind;
};

// Indexed by the numeric value of DType, so the rows must stay in the order of that enum. Strings
// have size 0 because their elements do not live in the raw buffer.
constexpr DTypeInfo kInfo[kDTypeCount] = {
    {"bool", 1, DKind::Bool},        {"int8", 1, DKind::Int},
    {"uint8", 1, DKind::Int},        {"int16", 2, DKind::Int},
    {"uint16", 2, DKind::Int},       {"int32", 4, DKind::Int},
    {"uint32", 4, DKind::Int},       {"int64", 8, DKind::Int},
    {"uint64", 8, DKind::Int},       {"float16", 2, DKind::Float},
    {"float32", 4, DKind::Float},    {"float64", 8, DKind::Float},
    {"complex64", 8, DKind::Complex}, {"complex128", 16, DKind::Complex},
    {"str", 0, DKind::String},
};

const DTypeInfo& info(DType t) { return kInfo[static_cast<int>(t)]; }

// Storage of one's own, aligned for every element type.
std::shared_ptr<void> allocate(size_t nbytes) {
  size_t words = (nbytes + 15) / 16;
  // A request for 0 bytes still gets a block, so an empty tensor has a non-null data pointer.
  if (words == 0) words = 1;
  // The extra element makes up for the remainder the division drops. With a 32-byte max_align_t,
  // 40 bytes become 3 words or 48 bytes; 48 / 32 is 1, and one more gives 64.
  const size_t count = words * 16 / sizeof(std::max_align_t) + 1;
  auto* p = new std::max_align_t[count];
  // The memset below is the first write to the block, and pages are normally assigned on first
  // touch, so the advice has to come before it.
  advise_big_pages(p, count * sizeof(std::max_align_t));
  // Value-initialising max_align_t leaves its padding bytes (beside the long
  // double) unset, so zero the whole block explicitly.
  std::memset(p, 0, count * sizeof(std::max_align_t));
  // The block came from an array new of max_align_t, so it needs the matching array delete; the
  // default deleter would use the single-object form.
  return std::shared_ptr<void>(p, [](void* q) { delete[] static_cast<std::max_align_t*>(q); });
}

}  // namespace

size_t dtype_size(DType t) { return info(t).size; }
std::string_view dtype_name(DType t) { return info(t).name; }
DKind dtype_kind(DType t) { return info(t).kind; }

// Table names are tried before the aliases. The bare names follow Python's widths: "float" is 64
// bits, not 32.
std::optional<DType> dtype_from_name(std::string_view name) {
  for (int i = 0; i < kDTypeCount; ++i)
    if (kInfo[i].name == name) return static_cast<DType>(i);
  if (name == "float") return DType::Float64;
  if (name == "int") return DType::Int64;
  if (name == "object" || name == "string") return DType::String;
  return std::nullopt;
}

bool dtype_is_integer(DType t) { return info(t).kind == DKind::Int; }
bool dtype_is_unsigned(DType t) {
  return t == DType::UInt8 || t == DType::UInt16 || t == DType::UInt32 || t == DType::UInt64;
}
bool dtype_is_float(DType t) { return info(t).kind == DKind::Float; }

// An empty shape is a scalar and gives 1. Zeros are looked for first, so {2^40, 2^40, 0} gives 0
// instead of an overflow error. Negative entries are not rejected here; zeros() does that itself.
int64_t shape_numel(const Shape& s) {
  // Shapes come from model files: an overflowing product is an error, not UB.
  for (int64_t d : s)
    if (d == 0) return 0;
  int64_t n = 1;
  for (int64_t d : s)
    if (__builtin_mul_overflow(n, d, &n))
      throw ValueError("array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
  return n;
}

std::string shape_str(const Shape& s) {
  std::ostringstream o;
  o << '[';
  for (size_t i = 0; i < s.size(); ++i) o << (i ? ", " : "") << s[i];
  o << ']';
  return o.str();
}

Tensor::Tensor() = default;

Tensor Tensor::zeros(DType dtype, Shape shape) {
  for (int64_t d : shape)
    if (d < 0) throw ValueError("negative dimensions are not allowed");
  // `shape` is copied rather than moved, since the same call also reads it to count the elements
  // and argument order is not fixed.
  if (dtype == DType::String)
    return strings(shape, std::vector<std::string>(static_cast<size_t>(shape_numel(shape))));
  int64_t n = shape_numel(shape);
  // Dividing the limit avoids overflowing the product under test: with 4-byte elements, up to 2^60
  // of them pass.
  if (dtype_size(dtype) && static_cast<uint64_t>(n) > (uint64_t{1} << 62) / dtype_size(dtype))
    throw ValueError("array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
  Tensor t;
  t.dtype_ = dtype;
  t.shape_ = std::move(shape);
  auto mem = allocate(t.nbytes());
  t.data_ = mem.get();
  t.keep_ = std::move(mem);
  return t;
}

Tensor Tensor::from_bytes(DType dtype, Shape shape, const void* bytes, size_t nbytes) {
  Tensor t = zeros(dtype, std::move(shape));
  if (nbytes != t.nbytes())
    throw ValueError("cannot reshape array of " + std::to_string(nbytes) + " bytes into shape " +
                     shape_str(t.shape_));
  // The source may be null when there are no bytes, and memcpy must not be given a null pointer
  // even for length 0.
  if (nbytes) std::memcpy(t.data_, bytes, nbytes);
  return t;
}

// Nothing is copied or checked: the caller must supply memory that fits the type and shape, and an
// `owner` that keeps it alive. The const_cast is covered by `readonly_`, which makes mutable_data
// copy before it hands out a writable pointer.
Tensor Tensor::view(DType dtype, Shape shape, const void* data, std::shared_ptr<const void> owner) {
  Tensor t;
  t.dtype_ = dtype;
  t.shape_ = std::move(shape);
  t.data_ = const_cast<void*>(data);
  t.keep_ = std::move(owner);
  t.readonly_ = true;
  return t;
}

Tensor Tensor::foreign(DType dtype, Shape shape, void* data, std::shared_ptr<TensorOwner> owner,
                       bool writable) {
  Tensor t;
  t.dtype_ = dtype;
  t.shape_ = std::move(shape);
  t.data_ = data;
  t.keep_ = std::move(owner);
  t.kind_ = Keep::Foreign;
  t.readonly_ = !writable;
  return t;
}

Tensor Tensor::strings(Shape shape, std::vector<std::string> values) {
  if (static_cast<int64_t>(values.size()) != shape_numel(shape))
    throw ValueError("cannot reshape array of size " + std::to_string(values.size()) +
                     " into shape " + shape_str(shape));
  Tensor t;
  t.dtype_ = DType::String;
  t.shape_ = std::move(shape);
  t.keep_ = std::make_shared<std::vector<std::string>>(std::move(values));
  t.kind_ = Keep::Strings;
  return t;
}

// A pointer taken before this call may refer to the old storage afterwards. A tensor that is
// already writable is not copied, so writes reach everything that shares its memory.
void* Tensor::mutable_data() {
  if (readonly_) {
    auto mem = allocate(nbytes());
    if (nbytes()) std::memcpy(mem.get(), data_, nbytes());
    data_ = mem.get();
    // This may release the last hold on the old storage, so the bytes must have been copied by
    // now.
    keep_ = std::move(mem);
    kind_ = Keep::Memory;
    readonly_ = false;
  }
  return data_;
}

std::shared_ptr<TensorOwner> Tensor::foreign_owner() const {
  if (kind_ != Keep::Foreign) return nullptr;
  // The cast back from void is valid because Keep::Foreign is set only where `keep_` was filled
  // from a TensorOwner pointer.
  return std::static_pointer_cast<TensorOwner>(std::const_pointer_cast<void>(keep_));
}

const std::vector<std::string>& Tensor::string_values() const {
  static const std::vector<std::string> empty;
  if (kind_ != Keep::Strings) return empty;
  return *static_cast<const std::vector<std::string>*>(keep_.get());
}

Tensor Tensor::reshaped(Shape shape) const {
  if (shape_numel(shape) != numel())
    throw ValueError("cannot reshape array of size " + std::to_string(numel()) + " into shape " +
                     shape_str(shape));
  Tensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

Tensor Tensor::copy() const {
  if (dtype_ == DType::String) return strings(shape_, string_values());
  return from_bytes(dtype_, shape_, data_, nbytes());
}

// Compares identity, not contents: equal values in two buffers give false, as does one buffer
// under two shapes. String tensors are told apart by their owner, because strings() sets no data
// pointer.
bool Tensor::same_storage(const Tensor& other) const {
  return data_ == other.data_ && dtype_ == other.dtype_ && shape_ == other.shape_ &&
         (kind_ == Keep::Strings) == (other.kind_ == Keep::Strings) &&
         (kind_ != Keep::Strings || keep_ == other.keep_);
}

double Tensor::get_double(int64_t i) const {
  const void* p = data_;
  switch (dtype_) {
    case DType::Bool: return static_cast<const bool*>(p)[i] ? 1.0 : 0.0;
    case DType::Int8: return static_cast<const int8_t*>(p)[i];
    case DType::UInt8: return static_cast<const uint8_t*>(p)[i];
    case DType::Int16: return static_cast<const int16_t*>(p)[i];
    case DType::UInt16: return static_cast<const uint16_t*>(p)[i];
    case DType::Int32: return static_cast<const int32_t*>(p)[i];
    case DType::UInt32: return static_cast<const uint32_t*>(p)[i];
    case DType::Int64: return static_cast<double>(static_cast<const int64_t*>(p)[i]);
    case DType::UInt64: return static_cast<double>(static_cast<const uint64_t*>(p)[i]);
    case DType::Float16: return half_to_float(static_cast<const uint16_t*>(p)[i]);
    case DType::Float32: return static_cast<const float*>(p)[i];
    case DType::Float64: return static_cast<const double*>(p)[i];
    // Complex elements are stored as real and imaginary pairs, so element 3 has its real part at
    // index 6; the imaginary part is dropped.
    case DType::Complex64: return static_cast<const float*>(p)[2 * i];
    case DType::Complex128: return static_cast<const double*>(p)[2 * i];
    case DType::String: break;
  }
  throw TypeError("string tensor has no numeric value");
}

int64_t Tensor::get_int(int64_t i) const {
  const void* p = data_;
  switch (dtype_) {
    // Read directly because a double holds 53 bits: 2^53 + 1 would come back as 2^53.
    case DType::Int64: return static_cast<const int64_t*>(p)[i];
    case DType::UInt64: return static_cast<int64_t>(static_cast<const uint64_t*>(p)[i]);
    case DType::Float32:
    case DType::Float64:
    case DType::Float16:
    case DType::Complex64:
    case DType::Complex128: return static_cast<int64_t>(get_double(i));
    default: return static_cast<int64_t>(get_double(i));
  }
}

float half_to_float(uint16_t h) {
  uint32_t sign = (h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Starts at the exponent for 2^-14 and drops by one per shift. For 0x0001, ten shifts take
      // 113 to 103, which is 2^-24.
      exp = 127 - 15 + 1;
      while (!(mant & 0x400u)) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp - 15 + 127) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

uint16_t float_to_half(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) {
    if (absx == 0x7f800000u) return static_cast<uint16_t>(sign | 0x7c00u);
    // NaN: keep the top payload bits, but stay a NaN (NumPy's conversion).
    uint32_t h = 0x7c00u + ((absx & 0x7fffffu) >> 13);
    // A payload held only in the low 13 bits shifts out to zero, which would read as infinity:
    // 0x7f800001 becomes 0x7c01 instead.
    if (h == 0x7c00u) ++h;
    return static_cast<uint16_t>(sign | h);
  }
  // The bound is 65520, halfway between the largest half, 65504, and 65536; the tie goes to even,
  // hence to infinity.
  if (absx >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds to inf
  if (absx < 0x38800000u) {  // result is subnormal or zero
    // Below 2^-25, half the smallest subnormal, the result is a signed zero. The cut also keeps
    // `shift` between 14 and 24.
    if (absx < 0x33000000u) return static_cast<uint16_t>(sign);
    uint32_t e = absx >> 23;
    uint32_t m = (absx & 0x7fffffu) | 0x800000u;
    int shift = 126 - static_cast<int>(e);  // half subnormals count in units of 2^-24
    uint32_t half_m = m >> shift;
    uint32_t rem = m & ((1u << shift) - 1);
    uint32_t halfway = 1u << (shift - 1);
    // Ties go to the even neighbour. A round up from 0x3ff gives 0x400, which is already the
    // encoding of the smallest normal half.
    if (rem > halfway || (rem == halfway && (half_m & 1))) ++half_m;
    return static_cast<uint16_t>(sign | half_m);
  }
  uint32_t e = (absx >> 23) - 127 + 15;
  uint32_t m = absx & 0x7fffffu;
  uint32_t h = (e << 10) | (m >> 13);
  uint32_t rem = m & 0x1fffu;
  // For 0x3fffffff, just under 2.0, `h` is 0x3fff and rounds to 0x4000, exactly 2.0.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1))) ++h;  // may carry into the exponent
  return static_cast<uint16_t>(sign | h);
}

}  // namespace ovm
