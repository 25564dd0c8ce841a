// Layer attribute values and the insertion-ordered attribute record of a layer.
#pragma once

#include <array>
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

// A set of keys known ahead, tested by the short tag a record keeps of each key
// (see Attributes): a walk for those keys skips the other entries without
// reading them. It may hold other keys too, so the walk still checks the key.
class KeyFilter {
 public:
  KeyFilter() = default;
  void add(std::string_view key);
  bool may_hold(uint16_t tag) const { return bits_[(tag >> 6) & 3] >> (tag & 63) & 1; }

 private:
  uint64_t bits_[4] = {};
};

// Attribute record of one layer: keys in insertion order. Re-setting a key keeps
// its place; erasing and re-adding moves it to the end.
class Attributes {
 public:
  friend class KeyFilter;
  using Entry = std::pair<std::string, Value>;

  Attributes() = default;
  Attributes(std::initializer_list<Entry> init);

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Value* find(std::string_view key) const {
    const size_t i = index_of(key, key_tag(key));
    return i == kNone ? nullptr : &entries_[i].second;
  }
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
  // True when `f(key, value)` is true for an entry whose key `keys` may hold;
  // stops at the first. Entries of other keys are not read.
  template <typename F>
  bool any_of(const KeyFilter& keys, F&& f) const {
    for (size_t i = 0; i < entries_.size(); ++i)
      if ((i >= kTags || keys.may_hold(tags_[i])) && f(entries_[i].first, entries_[i].second)) return true;
    return false;
  }
  // `update_values` for the entries whose key `keys` may hold.
  template <typename F>
  void update_values(const KeyFilter& keys, F&& f) {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (i >= kTags || keys.may_hold(tags_[i]))
        f(static_cast<const std::string&>(entries_[i].first), entries_[i].second);
    sync_op();
  }

  // Equal as Python dicts are: the same keys with equal values, in any order.
  bool operator==(const Attributes& o) const;

 private:
  // The value under `key`, searched without touching the kept op.
  Value* slot(std::string_view key) { return slot(key, key_tag(key)); }
  Value* slot(std::string_view key, uint16_t tag) {
    const size_t i = index_of(key, tag);
    return i == kNone ? nullptr : &entries_[i].second;
  }
  // The place of `key` (whose tag is `tag`) among the entries, or kNone.
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t index_of(std::string_view key, uint16_t tag) const;
  // A short hash of a key. Inline and constexpr, so that the tag of a key
  // constant is worked out where the record is read.
  static constexpr uint16_t key_tag(std::string_view key) {
    uint32_t h = 2166136261u ^ static_cast<uint32_t>(key.size());
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return static_cast<uint16_t>(h ^ (h >> 16));
  }
  // Puts the tag of entry i into its place, if it has one.
  void retag(size_t i) {
    if (i < kTags) tags_[i] = key_tag(entries_[i].first);
  }
  void sync_op();
  // The shared copy of a string op (null for a value of another kind).
  static const std::string* shared_op(const Value& v);

  std::vector<Entry> entries_;
  // The tags of the first kTags keys, side by side inside the record (and so
  // inside the graph node that holds it). A lookup compares tags and touches
  // only the entry whose tag matches, instead of reading every entry's key on
  // its way: the entries of a large graph's records lie all over the heap, and
  // a walk that reads one key of each record would otherwise miss the cache
  // once per entry. Records rarely hold more keys than this; the rest are
  // searched entry by entry.
  static constexpr size_t kTags = 16;
  std::array<uint16_t, kTags> tags_{};
  // The op kept beside the entries, so that the many graph walks that only
  // test each layer's op do not read the entries: a shared copy of the op
  // string, null when the record has no string op, or &kOpReadThrough once a
  // caller holds a writable reference to the op's value (op() then reads the
  // entry every time).
  const std::string* op_ = nullptr;
  static const std::string kOpReadThrough;
};

}  // namespace ovm
