// The handler table of the NNEF reader, keyed by NNEF operation name.
//
// Adding a family of handlers: put them in a new file under
// src/nnef_frontend/handlers/ and register them there with one static object,
//   const HandlerRegistration reg{{"conv", import_conv}, {"box", import_box}};
// The reader's dispatch finds them by name, and the Python module binds each as
// the method "import_" + name taking one operation, with no edit elsewhere.
// Helpers that Python callers reach with other arguments (import_pool(op, kind),
// ...) are bound by a file under src/python/nnef_frontend/ through
// BindingRegistration (src/python/nnef_frontend/bindings.h).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nnef_frontend/importer.h"

namespace ovm::nnef_frontend {

using Handler = void (*)(NNEFImporter&, const Operation&);

// Registering one name twice is a programming error and stops the process.
struct HandlerRegistration {
  HandlerRegistration(std::initializer_list<std::pair<std::string_view, Handler>> entries);
};

// The handler registered for an operation name, or nullptr.
Handler find_handler(std::string_view name);
// Every registered name, sorted.
std::vector<std::string> handler_names();

}  // namespace ovm::nnef_frontend
