// Reduction clean-up: the writer knows reductions only in the form that drops the
// reduced axes, so a reduction that keeps them becomes a reduction and a reshape
// that restores the kept shape under the original name.
#include <algorithm>
#include <string>
#include <vector>

#include "core/keys.h"
#include "onnx_frontend/cleanup/match.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

using cleanup::Node;

namespace {

// The shape without the reduced axes; axes outside the shape are ignored.
IntList drop_axes(IntList shape, IntList axes) {
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  // Largest first, so each removal leaves the positions still to come in place.
  for (auto it = axes.rbegin(); it != axes.rend(); ++it)
    if (*it >= 0 && *it < static_cast<int64_t>(shape.size())) shape.erase(shape.begin() + *it);
  return shape;
}

// Rewrites the keep-dims reductions of one scan; false when there was none.
// A rewrite only moves its own layer to the end and adds a reshape behind it,
// neither of which is a keep-dims reduction, so the scan goes on where a fresh
// one would find the next.
bool split_one_reduction(LayerGraph& g) {
  bool split = false;
  for (Node* node : g.node_list()) {
    Attributes& layer = node->attrs;
    if (layer.op() != "mean_reduce") continue;
    const Value* keep = layer.find("keep_dims");
    if (!keep) continue;
    if (!keep->truthy()) {
      layer.erase("keep_dims");
      continue;
    }
    const IntList* axes = cleanup::ints(layer, "axes");
    const IntList* shape = cleanup::ints(layer, keys::output_shape);
    if (!axes || !shape || !layer.contains(keys::datatype) || !layer.contains(keys::format)) continue;
    IntList kept = *shape;
    IntList reduced = drop_axes(kept, *axes);

    const std::string name = node->name;
    // A free name, so the relabel can never merge the reduction into another layer.
    const std::string reduction = g.unique_name(name + "_mean_reduction_ov");
    g.relabel(name, reduction);
    Attributes& moved = g.attrs(reduction);
    Value datatype = moved.at(keys::datatype);
    Value format = moved.at(keys::format);
    g.add_node(name, Attributes{{keys::op, "reshape"},
                                {keys::input, reduction},
                                {keys::datatype, datatype},
                                {keys::format, format},
                                {keys::output_shape, kept}});
    Attributes& red = g.attrs(reduction);
    red.set(keys::output_shape, reduced);
    red.erase("keep_dims");
    red.set(keys::format, "none");
    // Consumers keep their references to `name`, which is now the reshape.
    for (const std::string& consumer : g.successors(reduction)) {
      g.remove_edge(reduction, consumer);
      g.add_edge(name, consumer);
    }
    g.add_edge(reduction, name);
    split = true;
  }
  return split;
}

}  // namespace

void ONNXImporter::clean_reduce_ops() {
  while (split_one_reduction(*nxgraph)) {
  }
}

}  // namespace ovm::onnx_frontend
