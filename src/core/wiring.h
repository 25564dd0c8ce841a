// The wiring of a layer graph: a layer names its inputs both in its record (the
// reference keys and `values`) and as edges, so every edit changes both. These
// are the only edits of that pair; readers and passes all use them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph.h"
#include "core/value.h"

namespace ovm {

// True when `key` on a layer of kind `op` holds input references: a text under
// one of the reference keys of core/keys.h, or the list `values`. `epsilon`
// names a layer on batch normalization only; on `rsqrt` it is a number.
bool holds_reference(std::string_view op, std::string_view key, const Value& v);

// True when an input reference of `consumer` (a reference key of its kind, or an
// entry of `values`) names `producer`.
bool refers_to(const Attributes& consumer, std::string_view producer);
// The same, leaving the reference under `key` out: whether `consumer` would
// still read `producer` if that one named another layer.
bool refers_to_besides(const Attributes& consumer, std::string_view producer, std::string_view key);

// Makes `consumer` read `to` under `key` in place of the layer named there: adds
// the edge from `to`, and removes the edge from the former producer unless
// another reference of `consumer` still names it.
void repoint_key(LayerGraph& graph, LayerGraph::Node* consumer, std::string_view key, const std::string& to);

// Re-points every input reference of `consumer` that names `from` to `to`, in
// one pass over the record; true when one changed. Only input references move:
// a layer named like an activation or a layout tag must not change `activation`
// or `format`.
bool repoint_references(Attributes& consumer, std::string_view from, std::string_view to);

// Hands every consumer of `previous_node` to `new_node`: for each consumer in
// edge order, adds the edge from `new_node`, re-points the references and
// removes the edge from `previous_node`. A missing `previous_node` does nothing.
void rewire_out_edges(LayerGraph& graph, std::string_view previous_node, std::string_view new_node);

// --- the agreement of records and edges ---------------------------------------------

// Every disagreement between records and edges, one line each: a reference to a
// layer of the graph without its edge, or an edge without its reference. Source
// layers are not checked (a folded constant keeps the references it had), nor
// the `target` of a copy layer, which no edge joins.
std::vector<std::string> wiring_faults(const LayerGraph& graph);

// The first input reference of a layer that names no layer of the graph, as
// "layer 'a' (kind) reads 'b' under 'key'", or an empty text when every reference
// names one. Source layers are not checked, as above.
std::string missing_reference(const LayerGraph& graph);

// Refuses, with a ValueError naming the layer and the reference, a graph in which
// a layer names one that is not there: what a reader plug-in left behind.
void check_plugin_references(const LayerGraph& graph,
                             const std::function<std::string(const std::string&)>& made_by = nullptr);
// The refusal of layer `layer` (of kind `op`) that a reader plug-in made
// without `key`; `plugin` names the plug-in module, empty when it is not known.
std::string plugin_layer_fault(const std::string& layer, std::string_view op, const std::string& plugin,
                               std::string_view key);

// The refusal of a layer that is not there because a reader plug-in handled
// `operation` (the operation or node that gives it, as the reader names it)
// without adding it; `plugin` names the plug-in module and `need` says what
// reads the layer ("mul 'y' reads it").
std::string plugin_missing_layer(const std::string& layer, const std::string& operation, const std::string& plugin,
                                 const std::string& need);
// The same refusal when a reader subclass's handler, which replaces the reader's
// own, left the layer out; `handler` names it ("import_relu of MyReader").
std::string replaced_handler_missing_layer(const std::string& layer, const std::string& operation,
                                           const std::string& handler, const std::string& need);

// Whether the checks below run: on when the environment variable
// OVM_CHECK_WIRING is set (the tests set it), off otherwise; the C++ units
// switch it directly.
bool wiring_checks_enabled();
void enable_wiring_checks(bool on);
// A step that checks its own edits: the faults the graph holds when the step
// starts (none are collected while the checks are off), then at the end an
// AssertionError naming the step and listing every fault it added. Faults the
// graph came with (a graph a caller built by hand, say) are not the step's.
class WiringCheck {
 public:
  WiringCheck(const LayerGraph& graph, std::string_view step);
  void done() const;

 private:
  const LayerGraph& graph_;
  std::string_view step_;
  std::vector<std::string> before_;
};

// Runs `step` (a callable taking nothing) as a step that checks its own edits
// under the name `name`.
template <class Step>
void checked_step(const LayerGraph& graph, std::string_view name, Step&& step) {
  const WiringCheck check(graph, name);
  step();
  check.done();
}

}  // namespace ovm
