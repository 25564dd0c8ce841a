// Small graph helpers the rewrite passes share.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/graph.h"
#include "core/value.h"
#include "optimizer/optimizer.h"

namespace ovm::rewrite {

using Node = LayerGraph::Node;

// An integer list attribute (`output_shape`, `axes`, ...); a 1-D integer array
// is accepted as well, since plug-ins may store shapes that way.
IntList int_list(const Attributes& attrs, std::string_view key);

// The only consumer of a layer, or null when it has none or several.
Node* single_consumer(const Node* n);

bool is_graph_output(const Optimizer& opt, std::string_view name);
// Hands a graph output's role to another layer, keeping its place in the list.
void replace_graph_output(Optimizer& opt, std::string_view old_name, std::string_view new_name);
// Records that `from`'s role moved to `to` (an existing entry is updated in place).
void record_relabel(Optimizer& opt, std::string_view from, std::string_view to);

// A pass that records many relabels uses RelabelLog (optimizer/passes/relabel_log.h).

// `base` when neither a layer nor reserved, otherwise the first free base_1,
// base_2, ...; generated names must never land on an existing layer, which
// would merge two records into one.
std::string free_name(const LayerGraph& g, std::string_view base,
                      const std::vector<std::string>& reserved = {});
// The same with the reserved names in a set, for passes that reserve one name
// per layer.
std::string free_name(const LayerGraph& g, std::string_view base, const std::unordered_set<std::string>& reserved);

// A checked product of extents; an overflow or a negative extent is a ValueError.
int64_t extent_product(const IntList& extents, std::string_view what);

}  // namespace ovm::rewrite
