#include "optimizer/optimizer.h"

#include <algorithm>
#include <utility>

#include "core/console.h"
#include "core/host.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/unsupported_ops.h"
#include "core/wiring.h"
#include "optimizer/schedule.h"
#include "core/text.h"

namespace ovm {

Optimizer::Optimizer()
    : graph(std::make_shared<LayerGraph>()), tensors(std::make_shared<TensorTable>()) {}

Optimizer::Optimizer(ImportResult imported)
    : graph(imported.graph ? std::move(imported.graph) : std::make_shared<LayerGraph>()),
      tensors(std::make_shared<TensorTable>()),
      orig_inputs(std::move(imported.inputs)),
      orig_outputs(std::move(imported.outputs)) {
  // Needs graph and tensors in place, which the initializer list guarantees, with an empty graph
  // when the import brought none. A constant of None makes the constructor throw TypeError.
  populate_tensors();
}

void Optimizer::settle_stand_ins() {
  if (stand_ins_settled) return;
  stand_ins_settled = true;
  std::erase_if(stand_ins, [&](const auto& stand_in) {
    const std::string& layer = stand_in.second;
    return !graph->has_node(layer) || graph->attrs(layer).op() != "reshape";
  });
}

std::optional<std::string> Optimizer::held_stand_ins() const {
  if (stand_ins.empty()) return std::nullopt;
  std::vector<std::string> labels;
  for (const auto& [type, layer] : stand_ins) labels.push_back(type + " (layer " + shown_name(layer) + ")");
  return UnsupportedOps::message(labels);
}

std::optional<std::string> Optimizer::explain_failure(std::string_view cause) const {
  std::optional<std::string> text = held_stand_ins();
  if (text && !cause.empty()) *text += "; " + std::string(cause);
  return text;
}

std::optional<std::string> Optimizer::explain_refusal(std::string_view text) const {
  std::optional<std::string> held = held_stand_ins();
  if (held) *held = std::string(text) + "; " + *held;
  return held;
}

std::string Optimizer::plugin_of(const std::string& layer) const {
  for (const auto& [name, plugin] : plugin_layers)
    if (name == layer) return plugin;
  return {};
}

// Plug-in layers are tried in list order and the first one still in the graph without the key is
// named; layers removed since are passed over.
std::optional<std::string> Optimizer::explain_missing_key(const std::string& key) const {
  // A key a plug-in's layer lacks: that layer and that plug-in are the cause.
  for (const auto& [name, plugin] : plugin_layers)
    if (graph && graph->has_node(name) && !graph->attrs(name).contains(key))
      return plugin_layer_fault(name, graph->attrs(name).op(), plugin, key);
  // Otherwise a missing key names only the key, which tells the user nothing more.
  return explain_failure("");
}

std::optional<std::string> Optimizer::explain_failure(const Error& error) const {
  if (dynamic_cast<const KeyError*>(&error)) return explain_missing_key(error.what());
  // A refusal says what it refused, which may not be a stand-in: it comes first.
  if (dynamic_cast<const ValueError*>(&error)) return explain_refusal(error.what());
  if (dynamic_cast<const IndexError*>(&error) || dynamic_cast<const AssertionError*>(&error) ||
      dynamic_cast<const TypeError*>(&error))
    return explain_failure(error.what());
  return std::nullopt;
}

void Optimizer::rewire_out_edges(std::string_view previous_node, std::string_view new_node) {
  // The qualifier is required: inside the class the bare name finds this two-argument member,
  // which hides the free function.
  ovm::rewire_out_edges(*graph, previous_node, new_node);
}

// Single values become arrays of rank zero and lists become rank one, so a lone string has an
// empty shape while three strings have shape [3].
Tensor value_as_array(const Value& v) {
  struct Visitor {
    Tensor operator()(const None&) { throw TypeError("cannot convert None to an array"); }
    Tensor operator()(bool b) { return Tensor::scalar(DType::Bool, b ? 1 : 0); }
    Tensor operator()(int64_t i) { return ops::scalar_int(i); }
    Tensor operator()(double d) { return ops::scalar_real(d); }
    Tensor operator()(const std::string& s) { return Tensor::strings({}, {s}); }
    Tensor operator()(const IntList& l) { return ops::from_ints(l); }
    Tensor operator()(const RealList& l) { return ops::from_reals(l); }
    Tensor operator()(const StringList& l) {
      return Tensor::strings({static_cast<int64_t>(l.size())}, l);
    }
    Tensor operator()(const Tensor& t) { return t; }
    Tensor operator()(DType) { throw TypeError("cannot convert an element type to an array"); }
    Tensor operator()(const RecordList&) { throw TypeError("cannot convert a list of records to an array"); }
  };
  return std::visit(Visitor{}, v.variant());
}

std::string checked_type_option(std::string_view name, const OptionValue& value) {
  static constexpr std::string_view allowed[] = {"none", "float32", "int8", "uint8"};
  // The kind is tested before the text because Other carries its printed form there: an object
  // that merely prints as int8 is still refused.
  if (value.kind == OptionValue::Kind::Text)
    for (std::string_view a : allowed)
      if (value.text == a) return value.text;
  throw ValueError(std::string(name) + " must be one of 'none', 'float32', 'int8' or 'uint8', not " + value.repr);
}

namespace {

// None and the empty string leave the option off; a value that is not a string
// only counts by its truth, as a target name would.
std::optional<std::string> target_name(const OptionValue& v) {
  switch (v.kind) {
    case OptionValue::Kind::None: return std::nullopt;
    case OptionValue::Kind::Text: return v.text;
    case OptionValue::Kind::Other: return std::string(v.truth ? "1" : "");
  }
  return std::nullopt;
}

}  // namespace

void Optimizer::apply_options(const OptionValues& v) {
  skip_optimizations = v.skip_optimizations;
  panel_shuffle = target_name(v.panel_shuffle);
  // A refused type throws here, with the fields above already taken and those below still at their
  // previous values.
  input_type = checked_type_option("input_type", v.input_type);
  output_type = checked_type_option("output_type", v.output_type);
  quant_tensor = v.quant_tensor;
  quant_channel = v.quant_channel;
  force_quant_tensor = v.force_quant_tensor;
  // Only the string "uint8" opens its step; anything else never equals it.
  activation_datatype = v.activation_datatype.kind == OptionValue::Kind::Text ? v.activation_datatype.text : "";
  // Any value but the string "none" opens its step; the pass prints the value.
  if (v.transpose_conv_filter_datatype.kind == OptionValue::Kind::None)
    transpose_conv_filter_datatype.reset();
  else
    transpose_conv_filter_datatype = v.transpose_conv_filter_datatype.text;
}

void Optimizer::load_options_from_host() {
  if (owner) apply_options(owner->options(*this));
}

void Optimizer::load_from_host() {
  if (!owner) return;
  // Options come first, so a refused one throws before the names are touched.
  load_options_from_host();
  owner->load_names(*this);
  optimized = owner->optimized(*this);
}

void Optimizer::run_pass(void (*pass)(Optimizer&), std::string_view name) {
  // Stays outside the try: if loading fails, a partly loaded view is not written back over the
  // caller's lists.
  load_from_host();
  try {
    checked_step(*graph, name, [&] { pass(*this); });
  } catch (...) {
    // What the pass changed before it failed stays changed for the caller too;
    // the pass's own error is the one to report.
    if (owner) {
      try {
        owner->store_names(*this);
      } catch (...) {
      }
    }
    // Rethrows the same object, so its dynamic type survives for explain_failure(const Error&),
    // which chooses the text by type.
    throw;
  }
  if (owner) owner->store_names(*this);
}

bool Optimizer::call_pass(std::string_view name) {
  // With an owner its answer is final, and the built-in pass of that name is not looked up here
  // even when it returns false.
  if (owner) return owner->call_method(*this, name);
  PassFn pass = find_pass(name);
  if (!pass) return false;
  run_pass(pass, name);
  return true;
}

void Optimizer::optimize() {
  if (owner && owner->call_method(*this, "optimize")) {
    // What the writer reads next: the names as the run left them.
    load_from_host();
    return;
  }
  // Reached without an owner or when the owner has no such method. The owner's own method has to
  // enter here too, as calling optimize() from it would recurse.
  run_optimize();
}

void Optimizer::optimize_network() {
  if (owner && owner->call_method(*this, "optimize_network")) {
    load_from_host();
    return;
  }
  run_optimize_network();
}

void Optimizer::run_optimize() {
  load_from_host();
  // Tested after the load, because the owner's flag replaces the local one.
  if (optimized) return;
  settle_stand_ins();
  optimize_network();
  // Set only after success, so a run that threw can be started again. The owner must be told as
  // well, or the next load would reset the flag to false.
  optimized = true;
  if (owner) owner->set_optimized(*this, true);
}

void Optimizer::run_optimize_network() {
  // Does nothing after run_optimize(), but is needed when optimize_network() is called directly.
  settle_stand_ins();
  run_schedule(*this);
  load_from_host();
}

bool Optimizer::skips(std::string_view key) const {
  for (const auto& k : skip_optimizations)
    if (k == key) return true;
  return false;
}

void Optimizer::populate_tensors() {
  for (LayerGraph::Node* n : graph->node_list()) {
    const Value* v = n->attrs.find(keys::np_tensor);
    if (!v) continue;
    // The value is converted before the erase below, which ends the life of what v points to. An
    // integer list [2, 3] ends up as a table entry of shape [2] under the layer's name.
    tensors->set(n->name, value_as_array(*v));
    n->attrs.erase(keys::np_tensor);
  }
}

void Optimizer::print_network(bool print_constants, bool print_tensors) const {
  for (LayerGraph::Node* n : graph->topological_nodes()) {
    if (!print_constants) {
      const Value& op = std::as_const(n->attrs).at(keys::op);  // a layer without op is a KeyError here
      // An op that is not a string cannot be matched with constant, so such a layer is shown.
      if (op.is_string() && op.as_string() == "constant") continue;
    }
    console::print(n->name);
    console::print(host().format_record(n->attrs));
    if (print_tensors) {
      // Layers without an entry in the constant table print only their attributes.
      if (const Tensor* t = tensors->find(n->name)) console::print(host().format_tensor(*t));
    }
    console::print("\n");
    if (!console::read_line()) throw EOFError("EOF when reading a line");
  }
}

}  // namespace ovm
