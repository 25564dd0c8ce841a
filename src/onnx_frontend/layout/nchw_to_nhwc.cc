// NCHW-to-NHWC conversion: each layer still in an NCHW-like order is converted
// on its own, with a transpose into NHWC in front of each 4-D input and one back
// to NCHW behind it; the transpose elimination removes the pairs that cancel.
#include <algorithm>
#include <optional>
#include <utility>

#include "core/errors.h"
#include "core/keys.h"
#include "core/layout.h"
#include "core/tensor_ops.h"
#include "onnx_frontend/layout/layout.h"
#include "core/text.h"

namespace ovm::onnx_frontend::layout {

namespace {

const IntList kToNhwc{0, 2, 3, 1};
const IntList kToNchw{0, 3, 1, 2};

IntList to_nhwc(const IntList& v) { return {v[0], v[2], v[3], v[1]}; }

// An NCHW axis as the NHWC axis that holds the same data. Negative axes count
// from the end of the four, as they do in the source model.
int64_t remap_axis(int64_t axis, const std::string& layer, std::string_view key) {
  int64_t a = axis < 0 ? axis + 4 : axis;
  if (a < 0 || a > 3)
    throw ValueError("layer '" + shown_name(layer) + "': " + std::string(key) + " " + std::to_string(axis) +
                     " is not an axis of a four-dimensional layer");
  for (int64_t i = 0; i < 4; ++i)
    if (kToNhwc[static_cast<size_t>(i)] == a) return i;
  return a;  // unreachable
}

bool selected(const Attributes& layer) {
  const std::string& format = text(layer, keys::format);
  const std::string& op = layer.required_op();
  return format != "none" && format != "nhwc" && op != "transpose" && op != "external";
}

bool has_quantization(const Attributes& layer) {
  return layer.contains("quant_scale") && layer.contains("zero_point");
}

// A producer whose data broadcasts against a four-dimensional layer with fewer
// axes: its layout matters unless every extent is 1.
bool broadcasts_by_layout(const IntList& shape) {
  if (shape.empty() || shape.size() >= 4) return false;
  return std::any_of(shape.begin(), shape.end(), [](int64_t e) { return e != 1; });
}

// A reshape takes its elements in the order of its layout, so in NHWC it
// computes the source's result only where that order is the NCHW one: both
// sides list their elements alike in either layout, or it regroups the spatial
// entries of each image and channel only.
bool reshape_keeps_order(LayerGraph& graph, const Attributes& layer, const IntList& out) {
  const Value* input = layer.find(keys::input);
  if (!input) return false;
  const Attributes& producer = graph.attrs(input->as_string(keys::input));
  const IntList& in = producer.at(keys::output_shape).as_ints(keys::output_shape);
  // An NHWC producer is read as it is, without a transpose in front.
  const bool read_as_is = text(producer, keys::format) == "nhwc";
  if ((read_as_is || same_order_either_layout(in)) && same_order_either_layout(out)) return true;
  return !read_as_is && in.size() == 4 && in[0] == out[0] && in[1] == out[1];
}

// Whether the layer can be converted: the conversion is defined for
// four-dimensional layers only, and a lower-rank operand that broadcasts needs
// its value to be re-laid out. Other layers stay in NCHW order, which is sound
// since every converted neighbour hands them NCHW data through its transposes.
// So do a matrix product, whose operands the conversion does not route and
// whose axes are not image axes, and a reshape that would reorder elements.
bool convertible(LayerGraph& graph, const Attributes& layer) {
  const IntList& out = layer.at(keys::output_shape).as_ints(keys::output_shape);
  if (out.size() != 4) return false;
  if (layer.contains(keys::A)) return false;
  if (layer.required_op() == "reshape" && !reshape_keeps_order(graph, layer, out)) return false;
  if (const Value* value = layer.find(keys::np_tensor); value && value->as_tensor(keys::np_tensor).ndim() != 4)
    return false;
  // Every reference is read (a wrong kind is a TypeError) before any producer is looked up.
  const std::string* refs[3] = {};
  const char* operand_keys[3] = {keys::x, keys::y, keys::input};
  for (size_t i = 0; i < 3; ++i)
    if (const Value* v = layer.find(operand_keys[i])) refs[i] = &v->as_string(operand_keys[i]);
  const StringList* values = nullptr;
  if (const Value* v = layer.find(keys::values)) values = &v->as_strings(keys::values);
  auto fits = [&graph](const std::string& name) {
    const Attributes& producer = graph.attrs(name);
    if (text(producer, keys::format) == "nhwc") return true;
    const IntList& shape = producer.at(keys::output_shape).as_ints(keys::output_shape);
    if (!broadcasts_by_layout(shape)) return true;
    const Value* value = producer.find(keys::np_tensor);
    return value && value->as_tensor(keys::np_tensor).ndim() == static_cast<int64_t>(shape.size());
  };
  for (const std::string* name : refs)
    if (name && !fits(*name)) return false;
  if (values)
    for (const auto& name : *values)
      if (!fits(name)) return false;
  return true;
}

// Puts a transpose into NHWC between `producer` and `layer` when the producer
// needs one; returns its name.
std::optional<std::string> add_pre_transpose(LayerGraph& graph, const std::string& layer,
                                             const std::string& suffix, const std::string& producer) {
  Attributes& q = graph.attrs(producer);
  if (text(q, keys::format) == "nhwc") return std::nullopt;
  IntList shape = q.at(keys::output_shape).as_ints(keys::output_shape);
  std::optional<Tensor> value;
  if (const Value* v = q.find(keys::np_tensor)) value = v->as_tensor(keys::np_tensor);
  if (shape.size() != 4) {
    if (!broadcasts_by_layout(shape) || !value) return std::nullopt;
    // A lower-rank constant operand broadcasts from the last axis: give it the
    // leading ones it implies, then lay it out like the data it meets.
    shape.insert(shape.begin(), 4 - shape.size(), 1);
    Shape padded = value->shape();
    padded.insert(padded.begin(), 4 - padded.size(), 1);
    value = ops::reshape(*value, padded);
  }
  const std::string name = graph.unique_name(layer + "_pre_nchw_transpose_ov_" + suffix);
  // Built key by key: each value is made once, where a braced list would copy it twice.
  Attributes record;
  record.reserve(6);
  record.set(keys::op, "transpose");
  record.set(keys::input, producer);
  record.set("axes", kToNhwc);
  record.set(keys::datatype, q.at(keys::datatype));
  record.set(keys::format, "nhwc");
  record.set(keys::output_shape, to_nhwc(shape));
  if (has_quantization(q)) {
    record.set("quant_scale", q.at("quant_scale"));
    record.set("zero_point", q.at("zero_point"));
    record.set("quant_axis", q.at("quant_axis"));
  }
  if (value) record.set(keys::np_tensor, ops::transpose(*value, kToNhwc));
  graph.add_node(name, std::move(record));
  graph.add_edge(producer, name);
  graph.add_edge(name, layer);
  return name;
}

// The layer's axis keys as NHWC axes, worked out before anything changes, so a
// bad axis leaves the layer as it was.
struct NhwcAxes {
  std::optional<int64_t> quant_axis, axis;
  std::optional<IntList> axes;
};

NhwcAxes nhwc_axes(const Attributes& layer, const std::string& name) {
  NhwcAxes r;
  if (const Value* v = layer.find("quant_axis")) r.quant_axis = remap_axis(v->as_int("quant_axis"), name, "quant_axis");
  if (const Value* v = layer.find("axis")) r.axis = remap_axis(v->as_int("axis"), name, "axis");
  if (const Value* v = layer.find("axes")) {
    IntList remapped;
    for (int64_t a : v->as_ints("axes")) remapped.push_back(remap_axis(a, name, "axes"));
    std::sort(remapped.begin(), remapped.end());
    r.axes = std::move(remapped);
  }
  return r;
}

// Puts a transpose into NHWC in front of every input the layer reads (in key
// order), and drops each direct edge the layer no longer reads through.
void transpose_inputs(LayerGraph& graph, const std::string& name) {
  Attributes& layer = graph.attrs(name);
  std::vector<std::string> producers_read;
  auto route = [&](const std::string& suffix, const std::string& producer) -> std::optional<std::string> {
    auto pre = add_pre_transpose(graph, name, suffix, producer);
    if (pre) producers_read.push_back(producer);
    return pre;
  };
  for (const char* key : {keys::x, keys::y, keys::input}) {
    const Value* v = layer.find(key);
    if (!v) continue;
    if (auto pre = route(key, v->as_string(key))) layer.set(key, *pre);
  }
  if (layer.contains(keys::values)) {
    StringList values = layer.at(keys::values).as_strings(keys::values);
    for (size_t k = 0; k < values.size(); ++k)
      if (auto pre = route(keys::values + std::to_string(k), values[k])) {
        values[k] = *pre;
        layer.set(keys::values, values);
      }
  }
  for (const auto& producer : producers_read)
    if (graph.has_edge(producer, name) && !refers_to(layer, producer)) graph.remove_edge(producer, name);
}

// The transpose back to NCHW behind the layer; it carries the layer's old shape,
// quantization and value, so its consumers see what they saw before.
std::string add_post_transpose(LayerGraph& graph, const std::string& name, const IntList& old_shape,
                               const NhwcAxes& axes) {
  const std::string post = graph.unique_name(name + "_post_nchw_transpose_ov");
  Attributes record;
  record.reserve(6);
  record.set(keys::op, "transpose");
  record.set(keys::input, name);
  record.set("axes", kToNchw);
  record.set(keys::datatype, graph.attrs(name).at(keys::datatype));
  record.set(keys::format, "nchw");
  record.set(keys::output_shape, old_shape);
  graph.add_node(post, std::move(record));
  Attributes& layer = graph.attrs(name);
  Attributes& s = graph.attrs(post);
  if (axes.quant_axis) layer.set("quant_axis", *axes.quant_axis);
  if (has_quantization(layer)) {
    s.set("quant_scale", layer.at("quant_scale"));
    s.set("zero_point", layer.at("zero_point"));
    s.set("quant_axis", layer.at("quant_axis"));
  }
  if (layer.contains(keys::np_tensor)) {
    Tensor value = layer.at(keys::np_tensor).as_tensor(keys::np_tensor);
    s.set(keys::np_tensor, value);
    layer.set(keys::np_tensor, ops::transpose(value, kToNhwc));
  }
  return post;
}

// Axis keys and four-entry per-axis lists in NHWC order.
void relayout_attributes(Attributes& layer, const NhwcAxes& axes) {
  if (axes.axes) layer.set("axes", *axes.axes);
  if (axes.axis) layer.set("axis", *axes.axis);
  for (const char* key : {"begin", "end", "strides", "head", "tail"}) {
    const Value* v = layer.find(key);
    if (v && v->is<IntList>() && v->as_ints().size() == 4) layer.set(key, to_nhwc(v->as_ints()));
  }
}

// Every consumer reads the post transpose instead: each reference follows the
// edge, so consumers keep reading NCHW data.
void hand_consumers_to(LayerGraph& graph, const std::string& name, const std::string& post) {
  rewire_out_edges(graph, name, post);
  graph.add_edge(name, post);
}

void convert(LayerGraph& graph, const std::string& name) {
  const IntList old_shape = graph.attrs(name).at(keys::output_shape).as_ints(keys::output_shape);
  const NhwcAxes axes = nhwc_axes(graph.attrs(name), name);
  transpose_inputs(graph, name);
  const std::string post = add_post_transpose(graph, name, old_shape, axes);
  relayout_attributes(graph.attrs(name), axes);
  hand_consumers_to(graph, name, post);
  Attributes& layer = graph.attrs(name);
  layer.set(keys::format, "nhwc");
  layer.set(keys::output_shape, to_nhwc(old_shape));
}

}  // namespace

void clean_nchw_to_nhwc(LayerGraph& graph) {
  // One walk in insertion order. Converting a layer changes no other layer's
  // tag or op and only appends transposes, which are never selected, so the
  // walk can go on where it was instead of starting over.
  for (LayerGraph::Node* node : graph.node_list()) {
    if (!selected(node->attrs)) continue;
    if (!convertible(graph, node->attrs)) continue;
    convert(graph, node->name);
  }
}

}  // namespace ovm::onnx_frontend::layout
