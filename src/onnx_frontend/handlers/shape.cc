// Shape handlers that rearrange whole tensors: Concat, Reshape, Flatten,
// Squeeze, Unsqueeze, Transpose, Shape and Expand. Values known while the model
// is read are folded, so chains of shape arithmetic collapse into constants.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/text.h"
#include "onnx_frontend/handlers/shape.h"

namespace ovm::onnx_frontend {

namespace {

using namespace shape_ops;

// --- Concat ---------------------------------------------------------------------------

void import_Concat(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  // The first input sets the starting shape, datatype and rank below, so an empty input list has
  // to stop here before shapes[0] is read.
  if (node.input_size() == 0) refuse(r, node, "has no inputs");
  StringList values;
  std::vector<IntList> shapes;
  std::vector<std::string> formats;
  std::vector<Tensor> parts;
  bool all_values = true;
  Value datatype;
  for (int i = 0; i < node.input_size(); ++i) {
    values.push_back(node.input(i));
    const Attributes& layer = r.nxgraph->attrs(node.input(i));
    // Input 0 alone decides the datatype of the joined layer.
    if (i == 0) datatype = layer.at(keys::datatype);
    shapes.push_back(ONNXImporter::full_shape(layer));
    formats.push_back(std::string(layer.at(keys::format).as_string(keys::format)));
    // Only inputs with a known value add to `parts`, so parts[i] belongs to shapes[i] only while
    // all_values stays true. The fold at the end relies on that.
    const Tensor* v = value_of(layer);
    if (v)
      parts.push_back(*v);
    else
      all_values = false;
  }

  // The result starts as the first input's shape and only the joined axis grows. Inputs of {1, 3,
  // 8, 8} and {1, 5, 8, 8} on axis 1 give {1, 8, 8, 8}.
  IntList joined = shapes[0];
  const int64_t rank = static_cast<int64_t>(joined.size());
  int64_t axis = attr<int64_t>(node, "axis").value_or(0);
  // A negative axis counts from the end: -1 on four axes becomes 3. The refusal reads the
  // attribute again so that the message shows the axis as the model gave it.
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank)
    refuse(r, node, "axis " + std::to_string(attr<int64_t>(node, "axis").value_or(0)) + " is outside the " +
                        std::to_string(rank) + " axes of its first input");
  for (size_t i = 1; i < shapes.size(); ++i) {
    if (static_cast<int64_t>(shapes[i].size()) <= axis)
      refuse(r, node, "input '" + shown_name(values[i]) + "' has no axis " + std::to_string(axis));
    // `sum` refers into `joined`, so the shape is updated in place. Once it is -1 it stays -1 for
    // the remaining inputs.
    int64_t& sum = joined[static_cast<size_t>(axis)];
    int64_t extent = shapes[i][static_cast<size_t>(axis)];
    // An unknown part leaves the joined extent unknown.
    sum = sum == -1 || extent == -1 ? -1 : checked_add(r, node, sum, extent);
  }

  bool nchw = true, nhwc = true;
  for (const std::string& f : formats) {
    nchw = nchw && f == "nchw";
    nhwc = nhwc && f == "nhwc";
  }
  // A layout tag survives only when every input carries the same one; an "nchw" input beside an
  // "nhwc" or "none" input gives "none".
  std::string format = nchw ? "nchw" : nhwc ? "nhwc" : "none";

  r.nxgraph->add_node(name, Attributes{{keys::op, "concat"},
                                       {keys::values, values},
                                       {"axis", axis},
                                       {keys::datatype, datatype},
                                       {keys::format, format},
                                       {keys::output_shape, joined}});
  for (const std::string& v : values) r.nxgraph->add_edge(v, name);

  Attributes& layer = r.nxgraph->attrs(name);
  // More than four extents are held without the leading 1, and the axis shifts with them: {1, 2,
  // 3, 4, 5} joined on axis 2 is stored as {2, 3, 4, 5} with axis 1, while base_shape and
  // base_axis keep the whole form. A leading extent other than 1 cannot be dropped, and a join on
  // axis 0 would have no axis left to name, so both are refused.
  if (joined.size() > 4) {
    if (joined[0] != 1 || axis == 0) five_dim_error(r, node, name);
    layer.set("base_shape", joined);
    layer.set(keys::output_shape, IntList(joined.begin() + 1, joined.end()));
    layer.set("base_axis", axis);
    layer.set("axis", axis - 1);
  }

  // The fold uses the local `axis`, which still counts on the whole shape, and not the reduced
  // "axis" stored in the layer. Each part must therefore regain its full extents first.
  if (all_values) {
    // Values are joined in the layer's full extents, whichever form they are stored in.
    for (size_t i = 0; i < parts.size(); ++i) parts[i] = value_as(r, node, parts[i], shapes[i]);
    // The tensor operation knows nothing of the node, so its error is raised again through refuse,
    // which adds that context.
    try {
      r.nxgraph->attrs(name).set(keys::np_tensor, ops::concatenate(parts, axis));
    } catch (const ValueError& e) {
      refuse(r, node, e.what());
    }
  }
}

// --- Reshape and Flatten -------------------------------------------------------------------

void import_Reshape(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const std::string input = r.input_name(node, 0);
  const Attributes& in_layer = r.nxgraph->attrs(input);
  const IntList in_shape = ONNXImporter::full_shape(in_layer);
  const Value datatype = in_layer.at(keys::datatype);
  const IntList target = int_values(r, node, r.constant_input(node, 1, "shape"));

  // Unknown extents are left out of the count, so in_volume is the product of the known extents
  // only.
  int64_t in_volume = 1;
  bool in_unknown = false;
  for (int64_t d : in_shape) {
    if (d == -1) {
      in_unknown = true;
      continue;
    }
    if (d < 0) refuse(r, node, "its input has the extent " + std::to_string(d));
    in_volume = checked_mul(r, node, in_volume, d);
  }
  // A 0 entry copies the input's extent, which then counts on both sides, so the
  // -1 entry receives exactly the extent that makes the element counts agree.
  int64_t target_volume = 1;
  bool target_unknown = false;
  for (size_t i = 0; i < target.size(); ++i) {
    int64_t t = target[i];
    // An input {2, 3, 4} with target {0, -1} has in_volume 24 and target_volume 2, so the -1
    // becomes 12 and the result is {2, 12}. A copied unknown extent is left out on both sides:
    // {-1, 3, 4} to {0, 12} compares 12 with 12 and gives {-1, 12}.
    if (t == 0) {
      if (i >= in_shape.size())
        refuse_index(r, node, "target entry " + std::to_string(i) + " copies an extent its input does not have");
      if (in_shape[i] > 0) target_volume = checked_mul(r, node, target_volume, in_shape[i]);
    } else if (t == -1) {
      target_unknown = true;
    } else if (t < -1) {
      refuse(r, node, "the target holds the extent " + std::to_string(t));
    } else {
      target_volume = checked_mul(r, node, target_volume, t);
    }
  }
  // The words of the check, then the node and the counts that disagree.
  const auto improper = [&]() {
    return ValueError("Improper Reshape: " + r.node_label(node) + ": " + std::to_string(in_volume) +
                      " input elements do not fill the target " + int_list_text(target));
  };
  // The zero test comes first because the remainder and the division below need a divisor other
  // than 0. A remainder means that no whole extent could stand in for the -1: 24 elements do not
  // fill {5, -1}.
  if (target_volume == 0 || in_volume % target_volume != 0) throw improper();
  // With every extent known on both sides the counts must agree exactly.
  if (!in_unknown && !target_unknown && in_volume != target_volume) throw improper();
  // Without a -1 in the target and with all input extents known this is 1 and goes unused. With an
  // unknown input extent it covers the known elements only, so {-1, 3, 4} to {-1, 12} gives 12 /
  // 12 = 1.
  const int64_t remaining = in_volume / target_volume;

  IntList result(target.size(), 0);
  bool filled = false;
  // The walk runs from the last entry to the first, so the last -1 takes the remaining count and
  // an earlier one stays -1. 16 elements reshaped to {-1, -1, 4} give {-1, 4, 4}.
  for (size_t i = target.size(); i-- > 0;) {
    int64_t t = target[i];
    if (t == 0) {
      // The counting loop has already refused a 0 entry at a position the input lacks, so this
      // index is in range.
      result[i] = in_shape[i];
    } else if (t == -1 && !filled) {
      result[i] = remaining;
      filled = true;
    } else {
      result[i] = t;
    }
  }

  // The value and the quantization are copied out before add_node changes the graph; nothing after
  // that call reads in_layer.
  const Tensor* value = value_of(in_layer);
  std::optional<Tensor> folded;
  if (value) folded = *value;
  Attributes quant;
  copy_quantization(in_layer, quant);

  r.nxgraph->add_node(name, Attributes{{keys::op, "reshape"},
                                       {keys::input, input},
                                       {keys::datatype, datatype},
                                       {keys::format, "none"},
                                       {keys::output_shape, result}});
  r.nxgraph->add_edge(input, name);
  r.apply_five_dim_rule(name);
  Attributes& layer = r.nxgraph->attrs(name);
  layer.update(quant);
  // `result` is the whole shape even when the five-axis rule has changed what the layer states.
  // Later readers go through value_as, which accepts the value in either form.
  if (folded) layer.set(keys::np_tensor, reshape_value(r, node, *folded, result));
}

void import_Flatten(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const std::string input = r.input_name(node, 0);
  const Attributes& in_layer = r.nxgraph->attrs(input);
  const Value datatype = in_layer.at(keys::datatype);
  const IntList shape = ONNXImporter::full_shape(in_layer);
  const int64_t rank = static_cast<int64_t>(shape.size());
  int64_t axis = attr<int64_t>(node, "axis").value_or(1);
  // An axis equal to the rank is valid, since it names the cut between two groups of axes and not
  // an axis itself. For {2, 3, 4}, axis 3 gives {24, 1}, axis 0 gives {1, 24} and axis 2 gives {6,
  // 4}.
  if (axis < -rank || axis > rank)
    refuse(r, node, "axis " + std::to_string(axis) + " is outside the range of its " + std::to_string(rank) +
                        "-axis input");
  if (axis < 0) axis += rank;

  // An unknown extent alone stays unknown for the batch substitution; inside a
  // product, the batch's own unknown counts as the batch and any other makes
  // the product unknown.
  const std::optional<size_t> batch_at = batch_position(shape);
  // Multiplies the extents in [lo, hi); an empty range gives 1. With r.batch of 2, {-1, 3, 8} cut
  // at axis 2 gives {6, 8}, while a cut at axis 1 leaves the lone -1 alone and gives {-1, 24}.
  auto product = [&](size_t lo, size_t hi) -> int64_t {
    if (hi - lo == 1) return shape[lo];
    int64_t p = 1;
    bool unknown = false;
    for (size_t d = lo; d < hi; ++d) {
      int64_t e = shape[d];
      if (e == -1) {
        if (batch_at && *batch_at == d) {
          e = r.batch;
        } else {
          // The loop goes on after an unknown extent so that a negative or overflowing extent
          // later in the range is still refused.
          unknown = true;
          continue;
        }
      }
      if (e < 0) refuse(r, node, "its input has the extent " + std::to_string(e));
      p = checked_mul(r, node, p, e);
    }
    return unknown ? -1 : p;
  };
  // The result has exactly two extents, so the rule for more than four never applies here.
  IntList result{product(0, static_cast<size_t>(axis)), product(static_cast<size_t>(axis), shape.size())};

  const Tensor* value = value_of(in_layer);
  std::optional<Tensor> folded;
  if (value) folded = *value;
  Attributes quant;
  copy_quantization(in_layer, quant);

  r.nxgraph->add_node(name, Attributes{{keys::op, "reshape"},
                                       {keys::input, input},
                                       {keys::datatype, datatype},
                                       {keys::format, "none"},
                                       {keys::output_shape, result}});
  r.nxgraph->add_edge(input, name);
  Attributes& layer = r.nxgraph->attrs(name);
  layer.update(quant);
  if (folded) layer.set(keys::np_tensor, reshape_value(r, node, *folded, result));
}

// --- Squeeze and Unsqueeze -------------------------------------------------------------------

// The axes of either operator form: the second input's value, else the attribute.
IntList squeeze_axes(ONNXImporter& r, const onnx::NodeProto& node) {
  if (node.input_size() >= 2) {
    // A second input that is present but has the empty name counts as no axes, and the attribute
    // is not consulted. Squeeze then drops every extent of 1, and Unsqueeze inserts nothing.
    if (!has_input(node, 1)) return {};
    return int_values(r, node, r.constant_input(node, 1, "axes"));
  }
  return attr<IntList>(node, "axes").value_or(IntList{});
}

// Squeeze and Unsqueeze both end here as a plain reshape. `shape` is the whole output shape, and
// `value` is a copy the caller took from the input layer before the graph changes.
void add_reshape(ONNXImporter& r, const onnx::NodeProto& node, const std::string& name, const std::string& input,
                 const Value& datatype, const IntList& shape, const std::optional<Tensor>& value) {
  r.nxgraph->add_node(name, Attributes{{keys::op, "reshape"},
                                       {keys::input, input},
                                       {keys::datatype, datatype},
                                       {keys::format, "none"},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(input, name);
  // Of an input held without its leading 1 (more than four extents), more than
  // four extents with a leading 1 are held so too, as the layers after it read
  // them. (Other inputs keep their form: the upsampling clean-up reads the
  // extents an Unsqueeze and an Expand of a four-axis tensor state.)
  if (r.nxgraph->attrs(input).contains("base_shape") && shape.size() > 4 && shape[0] == 1)
    r.apply_five_dim_rule(name);
  // The attributes are looked up afresh by name, after the rule above may have changed them; the
  // value itself keeps the whole `shape`.
  if (value) r.nxgraph->attrs(name).set(keys::np_tensor, reshape_value(r, node, *value, shape));
}

void import_Squeeze(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const std::string input = r.input_name(node, 0);
  const Attributes& in_layer = r.nxgraph->attrs(input);
  const IntList in_shape = ONNXImporter::full_shape(in_layer);
  const Value datatype = in_layer.at(keys::datatype);
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  IntList axes = squeeze_axes(r, node);

  // With no axes given, every extent known to be 1 is dropped; an unknown extent stays. {1, 3, 1}
  // lists axes 0 and 2 and leaves {3}.
  if (axes.empty())
    for (int64_t d = 0; d < rank; ++d)
      if (in_shape[static_cast<size_t>(d)] == 1) axes.push_back(d);
  for (int64_t& a : axes) {
    if (a < 0) a += rank;
    if (a < 0 || a >= rank)
      refuse_index(r, node, "axis " + std::to_string(a) + " is outside its " + std::to_string(rank) + "-axis input");
  }
  // Sorted axes are erased from the highest down, so an erase never shifts an entry still to be
  // removed. {1, 3, 1, 5} with axes {2, 0} first becomes {1, 3, 5} and then {3, 5}.
  std::sort(axes.begin(), axes.end());
  IntList shape = in_shape;
  for (size_t k = axes.size(); k-- > 0;) {
    // The axes were checked against the input's rank, but the list shrinks with each erase, so the
    // position is tested again to keep the erase inside it.
    if (axes[k] >= static_cast<int64_t>(shape.size()))
      refuse_index(r, node, "axis " + std::to_string(axes[k]) + " is listed more often than the shape allows");
    shape.erase(shape.begin() + axes[k]);
  }

  std::optional<Tensor> value;
  if (const Tensor* v = value_of(in_layer)) value = *v;
  add_reshape(r, node, name, input, datatype, shape, value);
}

void import_Unsqueeze(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const std::string input = r.input_name(node, 0);
  const Attributes& in_layer = r.nxgraph->attrs(input);
  const IntList in_shape = ONNXImporter::full_shape(in_layer);
  const Value datatype = in_layer.at(keys::datatype);
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  IntList axes = squeeze_axes(r, node);
  // The axes count on the output, which has one axis more for each entry listed. For a two-axis
  // input and axes {0, -1} the output rank is 4, so -1 means axis 3.
  const int64_t out_rank = rank + static_cast<int64_t>(axes.size());

  for (int64_t& a : axes) {
    if (a < 0) a += out_rank;
    if (a < 0 || a >= out_rank)
      refuse_index(r, node, "axis " + std::to_string(a) + " is outside its " + std::to_string(out_rank) +
                                "-axis output");
  }
  // Inserting in rising order makes each axis its final position in the output: {3, 4} with axes
  // {0, 3} becomes {1, 3, 4} and then {1, 3, 4, 1}. Distinct axes never point past the end of the
  // growing list; the min below bounds the insertion point when an axis is repeated.
  std::sort(axes.begin(), axes.end());
  IntList shape = in_shape;
  // The reader holds a scalar as a one-element list; unsqueezing it on axis 0
  // keeps it as it is.
  if (!(in_shape.size() == 1 && axes == IntList{0}))
    for (int64_t a : axes) shape.insert(shape.begin() + std::min<int64_t>(a, static_cast<int64_t>(shape.size())), 1);

  std::optional<Tensor> value;
  if (const Tensor* v = value_of(in_layer)) value = *v;
  add_reshape(r, node, name, input, datatype, shape, value);
}

// --- Transpose ---------------------------------------------------------------------------------

void import_Transpose(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const std::string input = r.input_name(node, 0);
  const Attributes& in_layer = r.nxgraph->attrs(input);
  const IntList in_shape = ONNXImporter::full_shape(in_layer);
  const Value datatype = in_layer.at(keys::datatype);
  const int64_t rank = static_cast<int64_t>(in_shape.size());

  IntList axes;
  // The length is checked first because the entries are copied over a list of `rank` elements.
  // Starting from the identity, a shorter perm leaves the last axes in place: {1, 0} on four axes
  // means {1, 0, 2, 3}.
  if (std::optional<IntList> perm = attr<IntList>(node, "perm")) {
    if (static_cast<int64_t>(perm->size()) > rank)
      refuse_index(r, node, "perm has " + std::to_string(perm->size()) + " entries for a " + std::to_string(rank) +
                                "-axis input");
    axes = iota(rank);
    std::copy(perm->begin(), perm->end(), axes.begin());
  } else {
    // Without perm the axes are reversed, which is the operator's default.
    for (int64_t i = rank; i-- > 0;) axes.push_back(i);
  }
  // The list has `rank` entries, so being in range and free of repeats makes it a true
  // permutation. Negative entries are refused here and not counted from the end.
  std::vector<bool> seen(static_cast<size_t>(rank), false);
  for (int64_t a : axes) {
    if (a < 0 || a >= rank)
      refuse_index(r, node, "perm entry " + std::to_string(a) + " names no axis of its " + std::to_string(rank) +
                                "-axis input");
    if (seen[static_cast<size_t>(a)]) refuse(r, node, "perm names axis " + std::to_string(a) + " twice");
    seen[static_cast<size_t>(a)] = true;
  }

  IntList shape;
  // Output axis i takes the extent of input axis axes[i]. With axes {0, 2, 3, 1}, {1, 3, 8, 6}
  // becomes {1, 8, 6, 3}.
  for (int64_t a : axes) shape.push_back(in_shape[static_cast<size_t>(a)]);
  const std::string in_format(in_layer.at(keys::format).as_string(keys::format));
  std::string format = "none";
  // The layout letters move exactly as the extents do, so the same axes turn "nchw" into "nhwc". A
  // tag with fewer letters than the axes need is refused, because there would be no letter to
  // move.
  if (in_format != "none") {
    format.clear();
    for (int64_t a : axes) {
      if (a >= static_cast<int64_t>(in_format.size()))
        refuse_index(r, node, "the layout tag '" + in_format + "' has no letter for axis " + std::to_string(a));
      format += in_format[static_cast<size_t>(a)];
    }
  }

  std::optional<Tensor> value;
  if (const Tensor* v = value_of(in_layer)) value = *v;
  Attributes quant;
  copy_quantization(in_layer, quant);

  r.nxgraph->add_node(name, Attributes{{keys::op, "transpose"},
                                       {keys::input, input},
                                       {"axes", axes},
                                       {keys::datatype, datatype},
                                       {keys::format, format},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(input, name);
  Attributes& layer = r.nxgraph->attrs(name);
  if (rank > 4) {
    // Dropping the leading 1 works only if it is the input's own axis 0 left in place. The other
    // axes are then 1 and up, and taking 1 from each gives a permutation of the held shape: {0, 2,
    // 1, 3, 4} becomes {1, 0, 2, 3}.
    if (shape[0] != 1 || axes[0] != 0) five_dim_error(r, node, name);
    IntList reduced;
    for (size_t i = 1; i < axes.size(); ++i) reduced.push_back(axes[i] - 1);
    layer.set("base_shape", shape);
    layer.set(keys::output_shape, IntList(shape.begin() + 1, shape.end()));
    layer.set("base_axes", axes);
    layer.set("axes", reduced);
  }
  layer.update(quant);
  // The local `axes` still count on the whole shape, so the value is first brought to in_shape and
  // the reduced "axes" of the layer are not used.
  if (value) layer.set(keys::np_tensor, ops::transpose(value_as(r, node, *value, in_shape), axes));
}

// --- Shape ---------------------------------------------------------------------------------------

void import_Shape(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  // An unknown extent enters the constant as -1. Handlers that take this value as a parameter meet
  // it there: Reshape infers an extent from it, and Expand refuses it with a hint at its source.
  const IntList in_shape = ONNXImporter::full_shape(r.input_layer(node, 0));
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  // The newer operator form may ask for a part of the shape.
  auto bound = [&](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + rank : v, 0, rank); };
  // Negative bounds count from the end and both are clamped into [0, rank]. On four axes a start
  // of -2 with no end gives the last two extents; a start at or past the end gives an empty list
  // with output_shape {0}.
  const int64_t start = bound(attr<int64_t>(node, "start").value_or(0));
  const int64_t end = bound(attr<int64_t>(node, "end").value_or(rank));
  IntList extents;
  for (int64_t i = start; i < end; ++i) extents.push_back(in_shape[static_cast<size_t>(i)]);
  // The result is a constant with no edge to the input, since it depends on the input's extents
  // and not on its data.
  r.nxgraph->add_node(name, Attributes{{keys::op, "constant"},
                                       {keys::datatype, DType::Int64},
                                       {keys::format, "none"},
                                       {keys::output_shape, IntList{static_cast<int64_t>(extents.size())}},
                                       {keys::np_tensor, ops::from_ints(extents, DType::Int64)}});
}

// --- Expand --------------------------------------------------------------------------------------

// Where an unknown extent of the target `name` comes from, as the user can act
// on it: the graph inputs with open extents it is computed from, or that it is
// computed inside the model (or stored so) where no default shape reaches.
std::string unknown_target_source(ONNXImporter& r, const std::string& name) {
  // A non-empty hint takes precedence, as it points at something the user can change; the two
  // fixed texts below are the fallback.
  if (std::string hint = r.open_extent_hint(name); !hint.empty()) return hint;
  // Only on failure: a scan of the nodes for the producer.
  for (const onnx::NodeProto& n : r.onnx_graph().node())
    for (const std::string& out : n.output())
      if (out == name) return "; the target is computed inside the model, and default_shape cannot change it";
  return "; the target is stored in the model so, and default_shape cannot change it";
}

void import_Expand(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const std::string input = r.input_name(node, 0);
  const Attributes& in_layer = r.nxgraph->attrs(input);
  const Value datatype = in_layer.at(keys::datatype);
  const Value format = in_layer.at(keys::format);
  const IntList target = int_values(r, node, r.constant_input(node, 1, "shape"));
  const DType dtype = datatype.as_dtype(keys::datatype);

  // The target is counted before anything is allocated. A 0 extent is accepted and makes the count
  // 0, and an overflowing product is refused by checked_mul.
  int64_t count = 1;
  for (int64_t d : target) {
    if (d < 0)
      refuse(r, node, "the target shape holds the extent " + std::to_string(d) +
                          (d == -1 ? unknown_target_source(r, node.input(1)) : ""));
    count = checked_mul(r, node, count, d);
  }
  // The limit itself is still accepted: {1024, 1024, 64} holds exactly 67108864 elements and
  // passes, {1024, 1024, 128} does not. This has to precede ops::full below, which fills a tensor
  // of that size.
  if (count > kMaxFoldElements)
    refuse(r, node, "the target shape " + shape_str(target) + " holds more elements than the reader materialises");
  // The expansion is a multiplication by ones, which has no meaning for strings.
  if (dtype == DType::String) refuse(r, node, "cannot expand a string tensor");

  // The product has the broadcast of the input's extents and the target's,
  // counted on the whole shape of an input held without its leading 1.
  const bool held = in_layer.contains("base_shape");
  const IntList in_shape = ONNXImporter::full_shape(in_layer);
  // Shapes are aligned at their last axes, and a missing leading axis counts as 1: input {3, 1}
  // and target {2, 1, 4} give {2, 3, 4}. An unknown input extent stays -1 against a 1 and takes
  // any other target extent.
  IntList product(std::max(in_shape.size(), target.size()));
  for (size_t i = 0; i < product.size(); ++i) {
    size_t k = product.size() - 1 - i;
    int64_t a = i < in_shape.size() ? in_shape[in_shape.size() - 1 - i] : 1;
    int64_t b = i < target.size() ? target[target.size() - 1 - i] : 1;
    if (a == b || b == 1)
      product[k] = a;
    else if (a == 1 || a == -1)
      product[k] = b;
    else
      refuse(r, node, "cannot broadcast its input " + shape_str(in_shape) + " to " + shape_str(target));
  }

  // The layer is a multiplication by a constant of ones in the target shape, so the broadcast does
  // the expanding and the values stay as they are.
  const std::string ones = name + "_ov_ones";
  r.nxgraph->add_node(ones, Attributes{{keys::op, "constant"},
                                       {keys::datatype, datatype},
                                       {keys::format, "none"},
                                       {keys::output_shape, target},
                                       {keys::np_tensor, ops::full(dtype, target, 1.0)}});
  r.nxgraph->add_node(name, Attributes{{keys::op, "mul"},
                                       {keys::x, input},
                                       {keys::y, ones},
                                       {keys::datatype, datatype},
                                       {keys::format, format},
                                       {keys::output_shape, product}});
  r.nxgraph->add_edge(input, name);
  r.nxgraph->add_edge(ones, name);
  // Of such an input, the product and the ones are held as an element-wise
  // layer and its operands are.
  if (held && target.size() > 4 && target[0] == 1) {
    // The ones were filled in the whole target shape. They are made again in the output_shape the
    // rule leaves, so that the constant's value and its stated extents agree.
    r.apply_five_dim_rule(ones);
    Attributes& layer = r.nxgraph->attrs(ones);
    layer.set(keys::np_tensor, ops::full(dtype, layer.at(keys::output_shape).as_ints(), 1.0));
  }
  // Tested apart from the ones because the target may be shorter than the product. A held input
  // {1, 2, 3, 4, 5} with target {5} needs the rule for the product, while the ones stay {5}.
  if (held && product.size() > 4 && product[0] == 1) r.apply_five_dim_rule(name);
}

// The handlers have internal linkage, so this table is the only way other code reaches them; a new
// handler here needs its own entry.
const HandlerRegistration registered{
    {"Concat", import_Concat},       {"Reshape", import_Reshape},     {"Flatten", import_Flatten},
    {"Squeeze", import_Squeeze},     {"Unsqueeze", import_Unsqueeze}, {"Transpose", import_Transpose},
    {"Shape", import_Shape},         {"Expand", import_Expand},
};

}  // namespace

}  // namespace ovm::onnx_frontend
