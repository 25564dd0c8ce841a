// The handler table of the MMdnn reader, keyed by IR operator name.
//
// Adding a family of handlers: put them in a new file under
// src/mmdnn_frontend/handlers/ and register them there with one static object,
//   const HandlerRegistration reg{{"Conv", import_Conv}, {"Pool", import_Pool}};
// The reader's dispatch and its on-demand imports find them by name, and the
// Python module binds each as the method "import_" + name taking one IR node,
// with no edit elsewhere. Operators without a handler go to import_unknown.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mmdnn_frontend/importer.h"

namespace ovm::mmdnn_frontend {

using Handler = void (*)(MMdnnImporter&, const IRNode&);

// Registering one name twice is a programming error and stops the process.
struct HandlerRegistration {
  HandlerRegistration(std::initializer_list<std::pair<std::string_view, Handler>> entries);
};

// The handler registered for an operator name, or nullptr.
Handler find_handler(std::string_view name);
// Every registered name, sorted.
std::vector<std::string> handler_names();

}  // namespace ovm::mmdnn_frontend
