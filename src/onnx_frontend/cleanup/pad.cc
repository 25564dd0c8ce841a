// Pad folding: an explicit pad in front of a convolution becomes part of the
// convolution's own padding, so the convolution reads the unpadded tensor.
#include <string>
#include <vector>

#include "core/keys.h"
#include "core/wiring.h"
#include "onnx_frontend/cleanup/match.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

using cleanup::Node;

namespace {

// A convolution pads with real zero: a float zero, or the zero point of
// quantized data. Any other fill value would change the result.
bool fills_with_zero(const LayerGraph& g, const Attributes& pad) {
  const Value* value = pad.find("value");
  if (!value || !value->is_number()) return false;
  double fill = value->as_real();
  if (fill == 0.0) return true;
  std::vector<const Attributes*> carriers{&pad};
  if (const std::string* input = cleanup::ref(pad, "input"))
    if (const Node* producer = g.find(*input)) carriers.push_back(&producer->attrs);
  for (const Attributes* layer : carriers) {
    const Value* zp = layer->find("zero_point");
    if (!zp || !zp->is<Tensor>()) continue;
    const Tensor& t = zp->as_tensor();
    if (t.dtype() == DType::String || t.numel() < 1) continue;
    bool all = true;
    for (int64_t i = 0; i < t.numel() && all; ++i) all = t.get_double(i) == fill;
    return all;
  }
  return false;
}

// Only zero-filled, non-negative padding of the two spatial axes of an NCHW
// tensor is what the convolution's [height, width] padding can express.
bool foldable(const LayerGraph& g, const Node* pad_node, const Attributes& conv) {
  const Attributes& pad = pad_node->attrs;
  const IntList* head = cleanup::ints(pad, "head");
  const IntList* tail = cleanup::ints(pad, "tail");
  const IntList* conv_head = cleanup::ints(conv, "head");
  const IntList* conv_tail = cleanup::ints(conv, "tail");
  if (!head || !tail || head->size() != 4 || tail->size() != 4) return false;
  if (!conv_head || !conv_tail || conv_head->size() != 2 || conv_tail->size() != 2) return false;
  for (const IntList* p : {head, tail})
    if ((*p)[0] != 0 || (*p)[1] != 0 || (*p)[2] < 0 || (*p)[3] < 0) return false;
  // The pad must be the convolution's data input only: one that is also its
  // filter or bias stays, since those read the padded tensor.
  const std::string* conv_input = cleanup::ref(conv, "input");
  if (!conv_input || *conv_input != pad_node->name) return false;
  if (refers_to_besides(conv, pad_node->name, keys::input)) return false;
  const std::string* input = cleanup::ref(pad, "input");
  if (!input || !g.has_node(*input)) return false;
  return fills_with_zero(g, pad);
}

}  // namespace

void ONNXImporter::clean_pad() {
  LayerGraph& g = *nxgraph;
  std::vector<std::string> folded;
  for (Node* node : g.node_list()) {
    if (node->attrs.op() != "pad") continue;
    Node* conv = cleanup::only_consumer(node);
    // Padding the input of a transposed convolution widens its output, while
    // its own padding crops it: the two do not add up, so only convolutions fold.
    if (!cleanup::is_op(conv, "conv")) continue;
    // A pad that is a model output must stay to be written.
    if (cleanup::listed(output_names, node->name)) continue;
    if (!foldable(g, node, conv->attrs)) continue;

    const Attributes& pad = node->attrs;
    const IntList& head = pad.at("head").as_ints();
    const IntList& tail = pad.at("tail").as_ints();
    IntList conv_head = conv->attrs.at("head").as_ints();
    IntList conv_tail = conv->attrs.at("tail").as_ints();
    conv_head[0] += head[2];
    conv_head[1] += head[3];
    conv_tail[0] += tail[2];
    conv_tail[1] += tail[3];
    conv->attrs.set("head", conv_head);
    conv->attrs.set("tail", conv_tail);
    const std::string input = pad.at(keys::input).as_string();
    conv->attrs.set(keys::input, input);
    g.add_edge(input, conv->name);
    folded.push_back(node->name);
  }
  g.remove_nodes_from(folded);
}

}  // namespace ovm::onnx_frontend
