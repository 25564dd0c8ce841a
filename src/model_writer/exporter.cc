#include "model_writer/exporter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "core/bounded_alloc.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/registry.h"
#include "core/tensor_ops.h"
#include "core/text.h"
#include "model_writer/memory_plan.h"
#include "model_writer/shape_check.h"

namespace ovm {

namespace {

using StringOffset = flatbuffers::Offset<flatbuffers::String>;
template <typename T>
using VectorOffset = flatbuffers::Offset<flatbuffers::Vector<T>>;

constexpr int64_t kBlockSize = 1024;

Registry<std::string, LayerWriter>& writer_table() {
  static Registry<std::string, LayerWriter> table("layer writer");
  return table;
}

SvmWriter& svm_writer() {
  static SvmWriter fn = nullptr;
  return fn;
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

// The scales of a record as doubles: an array, a list or a plain number.
std::vector<double> scales_of(const Value& v, const std::string& layer) {
  if (v.is<Tensor>()) {
    const Tensor& t = v.as_tensor();
    if (t.dtype() == DType::String)
      throw TypeError("quant_scale of layer " + shown_name(layer) + " is not numeric");
    std::vector<double> out(static_cast<size_t>(t.numel()));
    for (int64_t i = 0; i < t.numel(); ++i) out[static_cast<size_t>(i)] = t.get_double(i);
    return out;
  }
  if (v.is_number() || v.is_bool()) return {v.as_real("quant_scale")};
  if (v.is<IntList>() || v.is<RealList>()) return v.as_reals("quant_scale");
  throw TypeError("quant_scale of layer " + shown_name(layer) + " is not numeric");
}

// Checks one list of alternative names against the model's names; prints why a
// list is refused and returns whether it is accepted.
bool accept_alternative_names(const std::vector<std::string>& names, const std::vector<std::string>& model_names,
                              const LayerGraph& graph, std::string_view kind) {
  bool valid = true;
  if (names.size() != model_names.size()) {
    console::print("Number of alternative " + std::string(kind) + " names does not match number of " +
                   std::string(kind) + " nodes in model. Using default.");
    valid = false;
  }
  for (const auto& n : names) {
    if (graph.has_node(n)) {
      console::print("Alternative " + std::string(kind) + " name " + n +
                     " already exists in the model. Using default.");
      valid = false;
      break;
    }
  }
  return valid;
}

// Refuses a layer whose output could not be held in one tensor of the file,
// whichever reader or pass made it: the engine could not allocate it either.
void check_layer_sizes(const LayerGraph& g) {
  for (const LayerGraph::Node* n : g.node_list()) {
    const Value* shape = n->attrs.find(keys::output_shape);
    if (!shape || !shape->is<IntList>()) continue;
    const Value* datatype = n->attrs.find(keys::datatype);
    const DType dtype = datatype && datatype->is<DType>() ? datatype->as_dtype() : DType::Float32;
    const IntList& extents = shape->as_ints(keys::output_shape);
    if (exceeds_model_tensor_bound(dtype, extents))
      throw ValueError("layer " + shown_name(n->name) + " (" + std::string(n->attrs.op()) + "): its output of shape " +
                       shape_str(extents) + " and type " + std::string(dtype_name(dtype)) +
                       " would be larger than the 2 GiB one layer can hold; check the input shape and the "
                       "extents the model gives this layer");
  }
}

}  // namespace

// --- LayersMap ---------------------------------------------------------------------

uint32_t LayersMap::at(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) throw KeyError(std::string(name));
  return it->second;
}

void LayersMap::set(std::string_view name, uint32_t index) {
  auto [it, fresh] = index_.insert_or_assign(std::string(name), index);
  if (fresh) order_.push_back(it->first);
}

Optimizer& LayerWriteArgs::conversion() const {
  if (!graph)
    throw TypeError("layer " + shown_name(name) + " takes its value from the conversion object: graph must be an "
                    "OrvaneOptimizer, not None");
  return *graph;
}

uint32_t LayerWriteArgs::input_index(std::string_view key) const {
  return layers->at(node.at(key).as_string(key));
}

// --- registry ----------------------------------------------------------------------

void register_layer_writer(std::string_view op, LayerWriter fn) { writer_table().enrol(std::string(op), fn); }

LayerWriter find_layer_writer(std::string_view op) { return writer_table().find(op); }

std::vector<std::string> layer_writer_ops() { return writer_table().keys(); }

void set_svm_writer(SvmWriter fn) { svm_writer() = fn; }

// --- Exporter ----------------------------------------------------------------------

Exporter::Exporter(Optimizer& g, ExportOptions opts)
    : graph(g), options(std::move(opts)), engine_version([] { return std::string("1.0.0"); }) {}

void Exporter::add_copy() {
  LayerGraph& g = *graph.graph;
  for (const auto& [source, target] : options.copy_layers) {
    if (!g.has_node(source)) {
      console::print("Unable to add copy for " + source + ", it does not exist in the graph");
      continue;
    }
    if (!g.has_node(target)) {
      console::print("Unable to add copy for " + target + ", it does not exist in the graph");
      continue;
    }
    Attributes& t = g.attrs(target);
    std::string_view top = t.op();
    if (top != "constant" && top != "external") {
      console::print("Unable to add copy for " + target + ", target is not a constant or external");
      continue;
    }
    const Value& source_shape = g.attrs(source).at(keys::output_shape);
    const Value& target_shape = t.at(keys::output_shape);
    if (!(source_shape == target_shape)) {
      console::print("Unable to add copy for " + source + ", shape mistmatch");
      continue;
    }
    // One copy layer per source: a second pair would silently take the first
    // target's copy away and leave that variable unwritten.
    const std::string copy_name = "ov_" + source + "_copy";
    if (const LayerGraph::Node* existing = g.find(copy_name); existing && existing->attrs.op() == "copy") {
      console::print("WARNING: Unable to add copy for " + source + " -> " + target + ", " + source +
                     " is already copied to " + std::string(existing->attrs.str(keys::target)));
      continue;
    }
    std::vector<int64_t> shape = int_list(target_shape, keys::output_shape);
    t.set(keys::op, "variable");
    graph.tensors->set(target, bounded_zeros(DType::Float32, shape, target));
    if (std::find(options.save_layers.begin(), options.save_layers.end(), target) == options.save_layers.end())
      options.save_layers.push_back(target);
    Value out_shape = g.attrs(source).at(keys::output_shape);
    g.add_node(copy_name, Attributes{{keys::op, "copy"}, {keys::input, source}, {keys::target, target},
                                     {keys::output_shape, out_shape}});
    g.add_edge(source, copy_name);
  }
}

void Exporter::validate_model() const {
  for (const LayerGraph::Node* n : graph.graph->node_list()) {
    const Value* v = n->attrs.find("quant_scale");
    if (!v) continue;
    std::vector<double> scales = scales_of(*v, n->name);
    // The words of the check, then the layer that holds the value.
    const std::string where = ": layer " + shown_name(n->name) + " (" + std::string(n->attrs.op()) +
        ") has the quant_scale ";
    auto format_real = [](double s) {
      if (std::isnan(s)) return std::string("nan");
      if (std::isinf(s)) return std::string(s < 0 ? "-inf" : "inf");
      std::ostringstream out;
      out << s;
      return out.str();
    };
    for (double s : scales)
      if (!std::isfinite(s)) throw ValueError("Model contains NaN/Inf scale values" + where + format_real(s));
    for (double s : scales)
      if (s < 0) throw ValueError("Model contains negative scale values" + where + format_real(s));
  }
}

uint32_t Exporter::write_layer(LayerWriteArgs& args, std::string_view op, WrittenBy& by) {
  by = WrittenBy::Plugin;
  for (const auto& p : plugins)
    if (p->offers(op)) return p->write(op, args);
  by = WrittenBy::Own;
  if (LayerWriter fn = find_layer_writer(op)) return fn(args);
  by = WrittenBy::Nobody;
  return 0;
}

bool Exporter::has_writer(std::string_view op) const {
  for (const auto& p : plugins)
    if (p->offers(op)) return true;
  return find_layer_writer(op) != nullptr;
}

// A writer that fails on a layer reading a left-out one fails for want of it: a
// lookup of that name, or any failure of a layer fed by it.
bool Exporter::reads_left_out(const std::string& name, const Error& e,
                              const std::unordered_set<std::string>& left_out) const {
  if (left_out.empty()) return false;
  if (dynamic_cast<const KeyError*>(&e) && left_out.count(e.what())) return true;
  for (const std::string& p : graph.graph->predecessors(name))
    if (left_out.count(p)) return true;
  return false;
}

// What one run builds up: the builder, the layer offsets in file order with
// their indices by name, and the names in effect for this run only (a later run
// starts from the options again).
struct Exporter::Run {
  std::shared_ptr<BetterBuilder> builder;
  std::vector<uint32_t> layers;
  std::shared_ptr<LayersMap> layers_map = std::make_shared<LayersMap>();
  std::unordered_map<std::string, std::string> rename_map;
  std::vector<std::string> output_names;
  std::optional<int> block_count;

  BetterBuilder& b() const { return *builder; }
  void append(std::string_view key, uint32_t offset) {
    layers_map->set(key, static_cast<uint32_t>(layers.size()));
    layers.push_back(offset);
  }
};

std::string Exporter::run() { return write()->Output(); }

std::shared_ptr<BetterBuilder> Exporter::write() {
  // The graph and table objects stay alive for the whole run, whatever a plug-in
  // does to the conversion object meanwhile.
  std::shared_ptr<LayerGraph> graph_keep = graph.graph;
  std::shared_ptr<TensorTable> tensors_keep = graph.tensors;

  Run run;
  try {
    prepare_graph();
    check_layer_sizes(*graph.graph);
    run.builder = make_builder();
    plan_memory(run);
    choose_alternative_names(run);
    write_external_constants(run);
    write_layers(run);
    write_svm(run);
    assemble_model(run);
  } catch (const Error& e) {
    // Layers that stand in for unsupported operators are the likely cause of a
    // failure of the converter's own code.
    if (std::optional<std::string> why = graph.explain_failure(e)) {
      if (dynamic_cast<const ShapeIndependentError*>(&e)) throw ShapeIndependentError(*why);
      throw ValueError(*why);
    }
    throw;
  }
  // A stand-in passes its input on: the file would compute something else.
  graph.settle_stand_ins();
  if (std::optional<std::string> why = graph.held_stand_ins()) throw ValueError(*why);
  return run.builder;
}

void Exporter::prepare_graph() {
  graph.optimize();
  if (!options.copy_layers.empty()) add_copy_override ? add_copy_override() : add_copy();
  validate_model_override ? validate_model_override() : validate_model();
  check_layer_shapes(*graph.graph, graph.shape_hint);
  // A head written by the caller's own export_svm reads what that one reads.
  if (options.svm && !svm_override) check_svm_features(*graph.graph, *options.svm);
  if (!graph.layout_refusal.empty()) throw ValueError(graph.layout_refusal);
}

std::shared_ptr<BetterBuilder> Exporter::make_builder() const {
  // Room for the whole file up front spares the builder its repeated
  // grow-and-copy of a buffer the size of the model: the weights, and for each
  // layer its table, name and shapes, which come to about 170 to 210 bytes in
  // graphs of thousands of small layers. Room never written is never touched.
  size_t weight_bytes = 0;
  for (const auto& key : graph.tensors->keys()) weight_bytes += graph.tensors->at(key).nbytes();
  constexpr size_t kLayerBytes = 256;
  const size_t room = weight_bytes + weight_bytes / 16 + kLayerBytes * graph.graph->number_of_nodes() + 4096;
  return new_builder ? new_builder(room) : std::make_shared<BetterBuilder>(room);
}

void Exporter::plan_memory(Run& run) const {
  if (!options.mem_map) return;
  if (memory_map_override) {
    const int64_t count =
        memory_map_override(*graph.graph, kBlockSize, options.opt_map, options.save_map, options.save_layers);
    // The Model table holds the count as a uint32.
    if (count < 0 || count > INT32_MAX)
      throw ValueError("bad number " + std::to_string(count) + " for type uint32");
    run.block_count = static_cast<int>(count);
    return;
  }
  run.block_count = memory_map(*graph.graph, kBlockSize, options.opt_map, options.save_map, options.save_layers,
                               graph.orig_outputs, placements);
}

void Exporter::choose_alternative_names(Run& run) const {
  const LayerGraph& g = *graph.graph;
  if (options.input_names && !options.input_names->empty()) {
    if (accept_alternative_names(*options.input_names, graph.orig_inputs, g, "input"))
      for (size_t i = 0; i < graph.orig_inputs.size(); ++i)
        run.rename_map[graph.orig_inputs[i]] = (*options.input_names)[i];
  }
  run.output_names = graph.orig_outputs;
  if (options.output_names && !options.output_names->empty()) {
    if (accept_alternative_names(*options.output_names, graph.orig_outputs, g, "output")) {
      for (size_t i = 0; i < graph.orig_outputs.size(); ++i)
        run.rename_map[graph.orig_outputs[i]] = (*options.output_names)[i];
      run.output_names = *options.output_names;
    }
  }
}

void Exporter::write_external_constants(Run& run) const {
  if (!options.ext_constants) return;
  for (const auto& [key, array] : *options.ext_constants) {
    if (graph.graph->has_node(key)) {
      console::print("WARNING: Unable to add " + key + " to OVM, name already in use.");
      continue;
    }
    run.append(key, external_constant_override ? external_constant_override(run.builder, key)
                                               : export_external_constant(run.b(), key, array));
  }
}

void Exporter::write_layers(Run& run) {
  // Kinds without a writer, each with its first layer, in visiting order; the
  // layers they left out; the layers written with the untyped layer type.
  std::vector<std::pair<std::string, std::string>> unwritable;
  std::unordered_set<std::string> left_out, unwritable_kinds;
  std::vector<std::string> untyped;
  bool stopped = false;
  auto leave_out = [&](const std::string& name, const std::string& op) {
    console::print("WARNING: unsupported op " + op);
    left_out.insert(name);
    if (unwritable_kinds.insert(op).second) unwritable.emplace_back(op, name);
  };
  for (const std::string& name : graph.graph->topological_sort()) {
    Attributes& node = graph.graph->attrs(name);
    const std::string op = node.required_op();
    // Once a layer failed for want of a left-out input, nothing more is written:
    // the rest is only searched for the other kinds without a writer.
    if (stopped) {
      if (!has_writer(op)) leave_out(name, op);
      continue;
    }
    LayerWriteArgs args{run.builder, &graph, run.layers_map, name, node, std::nullopt};
    if (auto it = run.rename_map.find(name); it != run.rename_map.end()) args.alt_name = it->second;
    WrittenBy by = WrittenBy::Nobody;
    uint32_t offset = 0;
    try {
      offset = write_layer(args, op, by);
    } catch (const UnsupportedTensorData& e) {
      throw ValueError(std::string(e.what()) + " (layer " + shown_name(name) +
                       (e.field.empty() ? std::string() : ", field " + e.field) + ", element type " +
                       std::string(dtype_name(e.dtype)) + ")");
    } catch (const FieldRangeError& e) {
      // A value the model gives that no field of the file can hold (a slice step
      // of -2^63) is the model's; the bare number would not say which layer.
      throw ValueError(std::string(e.what()) + " in layer " + shown_name(name) + " (" + op +
                       "); the model gives this layer a value the OVM file cannot hold");
    } catch (const Error& e) {
      if (!reads_left_out(name, e, left_out)) {
        // A lookup of an element type the file has no form for names only the type.
        const std::string_view what = e.what();
        if (dynamic_cast<const KeyError*>(&e) && what.starts_with("<class 'numpy.") && what.ends_with("'>"))
          throw ValueError("layer " + shown_name(name) + " (" + op + ") has elements of type " +
                           std::string(what.substr(8, what.size() - 10)) + ", which the OVM file has no type for");
        throw;
      }
      stopped = true;
      continue;
    }
    if (by == WrittenBy::Nobody) {
      leave_out(name, op);
      continue;
    }
    if (offset == 0 || offset > run.b().Offset())
      throw ValueError("export_" + op + " for layer " + shown_name(name) + " did not return a Layer offset");
    if (by == WrittenBy::Own && flatbuffers::GetTemporaryPointer(run.b(), flatbuffers::Offset<ovmx::Layer>(offset))
                                        ->type() == ovmx::Op::none)
      untyped.push_back(name + " (" + op + ")");
    run.append(name, offset);
  }
  // A model input or output left out has no index to give.
  auto is_left_out = [&](const std::string& n) { return left_out.count(n) != 0; };
  if (!unwritable.empty() && (stopped || std::any_of(graph.orig_inputs.begin(), graph.orig_inputs.end(), is_left_out) ||
                              std::any_of(graph.orig_outputs.begin(), graph.orig_outputs.end(), is_left_out))) {
    std::string text = "the model has layer kinds this converter cannot write: ";
    for (size_t i = 0; i < unwritable.size(); ++i)
      text += (i ? ", " : "") + unwritable[i].first + " (layer " + shown_name(unwritable[i].second) + ")";
    // Kinds that a reader made of part of one operation name that operation.
    // A layer's first note counts; notes keep the order their first kind came in.
    std::unordered_map<std::string_view, std::string_view> note_of;
    note_of.reserve(graph.layer_notes.size());
    for (const auto& [noted, note] : graph.layer_notes) note_of.emplace(noted, note);
    std::vector<std::pair<std::string_view, std::vector<std::string>>> from;
    std::unordered_map<std::string_view, size_t> entry_of;
    for (const auto& [kind, layer] : unwritable) {
      auto noted = note_of.find(layer);
      if (noted == note_of.end()) continue;
      auto [it, fresh] = entry_of.emplace(noted->second, from.size());
      if (fresh) from.emplace_back(noted->second, std::vector<std::string>{});
      from[it->second].second.push_back(kind);
    }
    for (const auto& [note, kinds] : from)
      text += "; " + and_list_text(kinds) + (kinds.size() == 1 ? " comes" : " come") + " from " + std::string(note);
    // A layer kind the file format has no form for, at whatever shape.
    throw ShapeIndependentError(text);
  }
  if (!untyped.empty())
    console::print("WARNING: layers written with the untyped layer type none, which no reader can tell apart: " +
                   join(untyped, ", "));
}

void Exporter::write_svm(Run& run) {
  if (!options.svm) return;
  if (svm_override) return svm_override(run.builder, run.layers_map, run.layers);
  if (!svm_writer()) throw NotImplementedError("writing an SVM head is not available in this build");
  svm_writer()(run.b(), graph, *run.layers_map, run.layers, *options.svm);
}

uint32_t Exporter::write_labels(Run& run) const {
  if (!options.labels) return 0;
  std::vector<uint32_t> offsets;
  for (const auto& l : *options.labels) offsets.push_back(run.b().CreateStringChecked(l));
  return offset_vector(run.b(), offsets);
}

namespace {

uint32_t text_resource(BetterBuilder& b, std::string_view name, std::string_view text) {
  uint32_t text_off = b.CreateStringChecked(text);
  uint32_t name_off = b.CreateStringChecked(name);
  ovmx::ResourceBuilder rb(b);
  rb.add_name(StringOffset(name_off));
  rb.add_meta(StringOffset(text_off));
  return rb.Finish().o;
}

// A resource "alias_<output>" holding the output's layer index, little-endian.
uint32_t alias_resource(BetterBuilder& b, const std::string& output, uint32_t index) {
  uint32_t alias_name = b.CreateStringChecked("alias_" + output);
  const uint8_t bytes[4] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24)};
  uint32_t data = b.CreateBlockVector(bytes, 4, 1, 1);
  ovmx::ResourceBuilder rb(b);
  rb.add_name(StringOffset(alias_name));
  rb.add_data(VectorOffset<uint8_t>(data));
  return rb.Finish().o;
}

}  // namespace

uint32_t Exporter::write_meta(Run& run) const {
  BetterBuilder& b = run.b();
  uint32_t model_outputs = text_resource(b, "outputs", join(run.output_names, "\n"));
  uint32_t model_normalization = text_resource(b, "image_normalization", options.normalization);
  std::vector<uint32_t> aliases;
  if (!run.rename_map.empty())
    for (const auto& o : graph.orig_outputs) aliases.push_back(alias_resource(b, o, run.layers_map->at(o)));
  // Each element goes in front of the earlier ones: the stored vector reads the
  // aliases from the last output's back to the first's, then the two texts.
  std::vector<uint32_t> meta(aliases.rbegin(), aliases.rend());
  meta.push_back(model_normalization);
  meta.push_back(model_outputs);
  return offset_vector(b, meta);
}

uint32_t Exporter::layer_indices(Run& run, const std::vector<std::string>& names) const {
  std::vector<uint32_t> out;
  for (const auto& n : names) out.push_back(run.layers_map->at(n));
  return uint32_vector(run.b(), out);
}

void Exporter::assemble_model(Run& run) const {
  BetterBuilder& b = run.b();
  uint32_t model_layers = offset_vector(b, run.layers);
  uint32_t model_name = b.CreateStringChecked(options.name);
  uint32_t model_creator = b.CreateStringChecked("OrvaneRT " + engine_version() + " for Python");
  uint32_t labels_vec = write_labels(run);
  uint32_t meta_vec = write_meta(run);
  uint32_t input_layers = layer_indices(run, graph.orig_inputs);
  uint32_t output_layers = layer_indices(run, graph.orig_outputs);

  ovmx::ModelBuilder mb(b);
  mb.add_layers(VectorOffset<flatbuffers::Offset<ovmx::Layer>>(model_layers));
  mb.add_name(StringOffset(model_name));
  mb.add_creator(StringOffset(model_creator));
  if (run.block_count) {
    if (*run.block_count < 0)
      throw ValueError("bad number " + std::to_string(*run.block_count) + " for type uint32");
    mb.add_block_count(static_cast<uint32_t>(*run.block_count));
    mb.add_block_size(static_cast<uint32_t>(kBlockSize));
  }
  if (labels_vec) mb.add_labels(VectorOffset<flatbuffers::Offset<flatbuffers::String>>(labels_vec));
  mb.add_meta(VectorOffset<flatbuffers::Offset<ovmx::Resource>>(meta_vec));
  mb.add_inputs(VectorOffset<uint32_t>(input_layers));
  mb.add_outputs(VectorOffset<uint32_t>(output_layers));
  uint32_t model = mb.Finish().o;

  b.FinishWithFileIdentifierx(model, std::string("OVMx"));
}

}  // namespace ovm
