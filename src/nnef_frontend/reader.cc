// Construction, dispatch, the unsupported-operation fallback and the helpers
// every handler uses.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>

#include "core/console.h"
#include "core/keys.h"
#include "core/registry.h"
#include "core/tensor_ops.h"
#include "core/text.h"
#include "core/wiring.h"
#include "nnef_frontend/dispatch.h"
#include "nnef_frontend/handlers/elementwise.h"
#include "nnef_frontend/importer.h"

namespace ovm::nnef_frontend {

// --- values -------------------------------------------------------------------------

Arg Arg::identifier(std::string name) {
  // Each factory sets kind and the one field that goes with it. Identifier and String share s, so
  // kind alone tells a tensor name from quoted text.
  Arg a;
  a.kind = Kind::Identifier;
  a.s = std::move(name);
  return a;
}
Arg Arg::boolean(bool v) {
  Arg a;
  a.kind = Kind::Bool;
  a.b = v;
  return a;
}
Arg Arg::integer(int64_t v) {
  Arg a;
  a.kind = Kind::Int;
  a.i = v;
  return a;
}
Arg Arg::real(double v) {
  Arg a;
  a.kind = Kind::Real;
  a.r = v;
  return a;
}
Arg Arg::text(std::string v) {
  Arg a;
  a.kind = Kind::String;
  a.s = std::move(v);
  return a;
}
Arg Arg::list(std::vector<Arg> v) {
  Arg a;
  a.kind = Kind::List;
  a.items = std::move(v);
  return a;
}

// A logical value counts as 1 or 0, and an integer beyond 2^53 may be rounded by the cast. None,
// names, strings and lists throw, with what naming the argument in the message.
double Arg::number(std::string_view what) const {
  switch (kind) {
    case Kind::Bool: return b ? 1.0 : 0.0;
    case Kind::Int: return static_cast<double>(i);
    case Kind::Real: return r;
    default: throw TypeError(std::string(what) + " must be a number, not " + repr());
  }
}

Value Arg::to_value(std::string_view what) const {
  switch (kind) {
    case Kind::None: return Value(None{});
    case Kind::Identifier:
    case Kind::String: return Value(s);
    case Kind::Bool: return Value(b);
    case Kind::Int: return Value(i);
    case Kind::Real: return Value(r);
    case Kind::List: break;
  }
  // One pass classifies the list, and the tests below go from the narrowest type to the widest.
  // [1, 2.5] clears all_int but keeps all_num, so it is stored as the reals 1.0 and 2.5. A list of
  // logical values, a nested list or a mix such as [1, 'a'] clears all three flags and reaches the
  // throw.
  bool all_int = true, all_num = true, all_str = true;
  for (const Arg& a : items) {
    all_int = all_int && a.kind == Kind::Int;
    all_num = all_num && (a.kind == Kind::Int || a.kind == Kind::Real);
    all_str = all_str && (a.kind == Kind::Identifier || a.kind == Kind::String);
  }
  // An empty list has no element type of its own; it becomes an empty IntList, which lets a shape
  // of [] pass as a list of integers.
  if (items.empty() || all_int) {
    IntList out;
    for (const Arg& a : items) out.push_back(a.i);
    return Value(std::move(out));
  }
  if (all_num) {
    RealList out;
    for (const Arg& a : items) out.push_back(a.number(what));
    return Value(std::move(out));
  }
  if (all_str) {
    StringList out;
    for (const Arg& a : items) out.push_back(a.s);
    return Value(std::move(out));
  }
  throw TypeError(std::string(what) + " holds a list this reader cannot store: " + repr());
}

namespace {

std::string real_text(double v) {
  // NaN is the one value that differs from itself. The special values leave here, so the code
  // below formats finite numbers only.
  if (v != v) return "nan";
  if (v == 1.0 / 0.0) return "inf";
  if (v == -1.0 / 0.0) return "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // to_chars writes 3.0 as "3"; the suffix keeps a real distinguishable from an integer in
  // messages. Text with a point or an exponent, such as "1e+20", stays as it is.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// Renders the value in Python's notation for messages and the log, calling itself for nested
// lists. Names and strings both come out in single quotes, so the text does not show which of the
// two kinds it was.
std::string Arg::repr() const {
  switch (kind) {
    case Kind::None: return "None";
    case Kind::Identifier:
    case Kind::String: return quoted(s);
    case Kind::Bool: return b ? "True" : "False";
    case Kind::Int: return std::to_string(i);
    case Kind::Real: return real_text(r);
    case Kind::List: {
      std::string out = "[";
      for (size_t k = 0; k < items.size(); ++k) out += (k ? ", " : "") + items[k].repr();
      return out + "]";
    }
  }
  return "";
}

namespace {

// A linear search in which the first entry with the key wins. The pointer refers into the map
// itself, so it must not be kept beyond a change to that map.
const Arg* find_arg(const ArgMap& map, std::string_view key) {
  for (const auto& [k, v] : map)
    if (k == key) return &v;
  return nullptr;
}

std::string map_text(const ArgMap& map) {
  std::string out = "{";
  for (size_t k = 0; k < map.size(); ++k) out += (k ? ", " : "") + quoted(map[k].first) + ": " + map[k].second.repr();
  return out + "}";
}

}  // namespace

// A missing parameter raises KeyError, and dispatch relies on that type: when import_unknown meets
// it, the operation is reported as unsupported instead of failing on the lookup.
const Arg& Operation::input(std::string_view key) const {
  if (const Arg* a = find_arg(inputs, key)) return *a;
  throw KeyError("'" + std::string(key) + "'");
}
const Arg& Operation::output_arg(std::string_view key) const {
  if (const Arg* a = find_arg(outputs, key)) return *a;
  throw KeyError("'" + std::string(key) + "'");
}
// Null means the attribute is absent, for optional ones; required_attrib is the form that throws.
const Arg* Operation::attrib(std::string_view key) const { return find_arg(attribs, key); }
const Arg& Operation::required_attrib(std::string_view key) const {
  if (const Arg* a = find_arg(attribs, key)) return *a;
  throw KeyError("'" + std::string(key) + "'");
}
// Serves operations whose result is a single tensor. A result that is a list raises TypeError,
// which dispatch also turns into an unsupported-operation refusal when it comes from
// import_unknown.
const std::string& Operation::output(std::string_view key) const {
  const Arg& a = output_arg(key);
  if (a.kind != Arg::Kind::Identifier && a.kind != Arg::Kind::String)
    throw TypeError(name + " result '" + std::string(key) + "' is not a tensor name");
  return a.s;
}


// --- handler table ------------------------------------------------------------------

namespace {

// The table is a local static, built on the first call. HandlerRegistration objects at namespace
// scope in other source files can therefore enrol during static initialization, whatever order
// those files are initialized in.
Registry<std::string, Handler>& registry() {
  static Registry<std::string, Handler> table("NNEF handler");
  return table;
}

}  // namespace

HandlerRegistration::HandlerRegistration(std::initializer_list<std::pair<std::string_view, Handler>> entries) {
  for (const auto& [name, handler] : entries) registry().enrol(std::string(name), handler);
}

// Callers test the returned handler for emptiness to learn that the name has none.
Handler find_handler(std::string_view name) { return registry().find(name); }

std::vector<std::string> handler_names() { return registry().keys(); }

// --- construction -------------------------------------------------------------------

NNEFImporter::NNEFImporter(ParsedGraph parsed, std::string format, bool weights, std::string log_location)
    : graph(std::move(parsed)), nnef_format(std::move(format)), with_weights(weights),
      log_path(std::move(log_location)) {}

void NNEFImporter::load(std::string path, const Loader& loader) {
  for (char& c : path)
    if (c == '\\') c = '/';
  // With an error code, exists does not throw: a path that cannot be examined is reported as not
  // found, just like a missing one.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw FileNotFoundError("Could not find input model.");
  try {
    // The path decides about weights here, replacing the value given to the constructor: a
    // directory is read with them, anything else without. This overload can throw, and its
    // filesystem error is a runtime_error, so the catch below rewords it.
    with_weights = std::filesystem::is_directory(path);
    if (!with_weights) console::print("Importing without weights (specify a directory as input-model to import with weights)");
    // Cleared first so that a second load does not add to the names of the previous model.
    fragments_to_lower.clear();
    fragments_kept.clear();
    // A plug-in's handler for a fragment wins over the fragment's body, as it
    // does over the reader's own handler.
    for (std::string& name : check_model_text(path)) {
      // A fragment the reader has a handler for goes into neither list. Of the rest, those a
      // plug-in offers to take are kept whole and the others are marked for lowering.
      if (find_handler(name)) continue;
      (plugin_offers && plugin_offers(name) ? fragments_kept : fragments_to_lower).push_back(std::move(name));
    }
    model_path = path;
    // The assignment happens after loader returns, so when the check or the loader throws, graph
    // still holds what it held before, although with_weights and the fragment lists have already
    // changed.
    graph = loader(path);
  } catch (const std::runtime_error& e) {
    throw ValueError("failed to open " + path + ": " + e.what());
  }
}

// --- dispatch -----------------------------------------------------------------------

ImportResult NNEFImporter::run() { return create_nodes(); }

namespace {

// Walks nested lists depth first, so names come out in reading order. Duplicates are kept, which
// readers_of needs for its counts. A value that is not a list has no items, so the loop ends the
// recursion there.
void collect_identifiers(const Arg& a, std::vector<std::string>& out) {
  if (a.is_identifier()) out.push_back(a.s);
  for (const Arg& item : a.items) collect_identifiers(item, out);
}

std::vector<std::string> identifiers(const ArgMap& args) {
  std::vector<std::string> out;
  for (const auto& entry : args) collect_identifiers(entry.second, out);
  return out;
}

// An operation without a handler as the user reads it: its type and the layer
// its first result names ("sin (layer y)").
std::string unsupported_label(const Operation& op) {
  std::vector<std::string> results = identifiers(op.outputs);
  return results.empty() ? op.name : op.name + " (layer " + shown_name(results.front()) + ")";
}

}  // namespace

// Throws for the first absent name whose producer was taken over by a plug-in or a replacement
// handler. It returns normally when no name was recorded, so callers place it ahead of their own
// diagnosis.
void NNEFImporter::refuse_left_out(const std::vector<std::string>& absent, const std::string& need) const {
  for (const std::string& name : absent) {
    const auto it = left_by_plugin_.find(name);
    if (it == left_by_plugin_.end()) continue;
    const LeftOut& left = it->second;
    throw KeyError(left.plugin ? plugin_missing_layer(name, "operation " + left.op, left.who, need)
                               : replaced_handler_missing_layer(name, "operation " + left.op, left.who, need));
  }
}

// Records the results that still have no layer after a plug-in or replacement has dealt with the
// operation. This is no error yet, since nothing may read them; refuse_left_out uses the record if
// something does.
void NNEFImporter::note_left_out(const Operation& op, const std::string& who, bool plugin) {
  for (const std::string& result : identifiers(op.outputs))
    if (!nxgraph->has_node(result)) left_by_plugin_[result] = LeftOut{who, op.name, plugin};
}

// Offers the operation to the plug-in, then to the override, then to the built-in table. The first
// to accept ends the search, and the string it returns is the name later messages use for it.
void NNEFImporter::dispatch(size_t index, const Operation& op) {
  if (plugin_handler) {
    if (std::optional<std::string> plugin = plugin_handler(index, op)) {
      note_left_out(op, *plugin, true);
      return;
    }
  }
  if (own_override) {
    if (std::optional<std::string> handler = own_override(index, op)) {
      note_left_out(op, *handler, false);
      return;
    }
  }
  // Picks the names in args that have no layer at the moment of the call, so its result changes as
  // handlers add nodes.
  auto missing = [&](const ArgMap& args) {
    std::vector<std::string> names;
    for (std::string& name : identifiers(args))
      if (!nxgraph->has_node(name)) names.push_back(std::move(name));
    return names;
  };
  // What a refusal calls this operation: its type and its first result.
  auto reads_it = [&]() {
    const std::vector<std::string> results = identifiers(op.outputs);
    return op.name + (results.empty() ? std::string() : " '" + shown_name(results.front()) + "'") + " reads it";
  };
  Handler h = find_handler(op.name);
  if (!h) {
    // The fallback stands a pass-through layer for the result `output` only;
    // when it cannot, the operation itself is what stops the conversion.
    auto stop = [&]() {
      // This throws by itself when a plug-in left out an input, so the lines after it run only if
      // the operation's own type is to blame. Later operations are noted too, so that one error
      // lists the unsupported types still ahead instead of revealing them one per run.
      refuse_left_out(missing(op.inputs), reads_it());
      unsupported.add(unsupported_label(op), identifiers(op.inputs), identifiers(op.outputs));
      note_unsupported_after(index + 1);
      return ValueError(UnsupportedOps::message(unsupported.all_labels()));
    };
    // import_unknown raises KeyError when there is no parameter called input or output, and
    // TypeError when one of them is not a single tensor. Either way no pass-through can be built.
    try {
      import_unknown(op);
    } catch (const KeyError&) {
      throw stop();
    } catch (const TypeError&) {
      throw stop();
    }
    // By now the result called output has its layer, so missing leaves just the other results.
    // Those are recorded, and a later reader of one can be told which operation caused the gap.
    unsupported.add(unsupported_label(op), identifiers(op.inputs), missing(op.outputs));
    // Remembered so that a shape failure further on can be traced back to this pass-through.
    stand_ins.emplace_back(op.name, op.output("output"));
    return;
  }
  try {
    h(*this, op);
  } catch (const Error& e) {
    // A handler cannot import an operation whose input has no layer: when a
    // plug-in or unsupported operations left it so, they are the cause to name.
    // Any other failure stays as it was raised.
    const std::vector<std::string> absent = missing(op.inputs);
    refuse_left_out(absent, reads_it());
    // explain is dereferenced below without a check, so this test has to come first.
    if (!unsupported.causes(absent).empty()) {
      note_unsupported_after(index + 1);
      throw ValueError(*unsupported.explain(absent));
    }
    // A stand-in only passes its input on, so a reader of its result may find a
    // shape it cannot take: the unsupported operation is the cause to name.
    const std::vector<std::string> read = identifiers(op.inputs);
    for (const auto& [type, layer] : stand_ins) {
      if (std::find(read.begin(), read.end(), layer) == read.end()) continue;
      note_unsupported_after(index + 1);
      std::string why;
      // Throwing again inside the catch block lets the error be sorted by its real type.
      // ShapeCheckError has to come first because the clause for Error would take it as well; its
      // cause() gives the reason alone.
      try {
        throw;
      } catch (const ShapeCheckError& e) {
        why = e.cause();
      } catch (const Error& e) {
        why = e.what();
      }
      const std::vector<std::string> results = identifiers(op.outputs);
      throw ValueError(UnsupportedOps::message(unsupported.all_labels()) + "; " + op.name + " " +
                       (results.empty() ? std::string() : results.front()) + " cannot read the result of " + type +
                           " (layer " + shown_name(layer) + "): " + why);
    }
    // A list argument shorter than the handler reads: the words of the lookup
    // alone would not say which operation.
    if (dynamic_cast<const IndexError*>(&e) && std::string_view(e.what()) == "list index out of range") {
      const std::vector<std::string> results = identifiers(op.outputs);
      throw IndexError(op.name + " operation" + (results.empty() ? std::string() : " giving '" +
          shown_name(results[0]) + "'") +
                       ": list index out of range: one of its list arguments holds fewer entries than it needs");
    }
    // A bare throw passes on the original object with its full type; throwing e would cut it down
    // to Error.
    throw;
  }
}

// Adds labels for operations from position on that neither a plug-in offers to take nor a handler
// covers. They get empty input and output lists, because they have not been reached and are there
// to complete the message.
void NNEFImporter::note_unsupported_after(size_t position) {
  for (size_t k = position; k < graph.operations.size(); ++k) {
    const Operation& later = graph.operations[k];
    if (plugin_offers && plugin_offers(later.name)) continue;
    if (!find_handler(later.name)) unsupported.add(unsupported_label(later), {}, {});
  }
}

namespace {

// A number as Python writes it; a value that is a float32 exactly (as the
// parser stores quantization arguments) in its shortest float32 form.
std::string number_text(const Arg& a) {
  if (a.kind == Arg::Kind::Int) return std::to_string(a.i);
  if (a.kind == Arg::Kind::Bool) return a.b ? "true" : "false";
  if (a.kind != Arg::Kind::Real) return a.repr();
  char buf[64];
  // The float32 nearest to 0.01 is held in a double as about 0.00999999978. Casting it to float
  // and back gives the same double, so it is printed in float form as "0.01". A double that does
  // not survive the round trip keeps its own shortest form.
  const float f = static_cast<float>(a.r);
  const auto end = static_cast<double>(f) == a.r ? std::to_chars(buf, buf + sizeof buf, f).ptr
                                                 : std::to_chars(buf, buf + sizeof buf, a.r).ptr;
  std::string text(buf, end);
  // The n in the set catches "nan" and "inf", which must not get a decimal suffix.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::string argument_text(const Arg& a) {
  if (a.kind != Arg::Kind::List) return number_text(a);
  // A per-channel list shows its first entries.
  constexpr size_t kShown = 3;
  // Five entries 1 to 5 give "[1, 2, 3, ... (5 values)]", while a list of three or fewer is
  // written in full.
  std::string out = "[";
  for (size_t k = 0; k < a.items.size() && k < kShown; ++k) out += (k ? ", " : "") + number_text(a.items[k]);
  if (a.items.size() > kShown) out += ", ... (" + std::to_string(a.items.size()) + " values)";
  return out + "]";
}

// "zero_point_linear_quantize(128, 0.01)": the operation with the arguments that
// give its values, in the operation's own order; the bit count is said apart.
std::string quantization_text(const ArgMap& q) {
  const Arg* name = find_arg(q, "op-name");
  // An op-name that is absent or not a string falls back to a neutral word, so a message can still
  // be built.
  const std::string op = name && name->kind == Arg::Kind::String ? name->s : "quantization";
  static const std::vector<std::pair<std::string, std::vector<std::string>>> known{
      {"zero_point_linear_quantize", {"zero_point", "scale"}},
      {"linear_quantize", {"min", "max"}},
      {"min_max_linear_quantize", {"min", "max"}},
      {"logarithmic_quantize", {"max"}}};
  std::vector<std::string> params;
  // A known operation prints its parameters in the table's order. For any other one, params stays
  // empty and the entries of q are used in the order they are held, without the name and the bit
  // count.
  for (const auto& [n, p] : known)
    if (n == op) params = p;
  if (params.empty())
    for (const auto& [k, v] : q)
      if (k != "op-name" && k != "bits") params.push_back(k);
  std::string out = op + "(";
  bool first = true;
  for (const std::string& p : params) {
    const Arg* v = find_arg(q, p);
    // A parameter that was not given is left out with its comma, so linear_quantize with just a
    // max prints one argument.
    if (!v) continue;
    out += (first ? "" : ", ") + argument_text(*v);
    first = false;
  }
  return out + ")";
}

}  // namespace

// Sorts quantized tensors into two groups. Variables stored as integer codes stop the import,
// because their numbers are not the real values; other tensors with quantization entries lead to a
// warning. create_nodes calls this before it builds any layer.
void NNEFImporter::check_quantization() const {
  std::string first;
  std::vector<std::string> codes, ignored;
  for (const Operation& op : graph.operations) {
    for (const auto& [result, tensor] : op.outputs) {
      if (!tensor.is_identifier()) continue;
      const auto it = graph.tensors.find(tensor.s);
      if (it == graph.tensors.end()) continue;
      const TensorInfo& info = it->second;
      // A tensor without data counts as Float32, so it can never be taken for stored codes.
      const DType t = info.data ? info.data->dtype() : DType::Float32;
      const bool integer = t != DType::Float16 && t != DType::Float32 && t != DType::Float64 && t != DType::Bool;
      // An integer type alone is not enough: a variable without the header mark and without
      // quantization entries is ordinary integer data and passes.
      if (op.name == "variable" && info.data && integer && (info.stored_as_codes || !info.quantization.empty())) {
        // The first such variable is described in full; the later ones are listed by name only.
        if (codes.empty())
          first = "variable " + shown_name(tensor.s) + " is stored as " + std::to_string(8 * dtype_size(t)) +
              "-bit codes" +
                  (info.quantization.empty() ? " that its file's header marks as quantized"
                                             : " with " + quantization_text(info.quantization));
        codes.push_back(tensor.s);
      } else if (!info.quantization.empty()) {
        ignored.push_back(tensor.s);
      }
    }
  }
  // The error is raised before the warning is printed, since a warning that the model is converted
  // as float would be false for a model that is refused.
  if (!codes.empty()) {
    if (codes.size() > 1)
      first += "; so are " + and_list_text(std::vector<std::string>(codes.begin() + 1, codes.end()));
    throw ValueError(first + "; quantized NNEF files are not read");
  }
  if (!ignored.empty())
    console::print("WARNING: graph.quant gives quantizations of " + and_list_text(ignored) +
                   ", which are not read: the model is converted as a float model");
}

// Runs the whole import in a fixed order: refuse quantized codes, dispatch each operation, settle
// constants, check outputs and plug-in references, then convert the layout. The labels are set
// last, so they stay untouched if an earlier step throws.
ImportResult NNEFImporter::create_nodes() {
  check_quantization();
  // Handlers may not add operations, but a plug-in may hold the list: index it.
  for (size_t k = 0; k < graph.operations.size(); ++k) dispatch(k, graph.operations[k]);
  settle_aligned_constants(*this);
  // An output without a layer stops the import here only if a plug-in or override is on record as
  // having left it out.
  for (const std::string& output : graph.outputs)
    if (!nxgraph->has_node(output)) refuse_left_out({output}, "the graph lists it as an output");
  // The layout step reads every layer's inputs: a plug-in's dangling reference is
  // named before it.
  if (plugin_handler || own_override) check_plugin_references(*nxgraph);
  checked_step(*nxgraph, "convert_operations", [&] { convert_operations(); });
  input_labels = graph.inputs;
  output_labels = graph.outputs;
  console::print("Model imported successfully");
  return ImportResult{nxgraph, *input_labels, *output_labels};
}

void NNEFImporter::import_unknown(const Operation& op) {
  // The result name and the input are both looked up before the layer is added, so a throw leaves
  // the graph as it was. Only log lines may already have been written.
  const std::string& node_name = op.output("output");
  // The log callback is optional; without one these lines are dropped.
  auto write = [&](LogLevel level, const std::string& line) {
    if (log) log(level, line);
  };
  write(LogLevel::Info, "Unsupported operation: " + op.name);
  write(LogLevel::Info, "Generating log for unsupported node: " + node_name + ". Log is located at " + log_path);
  write(LogLevel::Warning, "Attempting to add unsupported node to graph");
  write(LogLevel::Info, "Node name: " + node_name);
  write(LogLevel::Info, "Operation type: " + op.name);
  write(LogLevel::Info, "Input(s): " + map_text(op.inputs));
  write(LogLevel::Info, "Attributes: \n" + map_text(op.attribs) + "\n");

  const Arg& in = op.input("input");
  if (!in.is_identifier()) throw TypeError("'" + std::string(in.kind == Arg::Kind::List ? "list" : "literal") +
                                           "' input of " + op.name + " has no output_shape");
  IntList shape = output_shape_of(nxgraph->attrs(in.s));
  // A reshape to the shape the input already has leaves the values alone, so later operations find
  // a layer to read. The effect of the unsupported operation is missing from the result.
  add_layer(node_name, Attributes{{keys::op, "reshape"}, {keys::input, in.s}, {"shape", shape}, {keys::output_shape, shape}},
            {in.s});
}

// --- helpers ------------------------------------------------------------------------

const std::string& NNEFImporter::input_name(const Operation& op, std::string_view param) const {
  const Arg& a = op.input(param);
  if (!a.is_identifier())
    throw TypeError(op.name + " input '" + std::string(param) + "' must name a tensor, not the literal " + a.repr());
  return a.s;
}

// The reference is to the live record, so writing through it changes the input's layer for its
// other readers too.
Attributes& NNEFImporter::input_node(const Operation& op, std::string_view param) {
  return nxgraph->attrs(input_name(op, param));
}

IntList NNEFImporter::output_shape_of(const Attributes& record) { return record.at(keys::output_shape).as_ints(keys::output_shape); }

// Edges come from refs alone. An input named inside record gets no edge by itself, so callers give
// it in both places, as import_unknown does.
void NNEFImporter::add_layer(const std::string& name, const Attributes& record, const std::vector<std::string>& refs) {
  nxgraph->add_node(name, record);
  for (const std::string& r : refs) nxgraph->add_edge(r, name);
}

void NNEFImporter::add_literal_constant(const std::string& name, const Arg& literal) {
  // The literal becomes a tensor of shape {1} in the type it was parsed as, while np_dtype states
  // Float32 for all three kinds.
  Tensor t;
  switch (literal.kind) {
    case Arg::Kind::Real: t = Tensor::zeros(DType::Float64, {1}); t.mutable_data_as<double>()[0] = literal.r; break;
    case Arg::Kind::Int: t = Tensor::zeros(DType::Int64, {1}); t.mutable_data_as<int64_t>()[0] = literal.i; break;
    case Arg::Kind::Bool: t = Tensor::zeros(DType::Bool, {1}); t.mutable_data_as<bool>()[0] = literal.b; break;
    default: throw TypeError("a literal operand must be a number or a logical value, not " + literal.repr());
  }
  nxgraph->add_node(name, Attributes{{keys::op, "constant"},
                                     {"shape", IntList{1}},
                                     {keys::output_shape, IntList{1}},
                                     {keys::np_tensor, std::move(t)},
                                     {"np_dtype", DType::Float32}});
}

// Counts how often the parsed operations mention a tensor, with two mentions in one operation
// counting as two. Unlike graph edges, this includes operations not dispatched yet. The table is
// built once, on the first call, and does not follow later changes to the operation list.
size_t NNEFImporter::readers_of(const std::string& tensor) {
  if (!reader_counts_) {
    reader_counts_.emplace();
    for (const Operation& o : graph.operations)
      for (const std::string& name : identifiers(o.inputs)) ++(*reader_counts_)[name];
  }
  auto it = reader_counts_->find(tensor);
  return it == reader_counts_->end() ? 0 : it->second;
}

void NNEFImporter::fold_constant(const std::string& name) {
  // The chain back to its source, nearest first; a graph output keeps its layer.
  auto foldable = [&](const std::string& n) {
    // Transposes and reshapes merely rearrange values, so they can be applied to the stored array
    // now instead of remaining as layers.
    const Attributes& rec = nxgraph->attrs(n);
    const std::string_view op = rec.op();
    return (op == "transpose" || op == "reshape") && rec.contains(keys::input) &&
           std::find(graph.outputs.begin(), graph.outputs.end(), n) == graph.outputs.end();
  };
  std::vector<std::string> chain;
  std::string source = name;
  // The walk stops at the first layer that cannot be folded, which becomes source. If name itself
  // cannot be folded, the chain stays empty and nothing changes.
  while (nxgraph->has_node(source) && foldable(source)) {
    chain.push_back(source);
    source = nxgraph->attrs(source).at(keys::input).as_string(keys::input);
  }
  if (chain.empty() || !nxgraph->has_node(source)) return;
  const Attributes& src = nxgraph->attrs(source);
  const Value* data = src.find(keys::np_tensor);
  if (src.op() != "constant" || !data || !data->is<Tensor>()) return;

  Tensor t = data->as_tensor();
  // The chain is stored from name backwards, so it is replayed in reverse, starting at the
  // constant. For a {2,3} constant reshaped to {3,2} and then transposed with axes {1,0}, the
  // reshape runs first and the result is {2,3}.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Attributes& rec = nxgraph->attrs(*it);
    const IntList out = output_shape_of(rec);
    if (rec.op() == "transpose") {
      IntList axes = rec.at("axes").as_ints("axes");
      // Negative axes count from the end: with four axes, -1 becomes 3.
      for (int64_t& a : axes)
        if (a < 0) a += static_cast<int64_t>(axes.size());
      if (axes.size() != t.shape().size())
        throw ValueError("transpose " + *it + " has " + std::to_string(axes.size()) + " axes for an array of shape " +
                         int_list_text(t.shape()));
      t = ops::transpose(t, axes);
    } else {
      t = t.reshaped(out);
    }
    // Each step has to give the shape its layer states, because later layers were sized from that
    // statement.
    if (t.shape() != out)
      throw ValueError("layer " + *it + " states the shape " + int_list_text(out) + " but its constant input gives " +
                       int_list_text(t.shape()));
  }
  // Shape and type are copied out before t is moved into the record below.
  const IntList shape = t.shape();
  const DType type = t.dtype();
  // The record is replaced under the same name, so layers that read it need no change.
  nxgraph->attrs(name) = Attributes{{keys::op, "constant"},
                                    {"shape", shape},
                                    {"np_dtype", type},
                                    {keys::np_tensor, std::move(t)},
                                    {keys::output_shape, shape}};
  // The folded layer reads nothing now; links of the chain nothing else reads go.
  std::string reader = name;
  for (size_t k = 0; k < chain.size(); ++k) {
    const std::string input = k + 1 < chain.size() ? chain[k + 1] : source;
    if (nxgraph->has_edge(input, reader)) nxgraph->remove_edge(input, reader);
    // No layer may read the input any more, and the parsed model may mention it at most once,
    // which is the link just cut. A higher count means another operation, possibly one still to be
    // dispatched, needs it.
    const bool unused = nxgraph->out_degree(input) == 0 && readers_of(input) <= 1 &&
                        std::find(graph.outputs.begin(), graph.outputs.end(), input) == graph.outputs.end();
    // A link that is still in use needs everything behind it, so the clean-up ends here.
    if (!unused) break;
    nxgraph->remove_node(input);
    reader = input;
  }
}

// --- broadcast shapes ---------------------------------------------------------------

namespace {

// The broadcast check in one layout: shapes aligned at their last axis, a 4-D
// shape of a channels-first model read with its channels last.
bool broadcast_together(const IntList& x, const IntList& y, bool channels_first) {
  // A padding entry is absent and matches any extent.
  using Dims = std::vector<std::optional<int64_t>>;
  // The shorter shape is padded in front with absent entries, so {8} against {1,5,5,8} becomes
  // three absent entries and 8.
  Dims xd(x.begin(), x.end()), yd(y.begin(), y.end());
  if (xd.size() > yd.size()) yd.insert(yd.begin(), xd.size() - yd.size(), std::nullopt);
  if (yd.size() > xd.size()) xd.insert(xd.begin(), yd.size() - xd.size(), std::nullopt);
  // With channels first, {1,8,5,5} is read as {1,5,5,8}, so a shape of {8} lines up with the
  // channels. Read with channels last, the same pair would compare 5 with 8 and fail.
  if (channels_first) {
    // Decided by the operand's own rank, applied to its padded list.
    auto reorder = [](Dims& d) { d = Dims{d[0], d[2], d[3], d[1]}; };
    if (x.size() == 4) reorder(xd);
    if (y.size() == 4) reorder(yd);
  }
  // Reordering yields four entries whatever the padded length was, so the lists can differ in
  // length and the shorter one sets the limit.
  const size_t n = std::min(xd.size(), yd.size());
  for (size_t k = 0; k < n; ++k) {
    const auto& a = xd[k];
    const auto& b = yd[k];
    // Two extents fit if either is absent, if they are equal, or if one of them is 1.
    if (!(!a || !b || *a == *b || *a == 1 || *b == 1)) return false;
  }
  return true;
}

std::string broadcast_failure(const IntList& x, const IntList& y) {
  return "Binary operands could not be broadcast together with shapes " + int_list_text(x) + ", " + int_list_text(y);
}

}  // namespace

// Returns one of the two shapes as a whole: the one with more elements, or x on a tie. {1,8,5,5}
// with 200 elements wins over {8}. An empty shape counts as one element.
IntList NNEFImporter::define_elementwise_binary_output_shape(const IntList& x, const IntList& y) const {
  if (!broadcast_together(x, y, nnef_format == "nchw")) throw AssertionError(broadcast_failure(x, y));
  auto size = [](const IntList& s) {
    int64_t p = 1;
    for (int64_t e : s) p *= e;
    return p;
  };
  return size(x) >= size(y) ? IntList(x) : IntList(y);
}

IntList NNEFImporter::calc_binary_output(const std::string& node_name, const IntList& x, const IntList& y,
                                         const std::string& x_name, const std::string& y_name) {
  try {
    return define_elementwise_binary_output_shape(x, y);
  } catch (const AssertionError& e) {
    // The failed layer is added without attributes and joined to both operands, so that the graph
    // handed to ShapeCheckError contains the place where the import stopped.
    nxgraph->add_node(node_name);
    nxgraph->add_edge(x_name, node_name);
    nxgraph->add_edge(y_name, node_name);
    std::string cause = e.what();
    // Where the other layout's reading fits them, the layout is the cause.
    const bool channels_first = nnef_format == "nchw";
    // The second check serves the message only and never rescues the operation. In nchw, {1,5,5,8}
    // with {8} fails because the last axis read is 5, yet it fits with channels last, so the text
    // points to the layout option.
    if (broadcast_together(x, y, !channels_first))
      cause += channels_first ? " in the channels-first layout of --nnef-format nchw; they would in the channels-last "
                                "one, which a channels-last model is read in without that option"
                              : " in the channels-last layout, where 4-D data holds its channels last; they would in "
                                "the channels-first one (" + shape_hint() + ")";
    throw ShapeCheckError(nxgraph, node_name, cause);
  }
}

}  // namespace ovm::nnef_frontend
