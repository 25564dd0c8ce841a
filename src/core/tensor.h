// Element types and n-dimensional tensors.
//
// A Tensor is a handle: copying it shares the storage, as two references to one
// NumPy array do. Storage is contiguous and row-major. A tensor may be a read-only
// view into memory owned by someone else (a model image, a NumPy array); asking for
// mutable data of a read-only tensor first copies it into storage of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovm {

enum class DType : uint8_t {
  Bool,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Float16,
  Float32,
  Float64,
  Complex64,
  Complex128,
  String,
};

inline constexpr int kDTypeCount = 15;

// Bytes of one element (0 for String, whose elements live apart).
size_t dtype_size(DType t);
// NumPy's name of the type: "float32", "int8", "bool", "str", ...
std::string_view dtype_name(DType t);
std::optional<DType> dtype_from_name(std::string_view name);

enum class DKind : uint8_t { Bool = 0, Int = 1, Float = 2, Complex = 3, String = 4 };
DKind dtype_kind(DType t);
bool dtype_is_integer(DType t);  // signed or unsigned, not bool
bool dtype_is_unsigned(DType t);
bool dtype_is_float(DType t);    // float16/32/64

using Shape = std::vector<int64_t>;
int64_t shape_numel(const Shape& s);
std::string shape_str(const Shape& s);  // "[1, 2, 3]"

// Keeps foreign memory alive; implementations may carry what they need to give
// the memory back in its original form (the Python host keeps the array object).
struct TensorOwner {
  virtual ~TensorOwner() = default;
  // The host object that owns the memory (a NumPy array under Python), if any.
  virtual void* host_object() const { return nullptr; }
};

class Tensor {
 public:
  Tensor();  // an empty float32 tensor of shape [0]

  // New zero-filled tensor with storage of its own.
  static Tensor zeros(DType dtype, Shape shape);
  // Copy of `bytes` (size must match) into storage of its own.
  static Tensor from_bytes(DType dtype, Shape shape, const void* bytes, size_t nbytes);
  // Read-only view onto memory kept alive by `owner`; no copy.
  static Tensor view(DType dtype, Shape shape, const void* data,
                     std::shared_ptr<const void> owner);
  // View onto memory of a foreign owner; `writable` decides whether writes go
  // through to that memory or first copy.
  static Tensor foreign(DType dtype, Shape shape, void* data,
                        std::shared_ptr<TensorOwner> owner, bool writable);
  // String tensors keep their elements as std::string.
  static Tensor strings(Shape shape, std::vector<std::string> values);

  template <typename T>
  static Tensor scalar(DType dtype, T v);

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  int64_t ndim() const { return static_cast<int64_t>(shape_.size()); }
  int64_t numel() const { return shape_numel(shape_); }
  size_t nbytes() const { return static_cast<size_t>(numel()) * dtype_size(dtype_); }
  bool readonly() const { return readonly_; }

  const void* data() const { return data_; }
  // Writable data; copies first when the tensor is a read-only view.
  void* mutable_data();
  template <typename T>
  const T* data_as() const { return static_cast<const T*>(data_); }
  template <typename T>
  T* mutable_data_as() { return static_cast<T*>(mutable_data()); }

  const std::vector<std::string>& string_values() const;

  // Same storage, other shape (element count must match).
  Tensor reshaped(Shape shape) const;
  // Deep copy into storage of its own.
  Tensor copy() const;
  // True when both handles share the same storage and layout.
  bool same_storage(const Tensor& other) const;

  // The foreign owner, when this tensor was made by `foreign` and not copied since.
  std::shared_ptr<TensorOwner> foreign_owner() const;

  // Element i (flat index) converted to double / int64 (not for String).
  double get_double(int64_t i) const;
  int64_t get_int(int64_t i) const;

 private:
  // What keep_ holds: memory of our own or a view's owner, a foreign owner
  // (a TensorOwner), or the elements of a string tensor (a vector of strings).
  // One handle for all three keeps tensors, and so layer records, small.
  enum class Keep : uint8_t { Memory, Foreign, Strings };

  DType dtype_ = DType::Float32;
  Keep kind_ = Keep::Memory;
  bool readonly_ = false;
  Shape shape_{0};
  std::shared_ptr<const void> keep_;  // keeps data_ alive
  void* data_ = nullptr;
};

// IEEE half <-> float, round to nearest even.
float half_to_float(uint16_t h);
uint16_t float_to_half(float f);

template <typename T>
Tensor Tensor::scalar(DType dtype, T v) {
  Tensor t = zeros(dtype, {});
  void* p = t.mutable_data();
  switch (dtype) {
    case DType::Bool: *static_cast<bool*>(p) = v != T(0); break;
    case DType::Int8: *static_cast<int8_t*>(p) = static_cast<int8_t>(v); break;
    case DType::UInt8: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v); break;
    case DType::Int16: *static_cast<int16_t*>(p) = static_cast<int16_t>(v); break;
    case DType::UInt16: *static_cast<uint16_t*>(p) = static_cast<uint16_t>(v); break;
    case DType::Int32: *static_cast<int32_t*>(p) = static_cast<int32_t>(v); break;
    case DType::UInt32: *static_cast<uint32_t*>(p) = static_cast<uint32_t>(v); break;
    case DType::Int64: *static_cast<int64_t*>(p) = static_cast<int64_t>(v); break;
    case DType::UInt64: *static_cast<uint64_t*>(p) = static_cast<uint64_t>(v); break;
    case DType::Float16: *static_cast<uint16_t*>(p) = float_to_half(static_cast<float>(v)); break;
    case DType::Float32: *static_cast<float*>(p) = static_cast<float>(v); break;
    case DType::Float64: *static_cast<double*>(p) = static_cast<double>(v); break;
    case DType::Complex64: static_cast<float*>(p)[0] = static_cast<float>(v); break;
    case DType::Complex128: static_cast<double*>(p)[0] = static_cast<double>(v); break;
    case DType::String: break;
  }
  return t;
}

}  // namespace ovm
