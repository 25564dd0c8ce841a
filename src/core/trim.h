// Cutting a reader's tensor graph down to a requested subgraph before anything
// is imported: the step every reader with subgraph names shares.
#pragma once

#include <cstdint>
#include <optional>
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

// The shape one default could fill the inputs of `shapes` with (a negative
// extent is open): of their one number of extents, each extent any of them
// states. None where their numbers of extents differ or two state different
// extents on one axis: any default would then override what one of them states.
std::optional<std::vector<int64_t>> agreed_extents(const std::vector<std::vector<int64_t>>& shapes);

}  // namespace ovm
