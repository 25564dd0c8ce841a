// orvane_ovm.ovm_frontend: the OVM reader.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "core/errors.h"
#include "ovm_frontend/importer.h"
#include "python/convert.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py {
namespace {

using ovm::FileImage;
using ovm_frontend::OVMImporter;

// A file that names a layer type or a layer it does not hold fails with a missing
// key, and is a bad file all the same: the exception is both.
// Set once when the module loads and kept for the life of the process.
PyObject* missing_key_error = nullptr;

struct PyOVMImporter {
  std::unique_ptr<OVMImporter> reader;
  nb::object data;  // the file's bytes, which `model` and its layers read
  nb::object model;
  nb::dict op_dict;
};

void init_importer(PyOVMImporter* self, nb::handle filename) {
  nb::object data = read_file_whole(filename);
  if (!PyBytes_Check(data.ptr())) throw TypeError("reading the OVM file did not give bytes");
  // Quoted by appending: GCC 12 warns (-Wrestrict) on "'" + std::string here.
  std::string origin(1, '\'');
  origin.append(nb::cast<std::string>(nb::str(filename))).push_back('\'');

  new (self) PyOVMImporter();
  try {
    for (const auto& [code, name] : ovm_frontend::op_table())
      self->op_dict[nb::int_(code)] = nb::str(name.data(), name.size());
    self->reader = std::make_unique<OVMImporter>(image_of_bytes(data), std::move(origin));
    // The generated accessors read the same bytes, after the verifier passed them.
    nb::object ovmx = nb::module_::import_("orvane.ovmx");
    self->model = ovmx.attr("Model").attr("GetRootAsModel")(data, 0);
    self->data = data;
  } catch (...) {
    self->~PyOVMImporter();
    throw;
  }
}

template <typename F>
auto translating(F&& f) {
  try {
    return f();
  } catch (const ovm_frontend::MissingKeyError& e) {
    PyErr_SetString(missing_key_error, e.what());
    throw nb::python_error();
  }
}

nb::tuple run(PyOVMImporter& self) {
  ImportResult result = translating([&] { return self.reader->run(); });
  return nb::make_tuple(result.graph, strings_to_list(result.inputs), strings_to_list(result.outputs));
}

void create_nodes(PyOVMImporter& self) {
  translating([&] {
    self.reader->create_nodes();
    return 0;
  });
}

// A handler called on its own, with a Layer of this reader's model (as
// model.Layers(i) gives it).
void call_handler(PyOVMImporter& self, nb::handle layer, ovm_frontend::Handler handler) {
  nb::object tab = nb::getattr(layer, "_tab", nb::none());
  if (tab.is_none() || !tab.attr("Bytes").is(self.data))
    throw TypeError("a handler takes a Layer of this reader's model (model.Layers(i))");
  std::optional<size_t> index = self.reader->layer_at_offset(nb::cast<size_t>(tab.attr("Pos")));
  if (!index) throw TypeError("a handler takes a Layer of this reader's model (model.Layers(i))");
  translating([&] {
    self.reader->apply(handler, *index);
    return 0;
  });
}

nb::dict layer_names(const PyOVMImporter& self) {
  nb::dict d;
  const auto& names = self.reader->layer_names;
  for (size_t i = 0; i < names.size(); ++i) d[nb::int_(i)] = nb::str(names[i].data(), names[i].size());
  return d;
}

void bind_importer(nb::module_& m) {
  nb::class_<PyOVMImporter> cls(m, "OVMImporter", nb::dynamic_attr());
  cls
      .def("__init__", &init_importer, "filename"_a)
      .def("run", &run)
      .def("create_nodes", &create_nodes)
      .def_prop_ro("op_dict", [](const PyOVMImporter& s) { return s.op_dict; })
      .def_prop_ro("layer_names", &layer_names)
      .def_prop_ro("nx_graph", [](const PyOVMImporter& s) { return s.reader->nx_graph; })
      .def_prop_ro("model", [](const PyOVMImporter& s) { return s.model; });

  // One handler method per op name of the layer-type table.
  static std::vector<std::string> method_names;
  if (method_names.empty())
    for (const auto& row : ovm_frontend::op_table()) method_names.push_back("import_" + std::string(row.second));
  const auto& table = ovm_frontend::op_table();
  for (size_t i = 0; i < table.size(); ++i) {
    ovm_frontend::Handler handler = ovm_frontend::find_handler(table[i].second);
    if (!handler) continue;
    cls.def(method_names[i].c_str(),
            [handler](PyOVMImporter& self, nb::handle layer) { call_handler(self, layer, handler); }, "layer"_a);
  }
}

}  // namespace
}  // namespace ovm::py

NB_MODULE(ovm_frontend, m) {
  using namespace ovm::py;
  require_core();
  m.doc() = "The OVM reader: OVMImporter.";
  // Bound in this order when the module loads; the C++ layer graph takes
  // NetworkX's place.
  m.attr("nx") = nb::module_::import_("orvane_ovm._core");
  m.attr("np") = numpy();
  m.attr("ovmx") = nb::module_::import_("orvane.ovmx");

  nb::object bases = nb::make_tuple(nb::handle(PyExc_KeyError), nb::handle(PyExc_ValueError));
  nb::object cls = nb::steal(PyErr_NewException("orvane_ovm.ovm_frontend.MissingLayerError", bases.ptr(), nullptr));
  // A plain message, not the quoted key a KeyError shows.
  cls.attr("__str__") = nb::handle(reinterpret_cast<PyObject*>(PyExc_BaseException)).attr("__str__");
  missing_key_error = cls.inc_ref().ptr();
  m.attr("MissingLayerError") = cls;
  bind_importer(m);
}
