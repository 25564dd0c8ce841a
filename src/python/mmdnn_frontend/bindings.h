// What the Python face of the MMdnn reader shares with files that bind further
// reader methods. A file under src/python/mmdnn_frontend/ adds methods to the
// class with one static object:
//   const BindingRegistration reg{"reduce", [](ReaderClass& cls) { cls.def("import_reduce", ...); }};
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string_view>

#include "mmdnn_frontend/importer.h"

namespace ovm::py::mmdnn {

namespace nb = nanobind;

// The reader object Python sees: the core reader plus the Python-side state.
// The core reader exists from the start of construction, so plug-ins made
// during construction may use the reader; a reader whose construction failed
// has none, and every use of it is an error.
struct PyMMdnnImporter {
  std::unique_ptr<mmdnn_frontend::MMdnnImporter> reader;
  nb::list user_ops;
  nb::object weights = nb::none();
  nb::object default_shape = nb::none();
  nb::dict node_alias;
  nb::object log_path = nb::none();
  nb::object graph;  // the graph object given in place of a path prefix
  // The name lists as the caller and plug-ins see them: the core reads them
  // when it starts a step and writes them back in place when it is done.
  nb::list input_nodes;
  nb::list output_nodes;
  // (layer, plug-in module) for each layer a plug-in handler made, so that a
  // key it left out can be blamed on it later.
  std::vector<std::pair<std::string, std::string>> plugin_layers;

  // The core reader; an AttributeError after a failed construction.
  mmdnn_frontend::MMdnnImporter& core();
};

using ReaderClass = nb::class_<PyMMdnnImporter>;
using Binder = void (*)(ReaderClass&);

struct BindingRegistration {
  // `name` is the family of methods the file binds, unique among the files.
  BindingRegistration(std::string_view name, Binder binder);
};

// An IR node as Python sees it: a message of the IR schema (graph_mmdnn.NodeDef),
// and back. A protocol-buffer message is read through its serialized form; any
// other record with name, op, input and attr is read field by field, every
// attribute included. Records that are not IR nodes are a TypeError.
nb::object node_to_python(const mmdnn_frontend::MMdnnImporter& reader, int index);
mmdnn_frontend::IRNode node_from_python(nb::handle node);
mmdnn_ir::TensorShape shape_from_python(nb::handle shape);
mmdnn_ir::LiteralTensor literal_from_python(nb::handle tensor);

// Raises the engine's shape-propagation error with the failed check as its cause.
[[noreturn]] void raise_shape_error(const mmdnn_frontend::ShapeCheckError& e);

// Runs `fn`, turning the reader's request to end the process into SystemExit
// and a failed shape check into the engine's error.
template <typename Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const mmdnn_frontend::ExitRequest& e) {
    // Python prints the reason on the error stream and exits with status 1.
    PyErr_SetObject(PyExc_SystemExit, nb::str(e.what()).ptr());
    throw nb::python_error();
  } catch (const mmdnn_frontend::ShapeCheckError& e) {
    raise_shape_error(e);
  }
}

}  // namespace ovm::py::mmdnn
