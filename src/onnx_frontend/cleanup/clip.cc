// Clip-to-relu6: a clip between the constants 0 and 6 is the writer's relu6.
#include <string>

#include "core/keys.h"
#include "onnx_frontend/cleanup/match.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

using cleanup::Node;

namespace {

// Element 0 of a one-element constant bound; false when the layer is no such bound.
bool bound_value(const Node* bound, double& out) {
  if (!cleanup::is_op(bound, "constant")) return false;
  const IntList* shape = cleanup::ints(bound->attrs, keys::output_shape);
  if (!shape || *shape != IntList{1}) return false;
  const Value* value = bound->attrs.find(keys::np_tensor);
  if (!value || !value->is<Tensor>()) return false;
  const Tensor& t = value->as_tensor();
  if (t.dtype() == DType::String || t.numel() < 1) return false;
  out = t.get_double(0);
  return true;
}

}  // namespace

void ONNXImporter::clean_clip_to_relu6() {
  LayerGraph& g = *nxgraph;
  for (Node* node : g.node_list()) {
    Attributes& clip = node->attrs;
    if (clip.op() != "clip") continue;
    Node* lower = cleanup::referenced(g, clip, "min");
    Node* upper = cleanup::referenced(g, clip, "max");
    const std::string* input = cleanup::ref(clip, "input");
    double lo = 0, hi = 0;
    if (!input || !bound_value(lower, lo) || !bound_value(upper, hi)) continue;
    if (!(lo == 0.0 && hi == 6.0)) continue;

    const std::string x = *input;
    clip.set(keys::op, "relu6");
    clip.set(keys::x, x);
    // The edge from the input now backs `x`; only the bounds' edges go.
    for (const Node* bound : {lower, upper})
      if (bound->name != x && g.has_edge(bound->name, node->name)) g.remove_edge(bound->name, node->name);
    clip.erase(keys::input);
    clip.erase(keys::min);
    clip.erase(keys::max);
  }
}

}  // namespace ovm::onnx_frontend
