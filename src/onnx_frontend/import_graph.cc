// The import graph over tensor names, trimming it to a requested subgraph before
// anything is imported, and the two cut steps at the end of the clean-up.
#include <algorithm>
#include <unordered_set>

#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/trim.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/importer.h"
#include "core/text.h"

namespace ovm::onnx_frontend {

namespace {

const std::vector<std::string> kInputKeys{keys::op,         keys::datatype,   keys::output_shape, "quant_scale",
                                          "zero_point", "quant_axis", keys::format};

}  // namespace

void ONNXImporter::generate_import_graph() {
  LayerGraph& g = *import_nxgraph;
  const onnx::GraphProto& graph = onnx_graph();
  for (const auto& input : graph.input()) g.add_node(input.name());
  for (const auto& init : graph.initializer()) g.add_node(init.name());
  for (const onnx::NodeProto& node : graph.node())
    for (const std::string& out : node.output()) {
      g.add_node(out);
      for (const std::string& in : node.input()) g.add_edge(in, out);
    }

  if (!trim_output_names.empty() && trim_to_outputs(g, trim_output_names)) output_names = trim_output_names;

  if (!trim_input_names.empty()) {
    if (!trim_to_inputs(g, trim_input_names)) return;
    input_names = trim_input_names;
    // A requested output upstream of a requested input would be listed without
    // a layer.
    for (const auto& name : output_names)
      if (!g.has_node(name))
        throw ValueError(origin_ + ": output tensor '" + shown_name(name) +
                         "' lies before the requested inputs, so trimming at them removes it");
    check_cut();
  }
}

void ONNXImporter::check_cut() {
  const LayerGraph& g = *import_nxgraph;
  std::unordered_set<std::string_view> requested(trim_input_names.begin(), trim_input_names.end());
  for (const onnx::NodeProto& node : onnx_graph().node()) {
    if (node.output_size() == 0) continue;
    bool kept = false;
    for (const std::string& out : node.output()) kept = kept || g.has_node(out);
    // Nodes before the cut are left out; the producer of a requested input gives
    // way to an external layer.
    if (!kept || requested.count(node.output(0))) continue;
    for (const std::string& in : node.input())
      if (!in.empty() && !g.has_node(in))
        throw ValueError(origin_ + ": trimming at the requested inputs removes tensor '" + shown_name(in) +
            "', which " +
                         node.op_type() + " node '" + shown_name(node.output(0)) +
                         "' after the cut still reads; request it as an input too");
  }
}

void ONNXImporter::find_subgraph_inputs() {
  LayerGraph& g = *nxgraph;
  bool inputs_in_graph = g.has_nodes(trim_input_names);
  bool outputs_in_graph = g.has_nodes(trim_output_names);
  if (!inputs_in_graph)
    console::print(
        "WARNING: Cannot find all provided subgraph input                names in the graph, using model defaults.");
  if (!outputs_in_graph)
    console::print(
        "WARNING: Cannot find all provided subgraph output                names in the graph, using model defaults.");
  if (!inputs_in_graph) return;
  if (!trim_input_names.empty()) input_names = trim_input_names;
  for (const std::string& name : input_names) {
    LayerGraph::Node* node = g.find(name);
    if (!node || node->attrs.op() == "external") continue;
    Attributes& layer = node->attrs;
    layer.set(keys::op, "external");
    std::vector<std::string> keys;
    for (const auto& [key, value] : layer) keys.push_back(key);
    for (const std::string& key : keys) {
      bool keep = false;
      for (const std::string& k : kInputKeys) keep = keep || k == key;
      if (!keep) layer.erase(key);
    }
    for (const std::string& producer : g.predecessors(name)) g.remove_edge(producer, name);
  }
}

void ONNXImporter::prune_graph() {
  LayerGraph& g = *nxgraph;
  // The writer looks every listed output up as a layer: an output whose node was
  // not converted cannot be written.
  for (const auto& name : output_names)
    if (!g.has_node(name)) {
      if (std::optional<std::string> why = unsupported.explain({name}))
        throw ShapeIndependentError(*why + "; the model output '" + shown_name(name) + "' has no layer");
      throw ShapeIndependentError(origin_ + ": the model output '" + shown_name(name) +
                                  "' has no layer in the imported graph: the node that computes it was not converted");
    }

  // Kept: what the outputs read, the outputs themselves and the model inputs,
  // which stay even when no output reads them: the caller feeds them.
  // Marks by node slot: one flag per layer instead of a hashed set entry each.
  const std::vector<LayerGraph::Node*> nodes = g.node_list();
  size_t slots = 0;
  for (const LayerGraph::Node* n : nodes) slots = std::max(slots, n->slot + 1);
  std::vector<char> kept(slots, 0);
  std::vector<const LayerGraph::Node*> stack;
  for (const auto& name : output_names)
    if (const LayerGraph::Node* n = g.find(name)) stack.push_back(n);
  while (!stack.empty()) {
    const LayerGraph::Node* n = stack.back();
    stack.pop_back();
    for (const LayerGraph::Node* p : n->pred)
      if (!kept[p->slot]) {
        kept[p->slot] = 1;
        stack.push_back(p);
      }
  }
  for (const auto& names : {&output_names, &input_names})
    for (const auto& name : *names)
      if (const LayerGraph::Node* n = g.find(name)) kept[n->slot] = 1;

  std::vector<std::string> remove_nodes;
  for (const LayerGraph::Node* n : nodes)
    if (!kept[n->slot]) remove_nodes.push_back(n->name);
  g.remove_nodes_from(remove_nodes);
}

}  // namespace ovm::onnx_frontend
