// QDQ resolution: a convolution, transposed convolution, addition or subtraction
// wrapped in dequant layers on its inputs and one quant layer on its output
// becomes one quantized layer that reads the integer tensors directly. The
// quantization of each integer input stays with the layer that produces it.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/keys.h"
#include "core/wiring.h"
#include "onnx_frontend/cleanup/match.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

using cleanup::Node;

namespace {

constexpr std::string_view kQuantKeys[] = {"quant_scale", "zero_point", "quant_axis"};

// One input of the layer that reads a dequant: the key naming it, the dequant
// and the dequant's source.
struct Operand {
  std::string_view key;
  Node* dequant;
  Node* source;
};

// The dequant under `key` with its source, or false when `key` names no
// complete dequant.
bool dequant_operand(LayerGraph& g, const Attributes& layer, std::string_view key, Operand& out) {
  Node* dequant = cleanup::referenced(g, layer, key);
  if (!cleanup::is_op(dequant, "dequant")) return false;
  Node* source = cleanup::referenced(g, dequant->attrs, "x");
  if (!source) return false;
  for (std::string_view k : kQuantKeys)
    if (!dequant->attrs.contains(k)) return false;
  out = Operand{key, dequant, source};
  return true;
}

bool complete_quant(const Node* q) {
  if (!cleanup::is_op(q, "quant") || !q->attrs.contains(keys::datatype)) return false;
  for (std::string_view k : kQuantKeys)
    if (!q->attrs.contains(k)) return false;
  return q->attrs.at("quant_scale").is<Tensor>() && q->attrs.at("zero_point").is<Tensor>();
}

// Arrays are stored as independent copies, so later changes to one layer's
// parameters never show on another.
Value detached(const Value& v) { return v.is<Tensor>() ? Value(v.as_tensor().copy()) : v; }

// The wrapped operands of `layer` in their fixed order, or false when the layer
// is not wrapped in dequants.
bool match_operands(LayerGraph& g, const Attributes& layer, std::vector<Operand>& operands) {
  std::string_view op = layer.op();
  Operand o;
  if (op == "conv" || op == "transpose_conv") {
    if (!dequant_operand(g, layer, "input", o)) return false;
    operands.push_back(o);
    if (!dequant_operand(g, layer, "filter", o)) return false;
    operands.push_back(o);
    // A bias that names no layer, or an empty record, counts as no bias.
    const Node* bias = cleanup::referenced(g, layer, "bias");
    if (bias && !bias->attrs.empty()) {
      if (!dequant_operand(g, layer, "bias", o)) return false;
      operands.push_back(o);
    }
    return true;
  }
  if (op == "add" || op == "sub") {
    if (!dequant_operand(g, layer, "x", o)) return false;
    operands.push_back(o);
    if (!dequant_operand(g, layer, "y", o)) return false;
    operands.push_back(o);
    return true;
  }
  return false;
}

}  // namespace

void ONNXImporter::qdq_resolver() {
  LayerGraph& g = *nxgraph;
  std::vector<std::string> remove_nodes;
  for (Node* node : g.node_list()) {
    std::string_view op = node->attrs.op();
    if (op != "conv" && op != "transpose_conv" && op != "add" && op != "sub") continue;
    Node* quant = cleanup::only_consumer(node);
    if (!quant) continue;
    std::vector<Operand> operands;
    if (!match_operands(g, node->attrs, operands) || !complete_quant(quant)) continue;

    Attributes& layer = node->attrs;
    for (const Operand& o : operands)
      for (std::string_view k : kQuantKeys)
        if (!o.source->attrs.contains(k)) o.source->attrs.set(k, detached(o.dequant->attrs.at(k)));
    for (const Operand& o : operands) {
      layer.set(o.key, o.source->name);
      if (g.has_edge(o.dequant->name, node->name)) g.remove_edge(o.dequant->name, node->name);
      g.add_edge(o.source->name, node->name);
    }

    const Attributes& q = quant->attrs;
    layer.set(keys::datatype, q.at(keys::datatype));
    for (std::string_view k : kQuantKeys) layer.set(k, detached(q.at(k)));

    rewire_out_edges(g, quant->name, node->name);

    // A dequant still read elsewhere, or written as a model output, stays.
    for (const Operand& o : operands)
      if (o.dequant->succ.empty() && !cleanup::listed(output_names, o.dequant->name))
        remove_nodes.push_back(o.dequant->name);
    remove_nodes.push_back(quant->name);
    std::replace(output_names.begin(), output_names.end(), quant->name, node->name);
  }
  g.remove_nodes_from(remove_nodes);
}

}  // namespace ovm::onnx_frontend
