// The NNEF reader: turns a parsed NNEF graph (operations with their inputs,
// outputs and attributes, plus the stored tensors) into a LayerGraph in NHWC.
//
// The NNEF parser is a Python package, so the reader never parses files itself:
// its constructor takes a loader that hands it the parsed graph as plain data.
//
// Handler families register themselves by operation name (see dispatch.h); a
// family needs no edit of this file or of the dispatch.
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
#include "core/text.h"
#include "core/tensor.h"
#include "core/unsupported_ops.h"
#include "core/value.h"

namespace ovm::nnef_frontend {

// One value of an operation's inputs or attributes.
struct Arg {
  enum class Kind { None, Identifier, Bool, Int, Real, String, List };
  Kind kind = Kind::None;
  bool b = false;
  int64_t i = 0;
  double r = 0.0;
  std::string s;  // tensor name (Identifier) or text literal (String)
  std::vector<Arg> items;

  static Arg identifier(std::string name);
  static Arg boolean(bool v);
  static Arg integer(int64_t v);
  static Arg real(double v);
  static Arg text(std::string v);
  static Arg list(std::vector<Arg> v);

  bool is_identifier() const { return kind == Kind::Identifier; }
  bool is_number() const { return kind == Kind::Int || kind == Kind::Real || kind == Kind::Bool; }
  // The number of a Bool, Int or Real literal; other kinds are a TypeError.
  double number(std::string_view what) const;
  // The Value a layer attribute holds for this literal (lists of ints, reals or
  // identifiers only).
  Value to_value(std::string_view what) const;
  // Python's text form of the value ('name', 1.0, True, [..]).
  std::string repr() const;
};

using ArgMap = std::vector<std::pair<std::string, Arg>>;

// One operation of the parsed graph.
struct Operation {
  std::string name;
  ArgMap inputs;
  ArgMap outputs;
  ArgMap attribs;
  std::string dtype;  // NNEF type name of the result ("scalar", ...), empty when none

  // The value under `key`; a missing key is a KeyError naming it.
  const Arg& input(std::string_view key) const;
  const Arg& output_arg(std::string_view key) const;
  const Arg* attrib(std::string_view key) const;
  const Arg& required_attrib(std::string_view key) const;
  // The tensor name of a result.
  const std::string& output(std::string_view key) const;
};

// A stored or declared tensor of the parsed graph.
struct TensorInfo {
  std::string dtype;           // "scalar", "integer", "logical"
  std::optional<Tensor> data;  // the stored array, when loaded with weights
  // Its entry in graph.quant: the operation name under "op-name" and its
  // arguments; empty when it has none.
  ArgMap quantization;
  // The tensor file's header marks the stored items as quantized codes.
  bool stored_as_codes = false;
};

struct ParsedGraph {
  std::vector<Operation> operations;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::unordered_map<std::string, TensorInfo> tensors;
};

using ovm::ShapeCheckError;

enum class LogLevel { Info, Warning };

// Added where a refusal most likely comes from a channels-first model read in the
// default channels-last layout.
inline constexpr char kChannelsFirstHint[] = "a channels-first NNEF model needs --nnef-format nchw";

class NNEFImporter {
 public:
  // A reader over an already parsed graph (empty until load()).
  NNEFImporter(ParsedGraph graph, std::string nnef_format, bool with_weights, std::string log_path = {});

  // Reads the model at `path` (a graph directory or a single graph file) through
  // `load` into `graph`; `with_weights` tells which of the two it is.
  // Back-slashes become forward slashes; a path that does not exist is a
  // FileNotFoundError; a failure of the loader is a ValueError "failed to open ...".
  // `load` reports failures as std::runtime_error; anything else passes unchanged.
  // The graph text is checked first (check_model_text), and `load` opens stored
  // weights only where weight_file() puts them.
  using Loader = std::function<ParsedGraph(const std::string& path)>;
  void load(std::string path, const Loader& load);

  NNEFImporter(const NNEFImporter&) = delete;
  NNEFImporter& operator=(const NNEFImporter&) = delete;

  // Refuses variables stored as quantized integer codes, naming each with its
  // quantization, and warns once about quantizations of other tensors, which
  // the float model does not keep.
  void check_quantization() const;

  // Dispatch over every operation, layout pass, name lists.
  ImportResult run();
  ImportResult create_nodes();
  // Dispatches one operation to its handler (plug-in hook first).
  void dispatch(size_t index, const Operation& op);

  // --- layout conversion ------------------------------------------------------------
  void convert_operations();
  void convert_conv(Attributes& node);
  // True when it put the input's extents in NHWC order.
  bool convert_external(Attributes& node) const;
  // Where the model shows that its data is channels-first (empty when it does not).
  std::string layout_evidence() const;
  static void convert_variable(Attributes& node);

  // --- offered graph edits --------------------------------------------------------
  using NameMap = std::vector<std::pair<std::string, std::string>>;
  std::pair<NameMap, NameMap> relabel_input_output();
  void matmul_transpose(const std::string& reshape_name);

  // --- what handlers use ------------------------------------------------------------
  // The record of the layer named by the input `param`; a literal has none (a
  // TypeError naming the operation and parameter).
  Attributes& input_node(const Operation& op, std::string_view param);
  // The tensor name of input `param`; a literal is a TypeError.
  const std::string& input_name(const Operation& op, std::string_view param) const;
  // The `output_shape` of a record.
  static IntList output_shape_of(const Attributes& record);

  // Broadcast result shape of two operand shapes (an AssertionError when they do
  // not broadcast).
  IntList define_elementwise_binary_output_shape(const IntList& x, const IntList& y) const;
  // The same, with the failure protocol: the bare layer `node_name`, edges from
  // both operands, and a ShapeCheckError.
  IntList calc_binary_output(const std::string& node_name, const IntList& x, const IntList& y,
                             const std::string& x_name, const std::string& y_name);
  // Adds a layer with its edges from every input reference in `refs`, in order.
  void add_layer(const std::string& name, const Attributes& record, const std::vector<std::string>& refs);
  // A one-element constant holding a literal (float64, int64 or bool).
  void add_literal_constant(const std::string& name, const Arg& literal);
  // Makes the layer `name` a constant when it is a chain of transposes and
  // reshapes over a constant (a stored variable, say): the record becomes a
  // constant of the same name holding the moved array, so a handler that needs a
  // constant filter or operand finds one. The source constant goes when nothing
  // else reads it. Any other layer is left as it is.
  void fold_constant(const std::string& name);
  // How many operations of the parsed graph read `tensor` (counted once per model).
  size_t readers_of(const std::string& tensor);

  // Fallback: logs the operation and stands a pass-through reshape in its place.
  void import_unknown(const Operation& op);

  // --- reader state -----------------------------------------------------------------
  ParsedGraph graph;
  std::shared_ptr<LayerGraph> nxgraph = std::make_shared<LayerGraph>();
  std::string nnef_format;
  bool with_weights = false;
  // What a refusal of a layer's shape adds: read as channels-last, a
  // channels-first model's layers disagree with their shapes.
  // Where the graph shows plainly that the model is channels-first, it says so.
  std::string shape_hint() const {
    if (nnef_format == "nchw") return {};
    const std::string evidence = layout_evidence();
    return evidence.empty() ? kChannelsFirstHint : evidence + ": " + kChannelsFirstHint;
  }
  // Set by the layout pass when, read in the default layout, a layer reads data
  // in another axis order than its conversion assumes: the model would compute
  // something else, which its shapes need not show. The writer refuses with it.
  std::string layout_refusal;
  std::string log_path;
  // The model folder or graph file that load() read; empty before.
  std::string model_path;
  // Fragments the graph file defines that no handler of the reader takes: the
  // loader has the parser expand them into the operations they are made of
  // (nnef-tools defines relu6 as a clamp, say).
  std::vector<std::string> fragments_to_lower;
  // Fragments the graph file defines that a plug-in handles: the parser keeps
  // their operations whole, and the loader takes the shapes of their results
  // from the fragment's body.
  std::vector<std::string> fragments_kept;
  std::optional<std::vector<std::string>> input_labels;
  std::optional<std::vector<std::string>> output_labels;

  // Consulted before the reader's own handlers: when a plug-in handled the
  // operation, returns the plug-in's name (plug-in handlers live there).
  std::function<std::optional<std::string>(size_t index, const Operation& op)> plugin_handler;
  // True when a plug-in offers a handler for the operation name (without running it).
  std::function<bool(std::string_view name)> plugin_offers;
  // Consulted next: when the host's reader object replaces the reader's own
  // handler (a subclass's import_<name>) and the replacement handled the
  // operation, the replacement's name ("import_relu of MyReader").
  std::function<std::optional<std::string>(size_t index, const Operation& op)> own_override;
  // Where unsupported operations are reported; nothing is written without one.
  std::function<void(LogLevel, const std::string&)> log;
  // Operations that went to import_unknown, keyed by tensor name.
  UnsupportedOps unsupported;
  // The layers import_unknown stood in, as (operation, layer name) in graph
  // order; the conversion names them when it ends.
  std::vector<std::pair<std::string, std::string>> stand_ins;
  // Layers that make up part of an operation, as (layer name, what they come
  // from) in graph order: where the file cannot hold their kind, the conversion
  // names the operation.
  std::vector<std::pair<std::string, std::string>> layer_notes;
  // Reshaped copies of constants that several operations read with NNEF's
  // alignment, one per constant and aligned shape, shared by all their readers:
  // the constants in the order their first copy came, and their copies.
  std::vector<std::string> aligned_constants;
  std::unordered_map<std::string, std::vector<std::pair<IntList, std::string>>> aligned_copies;
  // Records the operations from `position` on that neither a plug-in nor the
  // reader handles, so that a failure names every one of the model.
  void note_unsupported_after(size_t position);

 private:
  // Filters the layout pass has converted, with their HWIO extents.
  std::unordered_set<std::string> converted_filters_;
  std::unordered_map<std::string, IntList> filter_hwio_;
  std::optional<std::unordered_map<std::string, size_t>> reader_counts_;
  // Results a plug-in's handler, or a handler that replaces the reader's own,
  // left without a layer, by tensor name. Reading one later is refused naming
  // the plug-in or the handler.
  struct LeftOut {
    std::string who;  // the plug-in, or the replacing handler
    std::string op;
    bool plugin;
  };
  std::unordered_map<std::string, LeftOut> left_by_plugin_;
  // Notes the results of `op` that `who` left without a layer.
  void note_left_out(const Operation& op, const std::string& who, bool plugin);
  // The refusal of `need` reading the first of `absent` that a plug-in left out.
  void refuse_left_out(const std::vector<std::string>& absent, const std::string& need) const;
};

// Refuses what the NNEF parser cannot read without crashing: a statement that
// does not begin with the names it assigns, text literals that are not UTF-8
// where the parser hands them to Python (graph.nnef; graph.quant of a folder),
// and an empty list given for a tensor in graph.quant. A ValueError names the
// file and the line. A file it cannot open passes (the parser reports that).
// Returns the names of the fragments the graph file defines.
std::vector<std::string> check_model_text(const std::string& path);
// The file holding the weights of `label` in the model folder `folder`. The label
// must name a file inside the folder (no ".." out of it, nothing absolute: a
// ValueError); the folder's own links are followed.
std::string weight_file(const std::string& folder, const std::string& label);
// Refuses a weight file too short for its header, or whose header declares more
// items than its data holds (a ValueError naming the file; `variable` names the
// variable it holds), before the parser package reads it.
void check_weight_header(const std::string& file, const std::string& variable);

}  // namespace ovm::nnef_frontend
