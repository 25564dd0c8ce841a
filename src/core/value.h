// Layer attribute values and the insertion-ordered attribute record of a layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor.h"

namespace ovm {

using IntList = std::vector<int64_t>;
using RealList = std::vector<double>;
using StringList = std::vector<std::string>;
class Attributes;
// A list of layer records (string-keyed, like a layer's own attributes): the
// form of shape expressions that plug-ins write, evaluated at conversion time.
using RecordList = std::vector<Attributes>;

// One attribute value. Kinds never convert into each other silently: the writer
// encodes each kind differently and only strings can be layer references.
// `None` stands for a value a plug-in set to Python's None. A NumPy scalar is a
// rank-0 tensor marked as a scalar, so it keeps its element type and comes back
// to Python as the scalar it was.
struct None {
  bool operator==(const None&) const { return true; }
};

class Value {
 public:
  using Variant =
      std::variant<None, bool, int64_t, double, std::string, IntList, RealList, StringList, Tensor, DType,
                   RecordList>;

  Value() = default;
  Value(None) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(IntList v) : v_(std::move(v)) {}
  Value(RealList v) : v_(std::move(v)) {}
  Value(StringList v) : v_(std::move(v)) {}
  Value(Tensor v) : v_(std::move(v)) {}
  Value(DType v) : v_(v) {}
  Value(RecordList v);
  // A NumPy scalar: `t` must have rank 0.
  static Value numpy_scalar(Tensor t);

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  bool is_none() const { return is<None>(); }
  bool is_string() const { return is<std::string>(); }
  bool is_int() const { return is<int64_t>(); }
  bool is_real() const { return is<double>(); }
  bool is_bool() const { return is<bool>(); }
  bool is_number() const { return is_int() || is_real(); }
  // A NumPy scalar (a rank-0 tensor that came from one).
  bool is_numpy_scalar() const { return numpy_scalar_; }

  // Typed access; a value of another kind is a TypeError naming `what`. The
  // number reads also take a numeric NumPy scalar.
  const std::string& as_string(std::string_view what = "value") const;
  int64_t as_int(std::string_view what = "value") const;   // int or bool
  double as_real(std::string_view what = "value") const;   // real, int or bool
  bool as_bool(std::string_view what = "value") const;
  const IntList& as_ints(std::string_view what = "value") const;
  RealList as_reals(std::string_view what = "value") const;  // reals or ints
  const StringList& as_strings(std::string_view what = "value") const;
  const Tensor& as_tensor(std::string_view what = "value") const;
  Tensor& as_tensor(std::string_view what = "value");
  DType as_dtype(std::string_view what = "value") const;
  const RecordList& as_records(std::string_view what = "value") const;

  // Python's truth test of the value (an array of more than one element is a
  // ValueError, as in NumPy).
  bool truthy() const;

  // Python-like equality of plain values (tensors compare by storage).
  bool operator==(const Value& o) const;

  // Kind name for messages: "str", "int", "float", "bool", "list", "ndarray", ...
  std::string_view kind_name() const;

 private:
  Variant v_;
  bool numpy_scalar_ = false;
};

// Attribute record of one layer: keys in insertion order. Re-setting a key keeps
// its place; erasing and re-adding moves it to the end.
class Attributes {
 public:
  using Entry = std::pair<std::string, Value>;

  Attributes() = default;
  Attributes(std::initializer_list<Entry> init);

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The value under `key`; a missing key is a KeyError naming it.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  void set(std::string_view key, Value v);
  bool erase(std::string_view key);
  // Adds every entry of `other`, keeping places of keys already present.
  void update(const Attributes& other);

  // The `op` of the layer ("" when absent or not a string).
  std::string_view op() const {
    if (op_ == &kOpReadThrough) return str(keys::op);
    return op_ ? std::string_view(*op_) : std::string_view();
  }
  // The `op`, which the layer must have: a missing one is a KeyError, one of
  // another kind a TypeError.
  const std::string& required_op() const;
  // A string value under `key`, or empty when absent or not a string.
  std::string_view str(std::string_view key) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  // Calls `f(key, value)` for every entry in order; `f` may change the values
  // (not the keys).
  template <typename F>
  void update_values(F&& f) {
    for (auto& e : entries_) f(static_cast<const std::string&>(e.first), e.second);
    sync_op();
  }
  const std::vector<Entry>& entries() const { return entries_; }

  // Equal as Python dicts are: the same keys with equal values, in any order.
  bool operator==(const Attributes& o) const;

 private:
  // The value under `key`, searched without touching the kept op.
  Value* slot(std::string_view key);
  void sync_op();
  // The shared copy of a string op (null for a value of another kind).
  static const std::string* shared_op(const Value& v);

  std::vector<Entry> entries_;
  // The op kept beside the entries, so that the many graph walks that only
  // test each layer's op do not read the entries: a shared copy of the op
  // string, null when the record has no string op, or &kOpReadThrough once a
  // caller holds a writable reference to the op's value (op() then reads the
  // entry every time).
  const std::string* op_ = nullptr;
  static const std::string kOpReadThrough;
};

}  // namespace ovm
