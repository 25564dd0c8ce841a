// Shape handlers that cut, pick, pad, resize or reduce: Slice, Split, Gather,
// Pad, Resize and ReduceMean. Slice, Split and Gather fold known values.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/bounded_alloc.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/text.h"
#include "onnx_frontend/handlers/shape.h"

namespace ovm::onnx_frontend {

namespace {

using namespace shape_ops;

// --- Slice -----------------------------------------------------------------------------------

// The slice parameters as the node gives them, one entry per listed axis.
struct SliceParams {
  IntList begin, end;
  std::optional<IntList> axes, steps;
};

// One entry per sliced axis: its bounds (normalised where the extent is known)
// and the extent it leaves (-1 where unknown).
struct Cut {
  int64_t axis, begin, end, step, extent;
};

// The parameter lists completed to one entry per input dimension.
struct SliceLists {
  IntList axes, begin, end, strides;
};

// Starts and ends must be known; axes and steps fall back to their defaults.
// Nothing (after the warning) when the slice cannot be made.
std::optional<SliceParams> slice_params_from_inputs(ONNXImporter& r, const onnx::NodeProto& node,
                                                    const std::string& name) {
  const Attributes& starts_layer = r.input_layer(node, 1);
  const Attributes& ends_layer = r.input_layer(node, 2);
  const Tensor* starts = value_of(starts_layer);
  if (!starts) {
    console::print("WARNING: Cannot determine start tensor for slice node " + shown_name(name) +
        ". Cannot generate slice node.");
    // The cause names the ends too when they are no constant either.
    std::string why = "the parameter starts ('" + shown_name(node.input(1)) + "') " + r.not_constant(node.input(1));
    if (!value_of(ends_layer))
      why += "; the parameter ends ('" + shown_name(node.input(2)) + "') " + r.not_constant(node.input(2));
    note_unconverted(r, node, why);
    return std::nullopt;
  }
  const Tensor* ends = value_of(ends_layer);
  if (!ends) {
    console::print("WARNING: Cannot determine end tensor for slice node " + shown_name(name) +
        ". Cannot generate slice node.");
    note_unconverted(r, node, "the parameter ends ('" + shown_name(node.input(2)) + "') " +
        r.not_constant(node.input(2)));
    return std::nullopt;
  }
  SliceParams p{int_values(r, node, *starts), int_values(r, node, *ends), std::nullopt, std::nullopt};
  if (has_input(node, 3)) {
    if (const Tensor* v = value_of(r.input_layer(node, 3)))
      p.axes = int_values(r, node, *v);
    else
      console::print("WARNING: Cannot determine axes tensor. Defaulting");
  }
  if (has_input(node, 4)) {
    if (const Tensor* v = value_of(r.input_layer(node, 4)))
      p.steps = int_values(r, node, *v);
    else
      console::print("WARNING: Cannot determine stride values. Defaulting to 1");
  }
  return p;
}

SliceParams slice_params_from_attributes(const onnx::NodeProto& node) {
  return SliceParams{attr<IntList>(node, "starts").value_or(IntList{}), attr<IntList>(node, "ends").value_or(IntList{}),
                     attr<IntList>(node, "axes"), std::nullopt};
}

// The axes default to the leading ones, the steps to 1; the lists must agree.
void complete_defaults(const ONNXImporter& r, const onnx::NodeProto& node, SliceParams& p, int64_t rank) {
  if (!p.axes) p.axes = iota(static_cast<int64_t>(p.begin.size()));
  if (!p.steps) p.steps = IntList(p.axes->size(), 1);
  const size_t n = p.axes->size();
  if (p.begin.size() != n || p.end.size() != n || p.steps->size() != n)
    refuse(r, node, "has " + std::to_string(p.begin.size()) + " starts, " + std::to_string(p.end.size()) + " ends, " +
                        std::to_string(p.steps->size()) + " steps for " + std::to_string(n) + " axes");
  if (static_cast<int64_t>(n) > rank)
    refuse(r, node, "slices " + std::to_string(n) + " axes of a " + std::to_string(rank) + "-axis input");
}

// The axes of an input held without its leading 1 (more than four extents)
// counted on the shape the reader holds; an entry for the dropped axis that keeps
// it whole goes, any other is refused.
void to_held_axes(const ONNXImporter& r, const onnx::NodeProto& node, SliceParams& p, const Attributes& in_layer) {
  const Value* base = in_layer.find("base_shape");
  if (!base) return;
  const int64_t rank = static_cast<int64_t>(base->as_ints("base_shape").size());
  SliceParams held;
  held.axes.emplace();
  held.steps.emplace();
  for (size_t i = 0; i < p.axes->size(); ++i) {
    const int64_t a = (*p.axes)[i], whole = a < 0 ? a + rank : a;
    // The leading extent 1 may only be kept whole.
    if (whole == 0) {
      if ((*p.steps)[i] > 0 && p.begin[i] <= 0 && p.end[i] >= 1) continue;
      require_whole_input(r, node, in_layer);
    }
    held.axes->push_back(whole > 0 && whole < rank ? whole - 1 : a);
    held.begin.push_back(p.begin[i]);
    held.end.push_back(p.end[i]);
    held.steps->push_back((*p.steps)[i]);
  }
  p = std::move(held);
}

// Elements a cut of `span` positions takes with steps of |step|: ceil(span / |step|),
// free of the overflow of span + step - 1 when a model gives a step near the 64-bit limit.
int64_t step_count(int64_t span, int64_t step) {
  if (span <= 0) return 0;
  const uint64_t mag = step < 0 ? 0 - static_cast<uint64_t>(step) : static_cast<uint64_t>(step);
  return static_cast<int64_t>(1 + (static_cast<uint64_t>(span) - 1) / mag);
}

// Bounds of one axis of known extent `dim`, clamped as ONNX clamps them; a
// reverse slice that runs to index 0 ends at -1.
void bound_cut(Cut& cut, int64_t dim) {
  int64_t b = cut.begin < 0 ? cut.begin + dim : cut.begin;
  int64_t e = cut.end < 0 ? cut.end + dim : cut.end;
  if (cut.step > 0) {
    b = std::clamp<int64_t>(b, 0, dim);
    e = std::clamp<int64_t>(e, 0, dim);
    cut.extent = step_count(e - b, cut.step);
  } else {
    b = std::clamp<int64_t>(b, 0, dim - 1);
    e = std::clamp<int64_t>(e, -1, dim - 1);
    cut.extent = step_count(b - e, cut.step);
  }
  cut.begin = b;
  cut.end = e;
}

// One cut per listed axis, in axis order, so that the completed lists hold
// entry d for axis d.
std::vector<Cut> slice_cuts(const ONNXImporter& r, const onnx::NodeProto& node, const SliceParams& p,
                            const IntList& in_shape) {
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  std::vector<Cut> cuts;
  std::vector<bool> seen(static_cast<size_t>(rank), false);
  const std::optional<size_t> batch_at = batch_position(in_shape);
  for (size_t i = 0; i < p.axes->size(); ++i) {
    int64_t axis = (*p.axes)[i];
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank)
      refuse(r, node,
             "axis " + std::to_string((*p.axes)[i]) + " is outside its " + std::to_string(rank) + "-axis input");
    if (seen[static_cast<size_t>(axis)]) refuse(r, node, "slices axis " + std::to_string(axis) + " twice");
    seen[static_cast<size_t>(axis)] = true;
    const int64_t step = (*p.steps)[i];
    if (step == 0) refuse(r, node, "has a step of 0");
    int64_t dim = in_shape[static_cast<size_t>(axis)];
    // The batch's unknown extent is the batch the reader substitutes later.
    if (dim == -1 && batch_at && *batch_at == static_cast<size_t>(axis)) dim = r.batch;
    Cut cut{axis, p.begin[i], p.end[i], step, -1};
    if (dim >= 0) bound_cut(cut, dim);
    cuts.push_back(cut);
  }
  std::sort(cuts.begin(), cuts.end(), [](const Cut& x, const Cut& y) { return x.axis < y.axis; });
  return cuts;
}

IntList sliced_shape(const IntList& in_shape, const std::vector<Cut>& cuts) {
  IntList out = in_shape;
  for (const Cut& c : cuts) out[static_cast<size_t>(c.axis)] = c.extent;
  return out;
}

// Uncut dimensions take their whole extent (-1 where unknown) with step 1.
SliceLists complete_lists(const IntList& in_shape, const std::vector<Cut>& cuts) {
  SliceLists l;
  size_t next = 0;
  for (int64_t d = 0; d < static_cast<int64_t>(in_shape.size()); ++d) {
    l.axes.push_back(d);
    if (next < cuts.size() && cuts[next].axis == d) {
      const Cut& c = cuts[next++];
      l.begin.push_back(c.begin);
      l.end.push_back(c.end);
      l.strides.push_back(c.step);
    } else {
      l.begin.push_back(0);
      l.end.push_back(in_shape[static_cast<size_t>(d)]);
      l.strides.push_back(1);
    }
  }
  return l;
}

// The slice of a known value, recomputed on the value's own extents, which are
// all known.
Tensor fold_slice(const Tensor& value, const std::vector<Cut>& cuts) {
  const size_t rank = value.shape().size();
  IntList b(rank, 0), step(rank, 1), count(value.shape());
  for (const Cut& c : cuts) {
    const size_t d = static_cast<size_t>(c.axis);
    const int64_t dim = value.shape()[d];
    int64_t lo = c.begin < 0 ? c.begin + dim : c.begin;
    int64_t hi = c.end < 0 && c.extent < 0 ? c.end + dim : c.end;
    if (c.step > 0) {
      lo = std::clamp<int64_t>(lo, 0, dim);
      hi = std::clamp<int64_t>(hi, 0, dim);
      count[d] = step_count(hi - lo, c.step);
    } else {
      lo = std::clamp<int64_t>(lo, 0, dim - 1);
      hi = std::clamp<int64_t>(hi, -1, dim - 1);
      count[d] = step_count(lo - hi, c.step);
    }
    b[d] = count[d] > 0 ? lo : 0;
    step[d] = c.step;
  }
  return ops::strided_slice(value, b, step, count);
}

void import_Slice(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const std::string input = r.input_name(node, 0);
  const Attributes& in_layer = r.nxgraph->attrs(input);
  const IntList in_shape = in_layer.at(keys::output_shape).as_ints(keys::output_shape);
  const Value datatype = in_layer.at(keys::datatype);
  const Value format = in_layer.at(keys::format);

  std::optional<SliceParams> params =
      node.input_size() > 1 ? slice_params_from_inputs(r, node, name) : slice_params_from_attributes(node);
  if (!params) return;
  complete_defaults(r, node, *params, static_cast<int64_t>(ONNXImporter::full_shape(in_layer).size()));
  to_held_axes(r, node, *params, in_layer);
  const std::vector<Cut> cuts = slice_cuts(r, node, *params, in_shape);
  SliceLists lists = complete_lists(in_shape, cuts);

  std::optional<Tensor> value;
  if (const Tensor* v = value_of(in_layer)) value = value_as(r, node, *v, in_shape);

  r.nxgraph->add_node(name, Attributes{{keys::op, "slice"},
                                       {keys::input, input},
                                       {"axes", std::move(lists.axes)},
                                       {"begin", std::move(lists.begin)},
                                       {"end", std::move(lists.end)},
                                       {"strides", std::move(lists.strides)},
                                       {keys::datatype, datatype},
                                       {keys::format, format},
                                       {keys::output_shape, sliced_shape(in_shape, cuts)}});
  r.nxgraph->add_edge(input, name);
  Attributes& layer = r.nxgraph->attrs(name);
  // Sliced in the shape the reader holds: the layer is held as its input is.
  if (in_layer.contains("base_shape")) {
    IntList whole = layer.at(keys::output_shape).as_ints(keys::output_shape);
    whole.insert(whole.begin(), 1);
    layer.set("base_shape", whole);
  }
  if (value) layer.set(keys::np_tensor, fold_slice(*value, cuts));
}

// --- Split -----------------------------------------------------------------------------------

void import_Split(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string input = r.input_name(node, 0);
  const Attributes& in_layer = r.nxgraph->attrs(input);
  const IntList in_shape = ONNXImporter::full_shape(in_layer);
  const Value datatype = in_layer.at(keys::datatype);
  const Value format = in_layer.at(keys::format);
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  const int64_t outputs = node.output_size();
  if (outputs == 0) refuse(r, node, "has no outputs");

  int64_t axis = attr<int64_t>(node, "axis").value_or(0);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank)
    refuse(r, node, "axis " + std::to_string(attr<int64_t>(node, "axis").value_or(0)) + " is outside its " +
                        std::to_string(rank) + "-axis input");
  int64_t extent = in_shape[static_cast<size_t>(axis)];
  const std::optional<size_t> batch_at = batch_position(in_shape);
  if (extent == -1 && batch_at && *batch_at == static_cast<size_t>(axis)) extent = r.batch;

  IntList sizes = attr<IntList>(node, "split").value_or(IntList{});
  bool given = !sizes.empty();
  if (!given) {
    if (node.input_size() == 2 && has_input(node, 1)) {
      sizes = int_values(r, node, r.constant_input(node, 1, "split"));
      given = true;
    } else {
      if (extent < 0) refuse(r, node, "cannot divide an unknown extent into equal parts");
      // Parts of the rounded-up size; a smaller last part takes the rest.
      const int64_t part = (extent + outputs - 1) / outputs;
      if (part * (outputs - 1) > extent)
        refuse(r, node, "cannot divide " + std::to_string(extent) + " entries into " + std::to_string(outputs) +
                            " parts");
      sizes.assign(static_cast<size_t>(outputs), part);
      sizes.back() = extent - part * (outputs - 1);
    }
  }
  if (static_cast<int64_t>(sizes.size()) != outputs)
    refuse(r, node, "has " + std::to_string(sizes.size()) + " split sizes for " + std::to_string(outputs) +
                        " outputs");
  int64_t total = 0;
  for (int64_t s : sizes) {
    if (s < 0) refuse(r, node, "has the split size " + std::to_string(s));
    total = checked_add(r, node, total, s);
  }
  if (given && extent >= 0 && total != extent)
    refuse(r, node, "split sizes add up to " + std::to_string(total) + ", but the axis has " +
                        std::to_string(extent) + " entries");

  std::optional<Tensor> value;
  if (const Tensor* v = value_of(in_layer)) value = value_as(r, node, *v, in_shape);

  int64_t start = 0;
  for (int64_t k = 0; k < outputs; ++k) {
    const std::string& name = node.output(static_cast<int>(k));
    const size_t a = static_cast<size_t>(axis);
    IntList axes = iota(rank);
    IntList begin(static_cast<size_t>(rank), 0);
    IntList end = in_shape;
    IntList shape = in_shape;
    begin[a] = start;
    end[a] = start + sizes[static_cast<size_t>(k)];
    shape[a] = sizes[static_cast<size_t>(k)];
    r.nxgraph->add_node(name, Attributes{{keys::op, "slice"},
                                         {keys::input, input},
                                         {"axes", axes},
                                         {"begin", begin},
                                         {"end", end},
                                         {keys::datatype, datatype},
                                         {keys::format, format},
                                         {keys::output_shape, shape}});
    r.nxgraph->add_edge(input, name);
    start += sizes[static_cast<size_t>(k)];

    Attributes& layer = r.nxgraph->attrs(name);
    if (rank > 4) {
      if (shape[0] != 1) five_dim_error(r, node, name);
      IntList reduced;
      for (size_t i = 1; i < axes.size(); ++i) reduced.push_back(axes[i] - 1);
      layer.set("base_shape", shape);
      layer.set(keys::output_shape, IntList(shape.begin() + 1, shape.end()));
      layer.set("base_axes", axes);
      layer.set("base_begin", begin);
      layer.set("begin", IntList(begin.begin() + 1, begin.end()));
      layer.set("base_end", end);
      layer.set("end", IntList(end.begin() + 1, end.end()));
      layer.set("axes", reduced);
    }
    if (value) {
      IntList b(static_cast<size_t>(rank), 0);
      IntList count = value->shape();
      b[a] = begin[a];
      count[a] = sizes[static_cast<size_t>(k)];
      if (b[a] + count[a] > value->shape()[a])
        refuse(r, node, "split sizes reach past the " + std::to_string(value->shape()[a]) + " entries of its value");
      layer.set(keys::np_tensor, ops::strided_slice(*value, b, IntList(static_cast<size_t>(rank), 1), count));
    }
  }
}

// --- Gather ----------------------------------------------------------------------------------

Tensor gather(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& data, int64_t axis,
              const Tensor& indices) {
  const Shape& ds = data.shape();
  const int64_t dim = ds[static_cast<size_t>(axis)];
  IntList picks = int_values(r, node, indices);
  for (int64_t& i : picks) {
    int64_t given = i;
    if (i < 0) i += dim;
    if (i < 0 || i >= dim)
      refuse_index(r, node, "index " + std::to_string(given) + " is out of bounds for axis " + std::to_string(axis) +
                                " with size " + std::to_string(dim));
  }
  Shape out(ds.begin(), ds.begin() + axis);
  out.insert(out.end(), indices.shape().begin(), indices.shape().end());
  out.insert(out.end(), ds.begin() + axis + 1, ds.end());
  int64_t count = 1;
  for (int64_t d : out) count = checked_mul(r, node, count, d);
  if (count > kMaxFoldElements) refuse(r, node, "the gathered value is larger than the reader materialises");

  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= ds[static_cast<size_t>(d)];
  for (size_t d = static_cast<size_t>(axis) + 1; d < ds.size(); ++d) inner *= ds[d];
  if (data.dtype() == DType::String) {
    const auto& src = data.string_values();
    std::vector<std::string> values;
    values.reserve(static_cast<size_t>(count));
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t p : picks)
        for (int64_t k = 0; k < inner; ++k) values.push_back(src[static_cast<size_t>((o * dim + p) * inner + k)]);
    return Tensor::strings(std::move(out), std::move(values));
  }
  Tensor result = Tensor::zeros(data.dtype(), std::move(out));
  const size_t chunk = static_cast<size_t>(inner) * dtype_size(data.dtype());
  const auto* src = static_cast<const uint8_t*>(data.data());
  auto* dst = static_cast<uint8_t*>(result.mutable_data());
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t p : picks) {
      if (chunk) std::memcpy(dst, src + static_cast<size_t>(o * dim + p) * chunk, chunk);
      dst += chunk;
    }
  return result;
}

namespace {

// Whether the model gives `name` as a scalar rather than a list. The reader
// holds a scalar as a one-element list, so only the initializer or Constant
// node that gives the name tells the two apart; nothing where neither does.
std::optional<bool> scalar_in_model(ONNXImporter& r, const std::string& name) {
  const onnx::GraphProto& graph = r.onnx_graph();
  for (const onnx::TensorProto& init : graph.initializer())
    if (init.name() == name) return init.dims_size() == 0;
  for (const onnx::NodeProto& n : graph.node()) {
    if (n.op_type() != "Constant" || n.output_size() < 1 || n.output(0) != name) continue;
    for (const onnx::AttributeProto& a : n.attribute()) {
      if (a.name() == "value") return a.t().dims_size() == 0;
      if (a.name() == "value_int" || a.name() == "value_float") return true;
      if (a.name() == "value_ints" || a.name() == "value_floats") return false;
    }
  }
  return std::nullopt;
}

}  // namespace

void import_Gather(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const std::string input = r.input_name(node, 0);
  const Attributes& data_layer = r.nxgraph->attrs(input);
  const Attributes& index_layer = r.input_layer(node, 1);
  const Value datatype = data_layer.at(keys::datatype);
  const int64_t axis = attr<int64_t>(node, "axis").value_or(0);
  const Tensor* indices = value_of(index_layer);
  if (!indices)
    refuse(r, node, "Unable to determine Gather op output: the parameter indices ('" + shown_name(node.input(1)) +
        "') " +
                        r.not_constant(node.input(1)));
  const IntList data_shape = ONNXImporter::full_shape(data_layer);

  if (const Tensor* data = value_of(data_layer)) {
    Tensor value = value_as(r, node, *data, data_shape);
    const int64_t nd = value.ndim();
    const int64_t a = axis < 0 ? axis + nd : axis;
    if (a < 0 || a >= nd)
      refuse_index(r, node, "axis " + std::to_string(axis) + " is out of bounds for its " + std::to_string(nd) +
                                "-axis data");
    Tensor picked = gather(r, node, value, a, *indices);
    IntList shape = picked.shape();
    // A scalar index drops the gathered axis; of one-axis data the result is a
    // scalar, which stays a one-element list as the reader holds scalars.
    if (nd > 1 && scalar_in_model(r, node.input(1)).value_or(false)) {
      shape.erase(shape.begin() + a);
      picked = picked.reshaped(shape);
    }
    r.nxgraph->add_node(name, Attributes{{keys::op, "constant"},
                                         {keys::datatype, datatype},
                                         {keys::output_shape, shape},
                                         {keys::format, "none"},
                                         {keys::np_tensor, picked}});
    // Constants of more than four axes take the reader's rule for them, as
    // initializers do, so the layers that read this one state its shape.
    if (shape.size() > 4) {
      r.apply_five_dim_rule(name);
      Attributes& layer = r.nxgraph->attrs(name);
      layer.set(keys::np_tensor, picked.reshaped(layer.at(keys::output_shape).as_ints()));
    }
    return;
  }

  const IntList index_shape = index_layer.at(keys::output_shape).as_ints(keys::output_shape);
  // Data known only at run time is cut by a slice layer, which picks one entry
  // of the first axis; any other gather of it has no layer to become.
  if (data_shape.empty())
    refuse(r, node, "the data ('" + shown_name(input) + "') has no axis to gather along");
  if (axis != 0 || index_shape != IntList{1}) {
    refuse(r, node, "the data ('" + shown_name(input) +
        "') is known only at run time, and such a gather is converted only for "
                    "a single index on axis 0; this one takes indices of shape " + int_list_text(index_shape) +
                    (axis != 0 ? " on axis " + std::to_string(axis) : std::string()));
  }
  if (indices->numel() < 1) refuse(r, node, "its index holds no value");
  int64_t k = int_values(r, node, *indices)[0];
  // The first extent, when unknown, is the batch the reader substitutes later.
  const int64_t dim = data_shape[0] == -1 ? r.batch : data_shape[0];
  const int64_t given = k;
  if (k < 0) k += dim;
  if (k < 0 || k >= dim)
    refuse_index(r, node, "index " + std::to_string(given) + " is out of bounds for axis 0 with size " +
                              std::to_string(dim));

  // An index list of one entry keeps the axis; a scalar index drops it.
  const bool scalar = scalar_in_model(r, node.input(1)).value_or(true);
  // Data held without its leading 1 (more than four extents) has that 1 as the
  // only entry of axis 0: the gather keeps the held values as they are, and
  // with an index list the result is held as the data is.
  if (const Value* base = data_layer.find("base_shape")) {
    r.nxgraph->add_node(name, Attributes{{keys::op, "reshape"},
                                         {keys::input, input},
                                         {keys::datatype, datatype},
                                         {keys::format, "none"},
                                         {keys::output_shape, data_layer.at(keys::output_shape)}});
    r.nxgraph->add_edge(input, name);
    if (!scalar) r.nxgraph->attrs(name).set("base_shape", *base);
    return;
  }
  // Of five-axis data the slice's own leading 1 goes by the reader's rule for
  // five axes, which the reshape below already states.
  const bool keeps_axis = data_shape.size() <= 4 && !scalar;
  const std::string slice = keeps_axis ? name : name + "_slice";
  IntList begin(data_shape.size(), 0);
  begin[0] = k;
  IntList end = data_shape;
  end[0] = k + 1;
  IntList slice_shape = data_shape;
  slice_shape[0] = 1;
  r.nxgraph->add_node(slice, Attributes{{keys::op, "slice"},
                                        {keys::input, input},
                                        {"axes", iota(static_cast<int64_t>(data_shape.size()))},
                                        {"begin", begin},
                                        {"end", end},
                                        {keys::datatype, datatype},
                                        {keys::format, "none"},
                                        {keys::output_shape, slice_shape}});
  r.nxgraph->add_edge(input, slice);
  if (keeps_axis) return;
  r.nxgraph->add_node(name, Attributes{{keys::op, "reshape"},
                                       {keys::input, slice},
                                       {keys::datatype, datatype},
                                       {keys::format, "none"},
                                       {keys::output_shape, IntList(slice_shape.begin() + 1, slice_shape.end())}});
  r.nxgraph->add_edge(slice, name);
  // With an index list the result keeps the axis, held without it.
  if (!scalar) r.nxgraph->attrs(name).set("base_shape", slice_shape);
}

// --- Pad -------------------------------------------------------------------------------------

void import_Pad(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const std::string input = r.input_name(node, 0);
  const Attributes& in_layer = r.nxgraph->attrs(input);
  // The amounts count on the whole shape; an input held without its leading 1
  // gives a layer of the same form, padded on the other axes.
  const bool held = in_layer.contains("base_shape");
  const IntList in_shape = ONNXImporter::full_shape(in_layer);
  const int64_t rank = static_cast<int64_t>(in_shape.size());

  std::optional<IntList> amounts;
  if (node.input_size() == 1)
    amounts = IntList(static_cast<size_t>(2 * rank), 0);
  else if (has_input(node, 1))
    amounts = int_values(r, node, r.constant_input(node, 1, "pads"));
  const Value format = in_layer.at(keys::format);

  Value value = int64_t{0};
  if (has_input(node, 2)) {
    const Tensor* v = value_of(r.input_layer(node, 2));
    if (!v) {
      console::print("WARNING: Unable to determine pad value. Defaulting to 0.");
    } else {
      if (v->numel() < 1) refuse(r, node, "its constant value input holds no value");
      DKind kind = dtype_kind(v->dtype());
      if (kind == DKind::String || kind == DKind::Complex) refuse(r, node, "its pad value is not a real number");
      if (kind == DKind::Float)
        value = v->get_double(0);
      else
        value = v->get_int(0);
    }
  }

  // The newest form names the padded axes; the amounts then cover those alone.
  std::optional<IntList> pad_axes;
  if (has_input(node, 3))
    if (const Tensor* v = value_of(r.input_layer(node, 3))) pad_axes = int_values(r, node, *v);

  const std::string mode = attr<std::string>(node, "mode", "constant");
  if (std::optional<IntList> pads = attr<IntList>(node, "pads")) amounts = std::move(pads);
  if (mode != "constant") refuse(r, node, "Unable to support pad type " + mode + ".");
  if (!amounts) throw ValueError("Cannot get pad shapes for node " + shown_name(name) + ".");

  IntList head(static_cast<size_t>(rank), 0), tail(static_cast<size_t>(rank), 0);
  if (pad_axes) {
    const size_t n = pad_axes->size();
    if (amounts->size() != 2 * n)
      refuse(r, node, "has " + std::to_string(amounts->size()) + " amounts for " + std::to_string(n) + " axes");
    std::vector<bool> seen(static_cast<size_t>(rank), false);
    for (size_t i = 0; i < n; ++i) {
      int64_t a = (*pad_axes)[i];
      if (a < 0) a += rank;
      if (a < 0 || a >= rank || seen[static_cast<size_t>(a)])
        refuse(r, node, "pads axis " + std::to_string((*pad_axes)[i]) + " of a " + std::to_string(rank) +
                            "-axis input");
      seen[static_cast<size_t>(a)] = true;
      head[static_cast<size_t>(a)] = (*amounts)[i];
      tail[static_cast<size_t>(a)] = (*amounts)[n + i];
    }
  } else {
    if (static_cast<int64_t>(amounts->size()) > 2 * rank)
      refuse_index(r, node, "has " + std::to_string(amounts->size()) + " amounts for a " + std::to_string(rank) +
                                "-axis input");
    for (size_t i = 0; i < amounts->size(); ++i) {
      if (static_cast<int64_t>(i) < rank)
        head[i] = (*amounts)[i];
      else
        tail[i - static_cast<size_t>(rank)] = (*amounts)[i];
    }
  }

  IntList shape;
  for (size_t i = 0; i < in_shape.size(); ++i) {
    // Padding an unknown extent leaves it unknown.
    if (in_shape[i] == -1) {
      shape.push_back(-1);
      continue;
    }
    int64_t e = checked_add(r, node, checked_add(r, node, in_shape[i], head[i]), tail[i]);
    if (e < 0) refuse(r, node, "pads axis " + std::to_string(i) + " to the negative extent " + std::to_string(e));
    shape.push_back(e);
  }
  if (held) {
    if (head[0] != 0 || tail[0] != 0) require_whole_input(r, node, in_layer);
    head.erase(head.begin());
    tail.erase(tail.begin());
  }

  r.nxgraph->add_node(name, Attributes{{keys::op, "pad"},
                                       {keys::input, input},
                                       {"head", head},
                                       {"tail", tail},
                                       {"value", value},
                                       {keys::datatype, in_layer.at(keys::datatype)},
                                       {keys::format, format},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(input, name);
  if (held) r.apply_five_dim_rule(name);
}

// --- Resize ----------------------------------------------------------------------------------

namespace {

// The rounding of the operator before set 11, which has no nearest_mode.
constexpr std::string_view kFirstFormRounding = "integer part, or ceil when shrinking";

int64_t rounded(double x, const std::string& nearest_mode, double scale) {
  if (nearest_mode == kFirstFormRounding)
    return static_cast<int64_t>(scale < 1 ? std::ceil(x) : std::trunc(x));
  if (nearest_mode == "round_prefer_ceil") return static_cast<int64_t>(std::floor(x + 0.5));
  if (nearest_mode == "floor") return static_cast<int64_t>(std::floor(x));
  if (nearest_mode == "ceil") return static_cast<int64_t>(std::ceil(x));
  return static_cast<int64_t>(std::ceil(x - 0.5));  // round_prefer_floor
}

// The source position of output entry d along one axis as the model defines it;
// nothing for a coordinate transformation the operator does not define.
std::optional<double> model_position(int64_t d, int64_t in, int64_t out, double scale, const std::string& transform) {
  const double x = static_cast<double>(d);
  if (transform == "align_corners") {
    // The resized length is the input's times the scale, before any rounding.
    const double resized = static_cast<double>(in) * scale;
    return out == 1 || resized == 1.0 ? 0.0 : x * static_cast<double>(in - 1) / (resized - 1);
  }
  if (transform == "asymmetric") return x / scale;
  if (transform == "pytorch_half_pixel") return out > 1 ? (x + 0.5) / scale - 0.5 : 0.0;
  if (transform == "tf_half_pixel_for_nn") return (x + 0.5) / scale;
  if (transform == "half_pixel_symmetric") {
    const double adjustment = static_cast<double>(out) / (scale * static_cast<double>(in));
    return static_cast<double>(in) / 2 * (1 - adjustment) + (x + 0.5) / scale - 0.5;
  }
  if (transform == "half_pixel") return (x + 0.5) / scale - 0.5;
  return std::nullopt;
}

bool known_transform(const std::string& transform) {
  return model_position(0, 1, 1, 1.0, transform).has_value();
}

// True when the resize layer, which knows only the two extents and its flags,
// reads the same source entries along one axis as the model does.
bool same_sampling(int64_t in, int64_t out, double scale, const std::string& transform,
                   const std::string& nearest_mode, bool linear, bool align, bool half) {
  if (in <= 0 || out <= 0) return true;  // extents known only later
  const double ratio = align && out > 1 ? static_cast<double>(in - 1) / static_cast<double>(out - 1)
                                        : static_cast<double>(in) / static_cast<double>(out);
  const double last = static_cast<double>(in - 1);
  for (int64_t d = 0; d < out; ++d) {
    const double x = *model_position(d, in, out, scale, transform);
    const double dd = static_cast<double>(d);
    if (linear) {
      const double mine = half ? (dd + 0.5) * ratio - 0.5 : dd * ratio;
      if (std::abs(std::clamp(x, 0.0, last) - std::clamp(mine, 0.0, last)) > 1e-6 * std::max(1.0, last))
        return false;
    } else {
      const double mine = align ? std::floor(dd * ratio + 0.5) : std::floor(half ? (dd + 0.5) * ratio : dd * ratio);
      const auto model = std::clamp<int64_t>(rounded(x, nearest_mode, scale), 0, in - 1);
      if (model != std::clamp<int64_t>(static_cast<int64_t>(mine), 0, in - 1)) return false;
    }
  }
  return true;
}

// What the node's attributes say of the resize. What the resize layer cannot
// carry is refused rather than dropped: each attribute is checked in node order,
// so the first one the layer cannot carry names the error.
struct ResizeForm {
  std::optional<int64_t> opset;
  bool first_form = false;
  std::string transform, mode_name, nearest_mode, rounding;
  double cubic_coeff_a = -0.75, extrap_value = 0.0;
  int64_t exclude_outside = 0;
};

ResizeForm read_resize_form(const ONNXImporter& r, const onnx::NodeProto& node) {
  ResizeForm f;
  // The operator before set 11 has neither a coordinate transformation nor a
  // nearest mode: it samples at the output position over the scale, and rounds
  // that down, or up where it shrinks the axis.
  f.opset = r.opset_version();
  f.first_form = f.opset && *f.opset < 11 && !find_attr(node, "coordinate_transformation_mode");
  f.transform = f.first_form ? "asymmetric" : attr<std::string>(node, "coordinate_transformation_mode", "half_pixel");
  f.mode_name = attr<std::string>(node, "mode", "nearest");
  f.nearest_mode = attr<std::string>(node, "nearest_mode", "round_prefer_floor");
  f.rounding = f.first_form ? std::string(kFirstFormRounding) : f.nearest_mode;
  f.cubic_coeff_a = attr<double>(node, "cubic_coeff_a", -0.75);
  f.extrap_value = attr<double>(node, "extrapolation_value", 0.0);
  f.exclude_outside = attr<int64_t>(node, "exclude_outside", 0);
  for (const onnx::AttributeProto& a : node.attribute()) {
    const std::string& n = a.name();
    if (n == "antialias" && a.i() != 0) refuse(r, node, "\"antialias\" is not supported");
    if (n == "keep_aspect_ratio_policy" && a.s() != "stretch")
      refuse(r, node, "\"keep_aspect_ratio_policy\" " + a.s() + " is not supported");
    if (n == "axes") refuse(r, node, "\"axes\" is not supported; give scales or sizes for every axis");
  }
  return f;
}

// The output extents, and the scales when the node gives scales.
struct ResizeTarget {
  IntList shape;
  std::vector<double> scales;
};

// The scales or sizes are the last input given; an omitted trailing input (the
// empty name) does not count, and roi (input 1 of three or more) never does.
// Nothing when the sizes are computed inside the model (the node is then noted
// as not converted).
std::optional<ResizeTarget> read_resize_target(ONNXImporter& r, const onnx::NodeProto& node,
                                               const IntList& in_shape) {
  int last = node.input_size() - 1;
  while (last >= 1 && node.input(last).empty()) --last;
  if (last < 1 || (last == 1 && node.input_size() > 2)) refuse(r, node, "has neither scales nor sizes");
  const Attributes& param = r.nxgraph->attrs(node.input(last));

  ResizeTarget t;
  if (param.at(keys::datatype).as_dtype(keys::datatype) == DType::Float32) {
    t.scales = real_values(r, node, r.constant_input(node, last, "scales"));
    if (t.scales.size() > in_shape.size())
      refuse_index(r, node, "has " + std::to_string(t.scales.size()) + " scales for a " +
                                std::to_string(in_shape.size()) + "-axis input");
    if (t.scales.size() < in_shape.size())
      refuse(r, node, "has " + std::to_string(t.scales.size()) + " scales for a " + std::to_string(in_shape.size()) +
                          "-axis input");
    for (size_t i = 0; i < t.scales.size(); ++i) {
      if (in_shape[i] == -1 && t.scales[i] == 1.0) {
        t.shape.push_back(-1);
        continue;
      }
      if (in_shape[i] < 0) refuse(r, node, "cannot scale the unknown extent of axis " + std::to_string(i));
      const double v = t.scales[i] * static_cast<double>(in_shape[i]);
      if (!(v >= 0 && v < 4.0e18)) refuse(r, node, "scale " + std::to_string(t.scales[i]) + " gives no extent");
      t.shape.push_back(static_cast<int64_t>(v));
    }
    return t;
  }
  const Tensor* sizes = value_of(param);
  if (!sizes) {
    console::print("WARNING: Unable to determine sizes tensor. Please contact support.");
    note_unconverted(r, node, "the parameter sizes ('" + shown_name(node.input(last)) + "') " +
        r.not_constant(node.input(last)));
    return std::nullopt;
  }
  t.shape = int_values(r, node, *sizes);
  if (t.shape.size() != in_shape.size())
    refuse(r, node, "has " + std::to_string(t.shape.size()) + " sizes for a " + std::to_string(in_shape.size()) +
                        "-axis input");
  for (int64_t d : t.shape)
    if (d < 0) refuse(r, node, "has the target size " + std::to_string(d));
  return t;
}

// Refuses extents no tensor can hold (the sampling check visits every output
// entry of an axis) and a batch or channel extent the resize layer, which scales
// the two spatial axes only, would leave as it is.
void check_resize_target(const ONNXImporter& r, const onnx::NodeProto& node, const IntList& in_shape,
                         const IntList& shape, const Value& datatype, const Value& format) {
  const DType element = datatype.is<DType>() ? datatype.as_dtype() : DType::Float32;
  // An open extent (0 or unknown) is filled in later: counted as 1 here, so one
  // huge extent beside it cannot slip past into the sampling check.
  IntList known = shape;
  for (int64_t& d : known) d = std::max<int64_t>(d, 1);
  if (exceeds_model_tensor_bound(element, known))
    refuse(r, node,
           "the output of shape " + int_list_text(shape) + " would be larger than the 2 GiB one tensor can hold; "
           "check the scales or sizes");
  if (in_shape.size() == 4 && shape.size() == 4) {
    const size_t channel = format.is_string() && format.as_string() == "nhwc" ? 3 : 1;
    for (size_t a : {size_t{0}, channel})
      if (in_shape[a] > 0 && shape[a] != in_shape[a])
        refuse(r, node, "it changes the " + std::string(a == 0 ? "batch" : "channel") + " extent (from " +
                            int_list_text(in_shape) + " to " + int_list_text(shape) +
                            "), but the resize layer scales only the two spatial axes; give the batch and channel "
                            "axes the scale 1");
  }
}

// The layer's mode: 1 linear, 0 nearest (which other modes fall back to, said).
int64_t resize_mode(const ResizeForm& f) {
  if (f.mode_name == "linear") return 1;
  if (f.mode_name != "nearest")
    console::print("WARNING: Mode " + f.mode_name + " is unsupported,                 defaulting to NEAREST");
  return 0;
}

using ResizeFlags = std::pair<bool, bool>;  // align_corners, half_pixel_centers

// The flags the coordinate transformation names. pytorch_half_pixel is
// half_pixel except along an axis resized to one entry, which it samples at 0.
ResizeFlags named_flags(const ResizeForm& f, const IntList& shape) {
  ResizeFlags flags{f.transform == "align_corners", f.transform == "half_pixel"};
  if (f.transform == "pytorch_half_pixel") {
    flags.second = shape.size() > 2;
    for (size_t a = 2; a < shape.size(); ++a) flags.second = flags.second && shape[a] > 1;
  }
  return flags;
}

// True when a resize layer with `flags` reads the source entries the model
// reads along both spatial axes (batch and channels unchanged).
bool samples_as_model(const ResizeForm& f, int64_t mode, const IntList& in_shape, const ResizeTarget& t,
                      const ResizeFlags& flags) {
  const IntList& shape = t.shape;
  bool same = in_shape.size() == 4 && shape.size() == 4 && shape[0] == in_shape[0] && shape[1] == in_shape[1];
  for (size_t a = 2; same && a < 4; ++a) {
    const double scale = t.scales.empty() ? static_cast<double>(shape[a]) / static_cast<double>(in_shape[a])
                                          : t.scales[a];
    same = same_sampling(in_shape[a], shape[a], scale, f.transform, f.rounding, mode == 1, flags.first,
                         flags.second);
  }
  return same;
}

// The layer carries the extents and two flags: the flags the mode names first;
// where they read other entries, the first other pair that reads the model's
// (tf_half_pixel_for_nn with floor rounding, for one, samples as half-pixel
// centres do). Each test visits every output entry, so none runs twice. A
// model that reads other source entries than any pair computes other numbers
// than the layer, which is said.
ResizeFlags choose_flags(const ResizeForm& f, int64_t mode, const IntList& in_shape, const ResizeTarget& t,
                         const std::string& name) {
  const ResizeFlags named = named_flags(f, t.shape);
  if (f.mode_name != "nearest" && f.mode_name != "linear") return named;
  const bool known = known_transform(f.transform);
  if (known && samples_as_model(f, mode, in_shape, t, named)) return named;
  if (known)
    for (const ResizeFlags& flags : {ResizeFlags{false, true}, ResizeFlags{true, false}, ResizeFlags{false, false}})
      if (flags != named && samples_as_model(f, mode, in_shape, t, flags)) return flags;
  console::print("WARNING: Resize node '" + shown_name(name) + "': mode " + f.mode_name +
                 (f.first_form ? " as operator set " + std::to_string(*f.opset) + " defines it"
                               : " with \"coordinate_transformation_mode\" " + f.transform +
                                     (mode == 0 ? " and \"nearest_mode\" " + f.nearest_mode : std::string())) +
                 " reads other source entries than the resize layer; its values will differ");
  return named;
}

}  // namespace

void import_Resize(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const std::string input = r.input_name(node, 0);
  const Attributes& in_layer = r.nxgraph->attrs(input);
  require_whole_input(r, node, in_layer);
  const IntList in_shape = in_layer.at(keys::output_shape).as_ints(keys::output_shape);
  const Value format = in_layer.at(keys::format);
  const Value datatype = in_layer.at(keys::datatype);

  const ResizeForm form = read_resize_form(r, node);
  if (form.transform == "tf_crop_and_resize") {
    console::print("WARNING: We do not currently support                 crop and resize.");
    note_unconverted(r, node, "the coordinate transformation mode tf_crop_and_resize is not supported");
    return;
  }
  const std::optional<ResizeTarget> target = read_resize_target(r, node, in_shape);
  if (!target) return;
  check_resize_target(r, node, in_shape, target->shape, datatype, format);
  const int64_t mode = resize_mode(form);
  const auto [align_corners, half_pixel_centers] = choose_flags(form, mode, in_shape, *target, name);

  r.nxgraph->add_node(name, Attributes{{keys::op, "resize"},
                                       {keys::input, input},
                                       {"mode", mode},
                                       {"align_corners", align_corners},
                                       {"half_pixel_centers", half_pixel_centers},
                                       {"cubic_coeff_a", form.cubic_coeff_a},
                                       {"exclude_outside", form.exclude_outside},
                                       {"extrap_value", form.extrap_value},
                                       {"nearest_mode", form.nearest_mode},
                                       {keys::datatype, datatype},
                                       {keys::format, format},
                                       {keys::output_shape, target->shape}});
  r.nxgraph->add_edge(input, name);
}

// --- ReduceMean ------------------------------------------------------------------------------

void import_ReduceMean(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const std::string input = r.input_name(node, 0);
  const Attributes& in_layer = r.nxgraph->attrs(input);
  // The axes count on the whole shape; an input held without its leading 1
  // gives a layer of the same form, which keeps that axis.
  const bool held = in_layer.contains("base_shape");
  const IntList in_shape = ONNXImporter::full_shape(in_layer);
  const Value datatype = in_layer.at(keys::datatype);
  const std::string in_format(in_layer.at(keys::format).as_string(keys::format));
  const int64_t rank = static_cast<int64_t>(in_shape.size());

  // Every "axes" attribute adds its axes, and any "keepdims" of 0 drops the reduced axes.
  const std::vector<IntList> axes_lists = attrs<IntList>(node, "axes");
  const bool listed = !axes_lists.empty();
  IntList axes;
  for (const IntList& l : axes_lists) axes.insert(axes.end(), l.begin(), l.end());
  bool keep_dims = true;
  for (int64_t k : attrs<int64_t>(node, "keepdims"))
    if (k == 0) keep_dims = false;
  const bool noop_when_empty = attr<int64_t>(node, "noop_with_empty_axes", 0) != 0;
  // The newest form passes the axes as its second input.
  if (!listed && has_input(node, 1)) {
    axes = int_values(r, node, r.constant_input(node, 1, "axes"));
  }
  // No axes reduce every axis, unless the node asks to do nothing then.
  if (axes.empty() && !noop_when_empty) axes = iota(rank);

  std::vector<bool> seen(static_cast<size_t>(rank), false);
  for (int64_t& a : axes) {
    const int64_t given = a;
    if (a < 0) a += rank;
    if (a < 0 || a >= rank)
      refuse_index(r, node, "axis " + std::to_string(given) + " is outside its " + std::to_string(rank) +
                                "-axis input");
    if (seen[static_cast<size_t>(a)]) refuse(r, node, "reduces axis " + std::to_string(a) + " twice");
    seen[static_cast<size_t>(a)] = true;
  }
  std::sort(axes.begin(), axes.end());
  if (held) {
    if (!keep_dims || (!axes.empty() && axes[0] == 0)) require_whole_input(r, node, in_layer);
    for (int64_t& a : axes) --a;
  }

  IntList shape = in_shape;
  std::string format = in_format;
  if (keep_dims) {
    for (int64_t a : axes) shape[static_cast<size_t>(a + (held ? 1 : 0))] = 1;
  } else {
    format = "none";
    for (size_t k = axes.size(); k-- > 0;) shape.erase(shape.begin() + axes[k]);
  }

  r.nxgraph->add_node(name, Attributes{{keys::op, "mean_reduce"},
                                       {keys::input, input},
                                       {"axes", axes},
                                       {"keep_dims", keep_dims},
                                       {keys::datatype, datatype},
                                       {keys::format, format},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(input, name);
  if (held) r.apply_five_dim_rule(name);
}

const HandlerRegistration registered{
    {"Slice", import_Slice}, {"Split", import_Split},   {"Gather", import_Gather},
    {"Pad", import_Pad},     {"Resize", import_Resize}, {"ReduceMean", import_ReduceMean},
};

}  // namespace

}  // namespace ovm::onnx_frontend
