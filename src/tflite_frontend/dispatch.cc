// Operator dispatch: every operator that the trimmed model still needs goes, in
// model order, to the handler registered under its builtin operator name, or to
// import_unknown.
#include <algorithm>
#include <unordered_set>

#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/registry.h"
#include "core/text.h"
#include "tflite_frontend/cleanup.h"
#include "tflite_frontend/importer.h"
#include "tflite_frontend/tables.h"

namespace ovm::tflite_frontend {

namespace {

Registry<std::string, Handler>& registry() {
  static Registry<std::string, Handler> table("TFLite handler");
  return table;
}

void import_CUSTOM(TFLiteImporter& reader, const tflite::Operator& op) {
  console::print(reader.tensor_name(op.outputs()->Get(0)));
  console::print(format_message(op_not_supported_message, reader.op_name(op)));
  reader.note_unsupported(op);
}

std::vector<std::string> tensor_keys(const flatbuffers::Vector<int32_t>* list) {
  std::vector<std::string> keys;
  if (list)
    for (int32_t t : *list)
      if (t >= 0) keys.push_back(std::to_string(t));
  return keys;
}

const HandlerRegistration registered{{"CUSTOM", import_CUSTOM}};

}  // namespace

std::string operator_label(const TFLiteImporter& reader, const tflite::Operator& op) {
  std::string label = reader.op_name(op);
  if (label != "CUSTOM") return label;
  const auto* codes = reader.model().operator_codes();
  if (!codes || op.opcode_index() >= codes->size()) return label;
  const flatbuffers::String* code = codes->Get(op.opcode_index())->custom_code();
  if (code && code->size() > 0 && valid_utf8(code->string_view())) label += " (" + code->str() + ")";
  return label;
}

HandlerRegistration::HandlerRegistration(std::initializer_list<std::pair<std::string_view, Handler>> entries) {
  for (const auto& [name, handler] : entries) registry().enrol(std::string(name), handler);
}

Handler find_handler(std::string_view name) { return registry().find(name); }

std::vector<std::pair<std::string, Handler>> registered_handlers() {
  return {registry().entries().begin(), registry().entries().end()};
}

void TFLiteImporter::import_unknown(const tflite::Operator& op) {
  console::print(format_message(op_not_supported_message, op_name(op)));
  note_unsupported(op);
}

void TFLiteImporter::note_unsupported(const tflite::Operator& op) {
  std::vector<std::string> missing;
  if (op.outputs())
    for (int32_t t : *op.outputs())
      if (!tensor_map.contains(t)) missing.push_back(std::to_string(t));
  unsupported.add(operator_label(*this, op), tensor_keys(op.inputs()), std::move(missing));
}

namespace {

// An operator is imported only when one of its outputs is a tensor of the
// graph kept after trimming.
bool feeds_graph(const TFLiteImporter& r, const tflite::Operator& op) {
  if (op.outputs())
    for (int32_t out : *op.outputs())
      if (r.import_nxgraph->has_node(r.tensor_name(out))) return true;
  return false;
}

// Calls `found` with each operator from `position` on that the import reads
// (it feeds the graph, and no cut input is its output) and that the reader
// makes no layer of, in model order.
template <typename Found>
void each_layerless_operator(const TFLiteImporter& r, size_t position, Found found) {
  const auto* ops = r.subgraph().operators();
  if (!ops) return;
  const auto report_only = unsupported_operator_names();
  const std::unordered_set<std::string_view> requested(r.trim_input_names.begin(), r.trim_input_names.end());
  for (size_t k = position; k < ops->size(); ++k) {
    const tflite::Operator* op = ops->Get(static_cast<flatbuffers::uoffset_t>(k));
    if (!feeds_graph(r, *op)) continue;
    if (!requested.empty() && requested.count(r.tensor_name(op->outputs()->Get(0)))) continue;
    const std::string& name = r.op_name(*op);
    if (name == "CUSTOM" || !find_handler(name) ||
        std::find(report_only.begin(), report_only.end(), name) != report_only.end())
      found(*op);
  }
}

}  // namespace

void TFLiteImporter::note_unsupported_after(size_t position) {
  // Only the types are wanted: a user who removes the named operators should not
  // meet the next one on the following run.
  each_layerless_operator(*this, position,
                          [&](const tflite::Operator& op) { unsupported.add(operator_label(*this, op), {}, {}); });
}

std::vector<std::string> TFLiteImporter::unsupported_operator_types() {
  // The trimmed tensor graph is built as run() builds it, then put back.
  struct Restore {
    TFLiteImporter& r;
    ~Restore() {
      r.import_nxgraph = std::make_shared<LayerGraph>();
      r.input_names.clear();
      r.output_names.clear();
    }
  } restore{*this};
  generate_import_graph();
  std::vector<std::string> types;
  each_layerless_operator(*this, 0, [&](const tflite::Operator& op) {
    std::string label = operator_label(*this, op);
    if (std::find(types.begin(), types.end(), label) == types.end()) types.push_back(std::move(label));
  });
  return types;
}

void TFLiteImporter::explain_missing(const flatbuffers::Vector<int32_t>& tensors, size_t next) {
  std::vector<std::string> keys;
  for (int32_t t : tensors)
    if (t >= 0 && !tensor_map.contains(t)) keys.push_back(std::to_string(t));
  if (keys.empty()) return;
  note_unsupported_after(next);
  if (std::optional<std::string> why = unsupported.explain(keys)) throw ValueError(*why);
}

void TFLiteImporter::explain_out_of_order(const tflite::Operator& op, size_t position) {
  // The dispatch runs in model order, so an input without a layer that this or a
  // later operator writes was read before anything could give it a value.
  const auto* ops = subgraph().operators();
  if (!ops || !op.inputs()) return;
  for (int32_t t : *op.inputs()) {
    if (t < 0 || tensor_map.contains(t)) continue;
    for (size_t k = position; k < ops->size(); ++k) {
      const tflite::Operator* writer = ops->Get(static_cast<flatbuffers::uoffset_t>(k));
      if (!writer->outputs() || std::find(writer->outputs()->begin(), writer->outputs()->end(), t) ==
                                    writer->outputs()->end())
        continue;
      const std::string reader_label = "operator " + std::to_string(position) + " (" + operator_label(*this, op) + ")";
      const std::string written_by =
          k == position ? "which is its own output"
                        : "which operator " + std::to_string(k) + " (" + operator_label(*this, *writer) +
                              "), listed after it, writes";
      throw ValueError(origin_ + ": " + reader_label + " reads tensor " + std::to_string(t) + " ('" +
                       shown_name(tensor_name(t)) + "'), " + written_by +
                       ": the operators read each other's outputs in a cycle or are out of order, and an operator "
                       "can read only the model's inputs, its constants and the outputs of operators before it");
    }
  }
}

void TFLiteImporter::import_operations() {
  use_stored_image();
  const auto* ops = subgraph().operators();
  if (!ops) return;
  std::unordered_set<std::string_view> requested(trim_input_names.begin(), trim_input_names.end());
  for (size_t position = 0; position < ops->size(); ++position) {
    const tflite::Operator* op = ops->Get(static_cast<flatbuffers::uoffset_t>(position));
    if (!feeds_graph(*this, *op)) continue;

    // The producer of a requested input gives way to an external layer.
    if (!requested.empty()) {
      int32_t first = op->outputs()->Get(0);
      const std::string& name = tensor_name(first);
      if (requested.count(name) && !nxgraph->has_node(name)) {
        // The tensor's own shape, and default_shape where its signature leaves
        // extents open, as for the model's inputs.
        Attributes record = external_record(first);
        if (auto shape = input_shape_from_default(first, true)) record.set(keys::output_shape, IntList(*shape));
        nxgraph->add_node(name, record);
        tensor_map.set(first, name);
        continue;
      }
    }

    // Layers take their tensors' names: a second tensor of a name already given,
    // or a tensor the model gives already (an input, a constant, an earlier
    // operator's output), updates that layer, which is a loop when this operator
    // reads the layer, directly or through others.
    if (op->outputs() && op->inputs())
      for (int32_t t : *op->outputs()) {
        if (t < 0) continue;
        const bool given = tensor_map.contains(t);
        const std::string& name = given ? tensor_map.at(t) : tensor_name(t);
        if (!nxgraph->has_node(name)) continue;
        for (int32_t in : *op->inputs()) {
          if (in < 0 || !tensor_map.contains(in)) continue;
          const std::string& source = tensor_map.at(in);
          if (!nxgraph->has_node(source) || (source != name && !nxgraph->has_path(name, source))) continue;
          throw ValueError(origin_ + ": operator " + std::to_string(position) + " (" +
                           operator_label(*this, *op) + ") writes tensor " + std::to_string(t) + " ('" +
                               shown_name(name) +
                           (given ? "'), which the model gives already, and reads it: the layers would form a loop, "
                                    "so give each tensor one producer"
                                  : "'), whose name an earlier tensor's layer has, and reads that layer: the layers "
                                    "would form a loop, so give the tensors different names"));
        }
      }

    if (handler_override && handler_override(position, op_name(*op))) continue;
    Handler handler = find_handler(op_name(*op));
    if (!handler) {
      import_unknown(*op);
      continue;
    }
    try {
      handler(*this, *op);
    } catch (const Error&) {
      // A handler cannot import an operator whose input has no layer: when
      // unsupported operators left it so, they are the cause to name, and when
      // the input is written only by this or a later operator, the model's
      // order is. Any other failure stays as it was raised.
      if (op->inputs()) {
        explain_missing(*op->inputs(), position + 1);
        explain_out_of_order(*op, position);
      }
      throw;
    }
  }
}

}  // namespace ovm::tflite_frontend
