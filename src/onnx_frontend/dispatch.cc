// Node dispatch: every node that the trimmed import graph still needs goes, in
// model order, to the handler registered under its op_type, or to import_unknown.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include <google/protobuf/text_format.h>

#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/registry.h"
#include "core/text.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

namespace {

Registry<std::string, Handler>& registry() {
  static Registry<std::string, Handler> table("ONNX handler");
  return table;
}

DType requested_input_type(DType t) {
  return t == DType::Int8 || t == DType::UInt8 ? t : DType::Float32;
}

// The node computes a tensor the import keeps (trimming may have cut it away).
bool imported(const ONNXImporter& r, const onnx::NodeProto& node) {
  for (const std::string& out : node.output())
    if (r.import_nxgraph->has_node(out)) return true;
  return false;
}

// A handler that looked up an input given as the empty name, by which ONNX marks
// an omitted optional input, fails on that name: the input is named by its place.
std::optional<std::string> omitted_input(const ONNXImporter& r, const onnx::NodeProto& node, const Error& error) {
  if (!dynamic_cast<const KeyError*>(&error) || *error.what() != '\0') return std::nullopt;
  for (int i = 0; i < node.input_size(); ++i)
    if (node.input(i).empty())
      return r.node_label(node) + ": input " + std::to_string(i) +
             " is left out (the empty name), but the operator needs it; give that input a tensor";
  return std::nullopt;
}

// Layers take their tensors' names: a node that writes a tensor which already
// has a layer (a graph input, an initializer or an earlier node's output) and
// reads that layer, directly or through others, would close a loop that no
// order of the layers can run.
void refuse_loop(const ONNXImporter& r, const onnx::NodeProto& node) {
  for (const std::string& out : node.output()) {
    if (out.empty() || !r.nxgraph->has_node(out)) continue;
    for (const std::string& in : node.input()) {
      if (in.empty() || !r.nxgraph->has_node(in) || (in != out && !r.nxgraph->has_path(out, in))) continue;
      throw GraphUnfeasible(r.node_label(node) + " writes the tensor '" + shown_name(out) +
                            "', which the model already has, and reads it" +
                            (in == out ? std::string() : " through '" + shown_name(in) + "'") +
                            ": the layers would form a loop, so give every tensor of the model one producer");
    }
  }
}

}  // namespace

HandlerRegistration::HandlerRegistration(std::initializer_list<std::pair<std::string_view, Handler>> entries) {
  for (const auto& [name, handler] : entries) registry().enrol(std::string(name), handler);
}

Handler find_handler(std::string_view op_type) { return registry().find(op_type); }

std::vector<std::string> handler_names() { return registry().keys(); }

std::string ONNXImporter::serialized(const onnx::NodeProto& node) { return node.SerializeAsString(); }

void ONNXImporter::import_unknown(const onnx::NodeProto& node) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(node, &text);
  console::print(text);
  console::print("Unsupported Op Type: " + node.op_type());
  std::vector<std::string> inputs(node.input().begin(), node.input().end());
  unsupported.add(node.op_type(), std::move(inputs), outputs_without_layer(node));
}

std::vector<std::string> ONNXImporter::outputs_without_layer(const onnx::NodeProto& node) const {
  std::vector<std::string> missing;
  for (const std::string& out : node.output())
    if (!out.empty() && !nxgraph->has_node(out)) missing.push_back(out);
  return missing;
}

void ONNXImporter::note_unsupported_after(size_t position) {
  // Only the types are wanted: a user who removes the named operators should not
  // meet the next one on the following run.
  const auto& nodes = onnx_graph().node();
  std::unordered_set<std::string_view> requested(trim_input_names.begin(), trim_input_names.end());
  for (size_t k = position; k < static_cast<size_t>(nodes.size()); ++k) {
    const onnx::NodeProto& node = nodes.Get(static_cast<int>(k));
    if (!imported(*this, node) || requested.count(node.output(0))) continue;
    if (!find_handler(node.op_type())) unsupported.add(node.op_type(), {}, {});
  }
}

void ONNXImporter::import_nodes() {
  std::unordered_set<std::string_view> requested(trim_input_names.begin(), trim_input_names.end());
  const auto& nodes = onnx_graph().node();
  for (size_t position = 0; position < static_cast<size_t>(nodes.size()); ++position) {
    const onnx::NodeProto& node = nodes.Get(static_cast<int>(position));
    if (!imported(*this, node)) continue;

    // The producer of a requested input gives way to an external layer.
    const std::string& first = node.output(0);
    if (!requested.empty() && requested.count(first) && !nxgraph->has_node(first)) {
      // The extents the model states for the tensor, as for its own inputs;
      // default_shape only where it states none.
      std::optional<IntList> stated = stated_shape(first);
      if (!stated) defaulted_cut_inputs.push_back(first);
      const IntList shape = input_shape(first, stated, true);
      nxgraph->add_node(first, Attributes{{keys::op, "external"},
                                          {keys::datatype, requested_input_type(model_input_type)},
                                          {keys::format, input_format},
                                          {keys::output_shape, shape}});
      // Held as the model's own inputs are (see import_inputs).
      if (shape.size() > 4 && shape[0] == 1) apply_five_dim_rule(first);
      continue;
    }

    refuse_loop(*this, node);
    if (method_override && method_override("import_" + node.op_type(), node, std::nullopt)) continue;
    Handler handler = find_handler(node.op_type());
    if (!handler) {
      import_unknown(node);
      continue;
    }
    try {
      handler(*this, node);
    } catch (const Error& e) {
      // A missing layer or value is told with its cause; any other failure
      // stays as it was raised.
      if (std::optional<std::string> why = omitted_input(*this, node, e)) throw KeyError(*why);
      if (std::optional<std::string> why = explain_failure(node, position, e)) throw ShapeIndependentError(*why);
      std::string text = e.what();
      // The operators the converter does not support come first: a node after an
      // input whose open extents were filled may fail only for the extents filled.
      note_unsupported_after(position + 1);
      if (const std::vector<std::string> labels = unsupported.all_labels(); !labels.empty()) {
        const std::string head = origin_ + ": ";
        if (text.compare(0, head.size(), head) == 0) text.erase(0, head.size());
        text = head + UnsupportedOps::message(labels) + "; " + text;
      }
      // Behind a cut input that took the default shape, that shape is the cause to
      // name, whatever the kind of the error, unless no shape changes the cause.
      if (!dynamic_cast<const ShapeIndependentError*>(&e))
        if (std::optional<std::string> why = defaulted_cut_note(node)) text += *why;
      if (text != e.what())
        if (std::exception_ptr noted = same_kind(e, text)) std::rethrow_exception(noted);
      throw;
    }
  }
}

std::optional<std::string> ONNXImporter::defaulted_cut_note(const onnx::NodeProto& node) const {
  std::vector<std::string> behind;
  for (const std::string& cut : defaulted_cut_inputs) {
    for (const std::string& in : node.input())
      if (!in.empty() && nxgraph->has_node(in) && (in == cut || nxgraph->has_path(cut, in))) {
        behind.push_back(cut);
        break;
      }
  }
  if (behind.empty()) return std::nullopt;
  std::vector<std::string> quoted;
  for (const std::string& name : behind) quoted.push_back("'" + shown_name(name) + "'");
  return "; the cut input" + std::string(behind.size() == 1 ? " " : "s ") + and_list_text(quoted) + " took the default shape " +
         int_list_text(default_shape) + ", as the model states no shape for " +
         (behind.size() == 1 ? "it" : "them") + ": give the shape to convert for with default_shape";
}

void ONNXImporter::with_serialized_node(std::string_view node_bytes,
                                        const std::function<void(const onnx::NodeProto&)>& step) {
  onnx::NodeProto node;
  if (node_bytes.size() > static_cast<size_t>(INT_MAX) ||
      !node.ParseFromArray(node_bytes.data(), static_cast<int>(node_bytes.size())))
    throw ValueError("not a serialized ONNX NodeProto");
  // The node dies when this call returns: values read from it are copies.
  struct Restore {
    bool& flag;
    ~Restore() { flag = true; }
  } restore{view_model_bytes_};
  view_model_bytes_ = false;
  step(node);
}

void ONNXImporter::dispatch_serialized(std::string_view op_type, std::string_view node_bytes) {
  if (op_type.empty()) {
    with_serialized_node(node_bytes, [this](const onnx::NodeProto& node) { import_unknown(node); });
    return;
  }
  Handler handler = find_handler(op_type);
  if (!handler) throw KeyError(std::string(op_type));
  with_serialized_node(node_bytes, [this, handler](const onnx::NodeProto& node) { handler(*this, node); });
}

}  // namespace ovm::onnx_frontend
