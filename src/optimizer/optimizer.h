// The conversion object: the layer graph of the imported model, its input and
// output names and the constant table, with the graph edits the passes share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/tensor_table.h"

namespace ovm {

class Optimizer {
 public:
  Optimizer();
  // Takes over an imported model and moves its constant values into the table.
  Optimizer(ImportResult imported);

  std::shared_ptr<LayerGraph> graph;        // ox_nx_graph
  std::shared_ptr<TensorTable> tensors;     // tensor_dict
  std::vector<std::string> orig_inputs;
  std::vector<std::string> orig_outputs;
  // Removed layer -> the layer that took over its role, in the order of the folds.
  std::vector<std::pair<std::string, std::string>> relabeled_names;

  // Options of the pass schedule, as the constructor stores them.
  std::string in_format = "nhwc";
  bool optimized = false;
  std::vector<std::string> skip_optimizations{"conv_mul4"};
  std::optional<std::string> panel_shuffle;  // target processor; none or empty: off
  std::string input_type = "none";
  std::string output_type = "none";
  bool quant_tensor = false;
  bool quant_channel = false;
  bool force_quant_tensor = false;
  std::string activation_datatype = "none";
  std::optional<std::string> transpose_conv_filter_datatype = "none";

  bool skips(std::string_view key) const;

  // Hands every consumer of `previous_node` to `new_node`: moves the edges and
  // re-points the consumers' input references (and `values` entries).
  void rewire_out_edges(std::string_view previous_node, std::string_view new_node);
  // Runs the pass schedule unless a run already completed.
  void optimize();
  // Runs the pass schedule, whatever `optimized` says.
  void optimize_network();

  // Moves every `np_tensor` of the graph into the constant table.
  void populate_tensors();
  // Shows the graph layer by layer in topological order, waiting for one input
  // line after each layer shown.
  void print_network(bool print_constants = true, bool print_tensors = true) const;
};

// The graph edit itself, for code that holds a graph without an optimizer.
void rewire_out_edges(LayerGraph& graph, std::string_view previous_node, std::string_view new_node);

// np.asarray of an attribute value.
Tensor value_as_array(const Value& v);

}  // namespace ovm
