// Window parameter widening: the handlers' [height, width] lists get neutral
// entries for the batch and channel axes of the layer's layout.
#include "core/keys.h"
#include "onnx_frontend/layout/layout.h"

namespace ovm::onnx_frontend::layout {

namespace {

// `value` before and after the list (channels last), or twice before it.
void widen(Attributes& layer, std::string_view key, int64_t value, bool channels_last) {
  const IntList& old = layer.at(key).as_ints(key);
  IntList wider;
  wider.reserve(old.size() + 2);
  wider.push_back(value);
  if (!channels_last) wider.push_back(value);
  wider.insert(wider.end(), old.begin(), old.end());
  if (channels_last) wider.push_back(value);
  layer.set(key, std::move(wider));
}

}  // namespace

void clean_params(LayerGraph& graph) {
  for (LayerGraph::Node* node : graph.node_list()) {
    Attributes& layer = node->attrs;
    const std::string& op = layer.required_op();
    if (op == "conv" || op == "transpose_conv") {
      bool nhwc = text(layer, keys::format) == "nhwc";
      widen(layer, "head", 0, nhwc);
      widen(layer, "tail", 0, nhwc);
    } else if (op == "avg_pool" || op == "max_pool") {
      const std::string& format = text(layer, keys::format);
      if (format != "nhwc" && format != "nchw") continue;
      bool nhwc = format == "nhwc";
      widen(layer, "size", 1, nhwc);
      widen(layer, "stride", 1, nhwc);
      if (layer.contains("head") && layer.contains("tail")) {
        widen(layer, "head", 0, nhwc);
        widen(layer, "tail", 0, nhwc);
      }
    }
  }
}

}  // namespace ovm::onnx_frontend::layout
