// Cutting a reader's tensor graph down to a requested subgraph before anything
// is imported: the step every reader with subgraph names shares.
#pragma once

#include <string>
#include <vector>

#include "core/graph.h"

namespace ovm {

// Keeps the requested outputs and everything they read. When a name is not in
// the graph, warns that the outputs cannot be trimmed, changes nothing and
// returns false.
bool trim_to_outputs(LayerGraph& graph, const std::vector<std::string>& outputs);
// Removes everything the requested inputs read (they themselves stay). When a
// name is not in the graph, warns that the inputs cannot be trimmed, changes
// nothing and returns false.
bool trim_to_inputs(LayerGraph& graph, const std::vector<std::string>& inputs);

}  // namespace ovm
