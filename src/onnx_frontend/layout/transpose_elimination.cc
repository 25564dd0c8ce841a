// Transpose elimination: pairs of transposes that cancel are removed, and the
// transposes right behind a model input are folded into the input's shape.
#include <algorithm>
#include <unordered_set>

#include "core/keys.h"
#include "onnx_frontend/layout/layout.h"

namespace ovm::onnx_frontend::layout {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// True when `second` applied after `first` is the identity.
bool cancels(const IntList& first, const IntList& second) {
  if (first.size() != second.size()) return false;
  for (size_t j = 0; j < second.size(); ++j) {
    int64_t a = second[j];
    if (a < 0 || a >= static_cast<int64_t>(first.size())) return false;
    if (first[static_cast<size_t>(a)] != static_cast<int64_t>(j)) return false;
  }
  return true;
}

bool is_permutation_of_rank(const IntList& axes, size_t rank) {
  if (axes.size() != rank) return false;
  std::vector<bool> seen(rank, false);
  for (int64_t a : axes) {
    if (a < 0 || a >= static_cast<int64_t>(rank) || seen[static_cast<size_t>(a)]) return false;
    seen[static_cast<size_t>(a)] = true;
  }
  return true;
}

using Node = LayerGraph::Node;

struct Elimination {
  LayerGraph& graph;
  std::vector<std::string>& output_names;
  const std::vector<std::string>& input_names;
  LayerGraph::NameMapping relabels;  // producer -> name of the output transpose it replaces
  TopologicalWalk* walk = nullptr;    // the order being scanned, kept up to date across removals

  bool awaits_relabel(const std::string& name) const {
    return std::any_of(relabels.begin(), relabels.end(), [&](const auto& e) { return e.first == name; });
  }
  // Layers whose name must survive: model outputs and layers that will take one.
  bool keeps_name(const std::string& name) const { return contains(output_names, name) || awaits_relabel(name); }

  void record_relabel(const std::string& from, const std::string& to) {
    for (auto& entry : relabels)
      if (entry.first == from) {
        entry.second = to;
        return;
      }
    relabels.emplace_back(from, to);
  }

  // Moves the consumers of `from` to `to`: their references and edges.
  void hand_over(Node* from, Node* to) {
    // Adding edges from `to` leaves from's successor list as it is.
    for (Node* consumer : from->succ)
      if (repoint_references(consumer->attrs, from->name, to->name)) graph.add_edge(to, consumer);
  }

  // Removes the pair first -> second; `producer` feeds `first`. True when
  // `first` went too.
  bool remove_pair(Node* producer, Node* first, Node* second) {
    if (contains(output_names, second->name)) {
      // The producer now carries the output's data. It takes the output's name
      // when nothing else can tell (its only consumer is the first transpose);
      // a model input or output keeps its own name and the output list changes.
      bool sole_consumer = producer->succ.size() == 1;
      bool named_elsewhere = contains(input_names, producer->name) || producer->attrs.required_op() == "external" ||
                             contains(output_names, producer->name);
      if (sole_consumer && !named_elsewhere) {
        record_relabel(producer->name, second->name);
      } else {
        std::replace(output_names.begin(), output_names.end(), second->name, producer->name);
      }
    }
    // An output may still have consumers; they follow it to the producer.
    const std::vector<Node*> consumers = second->succ;
    hand_over(second, producer);
    walk->forget(second);
    graph.remove(second);
    const bool first_goes = first->succ.empty() && !keeps_name(first->name);
    if (first_goes) {
      walk->forget(first);
      graph.remove(first);
    }
    for (Node* consumer : consumers) walk->recount(consumer);
    return first_goes;
  }

  // Steps the walk back before the layers whose successors the removal of
  // first -> second changes.
  void rewind_for(Node* producer, const Node* first, const Node* second) {
    std::vector<Node*> touched;
    touched.reserve(1 + first->pred.size() + second->pred.size());
    touched.push_back(producer);
    touched.insert(touched.end(), first->pred.begin(), first->pred.end());
    touched.insert(touched.end(), second->pred.begin(), second->pred.end());
    walk->rewind(touched);
  }

  // Visits one layer of the walk; true when it removed a pair (the walk then
  // stands where the scan of the edited graph goes on).
  bool remove_pairs_at(Node* first) {
    const Attributes& t1 = first->attrs;
    if (t1.required_op() != "transpose") return false;
    const std::string& producer_name = text(t1, "input");
    // First's record stays as it is until the pair removal that may drop it ends the loop.
    const IntList& axes1 = t1.at("axes").as_ints("axes");
    graph.attrs(producer_name);  // a dangling input is a KeyError naming it
    Node* producer = graph.find(producer_name);
    bool removed = false;
    const std::vector<Node*> seconds = first->succ;
    for (Node* second : seconds) {
      const Attributes& t2 = second->attrs;
      if (t2.required_op() != "transpose" || !cancels(axes1, t2.at("axes").as_ints("axes"))) continue;
      // The producer would stand for this output, but it already stands for
      // another one (or will take another's name): the pair stays, so each
      // output keeps a layer of its own.
      if (contains(output_names, second->name) && keeps_name(producer->name)) continue;
      removed = true;
      rewind_for(producer, first, second);
      if (remove_pair(producer, first, second)) break;
    }
    return removed;
  }

  // Removes pairs in the order of repeated scans that each stop at the first
  // pair and start over, without sorting the graph again after each pair.
  void remove_pairs() {
    TopologicalWalk order(graph);
    walk = &order;
    while (Node* node = order.current()) {
      // Most layers are no transpose: pass them without reading their record.
      const std::string_view op = node->attrs.str(keys::op);
      if ((!op.empty() && op != "transpose") || !remove_pairs_at(node)) order.advance();
    }
    walk = nullptr;
  }

  void fold_input_transposes() {
    std::vector<std::string> folded;
    for (LayerGraph::Node* node : graph.node_list()) {
      if (node->attrs.required_op() != "external") continue;
      const std::vector<std::string> consumers = graph.successors(node->name);
      if (consumers.empty()) continue;
      const Attributes& reference = graph.attrs(consumers.front());
      if (reference.required_op() != "transpose") continue;
      const IntList axes = reference.at("axes").as_ints("axes");
      const IntList shape = node->attrs.at(keys::output_shape).as_ints(keys::output_shape);
      // A transpose that is a model output (or will take one's name) must stay,
      // and an axes list that is no permutation of the input's axes has no fold.
      bool valid = is_permutation_of_rank(axes, shape.size());
      for (const auto& c : consumers) {
        const Attributes& t = graph.attrs(c);
        if (!valid) break;
        valid = t.required_op() == "transpose" && t.at("axes").as_ints("axes") == axes && !keeps_name(c);
      }
      if (!valid) continue;
      IntList permuted;
      for (int64_t a : axes) permuted.push_back(shape[static_cast<size_t>(a)]);
      node->attrs.set(keys::output_shape, permuted);
      for (const auto& t : consumers) {
        for (const auto& consumer : graph.successors(t)) {
          repoint_references(graph.attrs(consumer), t, node->name);
          graph.add_edge(node->name, consumer);
        }
        folded.push_back(t);
      }
    }
    graph.remove_nodes_from(folded);
  }

  void apply_relabels() {
    LayerGraph::NameMapping mapping;
    for (const auto& [from, to] : relabels) {
      if (!graph.has_node(from)) continue;
      if (graph.has_node(to)) {
        // The name is taken again: the output list names the producer instead.
        std::replace(output_names.begin(), output_names.end(), to, from);
        continue;
      }
      // Remaining consumers (a first transpose kept for another reader) follow the new name.
      for (const auto& consumer : graph.successors(from)) repoint_references(graph.attrs(consumer), from, to);
      mapping.emplace_back(from, to);
    }
    if (!mapping.empty()) graph.relabel_nodes(mapping);
  }
};

}  // namespace

void clean_transpose(LayerGraph& graph, std::vector<std::string>& output_names,
                     const std::vector<std::string>& input_names) {
  Elimination pass{graph, output_names, input_names, {}};
  pass.remove_pairs();
  pass.fold_input_transposes();
  pass.apply_relabels();
}

}  // namespace ovm::onnx_frontend::layout
