// The conversion object: the layer graph of the imported model, its input and
// output names and the constant table, with the graph edits the passes share.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/graph.h"
#include "core/tensor_table.h"

namespace ovm {

class Optimizer;

// An option as the caller's object holds it, translated by the binding but not
// yet judged: the core decides what it means for the run.
struct OptionValue {
  enum class Kind { None, Text, Other };
  Kind kind = Kind::None;
  std::string text;  // the string itself; for Other the value's printed form
  std::string repr;  // the value as the caller would see it printed in a message
  bool truth = false;

  static OptionValue none() { return {Kind::None, "None", "None", false}; }
};

// The schedule's options as they stand on the caller's object.
struct OptionValues {
  std::vector<std::string> skip_optimizations;  // its string members
  OptionValue panel_shuffle;
  OptionValue input_type;
  OptionValue output_type;
  OptionValue activation_datatype;
  OptionValue transpose_conv_filter_datatype;
  bool quant_tensor = false;
  bool quant_channel = false;
  bool force_quant_tensor = false;
};

// The object a caller holds (a Python instance) owns the options, the name lists
// and `optimized`. The core reads them through this when a run or a pass starts,
// and hands back what a pass changed, so nothing is kept apart from the caller's
// own objects between runs. Passes are looked up on that object by name.
class OptimizerHost {
 public:
  virtual ~OptimizerHost() = default;
  virtual OptionValues options(const Optimizer& opt) const = 0;
  // orig_inputs, orig_outputs and relabeled_names into the optimizer's view.
  virtual void load_names(Optimizer& opt) const = 0;
  // The view's names back into the caller's objects, changing them in place.
  virtual void store_names(const Optimizer& opt) const = 0;
  virtual bool optimized(const Optimizer& opt) const = 0;
  virtual void set_optimized(const Optimizer& opt, bool value) const = 0;
  // Calls the object's method of that name without arguments (a pass, or
  // optimize_network), an override included; false when it has none.
  virtual bool call_method(Optimizer& opt, std::string_view name) const = 0;
};

// The input shape an object starts with when the caller gives none.
inline constexpr std::array<int64_t, 4> kDefaultInputShape{1, 224, 224, 3};

// The options of one run, typed: what the gates and the passes read. The
// initial values are the defaults a new object starts with.
struct RunOptions {
  std::vector<std::string> skip_optimizations{"conv_mul4"};
  std::optional<std::string> panel_shuffle;  // target processor; none or empty: off
  std::string input_type = "none";
  std::string output_type = "none";
  bool quant_tensor = false;
  bool quant_channel = false;
  bool force_quant_tensor = false;
  std::string activation_datatype = "none";
  std::optional<std::string> transpose_conv_filter_datatype = "none";
};

class Optimizer : public RunOptions {
 public:
  Optimizer();
  // Takes over an imported model and moves its constant values into the table.
  Optimizer(ImportResult imported);

  std::shared_ptr<LayerGraph> graph;        // ox_nx_graph
  std::shared_ptr<TensorTable> tensors;     // tensor_dict
  // The name lists as the passes see them. With a host these are a view of the
  // caller's lists, loaded when a run or a pass starts and written back after.
  std::vector<std::string> orig_inputs;
  std::vector<std::string> orig_outputs;
  // Removed layer -> the layer that took over its role, in the order of the folds.
  std::vector<std::pair<std::string, std::string>> relabeled_names;
  bool optimized = false;
  bool stand_ins_settled = false;
  // The layers a reader stood in for operators it does not support, as
  // (operator type, layer name) in model order. A stand-in passes its input on,
  // so the file would compute something else: unless replaced before the passes
  // run (by a plug-in, say), it fails the conversion.
  std::vector<std::pair<std::string, std::string>> stand_ins;
  // (layer, the operation it is part of) for the layers a reader made of part
  // of one operation: a refusal of their kind names the operation.
  std::vector<std::pair<std::string, std::string>> layer_notes;
  // (layer, plug-in module) for the layers reader plug-ins made, as the reader
  // reports them: a key such a layer lacks is the plug-in's to give.
  std::vector<std::pair<std::string, std::string>> plugin_layers;
  // The plug-in that made `layer`, or empty.
  std::string plugin_of(const std::string& layer) const;
  // Drops the stand-ins that are no longer pass-through reshapes, once, before
  // the passes can change them; those left are held to the end.
  void settle_stand_ins();
  // The error naming every stand-in held, when there is one.
  std::optional<std::string> held_stand_ins() const;

  // What the reader knows of a likely cause when a layer's stated shape
  // disagrees with what it computes (an NNEF model read in the other layout);
  // empty when nothing.
  std::string shape_hint;
  // Why the reader's layout choice makes the model compute something else where
  // the shapes do not show it (a layer reading data in another axis order than
  // it assumes); empty when nothing. The writer refuses such a model.
  std::string layout_refusal;

  // The caller's object, when there is one; without it the fields above are the
  // only home of these values.
  const OptimizerHost* owner = nullptr;

  bool skips(std::string_view key) const;

  // Reads the options, the name lists and `optimized` from the host.
  void load_from_host();
  // Reads only the options from the host (a gate is about to be tested).
  void load_options_from_host();
  // Judges the caller's option values and takes them as this run's options.
  void apply_options(const OptionValues& values);
  // Runs one pass on the caller's current names and options, handing back what
  // it changed, also when it fails; `name` is the step a wiring check reports.
  void run_pass(void (*pass)(Optimizer&), std::string_view name);
  // The pass of that name, as the caller's object resolves it (an override
  // included), or the built one when there is no host. False when there is none.
  bool call_pass(std::string_view name);

  // Hands every consumer of `previous_node` to `new_node`: moves the edges and
  // re-points the consumers' input references (and `values` entries).
  void rewire_out_edges(std::string_view previous_node, std::string_view new_node);
  // Runs the pass schedule unless a run already completed. With a caller's
  // object this is that object's `optimize` method, an override included.
  void optimize();
  // Runs the pass schedule, whatever `optimized` says; with a caller's object,
  // its `optimize_network` method.
  void optimize_network();
  // The work of the two methods themselves, which the object's methods run.
  void run_optimize();
  void run_optimize_network();

  // The error text for a failure of the converter's own code while the graph
  // holds stand-ins: the stood-in operators, then the failure's own `cause`
  // where it gives one. Nothing when there are no stand-ins.
  std::optional<std::string> explain_failure(std::string_view cause) const;
  // A refusal (ValueError) of the converter's own: its text, then the stand-ins.
  std::optional<std::string> explain_refusal(std::string_view text) const;
  // The same for an error of the core: a missing key, a bad index or a failed
  // check put down to the stand-ins, a refusal followed by them; nothing for
  // other errors (a shape-propagation error included).
  std::optional<std::string> explain_failure(const Error& error) const;
  // The same for a lookup of `key` that failed.
  std::optional<std::string> explain_missing_key(const std::string& key) const;

  // Moves every `np_tensor` of the graph into the constant table.
  void populate_tensors();
  // Shows the graph layer by layer in topological order, waiting for one input
  // line after each layer shown.
  void print_network(bool print_constants = true, bool print_tensors = true) const;
};

// The value of the input_type or output_type option, refused with a ValueError
// naming the option unless it is one of the element types a model can ask for.
std::string checked_type_option(std::string_view name, const OptionValue& value);

// np.asarray of an attribute value.
Tensor value_as_array(const Value& v);

}  // namespace ovm
