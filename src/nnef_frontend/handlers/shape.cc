// Shape handlers: concat, split, pad, the reductions, reshape, squeeze,
// unsqueeze, slice, transpose, stack and unstack.
//
// They work in the model's own axis order (NCHW for 4-D activations); the layout
// pass reorders 4-D shapes afterwards. Attributes the pass does not convert (a
// reduction's axes, a pad's head and tail) are written in NHWC order here.
#include "nnef_frontend/handlers/shape.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/keys.h"
#include "nnef_frontend/dispatch.h"
#include "core/text.h"

namespace ovm::nnef_frontend {

namespace {

const char* const kInvalidReshape = "Invalid reshape, number of elements in reshape does not match original shape";

// A failed shape check: the bare layer with the edges from its inputs stays in
// the graph so the caller can see where propagation stopped.
[[noreturn]] void refuse(NNEFImporter& r, const std::string& name, const std::vector<std::string>& refs,
                       const std::string& why) {
  r.nxgraph->add_node(name);
  for (const std::string& ref : refs) r.nxgraph->add_edge(ref, name);
  throw ShapeCheckError(r.nxgraph, name, why);
}

int64_t to_int(const Arg& a, std::string_view what) {
  if (a.kind == Arg::Kind::Int) return a.i;
  double v = a.number(what);
  // Truncation toward zero, as int() does; values no extent can hold are refused.
  if (!std::isfinite(v) || std::fabs(v) >= 9.0e18) throw ValueError(std::string(what) + " is out of range");
  return static_cast<int64_t>(v);
}

IntList int_list(const Arg& a, std::string_view what) {
  if (a.kind != Arg::Kind::List) throw TypeError(std::string(what) + " must be a list of integers, not " + a.repr());
  IntList out;
  out.reserve(a.items.size());
  for (const Arg& item : a.items) out.push_back(to_int(item, what));
  return out;
}

int64_t int_attrib(const Operation& op, std::string_view key) { return to_int(op.required_attrib(key), key); }

StringList tensor_names(const Operation& op, const Arg& list, std::string_view what) {
  if (list.kind != Arg::Kind::List) throw TypeError(op.name + " " + std::string(what) + " must be a list of tensors");
  StringList names;
  for (const Arg& a : list.items) {
    if (!a.is_identifier() && a.kind != Arg::Kind::String)
      throw TypeError(op.name + " " + std::string(what) + " must name tensors, not the literal " + a.repr());
    names.push_back(a.s);
  }
  return names;
}

// A list position as Python indexes: negative counts from the end.
size_t list_index(int64_t i, size_t n) {
  const int64_t size = static_cast<int64_t>(n);
  const int64_t k = i < 0 ? i + size : i;
  if (k < 0 || k >= size) throw IndexError("list index out of range");
  return static_cast<size_t>(k);
}

// Element count, or nullopt when it does not fit.
std::optional<int64_t> volume(const IntList& shape) {
  int64_t p = 1;
  for (int64_t e : shape)
    if (__builtin_mul_overflow(p, e, &p)) return std::nullopt;
  return p;
}

// --- concatenation and splitting -------------------------------------------------

void import_concat(NNEFImporter& r, const Operation& op) {
  const std::string& out = op.output("value");
  const StringList names = tensor_names(op, op.input("values"), "input 'values'");
  std::vector<IntList> shapes;
  for (const std::string& n : names) shapes.push_back(NNEFImporter::output_shape_of(r.nxgraph->attrs(n)));
  const int64_t axis = int_attrib(op, "axis");
  if (names.empty()) throw IndexError("list index out of range");

  const IntList& first = shapes.front();
  const int64_t rank = static_cast<int64_t>(first.size());
  // The layout pass renumbers the axis by its NCHW meaning, so it must name one.
  if (axis < 0 || axis >= rank) refuse(r, out, names, "The concat axis must be less than the rank of values[0]");
  for (int64_t i = 0; i < rank; ++i) {
    if (i == axis) continue;
    for (const IntList& s : shapes) {
      if (static_cast<int64_t>(s.size()) <= i) refuse(r, out, names, "The rank of values[i] must all be the same");
      if (s[i] != first[i])
        refuse(r, out, names, "The shapes of values[i] for all dimensions other than axis must be the same");
    }
  }
  for (const IntList& s : shapes)
    if (s.size() != first.size()) refuse(r, out, names, "The rank of values[i] must all be the same");

  IntList shape = first;
  for (size_t k = 1; k < shapes.size(); ++k)
    if (__builtin_add_overflow(shape[axis], shapes[k][axis], &shape[axis]))
      refuse(r, out, names, "The concat extent along axis " + std::to_string(axis) + " overflows 64-bit integers");
  r.add_layer(out, Attributes{{keys::op, "concat"}, {keys::values, names}, {"axis", axis}, {keys::output_shape, shape}}, names);
}

// One slice layer per piece of `value` along `axis`, every axis listed.
void add_pieces(NNEFImporter& r, const StringList& outputs, const std::string& value_name, const IntList& input_shape,
                size_t axis, const IntList& starts, const IntList& extents) {
  IntList axes(input_shape.size());
  for (size_t k = 0; k < axes.size(); ++k) axes[k] = static_cast<int64_t>(k);
  for (size_t k = 0; k < outputs.size(); ++k) {
    IntList begin(input_shape.size(), 0);
    begin[axis] = starts[k];
    IntList end = input_shape;
    end[axis] = starts[k] + extents[k];
    IntList shape = end;
    shape[axis] = end[axis] - begin[axis];
    r.add_layer(outputs[k],
                Attributes{{keys::op, "slice"}, {keys::input, value_name}, {"axes", axes}, {"begin", begin}, {"end", end},
                           {keys::output_shape, shape}},
                {value_name});
  }
}

void import_split(NNEFImporter& r, const Operation& op) {
  const StringList outputs = tensor_names(op, op.output_arg("values"), "result 'values'");
  const std::string& value_name = r.input_name(op, "value");
  const IntList input_shape = NNEFImporter::output_shape_of(r.input_node(op, "value"));
  const size_t axis = list_index(int_attrib(op, "axis"), input_shape.size());
  const IntList ratios = int_list(op.required_attrib("ratios"), "ratios");
  // Checked before any arithmetic; no ratios at all sum to 0, a division by zero.
  if (ratios.size() != outputs.size())
    throw ValueError("split of " + value_name + " has " + std::to_string(outputs.size()) + " results but " +
                     std::to_string(ratios.size()) + " ratios");
  if (ratios.empty()) throw ZeroDivisionError("division by zero");
  int64_t total = 0;
  for (int64_t q : ratios) {
    // A piece of no or negative extent has no meaning.
    if (q <= 0) throw ValueError("split ratios must be positive, found " + int_list_text(ratios));
    if (__builtin_add_overflow(total, q, &total)) throw ValueError("split ratios are too large: " + int_list_text(ratios));
  }
  const int64_t mu = input_shape[axis] / total;
  IntList starts, extents;
  int64_t c = 0;
  for (int64_t q : ratios) {
    starts.push_back(mu * c);
    extents.push_back(mu * q);
    c += q;
  }
  add_pieces(r, outputs, value_name, input_shape, axis, starts, extents);
}

// --- padding ---------------------------------------------------------------------

void import_pad(NNEFImporter& r, const Operation& op) {
  const std::string& out = op.output("output");
  const std::string& in = r.input_name(op, "input");
  const IntList in_shape = NNEFImporter::output_shape_of(r.input_node(op, "input"));
  const Arg& padding = op.required_attrib("padding");
  if (padding.kind != Arg::Kind::List) throw TypeError("padding must be a list of pairs, not " + padding.repr());
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (const Arg& p : padding.items) {
    if (p.kind != Arg::Kind::List || p.items.size() != 2)
      throw TypeError("padding must be a list of pairs, not " + padding.repr());
    pairs.emplace_back(to_int(p.items[0], "padding"), to_int(p.items[1], "padding"));
  }
  // The layer pads with a constant; any other border would compute something else.
  if (const Arg* border = op.attrib("border"))
    if (border->kind == Arg::Kind::String && border->s != "constant")
      throw ValueError("pad " + out + ": border '" + shown_name(border->s) + "' is not supported, only 'constant'");
  if (pairs.size() != in_shape.size()) refuse(r, out, {in}, "Dimensions of padding and input do not match");

  // head and tail in the NHWC order the output shape takes after the layout
  // pass; shapes of other ranks (below four as well as above) are not
  // reordered, so neither are they.
  std::vector<size_t> order{0, 2, 3, 1};
  if (pairs.size() != 4) {
    order.resize(pairs.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  }
  IntList head, tail, flat;
  for (size_t k : order) {
    head.push_back(pairs[k].first);
    tail.push_back(pairs[k].second);
  }
  IntList shape = in_shape;
  for (size_t i = 0; i < pairs.size(); ++i) {
    shape[i] += pairs[i].first + pairs[i].second;
    flat.push_back(pairs[i].first);
    flat.push_back(pairs[i].second);
  }
  // The pad value of the model is kept: padding with 0 instead would change the result.
  Value value{int64_t{0}};
  if (const Arg* v = op.attrib("value"); v && v->is_number() && v->number("value") != 0.0) value = Value(v->number("value"));
  r.add_layer(out,
              Attributes{{keys::op, "pad"}, {keys::input, in}, {"padding", flat}, {"head", head}, {"tail", tail},
                         {"value", value}, {keys::output_shape, shape}},
              {in});
}

// --- reshape, squeeze, unsqueeze ---------------------------------------------------

[[noreturn]] void fail_reshape(NNEFImporter& r, const std::string& out, const std::string& in) {
  console::print(kInvalidReshape);
  r.nxgraph->add_node(out);
  r.nxgraph->add_edge(in, out);
  throw ShapePropagationError(r.nxgraph, out);
}

void import_reshape(NNEFImporter& r, const Operation& op) {
  const std::string& out = op.output("output");
  const std::string& in = r.input_name(op, "input");
  const IntList in_shape = NNEFImporter::output_shape_of(r.input_node(op, "input"));
  const IntList target = int_list(op.required_attrib("shape"), "shape");

  // The target shape replaces the axes [axis_start, axis_start + axis_count) of
  // the input (by default all of them); the others pass unchanged.
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  const Arg* start_arg = op.attrib("axis_start");
  const Arg* count_arg = op.attrib("axis_count");
  const int64_t start = start_arg ? to_int(*start_arg, "axis_start") : 0;
  int64_t count = count_arg ? to_int(*count_arg, "axis_count") : -1;
  if (start < 0 || start > rank) throw ValueError("reshape " + out + ": axis_start is out of range");
  if (count == -1) count = rank - start;
  if (count < 0 || start + count > rank) throw ValueError("reshape " + out + ": axis_count is out of range");
  const IntList range(in_shape.begin() + start, in_shape.begin() + start + count);

  std::vector<double> dims;
  for (size_t i = 0; i < target.size(); ++i) {
    int64_t e = target[i];
    if (e == 0) e = in_shape.at(list_index(start + static_cast<int64_t>(i), in_shape.size()));
    dims.push_back(static_cast<double>(e));
  }
  auto last_free = std::find(dims.rbegin(), dims.rend(), -1.0);
  if (last_free != dims.rend()) {
    auto v = volume(range);
    if (!v) fail_reshape(r, out, in);
    double q = static_cast<double>(*v);
    for (double d : dims) {
      if (d == -1.0) continue;
      // No extent makes a zero-size target hold the input's elements.
      if (d == 0.0) fail_reshape(r, out, in);
      q /= d;
    }
    if (!std::isfinite(q) || std::fabs(q) >= 9.0e18) fail_reshape(r, out, in);
    *last_free = std::trunc(q);
  }
  IntList resolved(in_shape.begin(), in_shape.begin() + start);
  for (double d : dims) resolved.push_back(static_cast<int64_t>(d));
  resolved.insert(resolved.end(), in_shape.begin() + start + count, in_shape.end());
  // Negative extents could multiply to the right count and still be no shape.
  const bool negative = std::any_of(resolved.begin(), resolved.end(), [](int64_t e) { return e < 0; });
  if (negative || volume(in_shape) != volume(resolved) || !volume(in_shape)) fail_reshape(r, out, in);
  r.add_layer(out, Attributes{{keys::op, "reshape"}, {keys::input, in}, {"shape", resolved}, {keys::output_shape, resolved}},
              {in});
}

void import_squeeze(NNEFImporter& r, const Operation& op) {
  const std::string& out = op.output("output");
  const std::string& in = r.input_name(op, "input");
  const IntList in_shape = NNEFImporter::output_shape_of(r.input_node(op, "input"));
  const IntList axes = int_list(op.required_attrib("axes"), "axes");
  IntList shape;
  for (size_t i = 0; i < in_shape.size(); ++i)
    if (std::find(axes.begin(), axes.end(), static_cast<int64_t>(i)) == axes.end()) shape.push_back(in_shape[i]);
  if (volume(in_shape) != volume(shape) || !volume(shape)) refuse(r, out, {in}, kInvalidReshape);
  for (int64_t a : axes)
    if (a >= static_cast<int64_t>(in_shape.size())) refuse(r, out, {in}, "All items in axes must be less than rank of input");
  r.add_layer(out,
              Attributes{{keys::op, "reshape"}, {keys::input, in}, {"shape", shape}, {keys::output_shape, shape},
                         {"maintain_format", false}},
              {in});
}

void import_unsqueeze(NNEFImporter& r, const Operation& op) {
  const std::string& out = op.output("output");
  const std::string& in = r.input_name(op, "input");
  IntList shape = NNEFImporter::output_shape_of(r.input_node(op, "input"));
  const IntList axes = int_list(op.required_attrib("axes"), "axes");
  for (int64_t a : axes) {
    // List insertion: past the end appends, negative counts from the end.
    const int64_t n = static_cast<int64_t>(shape.size());
    const int64_t at = a < 0 ? std::max<int64_t>(0, n + a) : std::min(a, n);
    shape.insert(shape.begin() + at, 1);
  }
  for (int64_t a : axes)
    if (a >= static_cast<int64_t>(shape.size())) refuse(r, out, {in}, "All items in axes must be less than rank of output");
  r.add_layer(out, Attributes{{keys::op, "reshape"}, {keys::input, in}, {"shape", shape}, {keys::output_shape, shape}}, {in});
}

// --- slicing -----------------------------------------------------------------------

void import_slice(NNEFImporter& r, const Operation& op) {
  const std::string& out = op.output("output");
  const std::string& in = r.input_name(op, "input");
  const IntList in_shape = NNEFImporter::output_shape_of(r.input_node(op, "input"));
  const IntList axes = int_list(op.required_attrib("axes"), "axes");
  const IntList begin = int_list(op.required_attrib("begin"), "begin");
  const IntList end = int_list(op.required_attrib("end"), "end");
  // The layer has no step; dropping one would silently take other elements.
  if (const Arg* stride = op.attrib("stride")) {
    IntList steps = int_list(*stride, "stride");
    if (std::any_of(steps.begin(), steps.end(), [](int64_t s) { return s != 1; }))
      throw ValueError("slice " + out + ": a stride other than 1 is not supported");
  }
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  for (int64_t a : axes)
    if (a < 0) refuse(r, out, {in}, "All items in axes must be non-negative");
  for (int64_t a : axes)
    if (a >= rank) refuse(r, out, {in}, "All items in axes must be less than the rank of input");
  if (begin.size() < axes.size() || end.size() < axes.size()) throw IndexError("list index out of range");

  // Stored over every axis with resolved positions: the layout pass reorders a
  // 4-D slice's begin and end with its shape but never renumbers axes, so only a
  // full-rank slice stays right after it, and the writer gets no position that
  // needs the input's extent to read.
  IntList all_axes(in_shape.size()), first(in_shape.size(), 0), stop = in_shape;
  for (size_t k = 0; k < all_axes.size(); ++k) all_axes[k] = static_cast<int64_t>(k);
  for (size_t i = 0; i < axes.size(); ++i) {
    const int64_t extent = in_shape[axes[i]];
    // Negative positions count from the end and an end of 0 is the full extent;
    // positions past either end are clamped to it.
    auto position = [&](int64_t p) { return std::clamp<int64_t>(p < 0 ? p + extent : p, -1, extent); };
    const int64_t b = position(begin[i]);
    const int64_t e = end[i] == 0 ? extent : position(end[i]);
    if (b < 0 || e < b) refuse(r, out, {in}, "The slice range must lie within the input and not be reversed");
    first[axes[i]] = b;
    stop[axes[i]] = e;
  }
  IntList shape(in_shape.size());
  for (size_t k = 0; k < shape.size(); ++k) shape[k] = stop[k] - first[k];
  r.add_layer(out,
              Attributes{{keys::op, "slice"}, {keys::input, in}, {"axes", all_axes}, {"begin", first}, {"end", stop},
                         {keys::output_shape, shape}},
              {in});
}

// --- transposition -----------------------------------------------------------------

void import_transpose(NNEFImporter& r, const Operation& op) {
  const std::string& out = op.output("output");
  const std::string& in = r.input_name(op, "input");
  const IntList in_shape = NNEFImporter::output_shape_of(r.input_node(op, "input"));
  const IntList given_axes = int_list(op.required_attrib("axes"), "axes");
  IntList axes = given_axes;
  // Fewer axes than the input has permute the leading ones; the rest stay.
  const size_t given = axes.size();
  std::vector<bool> seen(std::max(given, in_shape.size()), false);
  bool permutation = given <= in_shape.size();
  for (int64_t& a : axes) {
    if (a < 0) a += static_cast<int64_t>(in_shape.size());  // counted from the end, as before
    permutation = permutation && a >= 0 && a < static_cast<int64_t>(given) && !seen[static_cast<size_t>(a)];
    if (permutation) seen[static_cast<size_t>(a)] = true;
  }
  if (!permutation)
    refuse(r, out, {in},
           "transpose " + out + ": the axes " + int_list_text(given_axes) + " are not a permutation of the first " +
               std::to_string(std::min(given, in_shape.size())) + " axes of its input of shape " +
               int_list_text(in_shape));
  IntList stored = given_axes;
  for (size_t k = given; k < in_shape.size(); ++k) {
    axes.push_back(static_cast<int64_t>(k));
    stored.push_back(static_cast<int64_t>(k));
  }
  IntList shape;
  for (int64_t a : axes) shape.push_back(in_shape[static_cast<size_t>(a)]);
  r.add_layer(out, Attributes{{keys::op, "transpose"}, {keys::input, in}, {"axes", stored}, {keys::output_shape, shape}},
              {in});
}

// --- pass-throughs -------------------------------------------------------------------

// A layer that passes its input on unchanged: a reshape to the input's own shape.
void add_pass_through(NNEFImporter& r, const std::string& out, const std::string& in) {
  const IntList shape = NNEFImporter::output_shape_of(r.nxgraph->attrs(in));
  r.add_layer(out, Attributes{{keys::op, "reshape"}, {keys::input, in}, {"shape", shape}, {keys::output_shape, shape}},
              {in});
}

void import_copy(NNEFImporter& r, const Operation& op) { add_pass_through(r, op.output("y"), r.input_name(op, "x")); }

// Each of the results is the input itself.
void import_copy_n(NNEFImporter& r, const Operation& op) {
  const std::string& in = r.input_name(op, "x");
  for (const std::string& out : tensor_names(op, op.output_arg("y"), "result 'y'")) add_pass_through(r, out, in);
}

// --- stacking and unstacking ---------------------------------------------------------

void import_stack(NNEFImporter& r, const Operation& op) {
  const std::string& out = op.output("value");
  const StringList names = tensor_names(op, op.input("values"), "input 'values'");
  std::vector<IntList> shapes;
  for (const std::string& n : names) shapes.push_back(NNEFImporter::output_shape_of(r.nxgraph->attrs(n)));
  const int64_t axis = int_attrib(op, "axis");
  if (names.empty()) throw IndexError("list index out of range");
  IntList shape = shapes.front();
  if (axis < 0 || axis > static_cast<int64_t>(shape.size())) refuse(r, out, names, "Invalid stack axis");
  // The first shape stands for all: others would not fill the stacked layout.
  for (const IntList& s : shapes)
    if (s != shapes.front()) refuse(r, out, names, "The shapes of values[i] must all be the same");
  shape.insert(shape.begin() + axis, static_cast<int64_t>(names.size()));
  r.add_layer(out, Attributes{{keys::op, "stack"}, {keys::values, names}, {"axis", axis}, {keys::output_shape, shape}}, names);
}

// Each result is the input's piece k along `axis` (a slice named after the result
// with "_slice") without that axis (a reshape named after the result), so later
// operations find every result as a layer with its shape.
void import_unstack(NNEFImporter& r, const Operation& op) {
  const StringList outputs = tensor_names(op, op.output_arg("values"), "result 'values'");
  const std::string& value_name = r.input_name(op, "value");
  const IntList input_shape = NNEFImporter::output_shape_of(r.input_node(op, "value"));
  const size_t axis = list_index(int_attrib(op, "axis"), input_shape.size());
  if (static_cast<int64_t>(outputs.size()) != input_shape[axis])
    throw ValueError("unstack of " + value_name + " has " + std::to_string(outputs.size()) +
                     " results for an axis of extent " + std::to_string(input_shape[axis]));
  StringList pieces;
  IntList starts, extents;
  for (size_t k = 0; k < outputs.size(); ++k) {
    pieces.push_back(outputs[k] + "_slice");
    starts.push_back(static_cast<int64_t>(k));
    extents.push_back(1);
  }
  add_pieces(r, pieces, value_name, input_shape, axis, starts, extents);
  IntList shape = input_shape;
  shape.erase(shape.begin() + static_cast<int64_t>(axis));
  for (size_t k = 0; k < outputs.size(); ++k)
    r.add_layer(outputs[k],
                Attributes{{keys::op, "reshape"}, {keys::input, pieces[k]}, {"shape", shape}, {keys::output_shape, shape},
                           {"maintain_format", false}},
                {pieces[k]});
}

}  // namespace

// --- reductions ----------------------------------------------------------------------

void import_reduce(NNEFImporter& r, const Operation& op, const std::string& op_name) {
  const std::string& out = op.output("output");
  const std::string& in = r.input_name(op, "input");
  const IntList in_shape = NNEFImporter::output_shape_of(r.input_node(op, "input"));
  IntList axes = int_list(op.required_attrib("axes"), "axes");
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  for (int64_t a : axes)
    if (a < 0) refuse(r, out, {in}, "All items in axes must be non-negative");
  for (int64_t a : axes)
    if (a >= rank) refuse(r, out, {in}, "All items in axes must be less than the rank of input");
  if (std::set<int64_t>(axes.begin(), axes.end()).size() != axes.size())
    refuse(r, out, {in}, "All items in axes must be unique");

  IntList shape;
  for (int64_t i = 0; i < rank; ++i)
    shape.push_back(std::find(axes.begin(), axes.end(), i) != axes.end() ? 1 : in_shape[i]);
  if (rank == 4) {
    for (int64_t& a : axes) a = a == 0 ? 0 : (a == 1 ? 3 : a - 1);
    std::sort(axes.begin(), axes.end());
  }
  r.add_layer(out, Attributes{{keys::op, op_name}, {keys::input, in}, {"axes", axes}, {keys::output_shape, shape}}, {in});
}

namespace {

void import_max_reduce(NNEFImporter& r, const Operation& op) { import_reduce(r, op, "max_reduce"); }
void import_mean_reduce(NNEFImporter& r, const Operation& op) { import_reduce(r, op, "mean_reduce"); }
void import_min_reduce(NNEFImporter& r, const Operation& op) { import_reduce(r, op, "min_reduce"); }
// A normalized sum divides by the element count: it is a mean.
void import_sum_reduce(NNEFImporter& r, const Operation& op) {
  const Arg* normalize = op.attrib("normalize");
  const bool mean = normalize && normalize->kind == Arg::Kind::Bool && normalize->b;
  import_reduce(r, op, mean ? "mean_reduce" : "sum_reduce");
}

const HandlerRegistration registered{
    {"concat", import_concat},         {"split", import_split},           {"pad", import_pad},
    {"max_reduce", import_max_reduce}, {"mean_reduce", import_mean_reduce}, {"min_reduce", import_min_reduce},
    {"sum_reduce", import_sum_reduce}, {"reshape", import_reshape},       {"squeeze", import_squeeze},
    {"unsqueeze", import_unsqueeze},   {"slice", import_slice},           {"transpose", import_transpose},
    {"stack", import_stack},           {"unstack", import_unstack},       {"copy", import_copy},
    {"copy_n", import_copy_n}};

}  // namespace

}  // namespace ovm::nnef_frontend
