// orvane_ovm.onnx_frontend: the ONNX reader.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/default_shape.h"
#include "core/errors.h"
#include "onnx_frontend/handlers/elementwise.h"
#include "onnx_frontend/importer.h"
#include "python/convert.h"
#include "python/overrides.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py {
namespace {

using onnx_frontend::ImportOptions;
using onnx_frontend::ONNXImporter;

// The Python face of the reader. The option objects are kept as the caller gave
// them; the name lists are created once, so run() hands out the reader's own.
struct PyONNXImporter {
  std::unique_ptr<ONNXImporter> reader;
  nb::object input_format;
  nb::object batch;
  nb::object default_shape;
  nb::object model_input_type;
  nb::object trim_input_names;
  nb::object trim_output_names;
  nb::list input_names;
  nb::list output_names;

  void take_names() {
    reader->input_names = strings_from_python(input_names);
    reader->output_names = strings_from_python(output_names);
  }
  void publish_names() {
    // In place, so lists handed out earlier stay the reader's own.
    nb::slice all{nb::none(), nb::none(), nb::none()};
    input_names.attr("__setitem__")(all, strings_to_list(reader->input_names));
    output_names.attr("__setitem__")(all, strings_to_list(reader->output_names));
  }
};

// The caller's buffer, held while the reader copies it into its own memory.
struct HeldBuffer {
  Py_buffer view{};
  explicit HeldBuffer(nb::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      throw TypeError("ONNXImporter reads a model from a path (str) or from the model's bytes, not from " +
                      nb::cast<std::string>(nb::str(obj.type().attr("__name__"))));
    }
  }
  ~HeldBuffer() { PyBuffer_Release(&view); }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
};

void init_importer(PyONNXImporter* self, nb::handle input_model, nb::handle input_format, nb::handle batch,
                   nb::handle default_shape, nb::handle subgraph_names, nb::handle model_input_type) {
  nb::object trim_in = nb::list();
  nb::object trim_out = nb::list();
  // A truth test: None and an empty list both mean no trimming; a list without
  // its second element is Python's IndexError.
  int truth = subgraph_names.is_none() ? 0 : PyObject_IsTrue(subgraph_names.ptr());
  if (truth < 0) throw nb::python_error();
  if (truth == 1) {
    trim_in = subgraph_names[0];
    trim_out = subgraph_names[1];
  }

  // Exact type test: only a str is a path; anything else is the model itself.
  const bool is_path = Py_IS_TYPE(input_model.ptr(), &PyUnicode_Type);
  std::optional<HeldBuffer> bytes;
  if (!is_path) bytes.emplace(input_model);

  nb::object shape = nb::borrow(default_shape);
  if (default_shape.is_none()) {
    nb::list fresh;
    for (int64_t d : kBuiltInDefaultShape) fresh.append(d);
    shape = fresh;
  }

  ImportOptions options;
  options.input_format = nb::cast<std::string>(nb::str(input_format));
  options.batch = int_from_python(batch, "batch");
  options.default_shape = ints_from_sequence(shape, "default_shape");
  // None is the built-in default; a list the caller's own (see ImportOptions).
  options.default_shape_given = !default_shape.is_none();
  options.trim_input_names = strings_from_python(trim_in);
  options.trim_output_names = strings_from_python(trim_out);
  options.model_input_type = is_dtype_like(model_input_type) ? dtype_from_python(model_input_type) : DType::Float32;
  // Internal: tests compare the conversion with every moved constant a new array.
  options.transpose_in_place =
      nb::cast<bool>(nb::module_::import_("orvane_ovm.onnx_frontend").attr("_transpose_in_place"));

  new (self) PyONNXImporter();
  try {
    self->input_format = nb::borrow(input_format);
    self->batch = nb::borrow(batch);
    self->default_shape = shape;
    self->model_input_type = nb::borrow(model_input_type);
    self->trim_input_names = trim_in;
    self->trim_output_names = trim_out;
    // A file goes straight into the reader's own memory, with no copy on the way.
    self->reader = is_path ? ONNXImporter::from_file(fs_path(input_model), std::move(options))
                           : std::make_unique<ONNXImporter>(bytes->view.buf, static_cast<size_t>(bytes->view.len),
                                                            "model bytes", std::move(options));
    // The reader calls some methods by name: where the object's class (or the
    // object itself) replaces one, the replacement gets the node as onnx's message.
    self->reader->method_override = [self](const std::string& method, const onnx::NodeProto& node,
                                           std::optional<std::string_view> kind) {
      nb::object fn = overriding_method(nb::find(self), nb::type<PyONNXImporter>(), method.c_str());
      if (!fn.is_valid()) return false;
      const std::string data = ONNXImporter::serialized(node);
      nb::object message = nb::module_::import_("onnx.onnx_ml_pb2").attr("NodeProto").attr("FromString")(
          nb::bytes(data.data(), data.size()));
      // The replacement sees and may change the name lists as they stand.
      self->publish_names();
      if (kind)
        fn(message, nb::str(kind->data(), kind->size()));
      else
        fn(message);
      self->take_names();
      return true;
    };
  } catch (...) {
    self->~PyONNXImporter();
    throw;
  }
}

// A step of the import or clean-up on the graph and name lists as they stand, so
// a caller may edit both between steps.
template <void (ONNXImporter::*Step)()>
void step(PyONNXImporter& self) {
  self.take_names();
  (self.reader.get()->*Step)();
  self.publish_names();
}

nb::tuple run(PyONNXImporter& self) {
  self.take_names();
  try {
    self.reader->run();
  } catch (...) {
    // What it had read when it failed, for a caller that names the cause.
    self.publish_names();
    throw;
  }
  self.publish_names();
  return nb::make_tuple(self.reader->nxgraph, self.input_names, self.output_names);
}

// A node handed in from Python (an onnx NodeProto, or its serialized bytes).
std::string node_bytes(nb::handle node) {
  nb::bytes data(PyBytes_Check(node.ptr()) ? nb::borrow(node) : node.attr("SerializeToString")());
  return std::string(data.c_str(), data.size());
}

void call_handler(PyONNXImporter& self, const std::string& op_type, nb::handle node) {
  std::string data = node_bytes(node);
  self.take_names();
  self.reader->dispatch_serialized(op_type, data);
  self.publish_names();
}

// A generic element-wise step on a node from Python, with the layer kind `op`.
template <void (*Step)(ONNXImporter&, const onnx::NodeProto&, std::string_view)>
void call_elementwise(PyONNXImporter& self, nb::handle node, const std::string& op) {
  std::string data = node_bytes(node);
  self.take_names();
  ONNXImporter& reader = *self.reader;
  reader.with_serialized_node(data, [&](const onnx::NodeProto& n) { Step(reader, n, op); });
  self.publish_names();
}

// The parsed graph as ONNX's own message class; onnx is imported only here.
nb::object onnx_graph(const PyONNXImporter& self) {
  nb::object graph = nb::module_::import_("onnx.onnx_ml_pb2").attr("GraphProto")();
  std::string data;
  self.reader->onnx_graph_bytes(data);
  graph.attr("ParseFromString")(nb::bytes(data.data(), data.size()));
  return graph;
}

// The element types of the tensor type numbers, as NumPy dtypes.
nb::object onnx_type_map() {
  nb::dict types;
  nb::object dtype = numpy().attr("dtype");
  for (const auto& [number, t] : ovm::onnx_frontend::onnx_type_rows())
    types[nb::int_(number)] = t == ovm::DType::String ? dtype("O") : dtype(dtype_to_python(t));
  return types;
}

void bind_importer(nb::module_& m) {
  nb::class_<PyONNXImporter> cls(m, "ONNXImporter", nb::dynamic_attr());
  cls.def("__init__", &init_importer, "input_model"_a, "input_format"_a = "none", "batch"_a = 1,
          "default_shape"_a.none() = nb::none(), "subgraph_names"_a.none() = nb::none(),
          "model_input_type"_a.none() = float32_default())
      .def("run", &run)
      .def("generate_import_graph", &step<&ONNXImporter::generate_import_graph>)
      .def("import_inputs", &step<&ONNXImporter::import_inputs>)
      .def("import_constants", &step<&ONNXImporter::import_constants>)
      .def("import_nodes", &step<&ONNXImporter::import_nodes>)
      .def("set_batch", &step<&ONNXImporter::set_batch>)
      .def("clean_graph", &step<&ONNXImporter::clean_graph>)
      .def("find_subgraph_inputs", &step<&ONNXImporter::find_subgraph_inputs>)
      .def("prune_graph", &step<&ONNXImporter::prune_graph>)
      .def("back_propagate_format", &step<&ONNXImporter::back_propagate_format>)
      .def("clean_nchw_to_nhwc", &step<&ONNXImporter::clean_nchw_to_nhwc>)
      .def("clean_transpose", &step<&ONNXImporter::clean_transpose>)
      .def("clean_filters", &step<&ONNXImporter::clean_filters>)
      .def("clean_params", &step<&ONNXImporter::clean_params>)
      .def("clean_pad", &step<&ONNXImporter::clean_pad>)
      .def("clean_clip_to_relu6", &step<&ONNXImporter::clean_clip_to_relu6>)
      .def("clean_expand_mul_to_resize_quant", &step<&ONNXImporter::clean_expand_mul_to_resize_quant>)
      .def("qdq_resolver", &step<&ONNXImporter::qdq_resolver>)
      .def("clean_reduce_ops", &step<&ONNXImporter::clean_reduce_ops>)
      .def("clean_constants", &step<&ONNXImporter::clean_constants>)
      .def("clean_quant_dequant", &step<&ONNXImporter::clean_quant_dequant>)
      .def(
          "calc_binary_shape",
          [](const PyONNXImporter&, const IntList& x, const IntList& y) {
            return onnx_frontend::calc_binary_shape(x, y);
          },
          "x"_a, "y"_a)
      .def("import_unary", &call_elementwise<&onnx_frontend::import_unary>, "node"_a, "op"_a)
      .def("import_binary", &call_elementwise<&onnx_frontend::import_binary>, "node"_a, "op"_a)
      .def(
          "import_unknown", [](PyONNXImporter& s, nb::handle node) { call_handler(s, "", node); }, "node"_a)
      .def_prop_ro("onnx_graph", &onnx_graph)
      .def_prop_ro("nxgraph", [](const PyONNXImporter& s) { return s.reader->nxgraph; })
      .def_prop_ro("import_nxgraph", [](const PyONNXImporter& s) { return s.reader->import_nxgraph; })
      .def_prop_ro("input_names", [](const PyONNXImporter& s) { return s.input_names; })
      .def_prop_ro("output_names", [](const PyONNXImporter& s) { return s.output_names; })
      .def_prop_ro("trim_input_names", [](const PyONNXImporter& s) { return s.trim_input_names; })
      .def_prop_ro("trim_output_names", [](const PyONNXImporter& s) { return s.trim_output_names; })
      .def_prop_ro("input_format", [](const PyONNXImporter& s) { return s.input_format; })
      .def_prop_ro("batch", [](const PyONNXImporter& s) { return s.batch; })
      .def_prop_ro("default_shape", [](const PyONNXImporter& s) { return s.default_shape; })
      .def_prop_ro("model_input_type", [](const PyONNXImporter& s) { return resolved(s.model_input_type); })
      .def_prop_ro("defaulted_cut_inputs", [](const PyONNXImporter& s) { return s.reader->defaulted_cut_inputs; })
      .def_prop_ro("filled_inputs", [](const PyONNXImporter& s) { return s.reader->filled_inputs; })
      .def_prop_ro("guessed_inputs", [](const PyONNXImporter& s) { return s.reader->guessed_inputs; })
      .def_prop_ro("filled_shapes", [](const PyONNXImporter& s) { return s.reader->filled_shapes; })
      .def_prop_ro("onnx_nodes", [](const PyONNXImporter& s) { return s.reader->onnx_nodes; })
      .def_prop_ro("orig_nodes", [](const PyONNXImporter& s) { return s.reader->orig_nodes; })
      .def_prop_ro("opt_nodes", [](const PyONNXImporter& s) { return s.reader->opt_nodes; });

  // One method per registered handler, named after its ONNX operator type.
  static std::vector<std::string> method_names;
  static std::vector<std::string> op_types;
  if (op_types.empty()) {
    op_types = onnx_frontend::handler_names();
    for (const std::string& op : op_types) method_names.push_back("import_" + op);
  }
  for (size_t i = 0; i < op_types.size(); ++i) {
    const std::string* op = &op_types[i];
    cls.def(
        method_names[i].c_str(), [op](PyONNXImporter& s, nb::handle node) { call_handler(s, *op, node); },
        "node"_a);
  }
}

}  // namespace
}  // namespace ovm::py

NB_MODULE(onnx_frontend, m) {
  using namespace ovm::py;
  require_core();
  m.doc() = "The ONNX reader: ONNXImporter and its element-type table.";
  m.attr("math") = nb::module_::import_("math");
  // The C++ layer graph takes NetworkX's place.
  m.attr("nx") = nb::module_::import_("orvane_ovm._core");
  m.attr("np") = numpy();
  // Made when first read, so loading the reader leaves NumPy unloaded.
  lazy_module_attributes(m, {{"onnx_type_map", &onnx_type_map}});
  m.attr("_transpose_in_place") = true;
  bind_importer(m);
}
