/*
 * Keeps two descriptions of a graph's wiring in agreement: the layer names written in the records
 * and the edges between nodes. holds_reference decides which attributes name an input, and the
 * searches, repointing and checks rest on it. repoint_key and rewire_out_edges change records and
 * edges together, while repoint_references changes one record and leaves the edges to its caller.
 * wiring_faults lists disagreements, and WiringCheck compares that list before and after a step so
 * that only new ones raise an error. The message builders describe layers that a plug-in or
 * handler left out or incomplete.
 */
#include "core/wiring.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <unordered_set>

#include "core/errors.h"
#include "core/keys.h"
#include "core/text.h"

namespace ovm {

namespace {

// Keys whose text value names an input layer (besides the list `values`).
constexpr std::string_view kReferenceKeys[] = {
    keys::x,       keys::y,      keys::input,        keys::filter,       keys::bias, keys::A,    keys::B,
    keys::scales,  keys::mean,   keys::variance,     keys::offset,       keys::scale, keys::epsilon,
    keys::target,  keys::min,    keys::max,          keys::plane_filter, keys::point_filter, keys::h,
    keys::w_ir,    keys::b_ir,   keys::w_h,          keys::b_wh,         keys::r_h,  keys::b_rh,
};

// Reference keys that name a layer on one kind only; on other kinds the key
// holds a number (`epsilon` on rsqrt) and a text there names no input.
struct KindOnlyKey {
  std::string_view key;
  std::string_view kind;
};
// A key named here must also stand in kReferenceKeys, since holds_reference searches that list
// first and returns false for a key it lacks.
constexpr KindOnlyKey kKindOnlyKeys[] = {
    {keys::epsilon, "batch_normalization"},
};

// The keys that may hold references, for walks that skip the others unread.
const KeyFilter& reference_filter() {
  static const KeyFilter filter = [] {
    KeyFilter f;
    for (std::string_view key : kReferenceKeys) f.add(key);
    f.add(keys::values);
    return f;
  }();
  return filter;
}

}  // namespace

// The kind of the value counts as well as the key: `values` refers to layers only as a list of
// strings, the other keys only as a single string. A text under `epsilon` is a reference on
// batch_normalization and not on rsqrt.
bool holds_reference(std::string_view op, std::string_view key, const Value& v) {
  if (key == keys::values) return v.is<StringList>();
  if (!v.is_string()) return false;
  if (std::find(std::begin(kReferenceKeys), std::end(kReferenceKeys), key) == std::end(kReferenceKeys))
    return false;
  for (const auto& only : kKindOnlyKeys)
    if (key == only.key) return op == only.kind;
  return true;
}

bool refers_to_besides(const Attributes& consumer, std::string_view producer, std::string_view left_out) {
  const std::string_view op = consumer.op();
  return consumer.any_of(reference_filter(), [&](const std::string& key, const Value& v) {
    if (key == left_out) return false;
    if (v.is_string()) return v.as_string() == producer && holds_reference(op, key, v);
    if (key == keys::values && v.is<StringList>()) {
      for (const auto& entry : v.as_strings())
        if (entry == producer) return true;
    }
    return false;
  });
}

// No key is empty, so leaving out "" leaves out nothing.
bool refers_to(const Attributes& consumer, std::string_view producer) { return refers_to_besides(consumer, producer, {}); }

void repoint_key(LayerGraph& graph, LayerGraph::Node* consumer, std::string_view key, const std::string& to) {
  // Copied, because the set below overwrites the string that this read refers to.
  const std::string from = consumer->attrs.at(key).as_string(key);
  consumer->attrs.set(key, to);
  graph.add_edge(to, consumer->name);
  // The consumer may still name the old producer under another key. If x and y both name 'a' and x
  // moves to 'b', y still needs the edge from 'a', so it stays.
  if (!refers_to(consumer->attrs, from)) graph.remove_edge(from, consumer->name);
}

bool repoint_references(Attributes& consumer, std::string_view from, std::string_view to) {
  const std::string_view op = consumer.op();
  bool changed = false;
  // The list of `values` is changed in place: no copy per consumer.
  consumer.update_values(reference_filter(), [&](const std::string& key, Value& v) {
    if (v.is_string()) {
      if (v.as_string() == from && holds_reference(op, key, v)) v = Value(to), changed = true;
    } else if (key == keys::values && v.is<StringList>()) {
      for (std::string& entry : std::get<StringList>(v.variant()))
        if (entry == from) entry = std::string(to), changed = true;
    }
  });
  return changed;
}

// Moves all consumers of previous_node, and new_node too if it already reads previous_node, which
// would make it read itself. An edge from the previous node to the new one therefore has to be
// added after this call. The names must differ, because the last step in the loop removes the edge
// from previous_node. An unknown previous_node changes nothing.
void rewire_out_edges(LayerGraph& graph, std::string_view previous_node, std::string_view new_node) {
  LayerGraph::Node* prev = graph.find(previous_node);
  if (!prev) return;
  const std::string prev_name(previous_node), new_name(new_node);
  // The consumer list is taken once: the loop adds and removes edges.
  const std::vector<LayerGraph::Node*> consumers = prev->succ;
  for (LayerGraph::Node* c : consumers) {
    graph.add_edge(new_name, c->name);
    repoint_references(c->attrs, prev_name, new_name);
    graph.remove_edge(prev_name, c->name);
  }
}

namespace {

bool is_source(std::string_view op) { return op == "external" || op == "constant" || op == "variable"; }

// Calls fn(key, name) for each input reference of a layer, in record order,
// until it returns true; says whether one did.
template <typename F>
bool any_reference(const LayerGraph::Node* n, F fn) {
  const std::string_view op = n->attrs.op();
  for (const auto& [key, v] : n->attrs) {
    if (!holds_reference(op, key, v)) continue;
    if (v.is_string()) {
      if (fn(key, v.as_string())) return true;
      continue;
    }
    // What is left here is the string list of `values`, the one non-string value holds_reference
    // accepts, so as_strings does not throw.
    for (const std::string& name : v.as_strings())
      if (fn(key, name)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> wiring_faults(const LayerGraph& graph) {
  std::vector<std::string> faults;
  for (const LayerGraph::Node* n = graph.first_node(); n; n = graph.next_node(n)) {
    const std::string_view op = n->attrs.op();
    if (is_source(op)) continue;
    any_reference(n, [&](std::string_view key, const std::string& name) {
      // The target of a copy needs no edge. If there is one, the loop over pred below still
      // accepts it, because refers_to counts `target` as a reference.
      if (op == "copy" && key == keys::target) return false;
      const LayerGraph::Node* producer = graph.find(name);
      // A name without a node is not reported here; missing_reference looks for those. Returning
      // false keeps the walk going, so that one call collects the faults of all keys.
      if (!producer || std::find(n->pred.begin(), n->pred.end(), producer) != n->pred.end()) return false;
      faults.push_back("layer '" + shown_name(n->name) + "' names '" + shown_name(name) + "' under '" +
          std::string(key) +
                       "' without an edge from it");
      return false;
    });
    for (const LayerGraph::Node* p : n->pred)
      if (!refers_to(n->attrs, p->name))
        faults.push_back("edge '" + shown_name(p->name) + "' -> '" + shown_name(n->name) + "' has no input reference");
  }
  return faults;
}

// Stops at the first name without a node and returns an empty string when there is none. Unlike
// wiring_faults, it also checks the target of a copy.
std::string missing_reference(const LayerGraph& graph) {
  for (const LayerGraph::Node* n = graph.first_node(); n; n = graph.next_node(n)) {
    if (is_source(n->attrs.op())) continue;
    std::string missing;
    if (any_reference(n, [&](std::string_view key, const std::string& name) {
          if (graph.has_node(name)) return false;
          missing = "layer '" + shown_name(n->name) + "' (" + std::string(n->attrs.op()) + ") reads '" +
              shown_name(name) + "' under '" +
                    std::string(key) + "'";
          return true;
        }))
      return missing;
  }
  return {};
}

std::string plugin_layer_fault(const std::string& layer, std::string_view op, const std::string& plugin,
                               std::string_view key) {
  const bool kind = key == keys::op;
  // When the missing key is the op itself there is no kind to show, so the part in brackets is
  // left out.
  return "layer '" + shown_name(layer) + "'" + (kind ? std::string() : " (" + std::string(op) + ")") + ", made by " +
         (plugin.empty() ? std::string("a reader plug-in (user_ops)") : "the reader plug-in " + plugin + " (user_ops)") +
         ", has no '" + std::string(key) + "', which the converter reads " +
         (kind ? "as the layer's kind" : "from a layer of its kind") +
         ": a reader plug-in must give every layer it adds the keys of its kind";
}

// `operation` and `need` are placed inside the sentence, after "handled the" and "and", so `need`
// has to be a clause that reads on from there.
std::string plugin_missing_layer(const std::string& layer, const std::string& operation, const std::string& plugin,
                                 const std::string& need) {
  return "layer '" + shown_name(layer) + "' is not in the model: the reader plug-in " + plugin +
      " (user_ops) handled the " +
         operation + " that gives it without adding it, and " + need +
         "; a reader plug-in must add a layer for each result of an operation it handles";
}

std::string replaced_handler_missing_layer(const std::string& layer, const std::string& operation,
                                           const std::string& handler, const std::string& need) {
  return "layer '" + shown_name(layer) + "' is not in the model: the handler " + handler +
      ", which replaces the reader's own, " +
         "handled the " + operation + " that gives it without adding it, and " + need +
         "; a handler must add a layer for each result of an operation it handles";
}

void check_plugin_references(const LayerGraph& graph, const std::function<std::string(const std::string&)>& made_by) {
  // The op of every layer is checked before the references, because missing_reference uses it to
  // skip sources and to tell which keys name a layer. `made_by` may be an empty function; the
  // message then names no particular plug-in.
  for (const LayerGraph::Node* n = graph.first_node(); n; n = graph.next_node(n)) {
    const Value* op = n->attrs.find(keys::op);
    if (!op || !op->is_string())
      throw ValueError(plugin_layer_fault(n->name, {}, made_by ? made_by(n->name) : std::string(), keys::op));
  }
  const std::string missing = missing_reference(graph);
  if (!missing.empty())
    throw ValueError(missing + ", which is not a layer of the model: a reader plug-in (user_ops) must add every layer "
                               "it names");
}

namespace {

std::atomic<bool>& checks_on() {
  static std::atomic<bool> on = [] {
    // Read once, at the first use; later changes come only through enable_wiring_checks. Unset,
    // empty and "0" mean off, and any other text, even "false", means on.
    const char* v = std::getenv("OVM_CHECK_WIRING");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}

}  // namespace

// Relaxed order is enough, since the flag guards no other data.
bool wiring_checks_enabled() { return checks_on().load(std::memory_order_relaxed); }

void enable_wiring_checks(bool on) { checks_on().store(on, std::memory_order_relaxed); }

WiringCheck::WiringCheck(const LayerGraph& graph, std::string_view step) : graph_(graph), step_(step) {
  // The switch should keep its value from here to done(), which counts a fault missing from
  // before_ as caused by the step.
  if (wiring_checks_enabled()) before_ = wiring_faults(graph);
}

void WiringCheck::done() const {
  if (!wiring_checks_enabled()) return;
  std::unordered_set<std::string> known(before_.begin(), before_.end());
  std::string message;
  for (const auto& f : wiring_faults(graph_))
    if (!known.count(f)) message += "\n  " + f;
  if (message.empty()) return;
  throw AssertionError("the graph's records and edges disagree after " + std::string(step_) + ":" + message);
}

}  // namespace ovm
