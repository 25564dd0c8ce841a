// The layer graph: a directed graph of named layers that keeps the order rules of
// NetworkX 2.8's OrderedDiGraph, because the layer order of the output file
// follows them:
//   - nodes in insertion order; adding an existing node updates its record in place;
//   - successors and predecessors in edge-insertion order; at most one edge per pair;
//   - relabel re-inserts the node at the end and re-adds its out-edges, then its
//     in-edges, after the neighbours' existing ones;
//   - topological_sort walks Kahn generations (sources in node order).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/value.h"

namespace ovm {

class LayerGraph {
 public:
  struct Node {
    std::string name;
    Attributes attrs;
    std::vector<Node*> succ;  // consumers, in edge order
    std::vector<Node*> pred;  // producers, in edge order
    size_t slot = 0;          // position in the node order (with holes)
    size_t hash = 0;          // of the name, for the index
  };

  LayerGraph() = default;
  // Deep copy of records and edges, like NetworkX's copy(): predecessors come
  // out in the order of the edge list.
  LayerGraph(const LayerGraph& other);
  LayerGraph& operator=(const LayerGraph& other);
  LayerGraph(LayerGraph&&) noexcept = default;
  LayerGraph& operator=(LayerGraph&&) noexcept = default;

  // --- nodes ---
  size_t number_of_nodes() const { return count_; }
  bool has_node(std::string_view name) const { return lookup(name) != nullptr; }
  // Adds the node at the end, or updates the record of an existing node in place.
  void add_node(std::string_view name, const Attributes& attrs = {});
  // The same, taking over the record of a new node instead of copying it.
  void add_node(std::string_view name, Attributes&& attrs);
  // Removes the node and its edges; a missing node is a GraphError.
  void remove_node(std::string_view name);
  // The same for a node of this graph in hand; `node` is gone afterwards.
  void remove(Node* node);
  // Removes the listed nodes that exist, ignoring the others.
  void remove_nodes_from(const std::vector<std::string>& names);
  // Node names in order.
  std::vector<std::string> nodes() const;
  // Node handles in order; valid until the next removal or relabel of that node.
  std::vector<Node*> node_list() const;

  // The first node in order, and the one after `node` (nullptr at the end).
  Node* first_node() const { return next_from(0); }
  Node* next_node(const Node* node) const { return next_from(node->slot + 1); }

  Node* find(std::string_view name) { return lookup(name); }
  const Node* find(std::string_view name) const { return lookup(name); }
  // The record of a layer; a missing layer is a KeyError naming it.
  Attributes& attrs(std::string_view name);
  const Attributes& attrs(std::string_view name) const;

  // --- edges ---
  // Adds missing end nodes (u first), then the edge unless it exists.
  void add_edge(std::string_view u, std::string_view v);
  // The same for two nodes of this graph in hand.
  void add_edge(Node* u, Node* v);
  // A missing edge is a GraphError.
  void remove_edge(std::string_view u, std::string_view v);
  void remove_link(Node* u, Node* v);  // remove_edge for nodes in hand
  // Removes the edges from `u` to each of `consumers` that exist, in one pass
  // over u's successors: the same result as removing them one by one, without
  // shifting a long successor list once per edge.
  void remove_edges(Node* u, const std::vector<Node*>& consumers);
  bool has_edge(std::string_view u, std::string_view v) const;
  // Gives `to` every out-edge of `from`: each consumer reads `to` where it read
  // `from`, its other inputs keeping their order. A consumer `to` already feeds
  // only loses the edge from `from`.
  void hand_over_consumers(Node* from, Node* to);
  size_t number_of_edges() const;
  // Edges in order: each node in node order, its successors in edge order.
  std::vector<std::pair<std::string, std::string>> edges() const;
  std::vector<std::string> successors(std::string_view name) const;
  std::vector<std::string> predecessors(std::string_view name) const;
  size_t in_degree(std::string_view name) const;
  size_t out_degree(std::string_view name) const;

  // --- whole-graph operations ---
  // In-place rename with NetworkX's relabel_nodes(copy=False) behaviour; renaming
  // onto an existing node merges the records. A missing `old_name` does nothing.
  void relabel(std::string_view old_name, std::string_view new_name);
  // Several renames at once, in place. When old and new names overlap, the
  // renames run last-of-chain first ({a: b, b: c} renames b before a), so no
  // layer is merged into one that is itself about to move; a cycle among the
  // names is a GraphUnfeasible error and changes nothing. Missing old names are
  // skipped.
  using NameMapping = std::vector<std::pair<std::string, std::string>>;
  void relabel_nodes(const NameMapping& mapping);
  // The renamed graph as a new graph (NetworkX relabel_nodes(copy=True)): nodes
  // in this graph's order under their new names; names that coincide merge, the
  // later record replacing the earlier one.
  LayerGraph relabeled_copy(const NameMapping& mapping) const;
  // NetworkX topological_sort; a cycle is a GraphUnfeasible error.
  std::vector<std::string> topological_sort() const;
  std::vector<Node*> topological_nodes() const;
  bool has_path(std::string_view source, std::string_view target) const;
  // Every node from which a path of at least one edge leads to one of `targets`,
  // found by one backward search from all of them; names that are no node are
  // skipped.
  std::unordered_set<const Node*> ancestors(const std::vector<std::string>& targets) const;
  // True when every name is a node.
  bool has_nodes(const std::vector<std::string>& names) const;
  void clear();

  // `base` when free, otherwise the first free of base_1, base_2, ... (with
  // `separator` in place of "_").
  std::string unique_name(std::string_view base, std::string_view separator = "_") const;

  // While a hold lasts, a node removed from the graph keeps its record, so a
  // reference taken before the removal still reads it (as a Python caller still
  // holds a removed node's dict); its place is given back when the last hold ends.
  class RecordHold {
   public:
    explicit RecordHold(LayerGraph& graph) : graph_(graph) { ++graph_.holds_; }
    ~RecordHold() {
      if (--graph_.holds_ == 0) graph_.release_held();
    }
    RecordHold(const RecordHold&) = delete;
    RecordHold& operator=(const RecordHold&) = delete;

   private:
    LayerGraph& graph_;
  };

 private:
  Node* lookup(std::string_view name) const;
  Node* next_from(size_t slot) const;
  // The name index: open addressing over (hash, node) entries kept side by
  // side, so a lookup touches one array and then only the node it finds.
  struct Entry {
    size_t hash = 0;
    Node* node = nullptr;
  };
  void index_insert(Node* node);
  void index_erase(const Node* node);
  void index_grow();
  Node& require(std::string_view name) const;  // GraphError when missing
  Node* add_node_impl(std::string_view name);
  void compact();

  std::vector<Entry> index_;  // size a power of two, at most half full
  size_t count_ = 0;
  // Nodes live in chunks, in the order they were added, so that a walk in node
  // order reads memory in order rather than wherever each node was allocated.
  // A removed node's place is cleared and taken by the next node added.
  static constexpr size_t kChunk = 256;
  Node* new_node();
  void free_node(Node* n);
  std::vector<std::unique_ptr<Node[]>> chunks_;
  size_t chunk_used_ = kChunk;  // places taken in the last chunk
  std::vector<Node*> free_;
  std::vector<Node*> order_;  // insertion order; removed nodes leave nullptr holes
  size_t holes_ = 0;
  // While a walk holds positions by slot, removals leave their holes in place.
  mutable unsigned pinned_ = 0;
  // Removed nodes kept readable while a RecordHold lasts.
  unsigned holds_ = 0;
  std::vector<Node*> held_;
  void release_held();
  friend class TopologicalWalk;
};

// Walks a graph in topological_sort order one node at a time, so that a pass
// may edit the graph around the node it stands on and go on without sorting
// the whole graph again. Before an edit, rewind() steps back to the earliest
// walked node whose successor list the edit changes; the walk up to there is
// the same in the edited graph. After the edit, recount() the nodes whose
// predecessors changed and forget() the removed ones. An edit the walk cannot
// follow (a new source, a change inside the kept part) makes it start over,
// so the order is always the one topological_sort would give.
class TopologicalWalk {
 public:
  using Node = LayerGraph::Node;
  // A cycle is a GraphUnfeasible error, as for topological_sort.
  explicit TopologicalWalk(const LayerGraph& graph);
  TopologicalWalk(const TopologicalWalk& other);
  TopologicalWalk& operator=(const TopologicalWalk&) = delete;
  ~TopologicalWalk();
  // The node the walk stands on, or nullptr at the end.
  Node* current();
  // Moves past the current node.
  void advance();
  // Steps back so that `node`, already walked past, becomes current again
  // (or to the earliest of several).
  void rewind(const std::vector<Node*>& nodes);
  // After an edit: the predecessors of `node` changed.
  void recount(Node* node);
  // Before removing `node` from the graph.
  void forget(const Node* node);

 private:
  static constexpr size_t kNone = ~size_t{0};
  void restart();
  bool walked(const Node* n) const { return position(n) < head_; }
  size_t position(const Node* n) const { return n->slot < position_.size() ? position_[n->slot] : kNone; }
  void fit(const Node* n);  // room for a node added after the walk began

  const LayerGraph& graph_;
  std::vector<Node*> queue_;          // Kahn order: walked part, then the nodes ready to walk
  std::vector<size_t> ready_before_;  // queue length before each walked node was processed
  size_t head_ = 0;
  // By node slot (slots stay put while the walk pins the graph):
  std::vector<size_t> position_;  // queue index of a queued node, else kNone
  std::vector<size_t> pending_;   // unwalked predecessors of a node not yet queued
  bool stale_ = false;
};

// Visits the nodes in node order for a pass that rewrites what it matches and
// would otherwise start over from the first node after every rewrite. Starting
// over only matters for the nodes already passed whose match the rewrite may
// have changed: the pass names them with recheck(), and the scan visits them,
// in node order, before going on. After a match the pass does not advance, so
// the matched node, if it stays, is looked at again, as a fresh scan would.
// Removals and added nodes are fine; a relabel, which moves a node to the end
// of the order, is not.
class NodeScan {
 public:
  using Node = LayerGraph::Node;
  explicit NodeScan(const LayerGraph& graph) : graph_(graph), cursor_(graph.first_node()) {}
  // The node to look at, or nullptr at the end.
  Node* current() const { return pending_.empty() ? cursor_ : *pending_.begin(); }
  // The current node does not match.
  void advance();
  // `node` may match now; no-op for a node the scan has not passed yet.
  void recheck(Node* node);
  // Before removing `node` from the graph.
  void forget(const Node* node);
  // For patterns that run down a chain of single-consumer layers: rechecks
  // `nodes` and every layer above them that feeds only them, up to `links`
  // steps up.
  void recheck_chain_starts(std::vector<Node*> nodes, int links);

 private:
  struct InOrder {
    bool operator()(const Node* a, const Node* b) const { return a->slot < b->slot; }
  };
  const LayerGraph& graph_;
  Node* cursor_;
  std::set<Node*, InOrder> pending_;  // passed nodes to look at again, all before cursor_
};

// The triple a reader's run() returns.
struct ImportResult {
  std::shared_ptr<LayerGraph> graph;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

}  // namespace ovm
