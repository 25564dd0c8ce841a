/*
 * Stores a directed graph: a hash index finds nodes by name, order_ keeps them in the order they
 * were added, and each edge is recorded twice, in the source's succ and the target's pred, which
 * must change together. Node records sit in chunks that do not move, so a Node pointer holds until
 * its node is removed or the graph is cleared. Removal leaves a hole in order_, closed later by
 * compact(). TopologicalWalk and NodeScan step through a graph while it is edited, and have to be
 * told of the edits.
 */
#include "core/graph.h"

#include <algorithm>
#include <new>
#include <unordered_set>

namespace ovm {

namespace {
void erase_one(std::vector<LayerGraph::Node*>& v, LayerGraph::Node* n) {
  auto it = std::find(v.begin(), v.end(), n);
  if (it != v.end()) v.erase(it);
}
bool contains(const std::vector<LayerGraph::Node*>& v, const LayerGraph::Node* n) {
  return std::find(v.begin(), v.end(), n) != v.end();
}
// Whether the edge a -> b exists, searching the shorter of the two lists: a
// layer read by thousands of others has a long successor list.
bool linked(const LayerGraph::Node* a, const LayerGraph::Node* b) {
  return a->succ.size() <= b->pred.size() ? contains(a->succ, b) : contains(b->pred, a);
}
}  // namespace

LayerGraph::LayerGraph(const LayerGraph& other) { *this = other; }

LayerGraph& LayerGraph::operator=(const LayerGraph& other) {
  if (this == &other) return *this;
  clear();
  for (Node* n : other.node_list()) add_node(n->name, n->attrs);
  // Edges are re-added in edge order, as NetworkX's copy() does: successor order
  // is kept, predecessor order becomes the order of the edge list.
  for (Node* n : other.node_list()) {
    Node* mine = lookup(n->name);
    for (Node* s : n->succ) {
      Node* theirs = lookup(s->name);
      // Pushed without add_edge's search for an existing link, as the source holds no edge twice.
      mine->succ.push_back(theirs);
      theirs->pred.push_back(mine);
    }
  }
  return *this;
}

namespace {
size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }
}  // namespace

// Linear probing; the table size is a power of two, so the mask wraps the position. index_insert
// keeps at least half of the entries empty, hence the loop meets either the name or an empty entry
// and ends.
LayerGraph::Node* LayerGraph::lookup(std::string_view name) const {
  if (index_.empty()) return nullptr;
  const size_t h = hash_of(name);
  const size_t mask = index_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Entry& e = index_[i];
    if (!e.node) return nullptr;
    if (e.hash == h && e.node->name == name) return e.node;
  }
}

void LayerGraph::index_grow() {
  std::vector<Entry> old = std::move(index_);
  index_.assign(old.empty() ? 64 : old.size() * 2, Entry{});
  count_ = 0;
  for (const Entry& e : old)
    if (e.node) index_insert(e.node);
}

// Expects a name not yet indexed. In a table of 64 the 33rd node gives 33 * 2 = 66 > 64 and
// doubles it first.
void LayerGraph::index_insert(Node* node) {
  if ((count_ + 1) * 2 > index_.size()) index_grow();
  const size_t mask = index_.size() - 1;
  size_t i = node->hash & mask;
  while (index_[i].node) i = (i + 1) & mask;
  index_[i] = Entry{node->hash, node};
  ++count_;
}

// The node must be in the index: the search for it has no other way to stop.
void LayerGraph::index_erase(const Node* node) {
  const size_t mask = index_.size() - 1;
  size_t i = node->hash & mask;
  while (index_[i].node != node) i = (i + 1) & mask;
  // Backward-shift deletion: move later entries of the run into the gap when
  // their home position allows, so no lookup stops early.
  for (size_t j = (i + 1) & mask; index_[j].node; j = (j + 1) & mask) {
    const size_t home = index_[j].hash & mask;
    // An entry may move unless its home lies after the gap. With the gap at 5, an entry at 7 whose
    // home is 4 moves to 5; one whose home is 6 stays, since a lookup starting at 6 would miss it.
    // The second form covers a run that wraps past the table's end.
    const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      index_[i] = index_[j];
      i = j;
    }
  }
  index_[i] = Entry{};
  --count_;
}

LayerGraph::Node& LayerGraph::require(std::string_view name) const {
  Node* n = lookup(name);
  if (!n) throw GraphError("The node " + std::string(name) + " is not in the digraph.");
  return *n;
}

LayerGraph::Node* LayerGraph::add_node_impl(std::string_view name) {
  if (Node* n = lookup(name)) return n;
  Node* node = new_node();
  node->name = std::string(name);
  node->slot = order_.size();
  node->hash = hash_of(node->name);
  order_.push_back(node);
  index_insert(node);
  return node;
}

// Takes the record of a removed node first. A full chunk is followed by another, not enlarged, as
// that would move nodes others point to.
LayerGraph::Node* LayerGraph::new_node() {
  if (!free_.empty()) {
    Node* n = free_.back();
    free_.pop_back();
    return n;
  }
  if (chunk_used_ == kChunk) {
    chunks_.push_back(std::make_unique<Node[]>(kChunk));
    chunk_used_ = 0;
  }
  return &chunks_.back()[chunk_used_++];
}

void LayerGraph::free_node(Node* n) {
  // While holds_ is above zero, a removed node's record stays intact and its address is not given
  // to a new node.
  if (holds_ > 0) {
    held_.push_back(n);
    return;
  }
  // Give back what the node holds now, not when its place is taken again.
  n->~Node();
  new (n) Node();
  free_.push_back(n);
}

void LayerGraph::release_held() {
  std::vector<Node*> nodes;
  nodes.swap(held_);
  for (Node* n : nodes) free_node(n);
}

void LayerGraph::add_node(std::string_view name, const Attributes& attrs) {
  add_node_impl(name)->attrs.update(attrs);
}

void LayerGraph::add_node(std::string_view name, Attributes&& attrs) {
  Node* n = add_node_impl(name);
  if (n->attrs.empty())
    n->attrs = std::move(attrs);
  else
    n->attrs.update(attrs);
}

void LayerGraph::remove_node(std::string_view name) { remove(&require(name)); }

void LayerGraph::remove(Node* node) {
  Node& n = *node;
  for (Node* s : n.succ) erase_one(s->pred, &n);
  for (Node* p : n.pred) erase_one(p->succ, &n);
  index_erase(&n);
  order_[n.slot] = nullptr;
  ++holes_;
  free_node(&n);
  // With 130 slots, 65 holes give 130 > 130 and wait; the 66th gives 132 > 130 and compacts. A
  // pinned graph waits too, since a walk's tables are indexed by slot and compact() renumbers the
  // slots.
  if (pinned_ == 0 && holes_ > 64 && holes_ * 2 > order_.size()) compact();
}

void LayerGraph::remove_nodes_from(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (has_node(n)) remove_node(n);
}

void LayerGraph::compact() {
  std::vector<Node*> kept;
  kept.reserve(count_);
  for (Node* n : order_) {
    if (!n) continue;
    n->slot = kept.size();
    kept.push_back(n);
  }
  order_ = std::move(kept);
  holes_ = 0;
}

std::vector<std::string> LayerGraph::nodes() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (Node* n : order_)
    if (n) out.push_back(n->name);
  return out;
}

std::vector<LayerGraph::Node*> LayerGraph::node_list() const {
  std::vector<Node*> out;
  out.reserve(count_);
  for (Node* n : order_)
    if (n) out.push_back(n);
  return out;
}

LayerGraph::Node* LayerGraph::next_from(size_t slot) const {
  for (; slot < order_.size(); ++slot)
    if (order_[slot]) return order_[slot];
  return nullptr;
}

Attributes& LayerGraph::attrs(std::string_view name) {
  Node* n = lookup(name);
  if (!n) throw KeyError(std::string(name));
  return n->attrs;
}

const Attributes& LayerGraph::attrs(std::string_view name) const {
  const Node* n = lookup(name);
  if (!n) throw KeyError(std::string(name));
  return n->attrs;
}

void LayerGraph::add_edge(std::string_view u, std::string_view v) {
  Node* a = add_node_impl(u);
  add_edge(a, add_node_impl(v));
}

void LayerGraph::add_edge(Node* a, Node* b) {
  // A repeated edge is ignored, so both lists hold a node at most once.
  if (linked(a, b)) return;
  a->succ.push_back(b);
  b->pred.push_back(a);
}

void LayerGraph::remove_edge(std::string_view u, std::string_view v) {
  Node* a = lookup(u);
  Node* b = lookup(v);
  if (!a || !b) throw GraphError("The edge " + std::string(u) + "-" + std::string(v) + " not in graph.");
  remove_link(a, b);
}

void LayerGraph::remove_link(Node* a, Node* b) {
  if (!linked(a, b)) throw GraphError("The edge " + a->name + "-" + b->name + " not in graph.");
  erase_one(a->succ, b);
  erase_one(b->pred, a);
}

// Detaches many consumers with one pass over u->succ instead of one for each. Consumers not linked
// are passed over, and gone catches repeats, for which linked() may still say yes because u->succ
// is trimmed last.
void LayerGraph::remove_edges(Node* u, const std::vector<Node*>& consumers) {
  if (consumers.empty()) return;
  std::unordered_set<const Node*> gone;
  for (Node* v : consumers)
    if (linked(u, v) && gone.insert(v).second) erase_one(v->pred, u);
  std::erase_if(u->succ, [&](const Node* v) { return gone.count(v) != 0; });
}

void LayerGraph::hand_over_consumers(Node* from, Node* to) {
  // Without this return the loop would unlink every consumer.
  if (from == to) return;
  // The new source takes the old one's place in v->pred, so the order of inputs stays: [a, from,
  // b] becomes [a, to, b]. Where to already feeds v, the entry of from is dropped: [to, from]
  // becomes [to].
  for (Node* v : from->succ) {
    if (linked(to, v)) {
      erase_one(v->pred, from);
      continue;
    }
    *std::find(v->pred.begin(), v->pred.end(), from) = to;
    to->succ.push_back(v);
  }
  from->succ.clear();
}

bool LayerGraph::has_edge(std::string_view u, std::string_view v) const {
  Node* a = lookup(u);
  Node* b = lookup(v);
  return a && b && linked(a, b);
}

size_t LayerGraph::number_of_edges() const {
  size_t n = 0;
  for (Node* node : order_)
    if (node) n += node->succ.size();
  return n;
}

std::vector<std::pair<std::string, std::string>> LayerGraph::edges() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (Node* n : order_)
    if (n)
      for (Node* s : n->succ) out.emplace_back(n->name, s->name);
  return out;
}

std::vector<std::string> LayerGraph::successors(std::string_view name) const {
  std::vector<std::string> out;
  for (Node* s : require(name).succ) out.push_back(s->name);
  return out;
}

std::vector<std::string> LayerGraph::predecessors(std::string_view name) const {
  std::vector<std::string> out;
  for (Node* p : require(name).pred) out.push_back(p->name);
  return out;
}

size_t LayerGraph::in_degree(std::string_view name) const { return require(name).pred.size(); }
size_t LayerGraph::out_degree(std::string_view name) const { return require(name).succ.size(); }

// Renames by building a node under the new name and moving the edges to it. If that name exists
// the two nodes merge; otherwise the new one goes to the end of order_. An unknown old_name does
// nothing.
void LayerGraph::relabel(std::string_view old_name, std::string_view new_name) {
  Node* old_node = lookup(old_name);
  if (!old_node) return;
  // The record is copied before the node may be created, as NetworkX does with
  // add_node(new, **G.nodes[old]).
  Attributes record = old_node->attrs;
  add_node(new_name, record);
  if (old_name == new_name) return;
  std::vector<std::pair<std::string, std::string>> new_edges;
  std::string nn(new_name);
  for (Node* s : old_node->succ) new_edges.emplace_back(nn, s == old_node ? nn : s->name);
  for (Node* p : old_node->pred) new_edges.emplace_back(p == old_node ? nn : p->name, nn);
  remove_node(std::string(old_name));
  for (const auto& e : new_edges) add_edge(e.first, e.second);
}

// Renames in place, one node at a time. When a new name is also an old one the order matters: for
// a to b and b to c, the chain sorts as a, b, c and is taken backwards, so b has become c before a
// becomes b. A swap is a cycle and throws before anything is renamed.
void LayerGraph::relabel_nodes(const NameMapping& mapping) {
  std::unordered_map<std::string_view, std::string_view> target;
  for (const auto& [from, to] : mapping) target[from] = to;
  bool overlap = false;
  for (const auto& entry : mapping) overlap |= target.count(entry.second) != 0;
  std::vector<std::string> order;
  if (overlap) {
    LayerGraph chain;
    for (const auto& [from, to] : mapping) {
      chain.add_node(from);
      chain.add_node(to);
      if (from != to) chain.add_edge(from, to);
    }
    try {
      order = chain.topological_sort();
    } catch (const GraphUnfeasible&) {
      throw GraphUnfeasible(
          "The node label sets are overlapping and no ordering can resolve the mapping. "
          "Use copy=True.");
    }
    std::reverse(order.begin(), order.end());
  } else {
    for (const auto& entry : mapping) order.push_back(entry.first);
  }
  for (const auto& old_name : order) {
    auto it = target.find(old_name);
    if (it != target.end()) relabel(old_name, it->second);
  }
}

// Each name is translated once, from this graph's nodes, so a swap, which relabel_nodes refuses,
// works here. Nodes given the same name merge: the first sets the place in order_, the last the
// attributes.
LayerGraph LayerGraph::relabeled_copy(const NameMapping& mapping) const {
  std::unordered_map<std::string_view, std::string_view> target;
  for (const auto& [from, to] : mapping) target[from] = to;
  auto renamed = [&](const std::string& name) -> std::string_view {
    auto it = target.find(name);
    return it == target.end() ? std::string_view(name) : it->second;
  };
  LayerGraph out;
  const std::vector<Node*> nodes = node_list();
  for (Node* n : nodes) out.add_node_impl(renamed(n->name));
  for (Node* n : nodes) out.lookup(renamed(n->name))->attrs = n->attrs;
  for (Node* n : nodes)
    for (Node* s : n->succ) out.add_edge(renamed(n->name), renamed(s->name));
  return out;
}

// Counts down each node's unprocessed predecessors and emits it at zero; out is both queue and
// result. With edges a to c, a to d and b to c, the sources a and b go first, a readies d, then b
// readies c: a, b, d, c.
std::vector<LayerGraph::Node*> LayerGraph::topological_nodes() const {
  // Unprocessed predecessors by node slot.
  std::vector<size_t> indegree(order_.size(), 0);
  std::vector<Node*> zero;
  size_t waiting = 0;
  for (Node* n : order_) {
    if (!n) continue;
    if (n->pred.empty()) {
      zero.push_back(n);
    } else {
      indegree[n->slot] = n->pred.size();
      ++waiting;
    }
  }
  std::vector<Node*> out;
  out.reserve(count_);
  // One queue gives the generations in order: each generation's successors
  // join behind it in the order they become ready.
  out.insert(out.end(), zero.begin(), zero.end());
  for (size_t head = 0; head < out.size(); ++head)
    for (Node* child : out[head]->succ)
      if (--indegree[child->slot] == 0) {
        out.push_back(child);
        --waiting;
      }
  // Nodes on a cycle, or behind one, never come down to zero and are still counted here.
  if (waiting != 0) throw GraphUnfeasible("Graph contains a cycle or graph changed during iteration");
  return out;
}

std::vector<std::string> LayerGraph::topological_sort() const {
  std::vector<std::string> out;
  for (Node* n : topological_nodes()) out.push_back(n->name);
  return out;
}

bool LayerGraph::has_path(std::string_view source, std::string_view target) const {
  Node* s = &require(source);
  Node* t = &require(target);
  std::unordered_set<const Node*> seen{s};
  std::vector<Node*> stack{s};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n == t) return true;
    for (Node* c : n->succ)
      if (seen.insert(c).second) stack.push_back(c);
  }
  return false;
}

// Walks pred lists upwards. A target is in the result only if it is an ancestor of a target
// itself, and unknown names are skipped.
std::unordered_set<const LayerGraph::Node*> LayerGraph::ancestors(const std::vector<std::string>& targets) const {
  std::unordered_set<const Node*> seen;
  std::vector<const Node*> stack;
  for (const auto& name : targets)
    if (const Node* n = lookup(name)) stack.push_back(n);
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    for (const Node* p : n->pred)
      if (seen.insert(p).second) stack.push_back(p);
  }
  return seen;
}

bool LayerGraph::has_nodes(const std::vector<std::string>& names) const {
  for (const auto& name : names)
    if (!has_node(name)) return false;
  return true;
}

void LayerGraph::clear() {
  index_.clear();
  count_ = 0;
  order_.clear();
  chunks_.clear();
  // Counts as a full chunk, so the next new_node allocates one instead of taking chunks_.back() of
  // an empty list.
  chunk_used_ = kChunk;
  free_.clear();
  held_.clear();
  holes_ = 0;
}

// With separator "_", and conv and conv_1 taken, the result is conv_2.
std::string LayerGraph::unique_name(std::string_view base, std::string_view separator) const {
  if (!has_node(base)) return std::string(base);
  for (size_t i = 1;; ++i) {
    std::string candidate = std::string(base) + std::string(separator) + std::to_string(i);
    if (!has_node(candidate)) return candidate;
  }
}

}  // namespace ovm

namespace ovm {

TopologicalWalk::TopologicalWalk(const LayerGraph& graph) : graph_(graph) {
  graph_.topological_nodes();  // a cycle fails here, before any edit
  // Pinned only after the cycle check: a constructor that throws runs no destructor to release the
  // pin.
  ++graph_.pinned_;
  restart();
}

TopologicalWalk::TopologicalWalk(const TopologicalWalk& other)
    : graph_(other.graph_),
      queue_(other.queue_),
      ready_before_(other.ready_before_),
      head_(other.head_),
      position_(other.position_),
      pending_(other.pending_),
      stale_(other.stale_) {
  ++graph_.pinned_;
}

TopologicalWalk::~TopologicalWalk() { --graph_.pinned_; }

// Begins again from the sources. position_ holds a node's place in queue_ or kNone, and pending_
// the number of predecessors it still waits for.
void TopologicalWalk::restart() {
  queue_.clear();
  ready_before_.clear();
  position_.assign(graph_.order_.size(), kNone);
  pending_.assign(graph_.order_.size(), 0);
  head_ = 0;
  stale_ = false;
  for (Node* n : graph_.order_) {
    if (!n) continue;
    if (n->pred.empty()) {
      position_[n->slot] = queue_.size();
      queue_.push_back(n);
    } else {
      pending_[n->slot] = n->pred.size();
    }
  }
}

void TopologicalWalk::fit(const Node* n) {
  if (n->slot >= position_.size()) {
    position_.resize(n->slot + 1, kNone);
    pending_.resize(n->slot + 1, 0);
  }
}

// A stale walk begins anew here, so nodes already visited come up again.
TopologicalWalk::Node* TopologicalWalk::current() {
  if (stale_) restart();
  return head_ < queue_.size() ? queue_[head_] : nullptr;
}

void TopologicalWalk::advance() {
  Node* n = current();
  if (!n) return;
  ready_before_.push_back(queue_.size());
  for (Node* child : n->succ) {
    fit(child);
    // The test for zero comes before the decrement, as the unsigned count would wrap.
    if (position_[child->slot] != kNone || pending_[child->slot] == 0 || --pending_[child->slot] != 0) continue;
    position_[child->slot] = queue_.size();
    queue_.push_back(child);
  }
  ++head_;
}

void TopologicalWalk::rewind(const std::vector<Node*>& nodes) {
  if (stale_) return;
  size_t target = head_;
  for (const Node* n : nodes) target = std::min(target, position(n));
  if (target == head_) return;
  // Undo the walked steps from the last back to `target`, with the successor
  // lists they saw: the caller rewinds before editing.
  for (size_t i = head_; i-- > target;)
    for (Node* child : queue_[i]->succ) {
      fit(child);
      ++pending_[child->slot];
    }
  // With sources a and b, walking a queues c and walking b queues d: queue_ is a, b, c, d and
  // ready_before_ is 2, 3. Rewinding to b gives target 1 and keep 3, so d leaves the queue and c
  // stays.
  const size_t keep = ready_before_[target];
  for (size_t i = keep; i < queue_.size(); ++i) position_[queue_[i]->slot] = kNone;
  queue_.resize(keep);
  ready_before_.resize(target);
  head_ = target;
}

// Call it once the node's incoming edges have changed, as the count is taken afresh from pred.
// Changes the kept queue cannot express mark the walk stale, and current() then restarts it.
void TopologicalWalk::recount(Node* node) {
  if (stale_) return;
  fit(node);
  if (position_[node->slot] != kNone) {
    stale_ = true;  // the kept part of the walk changed
    return;
  }
  size_t waiting = 0;
  for (const Node* p : node->pred) waiting += walked(p) ? 0 : 1;
  if (waiting == 0) {
    stale_ = true;  // a new source, or ready earlier than the kept part allows
    return;
  }
  pending_[node->slot] = waiting;
}

// Call it before the node is removed: it reads node->slot, which free_node may reset. A queued
// node makes the walk stale, as queue_ would go on pointing to it.
void TopologicalWalk::forget(const Node* node) {
  if (stale_) return;
  fit(node);
  if (position_[node->slot] != kNone)
    stale_ = true;
  else
    pending_[node->slot] = 0;
}

// --- NodeScan ---

void NodeScan::advance() {
  if (!pending_.empty())
    pending_.erase(pending_.begin());
  else if (cursor_)
    cursor_ = graph_.next_node(cursor_);
}

// A node at or after the cursor needs no entry, as the scan still reaches it.
void NodeScan::recheck(Node* node) {
  // Slots only ever keep their relative order, so comparing them tells which
  // node comes first even after the graph closed its holes.
  if (!cursor_ || node->slot < cursor_->slot) pending_.insert(node);
}

// Rechecks the nodes and, up to links steps upstream, predecessors with a single consumer. In a
// chain a, b, c, d with links 2, starting from d rechecks d, c and b but not a.
void NodeScan::recheck_chain_starts(std::vector<Node*> nodes, int links) {
  for (int step = 0; step <= links && !nodes.empty(); ++step) {
    std::vector<Node*> above;
    for (Node* n : nodes) {
      recheck(n);
      for (Node* p : n->pred)
        if (p->succ.size() == 1) above.push_back(p);
    }
    nodes = std::move(above);
  }
}

// Call it before the removal, while the cursor can still step on from the node.
void NodeScan::forget(const Node* node) {
  pending_.erase(const_cast<Node*>(node));
  if (node == cursor_) cursor_ = graph_.next_node(cursor_);
}

}  // namespace ovm
