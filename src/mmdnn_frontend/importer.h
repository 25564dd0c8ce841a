// The MMdnn reader: turns an MMdnn IR graph (a GraphDef of named nodes whose
// inputs are TensorFlow-style tensor references) and its stored weights into a
// LayerGraph.
//
// The weights are a pickled dictionary, which only Python can read safely; the
// bindings load them and hand the reader plain tensors. The graph file is parsed
// here, with protobuf's size and nesting limits.
//
// Handler families register themselves by IR operator name (see dispatch.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/graph.h"
#include "core/tensor.h"
#include "core/value.h"
#include "mmdnn_ir.pb.h"

namespace ovm::mmdnn_frontend {

using IRGraph = ::ovm::mmdnn_ir::GraphDef;
using IRNode = ::ovm::mmdnn_ir::NodeDef;

// Parameter name to array, for one IR node.
using NodeWeights = std::vector<std::pair<std::string, Tensor>>;
// IR node name to its parameters, in the order the weights file holds them.
using Weights = std::vector<std::pair<std::string, NodeWeights>>;

// The end of the process that a graph holding untrained variables asks for; its
// text is the reason, for the host to print on the error stream.
class ExitRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ovm::ShapeCheckError;

enum class LogLevel { Info, Warning };

class MMdnnImporter {
 public:
  // Reads the graph file `path` whole and parses it: a missing file is a
  // FileNotFoundError, one that does not parse a ValueError naming it.
  static IRGraph load_graph(const std::string& path);
  // Parses a serialized IR graph (one given in memory) with the same limits.
  static IRGraph parse_graph(const std::string& bytes, const std::string& what);
  // The bytes of a graph file (FileNotFoundError when there is none).
  static std::string read_graph_file(const std::string& path);
  // The IR schema as a serialized FileDescriptorProto, for hosts that build
  // their own message classes from it.
  static std::string schema_descriptor();

  MMdnnImporter(IRGraph graph, Weights weights, std::string log_path = {});
  MMdnnImporter(const MMdnnImporter&) = delete;
  MMdnnImporter& operator=(const MMdnnImporter&) = delete;

  ImportResult run() { return create_nodes(); }
  ImportResult create_nodes();
  // The reader's own handler for one IR node (plug-ins are not asked).
  void import_own(const IRNode& node);
  // "MMdnn IR graph FILE, node 'NAME' (OP): ", which begins a message about the node.
  std::string where(const IRNode& node) const;
  // "MMdnn IR graph FILE", which begins a message about the whole graph.
  std::string graph_text() const;
  std::vector<std::string> get_output_nodes();

  // --- name resolution ---------------------------------------------------------------
  static const std::string& get_dnn_node_input(const IRNode& node, int64_t idx);
  Attributes& get_node_by_name(std::string node_name);
  Attributes& get_node_from_graph(const IRNode& node, int64_t idx);
  // The layer names the two lookups above resolve to (same checks, same imports).
  std::string node_name_by_name(std::string node_name);
  std::string node_name_from_graph(const IRNode& node, int64_t idx);
  std::string gen_name(std::string name) const;

  // --- what handlers share -----------------------------------------------------------
  static IntList get_output_shape(const IRNode& node, int64_t shape_idx);
  // The extents of a tensor record's shape, as stored (-1 stays -1).
  static IntList tensor_shape_to_list(const mmdnn_ir::TensorShape& shape);
  // A tensor record whose values travel as raw bytes: (array, element type,
  // extents). float32 for code 1, int32 for every other code.
  struct DecodedTensor {
    Tensor array;
    DType dtype;
    IntList extents;
  };
  DecodedTensor get_numpy_from_tf_tensor(const mmdnn_ir::LiteralTensor& tensor) const;
  // What a convolution takes over from a pad layer that feeds it: the pad's
  // head and tail, a copy of its input's output_shape, and its input's name.
  struct PadInput {
    IntList head, tail, input_shape;
    std::string input;
  };
  PadInput get_pad_input(const Attributes& pad_node);
  void add_weight(const std::string& weight_name, const Tensor& weight_tensor, const std::string& op_node);
  // The stored parameters of one IR node, or nullptr when there are none for it:
  // the handler makes them up. A weights file that lacks the node is told when
  // the run ends (see create_nodes). A ValueError when its entry is not a
  // dictionary.
  const NodeWeights* node_weights(const std::string& node_name);

  // --- constant shape expressions ------------------------------------------------------
  // The value of a layer computed at conversion time, by the evaluator of its
  // `op`: an array, or the `output_shape` list of a shape_of layer. Only the
  // six ops below have one; any other is an AttributeError naming the method.
  Value get_value(const Attributes& layer);
  Value get_value_constant(const Attributes& layer);
  Value get_value_shape_of(const Attributes& layer);
  Value get_value_reshape(const Attributes& layer);
  Value get_value_slice(const Attributes& layer);
  Value get_value_sub(const Attributes& layer);
  Value get_value_stack(const Attributes& layer);

  void import_unary(const IRNode& node, const std::string& op_name);
  // The five reductions, producing a layer of kind `op_name` ("mean_reduce", ...).
  void import_reduce(const IRNode& node, const std::string& op_name);
  void import_binary(const IRNode& node, const std::string& op_name);
  // Fallback: logs the node and stands a pass-through reshape in its place.
  void import_unknown(const IRNode& node);

  // --- reader state ----------------------------------------------------------------
  IRGraph graph;
  // The graph file's path, for messages; empty for a graph given in memory.
  std::string graph_file;
  Weights weights;
  // The weights file the weights were read from; empty when there was none (the
  // conversion warned of that before the reader was made).
  std::string weights_file;
  // Entries of the weights file that are not a dictionary of named arrays: IR
  // node name -> what the entry is instead and why it cannot serve. node_weights
  // refuses them.
  std::unordered_map<std::string, std::string> weights_not_dicts;
  std::shared_ptr<LayerGraph> nxgraph = std::make_shared<LayerGraph>();
  std::vector<std::string> input_nodes;
  std::vector<std::string> output_nodes;
  std::string node_name_read = "/read";
  std::string log_path;
  // The layers the last run stood in for operators without a handler, as
  // (operator, layer name) in model order. The run goes on past them; the
  // conversion names them when it ends.
  std::vector<std::pair<std::string, std::string>> stand_ins;

  // The alias table (plug-ins may fill it): the mapped name, or nullopt.
  std::function<std::optional<std::string>(const std::string&)> node_alias;
  // Consulted first by the dispatch: the plug-in's name when one handled the node.
  std::function<std::optional<std::string>(size_t index, const IRNode& node)> plugin_handler;
  // Consulted before the reader's own handler, in the dispatch and in on-demand
  // imports: when the host's reader object replaces that handler (a subclass's
  // import_<op>) and the replacement handled the node, the replacement's name
  // ("import_Relu of MyReader").
  std::function<std::optional<std::string>(const IRNode& node)> own_override;
  // Where unsupported operators are reported; nothing is written without one.
  std::function<void(LogLevel, const std::string&)> log;

  // The reader as its host knows it, handed to host services that call back.
  void* host_object = nullptr;

  // How deep on-demand imports may nest where the stack's size is not known;
  // elsewhere they nest while the stack has room.
  static constexpr size_t kMaxImportDepth = 4000;
  // How deep shape expressions may nest (a cycle among plug-in layers).
  static constexpr int kMaxValueDepth = 256;

 private:
  std::string alias(const std::string& name) const;
  // An input layer that takes another name keeps its place in the input list.
  void rename_input(const std::string& old_name, const std::string& new_name);
  // A stand-in that takes another name is still named among the stand-ins.
  void rename_stand_in(const std::string& old_name, const std::string& new_name);
  // The producers being imported on demand.
  std::unordered_set<std::string> importing_;
  // The IR nodes import_unknown stood a layer in for.
  std::unordered_set<std::string> stood_in_;
  // IR nodes a plug-in, or a handler that replaces the reader's own, handled
  // without adding their layer, by node name. Their readers are refused naming
  // the plug-in or the handler, rather than reading the reader's own import of
  // the node or losing an output.
  struct LeftOut {
    std::string plugin;  // the plug-in, or the replacing handler
    std::string op;
    bool reads_inputs;
    bool by_plugin = true;
  };
  std::unordered_map<std::string, LeftOut> left_by_plugin_;
  // The refusal of `need` reading the layer of IR node `name`, when a plug-in
  // left it out.
  void refuse_left_out(const std::string& name, const std::string& need) const;
  // The IR nodes that needed weights and had none, their parameters made up.
  std::unordered_set<std::string> without_weights_;
  // `weights` by node name, built at the first lookup of these weights, so that
  // a node's lookup scans no other node's entry.
  std::unordered_map<std::string, const NodeWeights*> weight_index_;
  const void* indexed_weights_ = nullptr;
  size_t indexed_count_ = 0;
  // Tells of the nodes above, once the dispatch is over: all of them at once.
  void report_missing_weights() const;
  // A layer graph whose edges run in a circle cannot be ordered: refused here,
  // naming the layers of one such circle.
  void check_acyclic() const;
  int value_depth_ = 0;
};

// The text form of an IR node's attribute map, for the unsupported-operator log.
std::string attr_text(const IRNode& node);

}  // namespace ovm::mmdnn_frontend
