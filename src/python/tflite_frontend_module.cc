// orvane_ovm.tflite_frontend: the TFLite reader.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.h"
#include "core/errors.h"
#include "python/convert.h"
#include "python/overrides.h"
#include "tflite_frontend/cleanup.h"
#include "tflite_frontend/handlers/arith.h"
#include "tflite_frontend/importer.h"
#include "tflite_frontend/tables.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py {
namespace {

using tflite_frontend::ModelImage;
using tflite_frontend::TFLiteImporter;

// The Python face of the reader. The caller's trim lists are kept as they were
// given (later changes to them reach the reader up to the import), and the name
// lists are created once, so run() hands out the reader's own lists.
struct PyTFLiteImporter {
  std::unique_ptr<TFLiteImporter> reader;
  nb::object input_format;
  nb::object batch;
  nb::object trim_input_names;
  nb::object trim_output_names;
  nb::object default_shape;
  bool default_shape_given = true;
  nb::list input_names;
  nb::list output_names;
  nb::dict opcode_dict;
  // The model's bytes as a Python object, for the schema accessors, and the
  // accessor of the model's root once made.
  nb::object model_bytes;
  nb::object tflite_model;

  void take_trim_lists() {
    reader->trim_input_names = strings_from_python(trim_input_names);
    reader->trim_output_names = strings_from_python(trim_output_names);
    // None (or an empty list) is no default shape: the stored shapes stand.
    reader->default_shape = default_shape.is_none() ? IntList{} : ints_from_sequence(default_shape, "default_shape");
    reader->default_shape_given = default_shape_given;
  }
  // The name lists as the caller may have changed them since.
  void take_names() {
    reader->input_names = strings_from_python(input_names);
    reader->output_names = strings_from_python(output_names);
  }
  void publish_names() {
    // In place, so lists handed out earlier stay the reader's own.
    input_names.attr("__setitem__")(nb::slice(nb::none(), nb::none(), nb::none()),
                                    strings_to_list(reader->input_names));
    output_names.attr("__setitem__")(nb::slice(nb::none(), nb::none(), nb::none()),
                                     strings_to_list(reader->output_names));
  }
};

// A file read whole, straight into the reader's own memory: no caller sees these
// bytes, so the reader may clean filters in their place.
ModelImage image_of_file(nb::handle path) { return ModelImage::read_file(fs_path(path)); }

// Any other object with a buffer (bytearray, memoryview, an array) may change
// after construction: the reader keeps a copy, as a bytes object.
nb::object bytes_of_buffer(nb::handle obj) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    throw TypeError("TFLiteImporter reads a model from a path (str) or from the model's bytes, not from " +
                    nb::cast<std::string>(nb::str(obj.type().attr("__name__"))));
  }
  nb::object copy = nb::steal(PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len));
  PyBuffer_Release(&view);
  if (!copy.is_valid()) nb::raise_python_error();
  return copy;
}

// The reader's operator-code table into the Python dict, entry by entry.
void publish_opcode_dict(PyTFLiteImporter& self) {
  for (size_t i = 0; i < self.reader->opcode_dict.size(); ++i)
    self.opcode_dict[nb::int_(i)] = nb::str(self.reader->opcode_dict[i].c_str());
}

nb::object tflite_model(PyTFLiteImporter& self);

void init_importer(PyTFLiteImporter* self, nb::handle input_model, nb::handle input_format, nb::handle batch,
                   nb::handle subgraph_names, nb::handle default_shape, nb::handle default_shape_given,
                   const std::string& model_kind) {
  nb::object trim_in = nb::list();
  nb::object trim_out = nb::list();
  // A truth test: None and an empty list both mean no trimming.
  int truth = subgraph_names.is_none() ? 0 : PyObject_IsTrue(subgraph_names.ptr());
  if (truth < 0) throw nb::python_error();
  if (truth == 1) {
    try {
      trim_in = subgraph_names[0];
      trim_out = subgraph_names[1];
    } catch (const nb::python_error&) {
      throw ValueError("subgraph_names must hold two lists: the input tensor names and the output tensor names");
    }
  }

  nb::object data;
  std::string origin;
  ModelImage image;
  // Exact type test: only a str is a path; anything else is the model itself.
  if (Py_IS_TYPE(input_model.ptr(), &PyUnicode_Type)) {
    image = image_of_file(input_model);
    std::string path = nb::cast<std::string>(input_model);
    origin.reserve(path.size() + 2);
    origin.push_back('\'');
    origin.append(path);
    origin.push_back('\'');
  } else {
    data = PyBytes_Check(input_model.ptr()) ? nb::borrow(input_model) : bytes_of_buffer(input_model);
    origin = "model bytes";
    image = image_of_bytes(data);
  }

  new (self) PyTFLiteImporter();
  try {
    self->trim_input_names = trim_in;
    self->trim_output_names = trim_out;
    self->input_format = nb::borrow(input_format);
    self->default_shape = nb::borrow(default_shape);
    self->default_shape_given = py::truth(default_shape_given);
    self->batch = nb::borrow(batch);
    self->model_bytes = data;
    self->reader = std::make_unique<TFLiteImporter>(std::move(image), std::move(origin),
                                                    strings_from_python(trim_in), strings_from_python(trim_out));
    self->reader->model_kind = model_kind;
    // The dispatch calls a handler by name: where the reader object's class (or
    // the object itself) replaces one, the replacement gets the operator accessor.
    self->reader->handler_override = [self](size_t index, const std::string& op_name) {
      nb::object fn = overriding_method(nb::find(self), nb::type<PyTFLiteImporter>(), ("import_" + op_name).c_str());
      if (!fn.is_valid()) return false;
      fn(tflite_model(*self).attr("Subgraphs")(0).attr("Operators")(index));
      return true;
    };
    publish_opcode_dict(*self);
  } catch (...) {
    self->~PyTFLiteImporter();
    throw;
  }
}

// A step of the import, with the caller's trim lists as they stand now.
template <void (TFLiteImporter::*Step)()>
void step(PyTFLiteImporter& self) {
  self.take_trim_lists();
  (self.reader.get()->*Step)();
  self.publish_names();
}

// A clean-up step works on the graph and the name lists as they stand, so a
// caller may build or edit both before calling it.
template <void (TFLiteImporter::*Step)()>
void clean_step(PyTFLiteImporter& self) {
  self.take_trim_lists();
  self.take_names();
  (self.reader.get()->*Step)();
  self.publish_names();
}

// A report-only handler: the operator (any object with OpcodeIndex(), such as
// the TFLite schema accessor) is reported under the name opcode_dict holds for
// its code, which a missing entry makes a KeyError.
void report_operator(PyTFLiteImporter& self, nb::handle op) {
  nb::object name = self.opcode_dict[op.attr("OpcodeIndex")()];
  console::print(tflite_frontend::format_message(tflite_frontend::op_not_supported_message,
                                                 nb::cast<std::string>(nb::str(name))));
}

// A class of the TFLite schema's Python accessors, imported when first needed:
// from the accessor package when it is installed, else from TensorFlow's copy.
nb::object schema_class(const char* name) {
  try {
    return nb::module_::import_((std::string("tflite.") + name).c_str()).attr(name);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return nb::module_::import_("tensorflow.lite.python.schema_py_generated").attr(name);
}

// The model's bytes as stored. A model read from a path has none until asked:
// then they are made from the reader's image, as stored.
nb::bytes model_bytes(PyTFLiteImporter& self) {
  if (!self.model_bytes.is_valid()) {
    const ModelImage& image = self.reader->image();
    nb::object copy = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(image.size)));
    if (!copy.is_valid()) nb::raise_python_error();
    self.reader->write_stored_bytes(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(copy.ptr())));
    self.model_bytes = copy;
  }
  return nb::borrow<nb::bytes>(self.model_bytes);
}

nb::object tflite_model(PyTFLiteImporter& self) {
  if (!self.tflite_model.is_valid())
    self.tflite_model = schema_class("Model").attr("GetRootAsModel")(model_bytes(self), 0);
  return self.tflite_model;
}

// The operator an accessor stands for: a table of the first subgraph of this
// reader's model bytes. Its position is only matched against the reader's own
// operators, never followed.
const tflite::Operator& operator_of(PyTFLiteImporter& self, nb::handle op) {
  const std::string kind = nb::cast<std::string>(nb::str(op.type().attr("__name__")));
  if (!nb::hasattr(op, "_tab"))
    throw TypeError("a handler takes an operator accessor of the TFLite schema, not " + kind);
  nb::object tab = op.attr("_tab");
  nb::object pos_obj = tab.attr("Pos");
  const Py_ssize_t pos = PyLong_Check(pos_obj.ptr()) ? PyLong_AsSsize_t(pos_obj.ptr()) : -1;
  if (pos < 0) {
    PyErr_Clear();
    throw TypeError("the operator accessor has no position in its model bytes");
  }
  Py_buffer view;
  if (PyObject_GetBuffer(tab.attr("Bytes").ptr(), &view, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    throw TypeError("the operator accessor holds no model bytes");
  }
  nb::bytes stored = model_bytes(self);
  const bool same = static_cast<size_t>(view.len) == stored.size() &&
                    (view.buf == stored.data() || std::memcmp(view.buf, stored.data(), stored.size()) == 0);
  PyBuffer_Release(&view);
  const tflite::Operator* found = same ? self.reader->operator_at(static_cast<size_t>(pos)) : nullptr;
  if (!found)
    throw ValueError("the operator accessor is not an operator of the first subgraph of " +
                     self.reader->origin());
  return *found;
}

nb::tuple run(PyTFLiteImporter& self) {
  self.take_trim_lists();
  self.reader->run();
  self.publish_names();
  return nb::make_tuple(self.reader->nxgraph, self.input_names, self.output_names);
}

nb::dict tensor_map(const PyTFLiteImporter& self) {
  nb::dict d;
  for (const auto& [index, name] : self.reader->tensor_map.items())
    d[nb::int_(index)] = nb::str(name.data(), name.size());
  return d;
}

// The element types of the tensor type codes, as NumPy dtypes.
nb::object tflite_type_map() {
  nb::object dtype = numpy().attr("dtype");
  static const char* const kNames[tflite_frontend::kTypeCodes] = {
      "float32", "float16", "int32", "uint8", "int64", "O", "bool", "int16", "complex64", "int8", "float64"};
  nb::dict types;
  for (int code = 0; code < tflite_frontend::kTypeCodes; ++code) types[nb::int_(code)] = dtype(kNames[code]);
  return types;
}

void bind_tables(nb::module_& m) {
  // Made when first read, so loading the reader leaves NumPy unloaded.
  lazy_module_attributes(m, {{"tflite_type_map", &tflite_type_map}});

  nb::dict activations;
  for (const auto& [code, name] : tflite_frontend::activation_entries())
    activations[nb::int_(code)] = nb::str(name.data(), name.size());
  m.attr("activation_map") = activations;
}

nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

void bind_importer(nb::module_& m) {
  nb::class_<PyTFLiteImporter> cls(m, "TFLiteImporter", nb::dynamic_attr());
  cls.def("__init__", &init_importer, "input_model"_a, "input_format"_a = "none", "batch"_a = 1,
           "subgraph_names"_a = nb::none(), "default_shape"_a.none() = nb::none(),
           "default_shape_given"_a = true, "model_kind"_a = "TFLite")
      .def("run", &run)
      .def("unsupported_operator_types",
           [](PyTFLiteImporter& self) {
             self.take_trim_lists();
             return self.reader->unsupported_operator_types();
           })
      .def("generate_import_graph", &step<&TFLiteImporter::generate_import_graph>)
      .def("import_inputs", &step<&TFLiteImporter::import_inputs>)
      .def("import_constants", &step<&TFLiteImporter::import_constants>)
      .def("import_operations", &step<&TFLiteImporter::import_operations>)
      .def("clean_graph", &clean_step<&TFLiteImporter::clean_graph>)
      .def("modify_to_constants", &clean_step<&TFLiteImporter::modify_to_constants>)
      .def("clean_filters", &clean_step<&TFLiteImporter::clean_filters>)
      .def("fold_padding", &clean_step<&TFLiteImporter::fold_padding>)
      .def("expand_activations", &clean_step<&TFLiteImporter::expand_activations>)
      .def("prune_graph", &clean_step<&TFLiteImporter::prune_graph>)
      .def("find_subgraph", &clean_step<&TFLiteImporter::find_subgraph>)
      .def("import_unknown", &report_operator, "operator"_a)
      .def("gen_opcode_dict",
           [](PyTFLiteImporter& self) {
             self.reader->gen_opcode_dict();
             publish_opcode_dict(self);
           })
      .def_static(
          "gen_enum_dict",
          [](nb::handle source, nb::handle dest_dict) {
            // Directory order; a later name with the same value wins.
            for (nb::handle name : nb::iter(nb::steal(PyObject_Dir(source.ptr())))) {
              if (nb::cast<std::string>(name).starts_with("_")) continue;
              dest_dict[source.attr(name)] = name;
            }
          },
          "source"_a, "dest_dict"_a)
      .def(
          "import_CONV",
          [](PyTFLiteImporter& self, nb::handle op, bool depthwise) {
            tflite_frontend::import_convolution(*self.reader, operator_of(self, op), depthwise);
          },
          "operator"_a, "depthwise"_a = false)
      .def_prop_ro("tflite_model", &tflite_model)
      .def_prop_ro("tflite_graph", [](PyTFLiteImporter& s) { return tflite_model(s).attr("Subgraphs")(0); })
      .def(
          "calc_binary_shape",
          [](const PyTFLiteImporter&, const IntList& x, const IntList& y) {
            return tflite_frontend::calc_binary_shape(x, y);
          },
          "x"_a, "y"_a)
      .def_prop_ro("nxgraph", [](const PyTFLiteImporter& s) { return s.reader->nxgraph; })
      .def_prop_ro("import_nxgraph", [](const PyTFLiteImporter& s) { return s.reader->import_nxgraph; })
      .def_prop_ro("input_names", [](const PyTFLiteImporter& s) { return s.input_names; })
      .def_prop_ro("output_names", [](const PyTFLiteImporter& s) { return s.output_names; })
      .def_prop_ro("tensor_map", &tensor_map)
      .def_prop_ro("opcode_dict", [](const PyTFLiteImporter& s) { return s.opcode_dict; })
      .def_prop_ro("trim_input_names", [](const PyTFLiteImporter& s) { return s.trim_input_names; })
      .def_prop_ro("trim_output_names", [](const PyTFLiteImporter& s) { return s.trim_output_names; })
      .def_prop_ro("input_format", [](const PyTFLiteImporter& s) { return s.input_format; })
      .def_prop_ro("default_shape", [](const PyTFLiteImporter& s) { return s.default_shape; })
      .def_prop_ro("filled_inputs", [](const PyTFLiteImporter& s) { return s.reader->filled_inputs; })
      .def_prop_ro("batch", [](const PyTFLiteImporter& s) { return s.batch; })
      .def_prop_ro("calc_warning_message",
                   [](const PyTFLiteImporter&) { return text(tflite_frontend::calc_warning_message); })
      .def_prop_ro("fuse_act_warning_message",
                   [](const PyTFLiteImporter&) { return text(tflite_frontend::fuse_act_warning_message); })
      .def_prop_ro("calc_not_implemented_message",
                   [](const PyTFLiteImporter&) { return text(tflite_frontend::calc_not_implemented_message); })
      .def_prop_ro("op_not_supported_message",
                   [](const PyTFLiteImporter&) { return text(tflite_frontend::op_not_supported_message); });

  // One method per registered handler. Those that only report their operator
  // read its name from opcode_dict; the others run on the operator the accessor
  // stands for.
  static std::vector<std::string> method_names;
  static const auto handlers = tflite_frontend::registered_handlers();
  if (method_names.empty())
    for (const auto& [name, handler] : handlers) method_names.push_back("import_" + name);
  const auto report_only = tflite_frontend::unsupported_operator_names();
  for (size_t i = 0; i < handlers.size(); ++i) {
    const tflite_frontend::Handler handler = handlers[i].second;
    if (std::find(report_only.begin(), report_only.end(), handlers[i].first) != report_only.end()) {
      cls.def(method_names[i].c_str(), &report_operator, "operator"_a);
      continue;
    }
    cls.def(
        method_names[i].c_str(),
        [handler](PyTFLiteImporter& self, nb::handle op) { handler(*self.reader, operator_of(self, op)); },
        "operator"_a);
  }
}

}  // namespace
}  // namespace ovm::py

NB_MODULE(tflite_frontend, m) {
  using namespace ovm::py;
  require_core();
  m.doc() = "The TFLite reader: TFLiteImporter and its code tables.";
  // Bound in this order when the module loads.
  m.attr("math") = nb::module_::import_("math");
  // The C++ layer graph takes NetworkX's place.
  m.attr("nx") = nb::module_::import_("orvane_ovm._core");
  m.attr("np") = numpy();
  bind_tables(m);
  bind_importer(m);
}
