// orvane_ovm.optimizer: the conversion driver.
//
// The constructor's order of steps, the tar handling and the reader choice live
// here and in the core; the conversions that run through TensorFlow or MMdnn are
// Python glue in orvane_ovm._routes, bound as methods of the class.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <filesystem>

#include "core/layout.h"
#include "optimizer/optimizer.h"
#include "optimizer/schedule.h"
#include "optimizer/tar_input.h"
#include "python/convert.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py {
namespace {

// The scheme and host of the TensorFlow Hub model site.
constexpr const char* kTFHubPrefix = "https://tfhub.dev";

constexpr const char* kNoReader =
    "Incorrect model format or file not found (If using SavedModel, please specify directory)";

nb::module_& this_module() {
  static nb::module_* m = nullptr;
  if (!m) m = new nb::module_(nb::module_::import_("orvane_ovm.optimizer"));
  return *m;
}

bool is_exact(nb::handle obj, PyTypeObject* type) { return Py_TYPE(obj.ptr()) == type; }
bool is_exact_str(nb::handle obj) { return is_exact(obj, &PyUnicode_Type); }
bool is_exact_bytes(nb::handle obj) { return is_exact(obj, &PyBytes_Type); }

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool path_exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// os.path.join(a, b) for a relative b.
std::string path_join(const std::string& a, const std::string& b) {
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

nb::object graph_def_class() {
  return nb::module_::import_("tensorflow.core.framework.graph_pb2").attr("GraphDef");
}

void check_type_option(const char* name, nb::handle value) {
  static const char* allowed[] = {"none", "float32", "int8", "uint8"};
  if (is_exact_str(value)) {
    std::string v = nb::cast<std::string>(value);
    for (const char* a : allowed)
      if (v == a) return;
  }
  throw ValueError(std::string(name) + " must be one of 'none', 'float32', 'int8' or 'uint8', not " +
                   nb::cast<std::string>(nb::repr(value)));
}

std::optional<std::string> optional_string(nb::handle v) {
  if (v.is_none()) return std::nullopt;
  if (nb::isinstance<nb::str>(v)) return nb::cast<std::string>(v);
  // Any other value only counts by its truth, as a target name would.
  return PyObject_IsTrue(v.ptr()) ? std::optional<std::string>("1") : std::optional<std::string>("");
}

// clean_filename: a path naming a tar archive becomes the directory holding its
// extracted SavedModel; everything else comes back unchanged.
nb::object clean_filename(nb::handle self, nb::handle filename) {
  if (!is_exact_str(filename)) return nb::borrow(filename);
  try {
    if (auto dir = extract_saved_model_archive(nb::cast<std::string>(filename)))
      return nb::str(dir->c_str());
  } catch (const ArchiveError& e) {
    nb::module_ tarfile = nb::module_::import_("tarfile");
    nb::object cls = nb::hasattr(tarfile, e.kind().c_str()) ? tarfile.attr(e.kind().c_str())
                                                              : tarfile.attr("TarError");
    // The filter errors build their text from a member object in __init__; ours
    // carries the text, so the instance is made without it.
    nb::object err = cls.attr("__new__")(cls, e.what());
    if (nb::hasattr(cls, "tarinfo") || e.kind().find("Error") != std::string::npos)
      nb::setattr(err, "tarinfo", nb::none());
    PyErr_SetObject(cls.ptr(), err.ptr());
    throw nb::python_error();
  }
  return nb::borrow(filename);
}

// A reader class that a later part of the system provides may still be missing
// from its module: the import then names the reader instead of failing obscurely.
nb::object reader_class(const char* module, const char* cls) {
  nb::module_ m = nb::module_::import_(module);
  if (!nb::hasattr(m, cls))
    throw ImportError(std::string("cannot import name '") + cls + "' from '" + module +
                      "': this reader is not available in this build");
  return m.attr(cls);
}

void import_binary_model(nb::handle self, nb::handle filename, nb::handle subgraph_names,
                         nb::handle user_ops) {
  // TFLite bytes need no TensorFlow: bytes are recognised before anything loads it.
  if (is_exact_bytes(filename)) {
    nb::object reader = reader_class("orvane_ovm.tflite_frontend", "TFLiteImporter");
    self.attr("importer") = reader(filename, "subgraph_names"_a = subgraph_names,
                                   "default_shape"_a = nb::getattr(self, "default_shape", nb::none()));
    return;
  }
  if (is_exact_str(filename)) return;
  nb::object graph_def = graph_def_class();
  if (Py_TYPE(filename.ptr()) == reinterpret_cast<PyTypeObject*>(graph_def.ptr())) {
    nb::object reader = reader_class("orvane_ovm.tensorflow_frontend", "TensorflowImporter");
    self.attr("importer") = reader(filename, "default_shape"_a = self.attr("default_shape"),
                                   "user_ops"_a = user_ops, "subgraph_names"_a = subgraph_names);
  }
}

void get_importer(nb::handle self, nb::handle filename, nb::handle nnef_format, nb::handle user_ops,
                  nb::handle subgraph_names, nb::handle quantize, nb::handle samples,
                  nb::handle num_samples, nb::handle model_input_type, nb::handle quant_norm) {
  if (!is_exact_str(filename)) {
    self.attr("import_binary_model")(filename, subgraph_names, user_ops);
    return;
  }
  const std::string path = nb::cast<std::string>(filename);
  nb::object utils = this_module().attr("utils");
  auto probe = [&](const char* name) {
    return PyObject_IsTrue(utils.attr(name)(filename).ptr()) == 1;
  };
  auto frontend = [](const char* module, const char* cls) {
    return reader_class((std::string("orvane_ovm.") + module).c_str(), cls);
  };

  if (ends_with(path, ".h5") || ends_with(path, ".hdf5") ||
      (path_exists(path_join(path, "fingerprint.pb")) &&
       path_exists(path_join(path, "keras_metadata.pb")) &&
       path_exists(path_join(path, "saved_model.pb")))) {
    self.attr("import_keras_model")(filename, quantize, subgraph_names, samples, num_samples,
                                    model_input_type, quant_norm);
  } else if (probe("saved_model_exists") || path.rfind(kTFHubPrefix, 0) == 0) {
    self.attr("import_saved_model")(filename, quantize, subgraph_names, samples, num_samples,
                                    model_input_type, quant_norm);
  } else if (ends_with(path, ".ovm")) {
    self.attr("importer") = frontend("ovm_frontend", "OVMImporter")(filename);
  } else if (ends_with(path, ".pb")) {
    self.attr("import_tf_1_x_model")(filename, quantize, subgraph_names, samples, num_samples,
                                     model_input_type, quant_norm, user_ops);
  } else if (ends_with(path, ".tflite")) {
    self.attr("importer") = frontend("tflite_frontend", "TFLiteImporter")(
        filename, "subgraph_names"_a = subgraph_names, "default_shape"_a = self.attr("default_shape"));
  } else if (ends_with(path, ".onnx")) {
    self.attr("importer") = frontend("onnx_frontend", "ONNXImporter")(
        filename, "input_format"_a = self.attr("onnx_input_format"),
        "default_shape"_a = self.attr("default_shape"), "subgraph_names"_a = subgraph_names,
        "model_input_type"_a = model_input_type);
  } else if (ends_with(path, ".pth")) {
    self.attr("import_pytorch_model")(filename, user_ops);
  } else if (probe("nnef_model_exists")) {
    self.attr("importer") =
        frontend("nnef_frontend", "NNEFImporter")(filename, nnef_format, "user_ops"_a = user_ops);
  } else if (probe("mmdnn_model_exists")) {
    self.attr("import_mmdnn_model")(filename, user_ops);
  } else if (probe("mxnet_model_exists")) {
    self.attr("import_mxnet_model")(filename, user_ops);
  } else if (probe("caffe_model_exists")) {
    self.attr("import_caffe_model")(filename, user_ops);
  }
}

void construct(Optimizer* opt, nb::handle filename, nb::handle nnef_format,
               nb::handle skip_optimizations, nb::handle panel_shuffle, nb::handle default_shape,
               nb::handle user_ops, nb::handle quantize, nb::handle input_type,
               nb::handle output_type, nb::handle samples, nb::handle num_samples,
               nb::handle model_input_type, nb::handle subgraph_names, nb::handle quant_tensor,
               nb::handle quant_channel, nb::handle force_quant_tensor, nb::handle quant_norm,
               nb::handle activation_datatype, nb::handle transpose_conv_filter_datatype,
               nb::handle onnx_input_format) {
  new (opt) Optimizer();
  nb::object self = nb::find(opt);
  // The routes read attributes of the object while it is being constructed.
  nb::inst_mark_ready(self);

  // 1-3: defaults made anew for every construction, then the attributes the
  // reader choice reads.
  nb::object shape = default_shape.is_none() ? nb::object(nb::list()) : nb::borrow(default_shape);
  if (default_shape.is_none())
    for (int d : {1, 224, 224, 3}) nb::cast<nb::list>(shape).append(d);
  nb::object skips = skip_optimizations.is_none() ? nb::object(nb::list()) : nb::borrow(skip_optimizations);
  if (skip_optimizations.is_none()) nb::cast<nb::list>(skips).append("conv_mul4");
  check_type_option("input_type", input_type);
  check_type_option("output_type", output_type);

  opt->in_format = "nhwc";
  self.attr("default_shape") = shape;
  self.attr("quantize") = quantize;
  opt->input_type = nb::cast<std::string>(input_type);
  opt->output_type = nb::cast<std::string>(output_type);
  self.attr("onnx_input_format") = onnx_input_format;
  self.attr("importer") = nb::none();

  // 4-5: tar archives, then the kind of input.
  nb::object model = self.attr("clean_filename")(filename);
  if (!is_exact_str(model) && !is_exact_bytes(model)) {
    nb::object graph_def = graph_def_class();
    if (Py_TYPE(model.ptr()) != reinterpret_cast<PyTypeObject*>(graph_def.ptr()))
      throw ValueError("filename parameter must be a string, GraphDef, or TFLite flatbuffer: " +
                       nb::cast<std::string>(nb::str(model.type())));
  }

  // 6-8: choose, build and run the reader.
  self.attr("get_importer")(model, nnef_format, user_ops, subgraph_names, quantize, samples,
                            num_samples, model_input_type, quant_norm);
  nb::object importer = self.attr("importer");
  if (importer.is_none()) throw ValueError(kNoReader);
  nb::object result = importer.attr("run")();
  nb::tuple parts = nb::tuple(result);
  if (nb::len(parts) != 3)
    throw ValueError(nb::len(parts) > 3 ? "too many values to unpack (expected 3)"
                                        : "not enough values to unpack (expected 3, got " +
                                              std::to_string(nb::len(parts)) + ")");
  opt->graph = nb::cast<std::shared_ptr<LayerGraph>>(parts[0]);
  opt->orig_inputs = strings_from_python(parts[1]);
  opt->orig_outputs = strings_from_python(parts[2]);

  // 9: the constant table.
  self.attr("labels") = nb::dict();
  opt->tensors = std::make_shared<TensorTable>();
  opt->populate_tensors();

  // 10: what only the pass schedule reads.
  opt->optimized = false;
  opt->skip_optimizations = strings_from_python(skips);
  opt->panel_shuffle = optional_string(panel_shuffle);
  opt->relabeled_names.clear();
  opt->quant_tensor = PyObject_IsTrue(quant_tensor.ptr()) == 1;
  opt->force_quant_tensor = PyObject_IsTrue(force_quant_tensor.ptr()) == 1;
  opt->quant_channel = PyObject_IsTrue(quant_channel.ptr()) == 1;
  opt->activation_datatype = is_exact_str(activation_datatype) ? nb::cast<std::string>(activation_datatype) : "";
  opt->transpose_conv_filter_datatype = optional_string(transpose_conv_filter_datatype);
  self.attr("_skip_list") = skips;
  self.attr("_panel_shuffle") = nb::borrow(panel_shuffle);
}

nb::list convert_format_py(nb::handle convert_list, const std::string& in_format,
                           const std::string& out_format) {
  std::vector<nb::object> items;
  for (nb::handle h : nb::iter(convert_list)) items.push_back(nb::borrow(h));
  nb::list out;
  for (auto& o : convert_format(items, in_format, out_format)) out.append(o);
  return out;
}

template <typename T>
void string_field(nb::class_<Optimizer>& cls, const char* name, T Optimizer::*field) {
  cls.def_prop_rw(
      name, [field](Optimizer& o) { return o.*field; },
      [field](Optimizer& o, T v) { o.*field = std::move(v); });
}

void bind_optimizer(nb::module_& m) {
  nb::list default_user_ops, default_subgraph_names;
  nb::object float32 = numpy().attr("float32");

  nb::class_<Optimizer> cls(m, "OrvaneOptimizer", nb::dynamic_attr());
  cls.def("__init__", &construct, "filename"_a.none(), "nnef_format"_a.none() = "nhwc",
          "skip_optimizations"_a.none() = nb::none(), "panel_shuffle"_a.none() = nb::none(),
          "default_shape"_a.none() = nb::none(), "user_ops"_a.none() = default_user_ops, "quantize"_a.none() = false,
          "input_type"_a.none() = "none", "output_type"_a.none() = "none", "samples"_a.none() = nb::none(),
          "num_samples"_a.none() = 10, "model_input_type"_a.none() = float32,
          "subgraph_names"_a.none() = default_subgraph_names, "quant_tensor"_a.none() = false,
          "quant_channel"_a.none() = false, "force_quant_tensor"_a.none() = false, "quant_norm"_a.none() = "unsigned",
          "activation_datatype"_a.none() = "none", "transpose_conv_filter_datatype"_a.none() = "none",
          "onnx_input_format"_a.none() = "none");
  cls.def_static(
      "_from_graph",
      [](std::shared_ptr<LayerGraph> graph, nb::handle inputs, nb::handle outputs) {
        return new Optimizer(ImportResult{std::move(graph), strings_from_python(inputs),
                                          strings_from_python(outputs)});
      },
      "graph"_a, "inputs"_a, "outputs"_a, nb::rv_policy::take_ownership,
      "An optimizer around a graph built in memory; its constant values move into tensor_dict.");
  cls.def("clean_filename", &clean_filename, "filename"_a.none());
  cls.def("get_importer", &get_importer, "filename"_a.none(), "nnef_format"_a.none(), "user_ops"_a.none(),
          "subgraph_names"_a.none(), "quantize"_a.none(), "samples"_a.none(), "num_samples"_a.none() = 10,
          "model_input_type"_a.none() = float32, "quant_norm"_a.none() = "unsigned");
  cls.def("import_binary_model", &import_binary_model, "filename"_a.none(), "subgraph_names"_a.none(), "user_ops"_a.none());

  cls.def_prop_rw(
      "ox_nx_graph", [](Optimizer& o) { return o.graph; },
      [](Optimizer& o, std::shared_ptr<LayerGraph> g) { o.graph = std::move(g); });
  cls.def_prop_rw(
      "tensor_dict", [](Optimizer& o) { return o.tensors; },
      [](Optimizer& o, nb::handle table) {
        if (nb::isinstance<TensorTable>(table)) {
          o.tensors = nb::cast<std::shared_ptr<TensorTable>>(table);
          return;
        }
        auto fresh = std::make_shared<TensorTable>();
        for (nb::handle key : nb::iter(table))
          fresh->set(nb::cast<std::string>(key), tensor_from_python(table[key]));
        o.tensors = std::move(fresh);
      });
  cls.def_prop_rw(
      "orig_inputs", [](Optimizer& o) { return strings_to_list(o.orig_inputs); },
      [](Optimizer& o, nb::handle v) { o.orig_inputs = strings_from_python(v); });
  cls.def_prop_rw(
      "orig_outputs", [](Optimizer& o) { return strings_to_list(o.orig_outputs); },
      [](Optimizer& o, nb::handle v) { o.orig_outputs = strings_from_python(v); });
  cls.def_prop_rw(
      "relabeled_names",
      [](Optimizer& o) {
        nb::dict d;
        for (const auto& [k, v] : o.relabeled_names) d[nb::str(k.c_str())] = nb::str(v.c_str());
        return d;
      },
      [](Optimizer& o, nb::handle d) {
        o.relabeled_names.clear();
        for (nb::handle k : nb::iter(d))
          o.relabeled_names.emplace_back(nb::cast<std::string>(k), nb::cast<std::string>(d[k]));
      });
  cls.def_prop_rw(
      "skip_optimizations",
      [](nb::handle self) -> nb::object {
        // The caller's own list object comes back while it still holds what the
        // schedule reads.
        Optimizer& o = nb::cast<Optimizer&>(self);
        if (nb::hasattr(self, "_skip_list")) {
          nb::object l = self.attr("_skip_list");
          if (strings_from_python(l) == o.skip_optimizations) return l;
        }
        return strings_to_list(o.skip_optimizations);
      },
      [](nb::handle self, nb::handle v) {
        nb::cast<Optimizer&>(self).skip_optimizations = strings_from_python(v);
        self.attr("_skip_list") = v;
      });
  cls.def_prop_rw(
      "panel_shuffle",
      [](nb::handle self) -> nb::object {
        if (nb::hasattr(self, "_panel_shuffle")) return self.attr("_panel_shuffle");
        const auto& p = nb::cast<Optimizer&>(self).panel_shuffle;
        return p ? nb::object(nb::str(p->c_str())) : nb::none();
      },
      [](nb::handle self, nb::handle v) {
        nb::cast<Optimizer&>(self).panel_shuffle = optional_string(v);
        self.attr("_panel_shuffle") = v;
      });
  string_field(cls, "in_format", &Optimizer::in_format);
  string_field(cls, "input_type", &Optimizer::input_type);
  string_field(cls, "output_type", &Optimizer::output_type);
  string_field(cls, "activation_datatype", &Optimizer::activation_datatype);
  string_field(cls, "transpose_conv_filter_datatype", &Optimizer::transpose_conv_filter_datatype);
  cls.def_rw("optimized", &Optimizer::optimized);
  cls.def_rw("quant_tensor", &Optimizer::quant_tensor);
  cls.def_rw("quant_channel", &Optimizer::quant_channel);
  cls.def_rw("force_quant_tensor", &Optimizer::force_quant_tensor);

  cls.def("_open_steps", [](const Optimizer& o) {
    nb::list out;
    for (const auto& step : pass_schedule())
      if (gate_open(step, o)) out.append(std::string(step.name));
    return out;
  }, "Names of the schedule steps whose gate is open for these options.");
  cls.def("optimize", &Optimizer::optimize);
  cls.def("optimize_network", &Optimizer::optimize_network);
  cls.def("rewire_out_edges", &Optimizer::rewire_out_edges, "previous_node"_a, "new_node"_a);
  cls.def("populate_tensors", &Optimizer::populate_tensors);
  cls.def("print_network", &Optimizer::print_network, "print_constants"_a = true,
          "print_tensors"_a = true);

  // Every built pass is a method of its own name.
  for (const auto& [name, fn] : registered_passes()) {
    PassFn pass = fn;
    cls.def(name.c_str(), [pass](Optimizer& o) { pass(o); });
  }

  // The conversions through TensorFlow and MMdnn.
  nb::module_ routes = nb::module_::import_("orvane_ovm._routes");
  for (const char* name : {"import_keras_model", "import_saved_model", "import_tf_1_x_model",
                           "import_pytorch_model", "import_mmdnn_model", "import_mxnet_model",
                           "import_caffe_model"})
    nb::setattr(cls, name, routes.attr(name));
}

nb::list schedule_table() {
  nb::list out;
  for (const auto& step : pass_schedule()) {
    const char* gate = "";
    switch (step.gate) {
      case GateKind::Always: gate = "always"; break;
      case GateKind::SkipKey: gate = "key"; break;
      case GateKind::PanelShuffle: gate = "panel_shuffle"; break;
      case GateKind::ActivationUint8: gate = "activation_datatype"; break;
      case GateKind::TransposeConvFilterType: gate = "transpose_conv_filter_datatype"; break;
      case GateKind::InputType: gate = "input_type"; break;
      case GateKind::OutputType: gate = "output_type"; break;
      case GateKind::QuantTensor: gate = "quant_tensor"; break;
      case GateKind::QuantChannel: gate = "quant_channel"; break;
    }
    out.append(nb::make_tuple(std::string(step.name), gate, std::string(step.key),
                              find_pass(step.name) != nullptr));
  }
  return out;
}

// Imports a module the optimizer needs when it loads. A failure surfaces as an
// ImportError carrying the failed import's own text (nanobind would otherwise
// replace it by a generic initialisation message).
nb::module_ load(const char* name) {
  try {
    return nb::module_::import_(name);
  } catch (nb::python_error& e) {
    throw std::runtime_error(nb::cast<std::string>(nb::str(e.value())));
  }
}

}  // namespace
}  // namespace ovm::py

NB_MODULE(optimizer, m) {
  using namespace ovm::py;
  load("orvane_ovm._core");
  m.doc() = "The conversion driver: OrvaneOptimizer and convert_format.";
  // Bound in this order when the module loads.
  nb::module_ tflite = load("orvane_ovm.tflite_frontend");
  if (nb::hasattr(tflite, "TFLiteImporter")) m.attr("TFLiteImporter") = tflite.attr("TFLiteImporter");
  m.attr("os") = load("os");
  // The C++ layer graph takes NetworkX's place.
  m.attr("nx") = load("orvane_ovm._core");
  m.attr("np") = load("numpy");
  m.attr("tarfile") = load("tarfile");
  m.attr("utils") = load("orvane_ovm.toolkit");
  m.def("convert_format", &convert_format_py, "convert_list"_a, "in_format"_a = "nhwc",
        "out_format"_a = "nchw");
  bind_optimizer(m);
  m.def("_schedule", &schedule_table, "The pass schedule: (name, gate, skip key, built) per step.");
}
