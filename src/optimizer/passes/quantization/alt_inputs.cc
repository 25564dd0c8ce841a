// Alternative inputs follow the takeovers that the folding and rewrite passes
// recorded, so they name the layer that now delivers the data.
#include <map>
#include <set>
#include <string>

#include "optimizer/optimizer.h"
#include "optimizer/schedule.h"

namespace ovm {
namespace {

void update_alt_inputs(Optimizer& opt) {
  // Later entries of a name replace earlier ones, as in a dictionary.
  std::map<std::string, std::string, std::less<>> takeover;
  for (const auto& [from, to] : opt.relabeled_names) takeover[from] = to;
  if (takeover.empty()) return;

  LayerGraph& g = *opt.graph;
  for (LayerGraph::Node* n : g.node_list()) {
    Value* alt = n->attrs.find("alt_input");
    if (!alt || !alt->is_string()) continue;
    std::string current = alt->as_string();
    // The last name of the chain that still names a layer: a survivor that took
    // over a model output was renamed to the removed layer's name, so its former
    // name, where the chain ends, is no layer any more. A cycle ends the walk.
    std::string last_alive = g.has_node(current) ? current : std::string();
    std::set<std::string, std::less<>> seen{current};
    for (auto it = takeover.find(current); it != takeover.end(); it = takeover.find(current)) {
      if (!seen.insert(it->second).second) break;
      current = it->second;
      if (g.has_node(current)) last_alive = current;
    }
    *alt = last_alive.empty() ? current : last_alive;
  }
}

const PassRegistration reg_update_alt_inputs{"update_alt_inputs", &update_alt_inputs};

}  // namespace
}  // namespace ovm
