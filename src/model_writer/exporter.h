// The OVM model writer: copy layers, validation, the export run that writes every
// layer of the conversion object's graph in topological order, and the assembly
// of the Model table into the bytes of one OVM file.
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

#include "model_writer/builder.h"
#include "model_writer/encoding.h"
#include "model_writer/memory_plan.h"
#include "optimizer/optimizer.h"

namespace ovm {

// Layer name (external-constant key or graph node name) to layer index.
class LayersMap {
 public:
  bool contains(std::string_view name) const { return index_.count(std::string(name)) != 0; }
  // The index of `name`; a missing name is a KeyError naming it.
  uint32_t at(std::string_view name) const;
  void set(std::string_view name, uint32_t index);
  size_t size() const { return order_.size(); }
  const std::vector<std::string>& keys() const { return order_; }

 private:
  std::unordered_map<std::string, uint32_t> index_;
  std::vector<std::string> order_;
};

// What a layer writer receives: the run's builder, the conversion object, the
// indices written so far, the node and, for a renamed input or output, its name.
struct LayerWriteArgs {
  std::shared_ptr<BetterBuilder> builder;
  // Absent when a caller gives no conversion object; only the writers of
  // stored values read it.
  Optimizer* graph;
  std::shared_ptr<LayersMap> layers;
  std::string name;
  Attributes& node;
  std::optional<std::string> alt_name;

  BetterBuilder& b() const { return *builder; }
  // The conversion object, which a writer of a stored value needs.
  Optimizer& conversion() const;
  // The Layer's name: the alternative name when given and not empty.
  const std::string& layer_name() const { return alt_name && !alt_name->empty() ? *alt_name : name; }
  // The index of the layer that the record's key `key` names (KeyError when absent).
  uint32_t input_index(std::string_view key) const;
};

// A layer writer returns the offset of the finished Layer table.
using LayerWriter = uint32_t (*)(LayerWriteArgs& args);

// The writers of the layer kinds, keyed by `op`; filled once when the library loads.
void register_layer_writer(std::string_view op, LayerWriter fn);
LayerWriter find_layer_writer(std::string_view op);
// Every kind with a writer, sorted.
std::vector<std::string> layer_writer_ops();

struct LayerWriterRegistration {
  LayerWriterRegistration(std::string_view op, LayerWriter fn) { register_layer_writer(op, fn); }
};

// A plug-in exporter: offers writers for some kinds, which win over the own ones.
class WriterPlugin {
 public:
  virtual ~WriterPlugin() = default;
  virtual bool offers(std::string_view op) = 0;
  virtual uint32_t write(std::string_view op, LayerWriteArgs& args) = 0;
};

// The SVM head writer, installed by the code that offers it.
using SvmWriter = void (*)(BetterBuilder& b, Optimizer& graph, LayersMap& layers_map,
                           std::vector<uint32_t>& layers, const std::string& svm);
void set_svm_writer(SvmWriter fn);

struct ExportOptions {
  std::string name;
  bool mem_map = true;
  bool opt_map = true;
  std::optional<std::string> save_map;
  std::vector<std::string> save_layers;
  std::vector<std::pair<std::string, std::string>> copy_layers;
  std::optional<std::string> svm;
  std::optional<std::vector<std::pair<std::string, Tensor>>> ext_constants;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<std::string>> input_names;
  std::optional<std::vector<std::string>> output_names;
  std::string normalization = "none";
};

// One caller-supplied external constant as a constant Layer of float32 data.
uint32_t export_external_constant(BetterBuilder& b, std::string_view name, const Tensor& array);

class Exporter {
 public:
  Exporter(Optimizer& graph, ExportOptions options);

  Optimizer& graph;
  ExportOptions options;
  std::vector<std::shared_ptr<WriterPlugin>> plugins;
  // The engine's version text for the creator string.
  std::function<std::string()> engine_version;
  // Set by a host whose writer object replaces the planner: called in its place
  // with the graph, the block size and the planner's options; returns the
  // plan's block count. Unset, the planner runs with `placements`.
  std::function<int64_t(LayerGraph& graph, int64_t block_size, bool opt_map, const std::optional<std::string>& save_map,
                        const std::vector<std::string>& save_layers)>
      memory_map_override;
  Placements placements;
  // Set by a host whose writer object replaces these steps: called in their place.
  std::function<void()> add_copy_override;
  std::function<void()> validate_model_override;

  // Turns each accepted (source, target) pair of `copy_layers` into a zeroed
  // variable target and a copy layer; appends the targets to `save_layers`.
  void add_copy();
  // Refuses NaN, infinite and negative quantization scales.
  void validate_model() const;
  // Makes the builder of a run, given the room the weights need; the default
  // allocates the builder's buffer on the C++ heap. A binding may hand out the
  // finished buffer itself instead of a copy.
  std::function<std::shared_ptr<BetterBuilder>(size_t)> new_builder;

  // The whole export: the bytes of one OVM file.
  std::string run();
  // The whole export, left in the finished builder.
  std::shared_ptr<BetterBuilder> write();

 private:
  // The steps of run(), in order.
  struct Run;
  void prepare_graph();
  std::shared_ptr<BetterBuilder> make_builder() const;
  void plan_memory(Run& run) const;
  void choose_alternative_names(Run& run) const;
  void write_external_constants(Run& run) const;
  void write_layers(Run& run);
  void write_svm(Run& run);
  void assemble_model(Run& run) const;

  enum class WrittenBy { Nobody, Plugin, Own };
  uint32_t write_layer(LayerWriteArgs& args, std::string_view op, WrittenBy& by);
  bool has_writer(std::string_view op) const;
  bool reads_left_out(const std::string& name, const Error& e, const std::unordered_set<std::string>& left_out) const;
  uint32_t write_labels(Run& run) const;
  uint32_t write_meta(Run& run) const;
  uint32_t layer_indices(Run& run, const std::vector<std::string>& names) const;
};

}  // namespace ovm
