// Output shapes the writer can tell from a layer's inputs and parameters, kind by
// kind, in the NHWC order of the finished graph. A value of an unexpected form
// makes a layer unchecked, never refused: other steps judge the values themselves.
// Axis counts are compared where a kind fixes them (a transpose's axes and its
// input, an element-wise layer and its operands); elsewhere a shape of another
// rank than the stated one leaves the layer unchecked, as readers that state
// reductions and the like with axes dropped or kept differ there.
#include "model_writer/shape_check.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/text.h"
#include "model_writer/encoding.h"
#include "model_writer/svm.h"
#include "shape_rules/shape_rules.h"

namespace ovm {

namespace {

using Shape = IntList;

const IntList* ints(const Attributes& rec, std::string_view key) {
  const Value* v = rec.find(key);
  return v && v->is<IntList>() ? &v->as_ints() : nullptr;
}

// The stated shape of the layer that `rec` names under `key`.
const IntList* input_shape(const LayerGraph& g, const Attributes& rec, std::string_view key) {
  const Value* ref = rec.find(key);
  if (!ref || !ref->is_string()) return nullptr;
  const LayerGraph::Node* producer = g.find(ref->as_string());
  return producer ? ints(producer->attrs, keys::output_shape) : nullptr;
}

const IntList* data_input(const LayerGraph& g, const Attributes& rec) {
  if (const IntList* s = input_shape(g, rec, keys::x)) return s;
  return input_shape(g, rec, keys::input);
}

// A window extent: (n + before + after - window) / stride rounded down, plus
// one; nothing where the numbers leave the int64 range.
std::optional<int64_t> window_extent(int64_t n, int64_t before, int64_t after, int64_t window, int64_t stride) {
  int64_t span;
  if (stride <= 0 || __builtin_add_overflow(n, before, &span) || __builtin_add_overflow(span, after, &span) ||
      __builtin_sub_overflow(span, window, &span))
    return std::nullopt;
  const int64_t q = span >= 0 ? span / stride : -((-(span + 1)) / stride) - 1;
  return q + 1;
}

// The extent a kernel of `k` taps `d` apart covers.
std::optional<int64_t> dilated(int64_t k, int64_t d) {
  int64_t out;
  if (k < 1 || __builtin_mul_overflow(k - 1, d, &out) || __builtin_add_overflow(out, 1, &out)) return std::nullopt;
  return out;
}

// An [h, w] pair of a window list stored as four NHWC entries or as two.
std::optional<std::pair<int64_t, int64_t>> spatial(const IntList* l) {
  if (!l) return std::nullopt;
  if (l->size() == 4) return std::pair{(*l)[1], (*l)[2]};
  if (l->size() == 2) return std::pair{(*l)[0], (*l)[1]};
  return std::nullopt;
}

// Batch and channels of the input, spatial extents from the window.
std::optional<Shape> pool_shape(const LayerGraph& g, const Attributes& rec) {
  const IntList* in = input_shape(g, rec, keys::input);
  const IntList *head = ints(rec, "head"), *tail = ints(rec, "tail");
  const auto size = spatial(ints(rec, "size")), stride = spatial(ints(rec, "stride"));
  if (!in || in->size() != 4 || !head || !tail || head->size() != 4 || tail->size() != 4 || !size || !stride)
    return std::nullopt;
  const auto h = window_extent((*in)[1], (*head)[1], (*tail)[1], size->first, stride->first);
  const auto w = window_extent((*in)[2], (*head)[2], (*tail)[2], size->second, stride->second);
  if (!h || !w) return std::nullopt;
  return Shape{(*in)[0], *h, *w, (*in)[3]};
}

// Batch from the input; spatial extents from the filter's kernel axes (HWIO or
// the depthwise HWOI, both kernel first), dilation, padding and stride. The
// channel count depends on the filter's form, so it is taken as stated.
std::optional<Shape> conv_shape(const LayerGraph& g, const Attributes& rec, const Shape& stated) {
  const IntList* in = input_shape(g, rec, keys::input);
  const IntList* filter = input_shape(g, rec, keys::filter);
  const IntList *head = ints(rec, "head"), *tail = ints(rec, "tail");
  const auto stride = spatial(ints(rec, "stride"));
  auto dilation = spatial(ints(rec, "dilation"));
  if (!rec.contains("dilation")) dilation = std::pair<int64_t, int64_t>{1, 1};
  if (!in || in->size() != 4 || !filter || filter->size() != 4 || !head || !tail || head->size() != 4 ||
      tail->size() != 4 || !stride || !dilation || stated.size() != 4)
    return std::nullopt;
  const auto kh = dilated((*filter)[0], dilation->first), kw = dilated((*filter)[1], dilation->second);
  if (!kh || !kw) return std::nullopt;
  const auto h = window_extent((*in)[1], (*head)[1], (*tail)[1], *kh, stride->first);
  const auto w = window_extent((*in)[2], (*head)[2], (*tail)[2], *kw, stride->second);
  if (!h || !w) return std::nullopt;
  return Shape{(*in)[0], *h, *w, stated[3]};
}


std::optional<Shape> concat(const LayerGraph& g, const Attributes& rec) {
  const Value* values = rec.find(keys::values);
  const Value* axis = rec.find("axis");
  if (!values || !values->is<StringList>() || !axis || !axis->is_int() || values->as_strings().empty())
    return std::nullopt;
  std::vector<shape_rules::Shape> parts;
  for (const std::string& name : values->as_strings()) {
    const LayerGraph::Node* p = g.find(name);
    const IntList* s = p ? ints(p->attrs, keys::output_shape) : nullptr;
    if (!s) return std::nullopt;
    if (!parts.empty() && s->size() != parts.front().size()) return std::nullopt;
    parts.emplace_back(s->begin(), s->end());
  }
  const int64_t rank = static_cast<int64_t>(parts.front().size());
  const int64_t a = axis->as_int();
  if (a < -rank || a >= rank) return std::nullopt;
  const shape_rules::Shape joined = shape_rules::concat_shape(parts, a);
  Shape out;
  for (const auto& e : joined) out.push_back(*e);
  return out;
}

std::optional<Shape> transpose(const LayerGraph& g, const Attributes& rec) {
  const IntList* in = input_shape(g, rec, keys::input);
  const IntList* axes = ints(rec, "axes");
  if (!in || !axes || axes->size() != in->size()) return std::nullopt;
  const int64_t rank = static_cast<int64_t>(in->size());
  Shape out;
  for (int64_t a : *axes) {
    const int64_t k = a < 0 ? a + rank : a;
    if (k < 0 || k >= rank) return std::nullopt;
    out.push_back((*in)[static_cast<size_t>(k)]);
  }
  return out;
}

std::optional<Shape> pad(const LayerGraph& g, const Attributes& rec) {
  const IntList* in = input_shape(g, rec, keys::input);
  const IntList *head = ints(rec, "head"), *tail = ints(rec, "tail");
  if (!in || !head || !tail || head->size() != in->size() || tail->size() != in->size()) return std::nullopt;
  Shape out;
  for (size_t i = 0; i < in->size(); ++i) {
    int64_t e;
    if (__builtin_add_overflow((*in)[i], (*head)[i], &e) || __builtin_add_overflow(e, (*tail)[i], &e))
      return std::nullopt;
    out.push_back(e);
  }
  return out;
}

// A reduction: the reduced axes become 1, or leave the shape where the stated
// rank says they were dropped.
std::optional<Shape> reduce(const LayerGraph& g, const Attributes& rec, const Shape& stated) {
  const IntList* in = input_shape(g, rec, keys::input);
  const IntList* axes = ints(rec, "axes");
  if (!in || !axes || axes->empty()) return std::nullopt;
  const int64_t rank = static_cast<int64_t>(in->size());
  std::vector<bool> reduced(in->size(), false);
  for (int64_t a : *axes) {
    const int64_t k = a < 0 ? a + rank : a;
    if (k < 0 || k >= rank) return std::nullopt;
    reduced[static_cast<size_t>(k)] = true;
  }
  const bool kept = stated.size() == in->size();
  Shape out;
  for (size_t i = 0; i < in->size(); ++i)
    if (!reduced[i])
      out.push_back((*in)[i]);
    else if (kept)
      out.push_back(1);
  return out;
}

// A slice: on each listed axis, the entries from begin to end (both clamped to
// the input, negative ones counted from its end) taken `strides` apart.
std::optional<Shape> slice(const LayerGraph& g, const Attributes& rec) {
  const IntList* in = input_shape(g, rec, keys::input);
  const IntList *axes = ints(rec, "axes"), *begin = ints(rec, "begin"), *end = ints(rec, "end");
  const IntList* strides = ints(rec, "strides");
  if (!in || !axes || !begin || !end || begin->size() != axes->size() || end->size() != axes->size() ||
      (strides && strides->size() != axes->size()))
    return std::nullopt;
  const int64_t rank = static_cast<int64_t>(in->size());
  Shape out = *in;
  for (size_t i = 0; i < axes->size(); ++i) {
    const int64_t a = (*axes)[i] < 0 ? (*axes)[i] + rank : (*axes)[i];
    if (a < 0 || a >= rank) return std::nullopt;
    const int64_t n = (*in)[static_cast<size_t>(a)];
    const int64_t step = strides ? (*strides)[i] : 1;
    if (n < 0 || step <= 0) return std::nullopt;
    auto clamp = [n](int64_t v) { return std::clamp<int64_t>(v < 0 ? std::max<int64_t>(v, -n) + n : v, 0, n); };
    const int64_t b = clamp((*begin)[i]), e = clamp((*end)[i]);
    // (e - b - 1) / step + 1 rounds up without overflowing for any step.
    out[static_cast<size_t>(a)] = e > b ? (e - b - 1) / step + 1 : 0;
  }
  return out;
}

// The number of elements of a shape whose extents are all known.
std::optional<int64_t> element_count(const IntList& shape) {
  int64_t n = 1;
  for (int64_t e : shape)
    if (e < 0 || __builtin_mul_overflow(n, e, &n)) return std::nullopt;
  return n;
}

// --- window values ---------------------------------------------------------------
// Values that no window layer can compute with, whatever reader made them: other
// values of an unexpected form are left to the writers, but these would be written
// as they stand and make a file that computes nothing.

// An integer list held as a list or as a one-axis integer array (padding read
// from a file stays an array).
std::optional<IntList> int_entries(const Attributes& rec, std::string_view key) {
  const Value* v = rec.find(key);
  if (!v) return std::nullopt;
  if (v->is<IntList>()) return v->as_ints();
  if (v->is<Tensor>()) {
    const Tensor& t = v->as_tensor();
    if (t.ndim() == 1 && dtype_is_integer(t.dtype())) return int_list(*v, key);
  }
  return std::nullopt;
}

std::optional<std::pair<int64_t, int64_t>> spatial_entries(const Attributes& rec, std::string_view key) {
  const std::optional<IntList> l = int_entries(rec, key);
  return l ? spatial(&*l) : std::nullopt;
}

std::string pair_text(const std::pair<int64_t, int64_t>& p) {
  return "[" + std::to_string(p.first) + ", " + std::to_string(p.second) + "]";
}

// The causes a convolution or pooling layer gives, each naming the value.
void window_faults(const LayerGraph& g, const Attributes& rec, std::string_view kind,
                   std::vector<std::string>& causes) {
  const bool pool = kind != "conv";
  const auto stride = spatial_entries(rec, "stride");
  if (stride && (stride->first < 1 || stride->second < 1))
    causes.push_back("the stride " + pair_text(*stride) + " (a stride is at least 1)");
  std::optional<std::pair<int64_t, int64_t>> window;
  if (pool) {
    window = spatial_entries(rec, "size");
    if (window && (window->first < 1 || window->second < 1)) {
      causes.push_back("the window size " + pair_text(*window) + " (a window is at least 1 wide)");
      window.reset();
    }
  } else {
    const auto dilation = spatial_entries(rec, "dilation");
    if (dilation && (dilation->first < 1 || dilation->second < 1))
      causes.push_back("the dilation " + pair_text(*dilation) + " (a dilation is at least 1)");
    // The input's channels split evenly into the groups, whatever the filter's form.
    if (const Value* groups = rec.find("groups"); groups && groups->is_int()) {
      const int64_t n = groups->as_int();
      const IntList* in = input_shape(g, rec, keys::input);
      if (n < 1)
        causes.push_back("the groups " + std::to_string(n) + " (a convolution has at least 1 group)");
      else if (in && in->size() == 4 && (*in)[3] > 0 && (*in)[3] % n != 0)
        causes.push_back("the groups " + std::to_string(n) + " (the input's " + std::to_string((*in)[3]) +
                         " channels do not split into " + std::to_string(n) + " groups)");
    }
    // The window a filter covers: its kernel axes come first.
    const IntList* filter = input_shape(g, rec, keys::filter);
    if (filter && filter->size() == 4) {
      const auto d = dilation && dilation->first >= 1 && dilation->second >= 1
                         ? *dilation : std::pair<int64_t, int64_t>{1, 1};
      const auto kh = dilated((*filter)[0], d.first), kw = dilated((*filter)[1], d.second);
      if (kh && kw) window = std::pair{*kh, *kw};
    }
  }
  // The file holds a layer's padding only where it has both sides: one side alone
  // is not written, and the layer is checked as the file will compute it.
  const bool has_head = rec.contains("head"), has_tail = rec.contains("tail");
  const bool one_side = has_head != has_tail;
  const auto head = one_side ? std::nullopt : spatial_entries(rec, "head");
  const auto tail = one_side ? std::nullopt : spatial_entries(rec, "tail");
  bool padding_ok = true;
  for (const auto& [side, pad] : {std::pair{"head", head}, std::pair{"tail", tail}}) {
    if (!pad) continue;
    if (pad->first < 0 || pad->second < 0) {
      causes.push_back("the " + std::string(side) + " padding " + pair_text(*pad) + " (padding is at least 0)");
      padding_ok = false;
    } else if (pool && window && (pad->first >= window->first || pad->second >= window->second)) {
      causes.push_back("the " + std::string(side) + " padding " + pair_text(*pad) + " (padding is less than the window size " +
                       pair_text(*window) + ", or a window would hold padding alone)");
      padding_ok = false;
    }
  }
  // A window wider than the padded input fits nowhere.
  const IntList* in = input_shape(g, rec, keys::input);
  if (!window || !padding_ok || !in || in->size() != 4) return;
  const auto before = head.value_or(std::pair<int64_t, int64_t>{0, 0});
  const auto after = tail.value_or(std::pair<int64_t, int64_t>{0, 0});
  const std::pair<int64_t, int64_t> extent{(*in)[1], (*in)[2]};
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t n = axis ? extent.second : extent.first;
    const int64_t w = axis ? window->second : window->first;
    int64_t padded;
    if (n < 0 || __builtin_add_overflow(n, axis ? before.second : before.first, &padded) ||
        __builtin_add_overflow(padded, axis ? after.second : after.first, &padded) || w <= padded)
      continue;
    causes.push_back(std::string(pool ? "the window size " : "the filter window ") + pair_text(*window) +
                     " (wider than the padded input, " + std::to_string(padded) + " on axis " +
                     std::to_string(axis + 1) +
                     (one_side ? std::string(has_head ? "; its head padding is not written without a tail padding"
                                                      : "; its tail padding is not written without a head padding")
                               : std::string()) +
                     ")");
    return;
  }
}

// A concatenation axis must be one of the operands' axes.
void concat_faults(const LayerGraph& g, const Attributes& rec, const Shape& stated, std::vector<std::string>& causes) {
  const Value* axis = rec.find("axis");
  if (!axis || !axis->is_int()) return;
  int64_t rank = static_cast<int64_t>(stated.size());
  if (const Value* values = rec.find(keys::values); values && values->is<StringList>())
    for (const std::string& name : values->as_strings()) {
      const LayerGraph::Node* p = g.find(name);
      if (const IntList* s = p ? ints(p->attrs, keys::output_shape) : nullptr)
        rank = std::max(rank, static_cast<int64_t>(s->size()));
    }
  const int64_t a = axis->as_int();
  if (a < -rank || a >= rank) {
    causes.push_back("the axis " + std::to_string(a) + " (its operands have " + std::to_string(rank) +
                     " axes, so the axis is from " + std::to_string(-rank) + " to " + std::to_string(rank - 1) + ")");
    return;
  }
  // The joined extent is the sum of the operands' extents on the axis.
  const Value* values = rec.find(keys::values);
  if (!values || !values->is<StringList>()) return;
  int64_t total = 0;
  for (const std::string& name : values->as_strings()) {
    const LayerGraph::Node* p = g.find(name);
    const IntList* s = p ? ints(p->attrs, keys::output_shape) : nullptr;
    if (!s || static_cast<int64_t>(s->size()) != rank) return;
    const int64_t e = (*s)[static_cast<size_t>(a < 0 ? a + rank : a)];
    if (e >= 0 && __builtin_add_overflow(total, e, &total)) {
      causes.push_back("operands whose extents on axis " + std::to_string(a) +
                       " add up to more than the largest extent a file holds (" + name + " has " +
                       std::to_string(e) + ")");
      return;
    }
  }
}

const std::set<std::string, std::less<>> kReduce{"max_reduce", "mean_reduce", "min_reduce", "sum_reduce",
                                                 "prod_reduce"};

const std::set<std::string, std::less<>> kSameShape{
    "abs",   "batch_normalization", "cos",     "elu", "exp",     "leaky_relu", "log",  "neg",   "prelu", "relu",
    "relu6", "rsqrt",               "sigmoid", "sin", "softmax", "sqr",        "sqrt", "swish", "tanh"};
const std::set<std::string, std::less<>> kBroadcast{"add", "sub", "mul", "div", "pow"};

// The operands of an element-wise layer, which broadcast against each other
// into its result: x and y of the arithmetic kinds, x and the slopes of prelu,
// the summed layers of add_n. Nothing where one states no shape, or an unknown
// extent, which is refused at the layer it starts from.
std::optional<std::vector<Shape>> elementwise_operands(const LayerGraph& g, const Attributes& rec,
                                                       std::string_view kind) {
  std::vector<const IntList*> shapes;
  if (kBroadcast.count(kind)) {
    shapes = {input_shape(g, rec, keys::x), input_shape(g, rec, keys::y)};
  } else if (kind == "prelu") {
    shapes = {input_shape(g, rec, keys::x), input_shape(g, rec, keys::scales)};
  } else if (const Value* values = rec.find(keys::values); kind == "add_n" && values && values->is<StringList>()) {
    for (const std::string& name : values->as_strings()) {
      const LayerGraph::Node* p = g.find(name);
      shapes.push_back(p ? ints(p->attrs, keys::output_shape) : nullptr);
    }
  }
  if (shapes.empty()) return std::nullopt;
  std::vector<Shape> out;
  for (const IntList* s : shapes) {
    if (!s || std::any_of(s->begin(), s->end(), [](int64_t e) { return e < 0; })) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

// The shape the operands broadcast to (NumPy's rule, aligned at their last axis, as the
// file reads element-wise operands); nothing when they do not.
std::optional<Shape> broadcast_all(const std::vector<Shape>& operands) {
  std::optional<Shape> joined = operands.front();
  for (size_t k = 1; k < operands.size() && joined; ++k) joined = ops::broadcast_shape_if(*joined, operands[k]);
  return joined;
}

// What the layer computes, where the check knows its kind and the values it reads.
std::optional<Shape> computed_shape(const LayerGraph& g, const Attributes& rec, std::string_view op,
                                    const Shape& stated) {
  if (std::optional<std::vector<Shape>> operands = elementwise_operands(g, rec, op)) return broadcast_all(*operands);
  if (kSameShape.count(op)) {
    const IntList* in = data_input(g, rec);
    return in && in->size() == stated.size() ? std::optional<Shape>(*in) : std::nullopt;
  }
  if (kBroadcast.count(op)) return std::nullopt;
  std::optional<Shape> computed;
  if (op == "avg_pool" || op == "max_pool")
    computed = pool_shape(g, rec);
  else if (op == "conv")
    computed = conv_shape(g, rec, stated);
  else if (op == "concat")
    computed = concat(g, rec);
  else if (op == "transpose")
    computed = transpose(g, rec);
  else if (op == "pad")
    computed = pad(g, rec);
  else if (kReduce.count(op))
    computed = reduce(g, rec, stated);
  else if (op == "slice")
    computed = slice(g, rec);
  if (computed && computed->size() != stated.size()) return std::nullopt;
  return computed;
}

// --- axis counts -----------------------------------------------------------------------
// A layer that reads its input in another number of axes than it states (or, for a
// transpose, than its axes name) computes another shape than the file says, or
// nothing: such layers are refused, whatever else the check knows of their kind.

std::string axes_text(size_t n) { return std::to_string(n) + (n == 1 ? " axis" : " axes"); }

std::optional<std::string> rank_fault(const LayerGraph& g, const Attributes& rec, std::string_view kind,
                                      const Shape& stated) {
  if (kind == "transpose") {
    const IntList* in = input_shape(g, rec, keys::input);
    const IntList* axes = ints(rec, "axes");
    if (in && axes && axes->size() != in->size())
      return "its axes " + int_list_text(*axes) + " name " + axes_text(axes->size()) + " of its input of shape " +
             int_list_text(*in) + ", which has " + std::to_string(in->size());
    return std::nullopt;
  }
  if (kSameShape.count(kind)) {
    const IntList* in = data_input(g, rec);
    if (in && in->size() != stated.size())
      return "its input of shape " + int_list_text(*in) + " has " + axes_text(in->size()) + ", not " +
             std::to_string(stated.size());
    return std::nullopt;
  }
  if (kBroadcast.count(kind)) {
    const IntList *x = input_shape(g, rec, keys::x), *y = input_shape(g, rec, keys::y);
    if (!x || !y) return std::nullopt;
    const size_t rank = std::max(x->size(), y->size());
    if (rank != stated.size())
      return "its operands of shapes " + int_list_text(*x) + " and " + int_list_text(*y) + " give " +
             axes_text(rank) + ", not " + std::to_string(stated.size());
    return std::nullopt;
  }
  // A concatenation joins operands of its own number of axes.
  if (const Value* values = rec.find(keys::values); kind == "concat" && values && values->is<StringList>())
    for (const std::string& name : values->as_strings()) {
      const LayerGraph::Node* p = g.find(name);
      const IntList* s = p ? ints(p->attrs, keys::output_shape) : nullptr;
      if (s && s->size() != stated.size())
        return "its operand " + name + " of shape " + int_list_text(*s) + " has " + axes_text(s->size()) +
               ", not " + std::to_string(stated.size());
    }
  return std::nullopt;
}

// --- matrix products ------------------------------------------------------------------
// The extents before the last two of each operand are batches, which broadcast
// as an element-wise layer's operands do.

shape_rules::Shape batch_extents(const IntList& s) {
  shape_rules::Shape out;
  for (size_t i = 0; i + 2 < s.size(); ++i) out.push_back(s[i] < 0 ? shape_rules::Extent{} : shape_rules::Extent{s[i]});
  return out;
}

std::optional<std::string> matmul_fault(const LayerGraph& g, const Attributes& rec) {
  const IntList *a = input_shape(g, rec, "A"), *b = input_shape(g, rec, "B");
  if (!a || !b) return std::nullopt;
  try {
    shape_rules::define_elementwise_binary_output_shape(batch_extents(*a), batch_extents(*b));
  } catch (const AssertionError&) {
    return "its operands of shapes " + int_list_text(*a) + " and " + int_list_text(*b) +
           " have batch extents (all but the last two) that do not broadcast";
  }
  return std::nullopt;
}

}  // namespace

void check_layer_shapes(const LayerGraph& graph, const std::string& hint) {
  for (const LayerGraph::Node* n : graph.node_list()) {
    const Attributes& rec = n->attrs;
    const IntList* stated = ints(rec, keys::output_shape);
    // An extent left unknown (a default shape that did not fit the model's
    // input) spreads through every later layer: name where it starts, as the
    // memory planner would, also when no plan is made.
    if (stated && std::any_of(stated->begin(), stated->end(), [](int64_t d) { return d < 0; }))
      throw ValueError("Found negative value for output shape in node " + shown_name(n->name) +
                       ". Check that you are using the correct default shape.");
    const Value* op = rec.find(keys::op);
    if (!stated || !op || !op->is_string()) continue;
    const std::string& kind = op->as_string();
    std::vector<std::string> faults;
    if (kind == "conv" || kind == "max_pool" || kind == "avg_pool")
      window_faults(graph, rec, kind, faults);
    else if (kind == "concat")
      concat_faults(graph, rec, *stated, faults);
    if (!faults.empty()) {
      throw ValueError("layer " + shown_name(n->name) + " (" + kind + ") has " + and_list_text(faults) +
          "; no file computes such a layer, so change these values in the model");
    }
    // The text is made only for a layer that is refused.
    auto refuse = [&](const std::string& cause) {
      std::string why = "layer " + shown_name(n->name) + " (" + kind + ") states the output shape " +
          int_list_text(*stated) +
                        ", but " + cause + "; the file would not compute what the model does";
      if (!hint.empty()) why += " (" + hint + ")";
      throw ValueError(why);
    };
    // Element-wise operands broadcast as the file reads them, aligned at their
    // last axis, whatever reader made them; a prelu's slopes as a binary layer's
    // operands do.
    if (std::optional<std::vector<Shape>> operands = elementwise_operands(graph, rec, kind)) {
      if (!broadcast_all(*operands)) {
        std::vector<std::string> texts;
        for (const Shape& s : *operands) texts.push_back(int_list_text(s));
        refuse("its operands of shapes " + and_list_text(texts) + " do not broadcast");
      }
    } else if (kind == "reshape") {
      const IntList* in = input_shape(graph, rec, keys::input);
      const std::optional<int64_t> count = element_count(*stated);
      const std::optional<int64_t> in_count = in ? element_count(*in) : std::nullopt;
      if (count && in_count && *count != *in_count)
        refuse("its input of shape " + int_list_text(*in) + " holds " + std::to_string(*in_count) +
               " elements, not " + std::to_string(*count));
    }
    if (std::optional<std::string> cause = rank_fault(graph, rec, kind, *stated)) refuse(*cause);
    if (kind == "matmul")
      if (std::optional<std::string> cause = matmul_fault(graph, rec)) refuse(*cause);
    const std::optional<Shape> computed = computed_shape(graph, rec, kind, *stated);
    if (computed && *computed != *stated) refuse("its inputs and parameters give " + int_list_text(*computed));
  }
}

void check_svm_features(const LayerGraph& graph, const std::string& svm) {
  const LayerGraph::Node* output = graph.find("output");
  const IntList* shape = output ? ints(output->attrs, keys::output_shape) : nullptr;
  const std::optional<int64_t> count = shape ? element_count(*shape) : std::nullopt;
  if (!count || svm.empty()) return;
  SvmSizes sizes;
  try {
    sizes = read_svm_sizes(svm_directory(svm));
  } catch (const Error&) {
    return;
  }
  if (sizes.features == *count) return;
  throw ValueError("the SVM head " + svm + " classifies " + std::to_string(sizes.features) +
                   " features (D in its kld.json; its support vectors are [L, D]), but the layer 'output' that feeds "
                   "it holds " + std::to_string(*count) + " elements (shape " + int_list_text(*shape) +
                   "); give the head made for this model's output");
}

}  // namespace ovm
