/*
 * Gives checked access to attribute values by kind and keeps layer records quick to search. The
 * as_ reads of Value try the alternatives they accept in turn and end in one shared TypeError. A
 * record keeps its entries, the 16-bit tags of its first sixteen keys and a pointer to its op in
 * step. Lookups go through index_of, which tests those tags before it reads a key, while set and
 * erase renew both tags and op. Once a writable op value has been handed out, the op is read from
 * the entries from then on.
 */
#include "core/value.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_set>

namespace ovm {

namespace {
// Being noreturn, it lets the as_ reads end in this call without a return value. With `what` as
// "axis", as_int on a string gives "axis must be int, not str".
[[noreturn]] void wrong_kind(std::string_view what, const Value& v, std::string_view wanted) {
  throw TypeError(std::string(what) + " must be " + std::string(wanted) + ", not " +
                  std::string(v.kind_name()));
}
// The number a NumPy scalar holds, for the plain number reads.
const Tensor* numeric_scalar(const Value& v) {
  // Null sends the caller on to its own TypeError. A rank-0 array that is not marked as a scalar
  // stops here, so as_int refuses it.
  if (!v.is_numpy_scalar()) return nullptr;
  const Tensor& t = std::get<Tensor>(v.variant());
  if (t.numel() != 1 || t.dtype() == DType::String || t.dtype() == DType::Complex64 ||
      t.dtype() == DType::Complex128)
    return nullptr;
  return &t;
}

}  // namespace

Value::Value(RecordList v) : v_(std::move(v)) {}

Value Value::numpy_scalar(Tensor t) {
  if (t.ndim() != 0) throw ValueError("a NumPy scalar has no axes");
  Value out(std::move(t));
  // The flag promises that v_ holds a Tensor: kind_name and numeric_scalar take it with std::get,
  // which throws on another alternative.
  out.numpy_scalar_ = true;
  return out;
}

std::string_view Value::kind_name() const {
  if (numpy_scalar_) return dtype_name(std::get<Tensor>(v_).dtype());
  // The case numbers are the places of the alternatives in Value::Variant, so a change of their
  // order there has to be followed here.
  switch (v_.index()) {
    case 0: return "NoneType";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float";
    case 4: return "str";
    case 5:
    case 6:
    case 7: return "list";
    case 8: return "ndarray";
    case 9: return "dtype";
    case 10: return "list";
  }
  return "?";
}

const std::string& Value::as_string(std::string_view what) const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  wrong_kind(what, *this, "str");
}

int64_t Value::as_int(std::string_view what) const {
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  if (auto p = std::get_if<bool>(&v_)) return *p ? 1 : 0;
  if (const Tensor* t = numeric_scalar(*this); t && !dtype_is_float(t->dtype())) return t->get_int(0);
  wrong_kind(what, *this, "int");
}

double Value::as_real(std::string_view what) const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
  if (auto p = std::get_if<bool>(&v_)) return *p ? 1.0 : 0.0;
  if (const Tensor* t = numeric_scalar(*this)) return t->get_double(0);
  wrong_kind(what, *this, "a number");
}

bool Value::as_bool(std::string_view what) const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  if (auto p = std::get_if<int64_t>(&v_)) return *p != 0;
  if (const Tensor* t = numeric_scalar(*this); t && !dtype_is_float(t->dtype())) return t->get_int(0) != 0;
  wrong_kind(what, *this, "bool");
}

// Returns a reference, so nothing is converted: a non-empty real list is refused even if it holds
// whole numbers. The empty list is static so that the reference outlives the call.
const IntList& Value::as_ints(std::string_view what) const {
  if (auto p = std::get_if<IntList>(&v_)) return *p;
  // An empty list of any kind reads as an empty integer list.
  static const IntList empty;
  if (auto p = std::get_if<RealList>(&v_); p && p->empty()) return empty;
  if (auto p = std::get_if<StringList>(&v_); p && p->empty()) return empty;
  wrong_kind(what, *this, "a list of int");
}

RealList Value::as_reals(std::string_view what) const {
  if (auto p = std::get_if<RealList>(&v_)) return *p;
  if (auto p = std::get_if<IntList>(&v_)) return RealList(p->begin(), p->end());
  if (auto p = std::get_if<StringList>(&v_); p && p->empty()) return {};
  wrong_kind(what, *this, "a list of numbers");
}

const StringList& Value::as_strings(std::string_view what) const {
  if (auto p = std::get_if<StringList>(&v_)) return *p;
  static const StringList empty;
  if (auto p = std::get_if<IntList>(&v_); p && p->empty()) return empty;
  if (auto p = std::get_if<RealList>(&v_); p && p->empty()) return empty;
  wrong_kind(what, *this, "a list of str");
}

const Tensor& Value::as_tensor(std::string_view what) const {
  if (auto p = std::get_if<Tensor>(&v_)) return *p;
  wrong_kind(what, *this, "an array");
}

Tensor& Value::as_tensor(std::string_view what) {
  if (auto p = std::get_if<Tensor>(&v_)) return *p;
  wrong_kind(what, *this, "an array");
}

const RecordList& Value::as_records(std::string_view what) const {
  if (auto p = std::get_if<RecordList>(&v_)) return *p;
  static const RecordList empty;
  // Of the other list kinds only an empty integer list is taken here; an empty real or string list
  // goes on to the TypeError.
  if (auto p = std::get_if<IntList>(&v_); p && p->empty()) return empty;
  wrong_kind(what, *this, "a list of records");
}

DType Value::as_dtype(std::string_view what) const {
  if (auto p = std::get_if<DType>(&v_)) return *p;
  wrong_kind(what, *this, "an element type");
}

bool Value::truthy() const {
  struct Visitor {
    bool operator()(const None&) const { return false; }
    bool operator()(bool x) const { return x; }
    bool operator()(int64_t x) const { return x != 0; }
    bool operator()(double x) const { return x != 0.0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(const IntList& l) const { return !l.empty(); }
    bool operator()(const RealList& l) const { return !l.empty(); }
    bool operator()(const StringList& l) const { return !l.empty(); }
    bool operator()(const Tensor& t) const {
      if (t.numel() == 0) return false;
      if (t.numel() > 1)
        throw ValueError(
            "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()");
      if (t.dtype() == DType::String) return !t.string_values()[0].empty();
      if (dtype_is_float(t.dtype())) return t.get_double(0) != 0.0;
      return t.get_int(0) != 0;
    }
    bool operator()(DType) const { return true; }
    bool operator()(const RecordList& l) const { return !l.empty(); }
  };
  return std::visit(Visitor{}, v_);
}

bool Value::operator==(const Value& o) const {
  // Numbers compare across int, real and bool as Python does.
  bool num_a = is_number() || is_bool(), num_b = o.is_number() || o.is_bool();
  // A NumPy scalar equals the plain number it holds, as in Python.
  if (numeric_scalar(*this)) num_a = true;
  if (numeric_scalar(o)) num_b = true;
  if (num_a && num_b && (numpy_scalar_ || o.numpy_scalar_)) {
    return as_real() == o.as_real();
  }
  if (num_a && num_b) {
    // A real on either side makes this a comparison of doubles, so 1 equals 1.0. Two integers stay
    // in int64, where 9007199254740993 and 9007199254740992 remain distinct.
    if (is_real() || o.is_real()) return as_real() == o.as_real();
    return as_int() == o.as_int();
  }
  if ((is<IntList>() || is<RealList>()) && (o.is<IntList>() || o.is<RealList>()))
    return as_reals() == o.as_reals();
  if (v_.index() != o.v_.index()) return false;
  return std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        // The index test above ensures that `o` holds the same alternative, so this get cannot
        // throw. Record lists compare through Attributes::operator==, which comes back here for
        // their values.
        const T& b = std::get<T>(o.v_);
        if constexpr (std::is_same_v<T, Tensor>)
          return a.same_storage(b);
        else
          return a == b;
      },
      v_);
}

Attributes::Attributes(std::initializer_list<Entry> init) {
  entries_.reserve(init.size());
  // Going through set fills in tags and op. A repeated key keeps its first place and takes the
  // last value: a=1, b=2, a=3 ends as a=3, b=2.
  for (const auto& e : init) set(e.first, e.second);
}

bool Attributes::operator==(const Attributes& o) const {
  // Keys are unique, because set is the one place that adds an entry. Equal sizes and each key
  // found in `o` therefore mean the same set of keys.
  if (entries_.size() != o.entries_.size()) return false;
  for (const auto& [k, v] : entries_) {
    const Value* other = o.find(k);
    if (!other || !(v == *other)) return false;
  }
  return true;
}

namespace {

// Keys are short and mostly differ in length or first letter: those settle a
// mismatch before any call to compare the bytes.
bool same_key(const std::string& k, std::string_view key) {
  return k.size() == key.size() &&
         (key.empty() || (k[0] == key[0] && std::char_traits<char>::compare(k.data(), key.data(), key.size()) == 0));
}

}  // namespace

void KeyFilter::add(std::string_view key) {
  // Only the low eight bits of the tag count: bits 6 and 7 pick the word, bits 0 to 5 the bit in
  // it. Tag 0x01C5 has the low byte 197, which sets bit 5 of word 3. Tags with the same low byte
  // share a bit, so may_hold can accept a key that was not added but cannot reject one that was.
  const uint16_t tag = Attributes::key_tag(key);
  bits_[(tag >> 6) & 3] |= uint64_t{1} << (tag & 63);
}

const std::string Attributes::kOpReadThrough;

// Op strings are few and short: each distinct one is kept once for the life of
// the process, so records can point at it. Past a bound (a model could make up
// any number of op names) records read their op from their entries instead.
const std::string* Attributes::shared_op(const Value& v) {
  static std::mutex lock;
  // Never destroyed: records may outlive static destruction at exit.
  static auto& ops = *new std::unordered_set<std::string>();
  constexpr size_t kMaxOps = 4096, kMaxLength = 64;
  if (!v.is_string()) return nullptr;
  const std::string& s = v.as_string();
  std::lock_guard<std::mutex> guard(lock);
  auto it = ops.find(s);
  if (it != ops.end()) return &*it;
  // An op kept earlier was found above, even when the set is full. For a new one past a limit the
  // marker goes into op_, and the record then stays in read-through even if a short op follows.
  if (ops.size() >= kMaxOps || s.size() > kMaxLength) return &kOpReadThrough;
  // Pointers to elements of an unordered_set survive rehashing, so records can hold this address
  // while the set grows.
  return &*ops.insert(s).first;
}

size_t Attributes::index_of(std::string_view key, uint16_t tag) const {
  const size_t n = entries_.size();
  const size_t tagged = std::min(n, kTags);
#if defined(__SSE2__)
  // Two bits per matching tag, lowest place first.
  const __m128i want = _mm_set1_epi16(static_cast<short>(tag));
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags_.data()));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags_.data() + 8));
  uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(lo, want))) |
                  static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(hi, want))) << 16;
  // Places past the last entry hold zero or a tag left behind by erase, so their bits are dropped.
  // With three entries the mask is (1 << 6) - 1 = 0x3F. With sixteen all bits count, and a shift
  // by 32 would be undefined.
  if (tagged < kTags) hits &= (uint32_t{1} << (2 * tagged)) - 1;
  while (hits) {
    // A match at place 5 sets bits 10 and 11; the lowest set bit, 10, halves to 5.
    const size_t i = static_cast<size_t>(__builtin_ctz(hits)) / 2;
    if (same_key(entries_[i].first, key)) return i;
    hits &= hits - 1;
    hits &= hits - 1;
  }
#else
  for (size_t i = 0; i < tagged; ++i)
    if (tags_[i] == tag && same_key(entries_[i].first, key)) return i;
#endif
  for (size_t i = tagged; i < n; ++i)
    if (same_key(entries_[i].first, key)) return i;
  return kNone;
}

Value* Attributes::find(std::string_view key) {
  Value* v = slot(key);
  // The caller may change the op through this reference.
  if (v && key == keys::op) op_ = &kOpReadThrough;
  return v;
}

const Value& Attributes::at(std::string_view key) const {
  if (auto p = find(key)) return *p;
  throw KeyError(std::string(key));
}

Value& Attributes::at(std::string_view key) {
  if (auto p = find(key)) return *p;
  throw KeyError(std::string(key));
}

void Attributes::set(std::string_view key, Value v) {
  bool is_op = key == keys::op;
  // Taken before `v` is moved into its entry below.
  const std::string* op = is_op && op_ != &kOpReadThrough ? shared_op(v) : nullptr;
  const uint16_t tag = key_tag(key);
  // This uses slot because the non-const find would count as handing out the op and switch the
  // record to read-through.
  if (Value* p = slot(key, tag)) {
    *p = std::move(v);
  } else {
    if (entries_.size() < kTags) tags_[entries_.size()] = tag;
    entries_.emplace_back(std::string(key), std::move(v));
  }
  if (is_op && op_ != &kOpReadThrough) op_ = op;
}

bool Attributes::erase(std::string_view key) {
  const size_t i = index_of(key, key_tag(key));
  if (i == kNone) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // The tags after the erased key move up one place with their entries.
  for (size_t j = i; j < std::min(entries_.size(), kTags); ++j) {
    // Place 15 has no right neighbour in tags_. When 17 entries shrink to 16, the one moving from
    // place 16 to 15 had no tag yet, so it is computed from the key.
    if (j + 1 < kTags)
      tags_[j] = tags_[j + 1];
    else
      retag(j);
  }
  if (key == keys::op && op_ != &kOpReadThrough) op_ = nullptr;
  return true;
}

void Attributes::update(const Attributes& other) {
  for (const auto& e : other.entries_) set(e.first, e.second);
}

const std::string& Attributes::required_op() const {
  if (op_ && op_ != &kOpReadThrough) return *op_;
  return at(keys::op).as_string(keys::op);
}

void Attributes::sync_op() {
  if (op_ == &kOpReadThrough) return;
  // The cast picks the const find; the other overload would switch the record to read-through
  // whenever update_values runs.
  const Value* v = static_cast<const Attributes&>(*this).find(keys::op);
  op_ = v ? shared_op(*v) : nullptr;
}

std::string_view Attributes::str(std::string_view key) const {
  const Value* v = find(key);
  if (!v || !v->is_string()) return {};
  return v->as_string();
}

}  // namespace ovm
