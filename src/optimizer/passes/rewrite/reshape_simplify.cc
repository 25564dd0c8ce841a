// Transposes that only move unit axes become reshapes, and a reshape whose
// only consumer is another reshape is skipped over, so chains of reshapes
// collapse into their last member.
#include <string>

#include "core/keys.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/rewrite/support.h"
#include "optimizer/schedule.h"

namespace ovm {

namespace {

using rewrite::int_list;
using rewrite::Node;

// A transpose is a reshape exactly when the axes of extent other than 1 keep
// their relative order. The candidates are those whose moved positions hold at
// most one such extent; the order test keeps out permutations like [2, 1, 0]
// on [3, 4, 1], which swap a kept position's axis with a moved one.
bool transpose_is_reshape(const IntList& axes, const IntList& shape) {
  int64_t moved_non_unit = 0;
  for (size_t d = 0; d < shape.size(); ++d)
    if (d < axes.size() && axes[d] != static_cast<int64_t>(d) && shape[d] != 1) ++moved_non_unit;
  if (moved_non_unit > 1) return false;

  if (axes.size() != shape.size()) return false;
  int64_t previous = -1;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    if (axes[d] <= previous) return false;
    previous = axes[d];
  }
  return true;
}

void replace_transpose_reshape_optimization(Optimizer& opt) {
  for (Node* n : opt.graph->node_list()) {
    if (n->attrs.op() != "transpose") continue;
    if (!transpose_is_reshape(int_list(n->attrs, "axes"), int_list(n->attrs, keys::output_shape))) continue;
    n->attrs.erase("axes");
    n->attrs.set(keys::op, "reshape");
  }
}

// A reshape that can go: its only consumer is a reshape reading it, and it is
// no graph output (the output list must keep naming a layer).
Node* redundant_reshape_consumer(const Optimizer& opt, Node* r) {
  if (r->attrs.op() != "reshape") return nullptr;
  Node* c = rewrite::single_consumer(r);
  if (!c || c->attrs.op() != "reshape") return nullptr;
  const Value* in = c->attrs.find(keys::input);
  if (!in || !in->is_string() || in->as_string() != r->name) return nullptr;
  if (rewrite::is_graph_output(opt, r->name)) return nullptr;
  return c;
}

void remove_additional_reshape_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  NodeScan scan(g);
  while (Node* r = scan.current()) {
    Node* c = redundant_reshape_consumer(opt, r);
    if (!c) {
      scan.advance();
      continue;
    }
    const std::string input = r->attrs.at(keys::input).as_string(keys::input);
    const std::string name = r->name, consumer = c->name;
    c->attrs.set(keys::input, input);
    g.add_edge(input, consumer);
    scan.forget(r);
    g.remove_node(name);
    // The input's consumers changed; it may have the consumer alone now.
    if (Node* in = g.find(input)) scan.recheck(in);
  }
}

const PassRegistration reg_transpose{"replace_transpose_reshape_optimization", &replace_transpose_reshape_optimization};
const PassRegistration reg_reshapes{"remove_additional_reshape_optimization", &remove_additional_reshape_optimization};

}  // namespace

}  // namespace ovm
