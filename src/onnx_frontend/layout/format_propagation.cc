// Layout tag propagation: consumers hand their `format` back to producers.
#include "core/errors.h"
#include "core/keys.h"
#include "onnx_frontend/layout/layout.h"

namespace ovm::onnx_frontend::layout {

namespace {

// The tag of a transpose's input: letter i of the output tag sits at position
// axes[i] of the input (negative positions count from the end, as list indexing does).
std::string tag_before_transpose(const std::string& tag, const IntList& axes) {
  const auto n = static_cast<int64_t>(tag.size());
  std::vector<std::string> row(tag.size());
  for (int64_t i = 0; i < n; ++i) {
    if (i >= static_cast<int64_t>(axes.size())) throw IndexError("list index out of range");
    int64_t pos = axes[static_cast<size_t>(i)];
    if (pos < 0) pos += n;
    if (pos < 0 || pos >= n) throw IndexError("list assignment index out of range");
    row[static_cast<size_t>(pos)] = tag.substr(static_cast<size_t>(i), 1);
  }
  std::string out;
  for (const auto& letter : row) out += letter;
  return out;
}

// Layers whose written form takes NHWC data: windows over axes 1 and 2,
// per-channel values along the last axis, resize extents at axes 1 and 2.
bool needs_channels_last(const Attributes& layer) {
  const std::string& op = layer.required_op();
  return op == "conv" || op == "transpose_conv" || op == "avg_pool" || op == "max_pool" ||
         op == "batch_normalization" || op == "resize";
}

// An average pooling over axes 1 and 2 of its input, keeping axis 3: a
// channels-last global pooling, whose input is NHWC data already.
bool pools_channels_last(const LayerGraph& graph, const Attributes& layer) {
  if (layer.required_op() != "avg_pool") return false;
  const Value* input = layer.find(keys::input);
  const Value* size = layer.find("size");
  if (!input || !input->is_string() || !size || !size->is<IntList>()) return false;
  const LayerGraph::Node* producer = graph.find(input->as_string());
  const Value* in_shape = producer ? producer->attrs.find(keys::output_shape) : nullptr;
  if (!in_shape || !in_shape->is<IntList>()) return false;
  const IntList& in = in_shape->as_ints();
  const IntList& out = layer.at(keys::output_shape).as_ints(keys::output_shape);
  if (in.size() != 4 || out.size() != 4) return false;
  const bool over_h_w = size->as_ints() == IntList{in[1], in[2]} && out == IntList{in[0], 1, 1, in[3]};
  const bool over_axes_2_3 = size->as_ints() == IntList{in[2], in[3]} && out == IntList{in[0], in[1], 1, 1};
  return over_h_w && !over_axes_2_3;
}

// ONNX defines these layers on NCHW data. One that no source tagged (a model
// without a convolution) is tagged as a convolution is, so it is converted and
// the file reads its data in the layout it has.
void tag_channels_first_layers(LayerGraph& graph) {
  for (LayerGraph::Node* node : graph.node_list()) {
    Attributes& layer = node->attrs;
    if (text(layer, keys::format) != "none" || !needs_channels_last(layer)) continue;
    if (layer.at(keys::output_shape).as_ints(keys::output_shape).size() == 4) layer.set(keys::format, "nchw");
  }
}

}  // namespace

void back_propagate_format(LayerGraph& graph) {
  for (LayerGraph::Node* node : graph.node_list())
    if (pools_channels_last(graph, node->attrs)) node->attrs.set(keys::format, "nhwc");
  tag_channels_first_layers(graph);
  const std::vector<LayerGraph::Node*> order = graph.topological_nodes();
  // Consumers before producers, so a tag crosses any number of layers in one walk.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Attributes& layer = (*it)->attrs;
    const std::string tag = text(layer, keys::format);
    if (tag == "none") continue;

    if (layer.contains(keys::input)) {
      Attributes& producer = graph.attrs(text(layer, "input"));
      if (text(producer, keys::format) != "none") continue;
      if (layer.required_op() == "transpose")
        producer.set(keys::format, tag_before_transpose(tag, layer.at("axes").as_ints("axes")));
      else
        producer.set(keys::format, tag);
    }

    const Value* x = layer.find(keys::x);
    const Value* y = layer.find(keys::y);
    if (x && y && text(graph.attrs(x->as_string("x")), keys::format) != "none" &&
        text(graph.attrs(y->as_string("y")), keys::format) != "none")
      continue;
    if (x) {
      // Only a producer that already has a layout takes the consumer's; an
      // untagged operand (a broadcast constant) stays untagged.
      Attributes& producer = graph.attrs(x->as_string("x"));
      if (text(producer, keys::format) != "none") producer.set(keys::format, tag);
    }
  }
}

}  // namespace ovm::onnx_frontend::layout
