// Constant clean-up: values worked out at conversion time become constant layers,
// and the parameters of the remaining dequant layers move onto their inputs.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/keys.h"
#include "onnx_frontend/cleanup/match.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

using cleanup::Node;

namespace {

// What a layer turned into a constant keeps; input references and operator
// parameters mean nothing on a constant.
constexpr std::array<std::string_view, 8> kConstantKeys{keys::datatype,   keys::format, keys::np_tensor,
                                                        keys::output_shape, keys::op,     "quant_scale",
                                                        "zero_point",       "quant_axis"};

bool kept_on_constant(std::string_view key) {
  for (std::string_view k : kConstantKeys)
    if (k == key) return true;
  return false;
}

// Entries of a scale held as a list or an array; 1 for a single number.
int64_t scale_count(const Value& v) {
  if (v.is<Tensor>()) return v.as_tensor().numel();
  if (v.is<RealList>()) return static_cast<int64_t>(std::get<RealList>(v.variant()).size());
  if (v.is<IntList>()) return static_cast<int64_t>(v.as_ints().size());
  return 1;
}

// Axis 1 is the channel axis of the model's layout, which the writer expects as
// 0 for a single scale. Several scales run along a real axis of the data, and
// that axis stays.
void channel_axis_to_zero(Attributes& layer) {
  Value* axis = layer.find("quant_axis");
  const Value* scale = layer.find("quant_scale");
  if (scale && scale_count(*scale) > 1) return;
  if (axis && axis->is_int() && axis->as_int() == 1) *axis = Value(int64_t{0});
}

}  // namespace

void ONNXImporter::clean_constants() {
  LayerGraph& g = *nxgraph;
  for (Node* node : g.node_list()) {
    Attributes& layer = node->attrs;
    if (layer.op() == "constant" || !layer.contains(keys::np_tensor)) continue;
    layer.set(keys::op, "constant");
    std::vector<std::string> dropped;
    for (const auto& [key, value] : layer)
      if (!kept_on_constant(key)) dropped.push_back(key);
    for (const std::string& key : dropped) layer.erase(key);
    // Producers are no longer read; pruning removes those nothing else needs.
    for (const std::string& producer : g.predecessors(node->name)) g.remove_edge(producer, node->name);
  }
}

void ONNXImporter::clean_quant_dequant() {
  LayerGraph& g = *nxgraph;
  for (Node* node : g.node_list()) {
    Attributes& dequant = node->attrs;
    if (dequant.op() != "dequant") continue;
    channel_axis_to_zero(dequant);
    Node* source = cleanup::referenced(g, dequant, "x");
    if (!source) continue;
    Attributes& input = source->attrs;
    if (input.contains("quant_scale") && input.contains("zero_point")) continue;
    // The input carries the quantization of the tensor the dequant reads; both
    // layers share the same arrays.
    for (std::string_view key : {"quant_scale", "zero_point", "quant_axis"})
      if (const Value* v = dequant.find(key)) input.set(key, *v);
  }
  for (Node* node : g.node_list())
    if (node->attrs.op() == "quant") channel_axis_to_zero(node->attrs);
}

}  // namespace ovm::onnx_frontend
