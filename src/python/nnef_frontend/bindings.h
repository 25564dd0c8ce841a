// What the Python face of the NNEF reader shares with files that bind further
// reader methods. A file under src/python/nnef_frontend/ adds methods to the
// class with one static object:
//   const BindingRegistration reg{"pool", [](ReaderClass& cls) { cls.def("import_pool", ...); }};
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string_view>

#include "nnef_frontend/importer.h"

namespace ovm::py::nnef {

namespace nb = nanobind;

// The reader object Python sees: the core reader plus the Python-side state.
// The core reader exists from the start of construction, so plug-ins made
// during construction may use the reader; a reader whose construction failed
// has none, and every use of it is an error.
struct PyNNEFImporter {
  std::unique_ptr<nnef_frontend::NNEFImporter> reader;
  nb::list user_ops;
  nb::object graph = nb::none();  // the parser's graph
  nb::object nnef_format = nb::none();
  nb::object with_weights = nb::none();
  nb::object input_labels = nb::none();
  nb::object output_labels = nb::none();
  nb::object log_path = nb::none();

  // The core reader; an AttributeError after a failed construction.
  nnef_frontend::NNEFImporter& core();
};

using ReaderClass = nb::class_<PyNNEFImporter>;
using Binder = void (*)(ReaderClass&);

struct BindingRegistration {
  // `name` is the family of methods the file binds, unique among the files.
  BindingRegistration(std::string_view name, Binder binder);
};

// An operation record of the parser (or any object with name, inputs, outputs,
// attribs) as plain data.
nnef_frontend::Operation operation_from_python(nb::handle op);

// Runs `fn`, turning a failed shape check into the engine's
// ShapePropagationError with the check's message as its context.
template <typename Fn>
auto guarded(Fn&& fn) -> decltype(fn());
[[noreturn]] void raise_shape_error(const nnef_frontend::ShapeCheckError& e);

template <typename Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const nnef_frontend::ShapeCheckError& e) {
    raise_shape_error(e);
  }
}

}  // namespace ovm::py::nnef
