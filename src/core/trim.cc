#include "core/trim.h"

#include <string_view>
#include <unordered_set>

#include "core/console.h"

namespace ovm {

namespace {

// Removes every layer but the requested ones whose being upstream of them is
// `remove_upstream`: the layers they do not read, or the layers they read.
bool trim(LayerGraph& graph, const std::vector<std::string>& requested_names, bool remove_upstream,
          const char* warning) {
  if (!graph.has_nodes(requested_names)) {
    console::print(warning);
    return false;
  }
  const auto upstream = graph.ancestors(requested_names);
  std::unordered_set<std::string_view> requested(requested_names.begin(), requested_names.end());
  std::vector<std::string> remove_nodes;
  for (const LayerGraph::Node* n : graph.node_list())
    if (!requested.count(n->name) && (upstream.count(n) != 0) == remove_upstream)
      remove_nodes.push_back(n->name);
  graph.remove_nodes_from(remove_nodes);
  return true;
}

}  // namespace

bool trim_to_outputs(LayerGraph& graph, const std::vector<std::string>& outputs) {
  return trim(graph, outputs, false,
              "WARNING: Provided output names do not exist in the graph, unable to trim outputs.");
}

bool trim_to_inputs(LayerGraph& graph, const std::vector<std::string>& inputs) {
  return trim(graph, inputs, true, "WARNING: Provided input names do not exist in the graph, unable to trim inputs.");
}

}  // namespace ovm
