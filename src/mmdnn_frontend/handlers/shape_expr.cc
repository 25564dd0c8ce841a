// Shape expressions evaluated at conversion time (constants, shapes, cuts,
// stacks, differences and reshapes of them), and Fill, which turns such an
// expression and a fill value into a constant. Plug-ins make the stack and
// shape_of layers and the `_values` records these read.
#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/keys.h"
#include "core/tensor_ops.h"
#include "mmdnn_frontend/dispatch.h"
#include "mmdnn_frontend/handlers/layers.h"
#include "mmdnn_frontend/handlers/shape_common.h"

namespace ovm::mmdnn_frontend {

namespace {

// Axes above this one are not cut by the slice evaluator.
constexpr int64_t kMaxSliceAxis = 4;

// Lookup for fields an evaluator cannot do without: a missing one becomes a KeyError that carries
// its name, so callers need no null test. The result refers to the value inside `layer` and must
// not outlive it.
const Value& key(const Attributes& layer, std::string_view k) {
  const Value* v = layer.find(k);
  if (!v) throw KeyError(std::string(k));
  return *v;
}

// A value as an array: a shape list is a one-axis int64 array, as NumPy reads it.
Tensor as_array(const Value& v, std::string_view what) {
  if (v.is<Tensor>()) return v.as_tensor();
  if (v.is<IntList>()) return ops::from_ints(v.as_ints());
  if (v.is<RealList>()) return ops::from_reals(v.as_reals());
  if (v.is_int() || v.is_bool()) return ops::scalar_int(v.as_int());
  if (v.is_real()) return ops::scalar_real(v.as_real());
  throw TypeError(std::string(what) + " is not a number or an array of numbers, but " + std::string(v.kind_name()));
}

// One bound of a cut, as an integer (a fractional part is dropped).
int64_t bound(const Value& list, size_t p, std::string_view what) {
  const RealList values = list.as_reals(what);
  if (p >= values.size()) throw IndexError("list index out of range");
  // Truncation goes toward zero, so 2.7 becomes 2 and -2.7 becomes -2.
  const double d = std::trunc(values[p]);
  // The limit lies just under 2^63, about 9.223e18. Casting a NaN, an infinity or a larger number
  // to int64 would be undefined.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw ValueError(std::string(what) + " holds a bound out of range");
  return static_cast<int64_t>(d);
}

// Python's clamping of a slice bound on an axis of extent n.
int64_t clamp_bound(int64_t b, int64_t n) {
  // With n = 5, a bound of -2 becomes 3, -9 becomes -4 and then 0, and 8 becomes 5. `std::clamp`
  // needs its low limit not above its high one, so n must not be negative.
  if (b < 0) b += n;
  return std::clamp<int64_t>(b, 0, n);
}

// Element 0 along the first axis, as an integer extent.
int64_t first_extent(const Value& v) {
  const Tensor t = as_array(v, "a shape entry");
  // The order of these tests matters: a scalar has no shape()[0] to read, and a first extent of 0
  // would be a division by zero in the third test.
  if (t.ndim() == 0) throw IndexError("invalid index to scalar variable.");
  if (t.shape()[0] == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
  // Counts the elements behind one index of the first axis. Shapes [3] and [3, 1] pass and yield
  // their first number; [3, 2] has two per index and is refused.
  if (t.numel() / t.shape()[0] != 1) throw TypeError("only length-1 arrays can be converted to Python scalars");
  if (dtype_is_float(t.dtype())) {
    const double d = std::trunc(t.get_double(0));
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw ValueError("a Fill extent is out of range");
    return static_cast<int64_t>(d);
  }
  return t.get_int(0);
}

}  // namespace

// Evaluates a layer by its `op`. The evaluators for reshape, slice, sub and stack call back here
// for their inputs, and constant and shape_of end the recursion. A new kind of layer needs a
// branch here as well as its own evaluator.
Value MMdnnImporter::get_value(const Attributes& layer) {
  const std::string op = key(layer, keys::op).as_string(keys::op);
  // `value_depth_` counts the calls that are open now, not the layers visited, so a wide stack
  // does not use it up. Without the limit a cycle would recurse until the call stack ran out. The
  // test precedes the increment, so throwing here leaves the count balanced.
  if (value_depth_ >= kMaxValueDepth)
    throw ValueError("shape expression nests deeper than " + std::to_string(kMaxValueDepth) + " layers (a cycle?)");
  // The destructor lowers the count on each way out, exceptions included. Otherwise a failed
  // evaluation would leave the importer's counter raised for the next one.
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } depth(value_depth_);
  if (op == "constant") return get_value_constant(layer);
  if (op == "shape_of") return get_value_shape_of(layer);
  if (op == "reshape") return get_value_reshape(layer);
  if (op == "slice") return get_value_slice(layer);
  if (op == "sub") return get_value_sub(layer);
  if (op == "stack") return get_value_stack(layer);
  throw AttributeError("'MMdnnImporter' object has no attribute 'get_value_" + op + "'");
}

Value MMdnnImporter::get_value_constant(const Attributes& layer) { return key(layer, keys::np_tensor); }

// Read from the shape_of layer's own record, not from its input, so whoever adds such a layer must
// store there the shape being asked for.
Value MMdnnImporter::get_value_shape_of(const Attributes& layer) { return key(layer, keys::output_shape); }

// The new shape is not applied: the input's value passes through in its old arrangement, so a 2 x
// 1 array reshaped to [2] still arrives as 2 x 1.
Value MMdnnImporter::get_value_reshape(const Attributes& layer) {
  return get_value(get_node_by_name(key(layer, "input").as_string("input")));
}

Value MMdnnImporter::get_value_sub(const Attributes& layer) {
  // Operands are looked up by layer name and may be lists, numbers or arrays; `as_array` brings
  // both to one form before the subtraction.
  const Value x = get_value(get_node_by_name(key(layer, "x").as_string("x")));
  const Value y = get_value(get_node_by_name(key(layer, "y").as_string("y")));
  return Value(ops::sub(as_array(x, "x"), as_array(y, "y")));
}

// Stacking is done as a join along a new unit axis. Three parts of shape [2] on axis 0 become [1,
// 2] each and [3, 2] together; on axis -1 they become [2, 1] each and [2, 3] together.
Value MMdnnImporter::get_value_stack(const Attributes& layer) {
  const RecordList& entries = key(layer, "_values").as_records("_values");
  const int64_t axis = key(layer, "axis").as_int("axis");
  std::vector<Tensor> parts;
  for (const Attributes& entry : entries) {
    const Value* input = entry.find(keys::input);
    // An entry either names another layer to evaluate or carries its number inline. One with
    // neither ends in a KeyError.
    const Value v = input ? get_value(get_node_by_name(input->as_string("input"))) : key(entry, keys::np_tensor);
    parts.push_back(as_array(v, "a stacked value"));
  }
  if (parts.empty()) throw ValueError("need at least one array to stack");
  const Shape& shape = parts[0].shape();
  for (const Tensor& p : parts)
    if (p.shape() != shape) throw ValueError("all input arrays must have the same shape");
  // The result has one axis more than the parts, so rank-1 parts allow an axis from -2 to 1.
  const auto nd = static_cast<int64_t>(shape.size()) + 1;
  if (axis < -nd || axis >= nd)
    throw ValueError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " + std::to_string(nd));
  const int64_t at = axis < 0 ? axis + nd : axis;
  // Copied before the loop below replaces parts[0], which `shape` comes from.
  Shape expanded = shape;
  expanded.insert(expanded.begin() + at, 1);
  for (Tensor& p : parts) p = ops::reshape(p, expanded);
  return Value(ops::concatenate(parts, at));
}

// Every listed axis is cut, each by the bounds at its first place in `axes`. An
// `end` of 0 stands for the whole axis, as in the slice layers this reader writes.
Value MMdnnImporter::get_value_slice(const Attributes& layer) {
  const Value in = get_value(get_node_by_name(key(layer, "input").as_string("input")));
  const IntList& axes = key(layer, "axes").as_ints("axes");
  const Value& begin = key(layer, "begin");
  const Value& end = key(layer, "end");
  Tensor t = as_array(in, "a sliced value");
  if (t.ndim() == 0) throw IndexError("too many indices for array: array is 0-dimensional, but 1 were indexed");
  // Comes after the scalar test, so a scalar is refused even when nothing is cut. The input goes
  // back unconverted: a shape list stays a list.
  if (axes.empty()) return in;
  const Shape& shape = t.shape();
  // Starts as a copy of the whole array: from 0, step 1, full count. Axes that are not cut keep
  // these values.
  IntList from(shape.size(), 0), step(shape.size(), 1), count(shape.begin(), shape.end());
  std::vector<bool> cut(shape.size(), false);
  for (size_t p = 0; p < axes.size(); ++p) {
    const int64_t i = axes[p];
    if (i < 0) continue;
    if (i > kMaxSliceAxis) throw ValueError("Axes goes too high, currently not handled");
    if (i >= t.ndim())
      throw IndexError("too many indices for array: array is " + std::to_string(t.ndim()) + "-dimensional, but " +
                       std::to_string(i + 1) + " were indexed");
    const auto a = static_cast<size_t>(i);
    if (cut[a]) continue;
    cut[a] = true;
    const int64_t n = shape[a];
    // Bounds are found by place in `axes`, not by axis number: with axes [1], axis 1 is cut by
    // begin[0] and end[0].
    const int64_t e_raw = bound(end, p, "end");
    const int64_t b = clamp_bound(bound(begin, p, "begin"), n);
    // The raw end is tested, since clamping can also produce 0: on an extent of 5, an end of -5
    // clamps to 0 and leaves nothing, whereas a stated 0 with begin 1 leaves 4 elements.
    const int64_t e = e_raw == 0 ? n : clamp_bound(e_raw, n);
    from[a] = b;
    // An end before the begin gives an empty cut, not a negative count.
    count[a] = std::max<int64_t>(e - b, 0);
  }
  return Value(ops::strided_slice(t, from, step, count));
}

namespace {

using layers::shape_failure;

bool is_scalar_shape(const IntList& s) { return s.empty() || s == IntList{1}; }
// A row or column such as [1, 4] or [4, 1] also counts as one axis; an empty shape does not.
bool is_1d_shape(const IntList& s) { return s.size() == 1 || (s.size() == 2 && (s[0] == 1 || s[1] == 1)); }

// The layers that feed `name` only: its ancestors, less those (and their own
// ancestors) that also feed a layer outside that set, which keep their place.
std::vector<std::string> private_ancestry(const LayerGraph& g, const std::string& name) {
  // First pass: a breadth-first walk up from `name`. `seen` lets each ancestor in once, which also
  // ends the walk on a cycle.
  std::vector<std::string> order;
  std::unordered_set<std::string> seen;
  std::deque<std::string> queue{name};
  while (!queue.empty()) {
    const std::string cur = queue.front();
    queue.pop_front();
    for (const std::string& p : g.predecessors(cur))
      if (p != name && seen.insert(p).second) {
        order.push_back(p);
        queue.push_back(p);
      }
  }
  // Second pass: an ancestor with a consumer outside the set must stay, and one such consumer is
  // enough to decide it.
  std::unordered_set<std::string> shared;
  std::deque<std::string> keep;
  for (const std::string& a : order)
    for (const std::string& s : g.successors(a))
      if (s != name && !seen.count(s)) {
        if (shared.insert(a).second) keep.push_back(a);
        break;
      }
  // Third pass: whatever feeds a kept layer is kept too. If A feeds B, and B feeds both `name` and
  // an outside layer, B is shared and A follows, so neither is returned.
  while (!keep.empty()) {
    const std::string cur = keep.front();
    keep.pop_front();
    for (const std::string& p : g.predecessors(cur))
      if (seen.count(p) && shared.insert(p).second) keep.push_back(p);
  }
  std::vector<std::string> out;
  for (const std::string& a : order)
    if (!shared.count(a)) out.push_back(a);
  return out;
}

void import_Fill(MMdnnImporter& r, const IRNode& n) {
  const std::string name = r.gen_name(n.name());
  const Attributes& dims = r.get_node_from_graph(n, 0);
  const std::string dims_name = r.gen_name(MMdnnImporter::get_dnn_node_input(n, 0));
  const Attributes& value = r.get_node_from_graph(n, 1);
  const std::string value_name = r.gen_name(MMdnnImporter::get_dnn_node_input(n, 1));
  if (!is_scalar_shape(layers::output_shape_of(value, value_name)))
    shape_failure(r, name, {dims_name, value_name}, "Fill value must be a scalar");
  if (!is_1d_shape(layers::output_shape_of(dims, dims_name)))
    shape_failure(r, name, {dims_name, value_name}, "Fill dims must be 1D");

  // A bare node for now: `private_ancestry` starts from it and needs the two edges below to walk
  // up. The shape checks come first because `shape_failure` deals with the failing node itself.
  r.nxgraph->add_node(name, Attributes{{keys::op, "constant"}});
  r.nxgraph->add_edge(dims_name, name);
  r.nxgraph->add_edge(value_name, name);

  IntList shape;
  const Value* records = dims.find("_values");
  if (!records)
    throw KeyError("its dims, " + dims_name + " (" + std::string(dims.op()) +
                   "), are no stack of shape expressions (it has no \"_values\"); Fill reads its extents from one");
  // Each stacked entry gives one extent, in order. The entry is itself handed to `get_value`, so
  // it needs an `op` of its own.
  for (const Attributes& entry : records->as_records("_values")) shape.push_back(first_extent(r.get_value(entry)));
  const Tensor fill = as_array(constant_value(value, "its value", value_name), "the Fill value");
  if (fill.numel() < 1) throw IndexError("its value, " + value_name + ", holds no number to fill with");
  const double element = fill.get_double(0);
  const Value* dtype = value.find("dtype");
  if (!dtype) throw KeyError("its value, " + value_name + ", has no \"dtype\" for the filled constant");
  layers::checked_numel(shape, n.name());  // a negative or huge extent is no array
  Tensor out = Tensor::zeros(DType::Float32, shape);
  float* p = out.mutable_data_as<float>();
  for (int64_t i = 0; i < out.numel(); ++i) p[i] = static_cast<float>(element);

  // Must follow the evaluation of the extents, which looks layers up by name and would miss those
  // removed here.
  r.nxgraph->remove_nodes_from(private_ancestry(*r.nxgraph, name));
  // What still feeds other layers stays, but no longer feeds the constant.
  for (const std::string& p_name : r.nxgraph->predecessors(name)) r.nxgraph->remove_edge(p_name, name);
  // Supplies the attributes that the bare node added earlier under this name lacked.
  r.nxgraph->add_node(name, Attributes{{keys::op, "constant"},
                                       {keys::output_shape, shape},
                                       {"shape", shape},
                                       {"dtype", *dtype},
                                       {keys::np_tensor, std::move(out)}});
}

const HandlerRegistration reg{{"Fill", import_Fill}};

}  // namespace

}  // namespace ovm::mmdnn_frontend
