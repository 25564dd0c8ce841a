// Small lookups the clean-up passes share while matching patterns. Every
// reference read from a layer is checked: a pass that meets a layer without the
// keys it expects leaves that layer alone instead of failing half-way.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph.h"
#include "core/value.h"

namespace ovm::onnx_frontend::cleanup {

using Node = LayerGraph::Node;

// The string under `key`, or nullptr when absent or not a string.
inline const std::string* ref(const Attributes& layer, std::string_view key) {
  const Value* v = layer.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The integer list under `key`, or nullptr when absent or of another kind.
inline const IntList* ints(const Attributes& layer, std::string_view key) {
  const Value* v = layer.find(key);
  return v && v->is<IntList>() ? &v->as_ints() : nullptr;
}

// The layer named by `key` of `layer`, or nullptr.
inline Node* referenced(LayerGraph& g, const Attributes& layer, std::string_view key) {
  const std::string* name = ref(layer, key);
  return name ? g.find(*name) : nullptr;
}

// The one consumer of `node`, or nullptr when it has none or several.
inline Node* only_consumer(const Node* node) { return node->succ.size() == 1 ? node->succ[0] : nullptr; }

inline bool is_op(const Node* node, std::string_view op) { return node && node->attrs.op() == op; }

inline bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace ovm::onnx_frontend::cleanup
