// Shared steps of the MMdnn layer handlers.
#include <limits>
#include <random>

#include "core/keys.h"
#include "core/text.h"
#include "mmdnn_frontend/handlers/layers.h"

namespace ovm::mmdnn_frontend::layers {

namespace {

// Large enough for any real layer, small enough that a forged extent cannot
// exhaust memory.
constexpr int64_t kMaxMadeUpElements = int64_t{1} << 26;

// Null means the node has no such attribute. Otherwise the pointer reaches into the node's own
// map, so it is good only while the node lives and its attributes stay unchanged.
const mmdnn_ir::AttrValue* find_attr(const IRNode& n, std::string_view key) {
  auto it = n.attr().find(std::string(key));
  return it == n.attr().end() ? nullptr : &it->second;
}

// FNV-1a of the node's name and the parameter's: the made-up values of one
// parameter depend on nothing else, so a conversion gives the same bytes every
// time, whatever order the nodes are handled in.
uint64_t seed_of(const std::string& node_name, std::string_view part) {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view text) {
    // Reading the bytes as unsigned gives the same hash for non-ASCII names whether or not the
    // platform's char is signed.
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  };
  mix(node_name);
  // The zero byte keeps the two texts apart: without it, node "ab" with part "c" and node "a" with
  // part "bc" would share a seed. The length is given because a bare "\0" literal would read as
  // empty text.
  mix(std::string_view("\0", 1));
  mix(part);
  return h;
}

}  // namespace

// A missing attribute and one of another kind both read as 0, so a caller cannot tell either from
// a stored 0. Nothing is converted: a float attribute also gives 0 here. The readers below follow
// the same rule with their own default.
int64_t attr_i(const IRNode& n, std::string_view key) {
  const auto* a = find_attr(n, key);
  return a && a->value_case() == mmdnn_ir::AttrValue::kI ? a->i() : 0;
}

double attr_f(const IRNode& n, std::string_view key) {
  const auto* a = find_attr(n, key);
  return a && a->value_case() == mmdnn_ir::AttrValue::kF ? static_cast<double>(a->f()) : 0.0;
}

bool attr_b(const IRNode& n, std::string_view key) {
  const auto* a = find_attr(n, key);
  return a && a->value_case() == mmdnn_ir::AttrValue::kB ? a->b() : false;
}

std::string attr_s(const IRNode& n, std::string_view key) {
  const auto* a = find_attr(n, key);
  return a && a->value_case() == mmdnn_ir::AttrValue::kS ? a->s() : std::string();
}

// Only the integer part of the list is read, so a list holding just floats or strings comes back
// empty, as a missing attribute does.
IntList attr_ints(const IRNode& n, std::string_view key) {
  const auto* a = find_attr(n, key);
  if (!a || a->value_case() != mmdnn_ir::AttrValue::kList) return {};
  return IntList(a->list().i().begin(), a->list().i().end());
}

// Returns a reference, not a copy: a caller that changes the record or the graph afterwards should
// take its own IntList first. An empty layer name alters only the wording of the errors.
const IntList& output_shape_of(const Attributes& rec, std::string_view layer) {
  const Value* v = rec.find(keys::output_shape);
  if (!v)
    throw KeyError((layer.empty() ? std::string("an input layer") : "its input " + std::string(layer)) +
                   " has no \"output_shape\", which the node takes its shape from");
  // An empty list of any kind is the shape of a scalar.
  if (!v->is<IntList>() && !((v->is<RealList>() || v->is<StringList>()) && !v->truthy()))
    throw TypeError(keys::output_shape + (layer.empty() ? std::string() : " of layer " + std::string(layer)) +
                    " is not a list of extents");
  return v->as_ints();
}

namespace {

// A negative extent stands for any size, so {-1, 64} prints as "[any, 64]".
std::string needs_text(const IntList& expected) {
  std::string out = "[";
  for (size_t i = 0; i < expected.size(); ++i)
    out += (i ? ", " : "") + (expected[i] < 0 ? std::string("any") : std::to_string(expected[i]));
  return out + "]";
}

// Finds the array by a linear scan and checks only its element type. The shape is left to the
// callers; expected serves the messages alone. The result refers into w, which has to outlive it.
const Tensor& stored(const NodeWeights& w, const std::string& node, const std::string& key, const IntList& expected) {
  for (const auto& [name, t] : w) {
    if (name != key) continue;
    if (t.dtype() == DType::String)
      throw ValueError("node " + shown_name(node) + ": the stored \"" + key +
          "\" holds text; the layer needs numbers of shape " +
                       needs_text(expected));
    // The writer stores integers and float32/float64 only.
    if (t.dtype() == DType::Bool || t.dtype() == DType::Float16 || t.dtype() == DType::Complex64 ||
        t.dtype() == DType::Complex128)
      throw ValueError("node " + shown_name(node) + ": the stored \"" + key + "\" holds " +
          std::string(dtype_name(t.dtype())) +
                       " values, which the converter does not write; the layer needs integer, float32 or float64 "
                       "numbers of shape " + needs_text(expected));
    return t;
  }
  throw ValueError("node " + shown_name(node) + ": the weights file has no \"" + key +
      "\" for this node; the layer needs an array "
                   "of shape " + needs_text(expected));
}

[[noreturn]] void wrong_shape(const std::string& node, const std::string& key, const Tensor& t,
                              const IntList& expected) {
  throw ValueError("node " + shown_name(node) + ": the stored \"" + key + "\" has shape " + int_list_text(t.shape()) +
                   "; the layer needs " + needs_text(expected));
}

}  // namespace

// The rank must match exactly, and so must each extent that is not negative in expected. With {3,
// -1} a stored [3, 7] passes, while [3, 7, 1] and [4, 7] are refused.
const Tensor& checked_weight(const NodeWeights& w, const std::string& node, const std::string& key,
                             const IntList& expected) {
  const Tensor& t = stored(w, node, key, expected);
  bool fits = t.shape().size() == expected.size();
  // Testing fits first stops at the first mismatch and, when the ranks differ, keeps t.shape()[i]
  // from being read past its end.
  for (size_t i = 0; fits && i < expected.size(); ++i) fits = expected[i] < 0 || t.shape()[i] == expected[i];
  if (!fits) wrong_shape(node, key, t, expected);
  return t;
}

// With as_row a single-row matrix is accepted too: for a count of 64, [64] and [1, 64] pass and
// [64, 1] does not. The tensor is returned as stored, so the caller must cope with both ranks.
// Here count is compared literally, with no "any" value.
const Tensor& checked_vector(const NodeWeights& w, const std::string& node, const std::string& key, int64_t count,
                             bool as_row) {
  const Tensor& t = stored(w, node, key, {count});
  if (t.shape() != Shape{count} && !(as_row && t.shape() == Shape{1, count})) wrong_shape(node, key, t, {count});
  return t;
}

void check_pool_window(const std::string& name, const std::string& size_key, const IntList& size,
                       const IntList& strides) {
  const std::string at = "node " + shown_name(name) + ": ";
  // Both pairs need the same type to form one braced list, hence the explicit std::string around
  // "strides".
  for (const auto& [key, values] : {std::pair{size_key, size}, std::pair{std::string("strides"), strides}}) {
    if (values.size() != 4)
      throw ValueError(at + "\"" + key + "\" has " + std::to_string(values.size()) +
                       " entries; a pooling window needs 4, one for each axis");
    for (int64_t v : values) {
      // Zero has to be refused here because the output extents are later found by dividing by the
      // stride.
      if (v < 1) throw ValueError(at + "\"" + key + "\" must be positive, not " + std::to_string(v));
      if (v > kMaxWindowValue)
        throw ValueError(at + "\"" + key + "\" holds " + std::to_string(v) + ", more than a layer can hold (" +
                         std::to_string(kMaxWindowValue) + ")");
    }
  }
}

// Gives the element count, 1 for an empty shape and 0 once an extent is zero.
int64_t checked_numel(const Shape& shape, const std::string& node_name) {
  int64_t n = 1;
  for (int64_t d : shape) {
    // Dividing the limit instead of multiplying first means n * d is formed only when it fits.
    // With n at 2^20 and d at 128 the quotient is 2^19, so the shape is refused before reaching
    // 2^27. The d > 0 test also avoids a division by zero.
    if (d < 0 || (d > 0 && n > kMaxMadeUpElements / d))
      throw ValueError("node " + shown_name(node_name) + ": parameter extents out of range");
    n *= d;
  }
  if (n > kMaxMadeUpElements) throw ValueError("node " + shown_name(node_name) + ": parameter extents out of range");
  return n;
}

// The shape plays no part in the seed: for the same node and part, {2, 3} and {3, 2} get the same
// six numbers in storage order. Parameters of one node need different part names to get different
// values.
Tensor random_sample(const Shape& shape, const std::string& node_name, std::string_view part) {
  // Counting comes before the allocation, so a shape over the limit throws without any memory
  // being claimed.
  const int64_t n = checked_numel(shape, node_name);
  Tensor t = Tensor::zeros(DType::Float64, shape);
  double* p = t.mutable_data_as<double>();
  // The top 53 bits of each draw as a fraction: uniform in [0, 1), and the same
  // on every platform (the standard's distributions are not).
  std::mt19937_64 generator(seed_of(node_name, part));
  for (int64_t i = 0; i < n; ++i) p[i] = static_cast<double>(generator() >> 11) * 0x1.0p-53;
  return t;
}

Tensor filled(const Shape& shape, double value, const std::string& node_name) {
  const int64_t n = checked_numel(shape, node_name);
  Tensor t = Tensor::zeros(DType::Float64, shape);
  double* p = t.mutable_data_as<double>();
  for (int64_t i = 0; i < n; ++i) p[i] = value;
  return t;
}

// Takes the half-open range [from, to): [1, 224, 224, 3] with 1 and 3 gives [224, 224]. An end
// past the list is cut back and a start past it gives an empty list; from must not exceed to.
IntList slice(const IntList& v, size_t from, size_t to) {
  if (from >= v.size()) return {};
  return IntList(v.begin() + static_cast<std::ptrdiff_t>(from),
                 v.begin() + static_cast<std::ptrdiff_t>(std::min(to, v.size())));
}

// Does not return normally, and callers count on that: the code after their call assumes that the
// shapes fit. The node and its edges go in first so that the graph carried by the error shows the
// failing layer joined to its inputs.
void shape_failure(MMdnnImporter& r, const std::string& name, const std::vector<std::string>& inputs,
                   const std::string& cause) {
  r.nxgraph->add_node(name);
  for (const auto& in : inputs) r.nxgraph->add_edge(in, name);
  throw ShapeCheckError(r.nxgraph, name, cause);
}

}  // namespace ovm::mmdnn_frontend::layers
