// Operator dispatch: every operator that the trimmed model still needs goes, in
// model order, to the handler registered under its builtin operator name, or to
// import_unknown.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "core/console.h"
#include "tflite_frontend/importer.h"
#include "tflite_frontend/tables.h"

namespace ovm::tflite_frontend {

namespace {

// Filled while the library loads, read-only afterwards.
std::unordered_map<std::string, Handler>& registry() {
  static std::unordered_map<std::string, Handler> table;
  return table;
}

void import_CUSTOM(TFLiteImporter& reader, const tflite::Operator& op) {
  console::print(reader.tensor_name(op.outputs()->Get(0)));
  console::print(format_message(op_not_supported_message, reader.op_name(op)));
}

const HandlerRegistration registered{{"CUSTOM", import_CUSTOM}};

}  // namespace

HandlerRegistration::HandlerRegistration(std::initializer_list<std::pair<std::string_view, Handler>> entries) {
  for (const auto& [name, handler] : entries) {
    if (!registry().emplace(std::string(name), handler).second) {
      std::fprintf(stderr, "two TFLite handlers are registered for %.*s\n", static_cast<int>(name.size()),
                   name.data());
      std::abort();
    }
  }
}

Handler find_handler(std::string_view name) {
  auto it = registry().find(std::string(name));
  return it == registry().end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, Handler>> registered_handlers() {
  std::vector<std::pair<std::string, Handler>> out(registry().begin(), registry().end());
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

void TFLiteImporter::import_unknown(const tflite::Operator& op) {
  console::print(format_message(op_not_supported_message, op_name(op)));
}

void TFLiteImporter::import_operations() {
  const auto* ops = subgraph().operators();
  if (!ops) return;
  std::unordered_set<std::string_view> requested(trim_input_names.begin(), trim_input_names.end());
  for (const tflite::Operator* op : *ops) {
    bool valid_op = false;
    if (op->outputs())
      for (int32_t out : *op->outputs())
        if (import_nxgraph->has_node(tensor_name(out))) {
          valid_op = true;
          break;
        }
    if (!valid_op) continue;

    // The producer of a requested input gives way to an external layer.
    if (!requested.empty()) {
      int32_t first = op->outputs()->Get(0);
      const std::string& name = tensor_name(first);
      if (requested.count(name) && !nxgraph->has_node(name)) {
        nxgraph->add_node(name, external_record(first));
        tensor_map.set(first, name);
        continue;
      }
    }

    if (Handler handler = find_handler(op_name(*op)))
      handler(*this, *op);
    else
      import_unknown(*op);
  }
}

}  // namespace ovm::tflite_frontend
