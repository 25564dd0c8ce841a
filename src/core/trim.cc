#include "core/trim.h"

#include <string_view>
#include <unordered_set>

#include "core/console.h"

namespace ovm {

bool trim_to_outputs(LayerGraph& graph, const std::vector<std::string>& outputs) {
  if (!graph.has_nodes(outputs)) {
    console::print("WARNING: Provided output names do not exist in the graph, unable to trim outputs.");
    return false;
  }
  auto keep = graph.ancestors(outputs);
  std::unordered_set<std::string_view> requested(outputs.begin(), outputs.end());
  std::vector<std::string> remove_nodes;
  for (const LayerGraph::Node* n : graph.node_list())
    if (!requested.count(n->name) && !keep.count(n)) remove_nodes.push_back(n->name);
  graph.remove_nodes_from(remove_nodes);
  return true;
}

bool trim_to_inputs(LayerGraph& graph, const std::vector<std::string>& inputs) {
  if (!graph.has_nodes(inputs)) {
    console::print("WARNING: Provided input names do not exist in the graph, unable to trim inputs.");
    return false;
  }
  auto upstream = graph.ancestors(inputs);
  std::unordered_set<std::string_view> requested(inputs.begin(), inputs.end());
  std::vector<std::string> remove_nodes;
  for (const LayerGraph::Node* n : graph.node_list())
    if (!requested.count(n->name) && upstream.count(n)) remove_nodes.push_back(n->name);
  graph.remove_nodes_from(remove_nodes);
  return true;
}

}  // namespace ovm
