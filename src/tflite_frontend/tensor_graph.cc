// The tensor graph: one node per tensor name, an edge from each input tensor of an
// operator to each of its output tensors. Trimming to requested input and output
// tensors happens here, on tensors, before any layer exists.
#include <unordered_set>

#include "core/errors.h"
#include "core/trim.h"
#include "tflite_frontend/importer.h"
#include "core/text.h"

namespace ovm::tflite_frontend {

void TFLiteImporter::generate_import_graph() {
  use_stored_image();
  LayerGraph& g = *import_nxgraph;
  const tflite::SubGraph& sg = subgraph();
  if (sg.inputs())
    for (int32_t t : *sg.inputs()) {
      g.add_node(tensor_name(t));
      input_names.push_back(tensor_name(t));
    }
  if (sg.outputs())
    for (int32_t t : *sg.outputs()) output_names.push_back(tensor_name(t));
  for (int32_t t = 0; t < tensor_count(); ++t) g.add_node(tensor_name(t));
  if (sg.operators())
    for (const tflite::Operator* op : *sg.operators()) {
      if (!op->outputs()) continue;
      for (int32_t out : *op->outputs()) {
        g.add_node(tensor_name(out));
        if (!op->inputs()) continue;
        for (int32_t in : *op->inputs())
          if (in >= 0) g.add_edge(tensor_name(in), tensor_name(out));
      }
    }

  if (!trim_output_names.empty() && trim_to_outputs(g, trim_output_names)) output_names = trim_output_names;

  bool trimmed_inputs = false;
  if (!trim_input_names.empty()) {
    if (trim_to_inputs(g, trim_input_names)) {
      input_names = trim_input_names;
      trimmed_inputs = true;
      // A requested output upstream of a requested input would be listed without
      // a layer.
      for (const auto& name : output_names)
        if (!g.has_node(name))
          throw ValueError("output tensor '" + shown_name(name) +
                           "' lies before the requested inputs, so trimming at them removes it");
      check_cut();
    }
  }

  // Output trimming drops model inputs that no requested output needs; the
  // result lists only inputs that have a layer.
  if (!trimmed_inputs) {
    std::vector<std::string> kept;
    for (auto& name : input_names)
      if (g.has_node(name)) kept.push_back(std::move(name));
    input_names = std::move(kept);
  }
}

void TFLiteImporter::check_cut() const {
  const LayerGraph& g = *import_nxgraph;
  const tflite::SubGraph& sg = subgraph();
  if (!sg.operators()) return;
  std::unordered_set<std::string_view> requested(trim_input_names.begin(), trim_input_names.end());
  for (flatbuffers::uoffset_t i = 0; i < sg.operators()->size(); ++i) {
    const tflite::Operator* op = sg.operators()->Get(i);
    if (!op->outputs() || op->outputs()->size() == 0 || !op->inputs()) continue;
    bool kept = false;
    for (int32_t out : *op->outputs()) kept = kept || g.has_node(tensor_name(out));
    // Operators before the cut are left out; the producer of a requested input
    // gives way to an external layer.
    if (!kept || requested.count(tensor_name(op->outputs()->Get(0)))) continue;
    for (int32_t in : *op->inputs())
      if (in >= 0 && !g.has_node(tensor_name(in)))
        throw ValueError("trimming at the requested inputs removes tensor '" + shown_name(tensor_name(in)) +
                         "', which operator " + std::to_string(i) + " (" + op_name(*op) +
                         ") after the cut still reads; request it as an input too");
  }
}

}  // namespace ovm::tflite_frontend
