// orvane_ovm.optimizer: the conversion driver.
//
// The rules (the kind test, the reader choice, the option checks, the schedule)
// live in the core; this module makes the calls that need the interpreter. The
// options and name lists are plain attributes of the instance, the caller's own
// objects, which the core reads through PyOptimizerHost when a run or pass
// starts. The conversions that run through TensorFlow or MMdnn are Python glue in
// orvane_ovm._routes, bound as methods of the class.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <map>
#include <memory>

#include "core/layout.h"
#include "core/wiring.h"
#include "optimizer/optimizer.h"
#include "optimizer/reader_choice.h"
#include "optimizer/schedule.h"
#include "optimizer/tar_input.h"
#include "python/convert.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py {
namespace {

nb::module_& this_module() {
  static nb::module_* m = nullptr;
  if (!m) m = new nb::module_(nb::module_::import_("orvane_ovm.optimizer"));
  return *m;
}

bool is_exact(nb::handle obj, PyTypeObject* type) { return Py_TYPE(obj.ptr()) == type; }
bool is_exact_str(nb::handle obj) { return is_exact(obj, &PyUnicode_Type); }

// A path given as a str, as the core takes it. Python keeps the bytes of a file
// name that are not UTF-8 as escapes (lone surrogates), which have no UTF-8 form:
// such a path is refused, shown with those bytes escaped.
std::string path_text(nb::handle path) {
  Py_ssize_t size = 0;
  if (const char* text = PyUnicode_AsUTF8AndSize(path.ptr(), &size))
    return std::string(text, static_cast<size_t>(size));
  PyErr_Clear();
  nb::object bytes = nb::steal(PyUnicode_AsEncodedString(path.ptr(), "utf-8", "surrogateescape"));
  nb::object shown;
  if (bytes.is_valid())
    shown = nb::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()),
                                           "backslashreplace"));
  if (!shown.is_valid()) {
    PyErr_Clear();
    shown = nb::str("the path");
  }
  throw ValueError(nb::cast<std::string>(nb::str(shown)) +
                   " is not valid UTF-8, which paths given to the converter must be; rename it");
}
bool is_exact_bytes(nb::handle obj) { return is_exact(obj, &PyBytes_Type); }

nb::object graph_def_class() {
  return nb::module_::import_("tensorflow.core.framework.graph_pb2").attr("GraphDef");
}

// --- the caller's attributes, as the core reads them -------------------------------

nb::str py_text(const std::string& s) { return nb::str(s.data(), s.size()); }

OptionValue option_value(nb::handle v) {
  if (v.is_none()) return OptionValue::none();
  OptionValue out;
  out.kind = nb::isinstance<nb::str>(v) ? OptionValue::Kind::Text : OptionValue::Kind::Other;
  out.text = nb::cast<std::string>(nb::str(v));
  out.repr = nb::cast<std::string>(nb::repr(v));
  out.truth = truth(v);
  return out;
}

// An iterator over anything the host can iterate; otherwise a TypeError saying
// that `what` must be `expected`.
nb::iterator items_of(nb::handle coll, const char* what, const char* expected) {
  try {
    return nb::iter(coll);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    throw TypeError(std::string(what) + " must be " + expected + ", not " + py_type_name(coll));
  }
}

// The string members of a collection; anything else in it can equal no key.
std::vector<std::string> string_members(nb::handle coll, const char* what) {
  // A plain string is a collection of its characters, which would skip nothing.
  if (PyUnicode_Check(coll.ptr()))
    throw TypeError(std::string(what) + " must be a list of pass keys, not " + py_type_name(coll));
  std::vector<std::string> out;
  for (nb::handle item : items_of(coll, what, "a list of pass keys"))
    if (nb::isinstance<nb::str>(item)) out.push_back(nb::cast<std::string>(item));
  return out;
}

std::vector<std::string> layer_names(nb::handle seq, const char* what) {
  std::vector<std::string> out;
  for (nb::handle item : items_of(seq, what, "a list of layer names")) {
    if (!nb::isinstance<nb::str>(item))
      throw TypeError(std::string(what) + " must be a list of layer names, found " + py_type_name(item));
    out.push_back(nb::cast<std::string>(item));
  }
  return out;
}

// The caller's sequence made equal to `names`, in place: only entries that
// differ are assigned, so a list the caller holds stays the same object.
void write_names(nb::handle seq, const std::vector<std::string>& names, const char* what) {
  if (layer_names(seq, what) == names) return;
  const Py_ssize_t n = PySequence_Size(seq.ptr());
  if (n < 0) throw nb::python_error();
  if (static_cast<size_t>(n) != names.size()) {
    if (PySequence_SetSlice(seq.ptr(), 0, n, strings_to_list(names).ptr()) != 0) throw nb::python_error();
    return;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    if (nb::cast<std::string>(item) == names[static_cast<size_t>(i)]) continue;
    if (PySequence_SetItem(seq.ptr(), i, py_text(names[static_cast<size_t>(i)]).ptr()) != 0)
      throw nb::python_error();
  }
}

std::vector<std::pair<std::string, std::string>> name_pairs(nb::handle mapping) {
  if (!PyMapping_Check(mapping.ptr()) || !PyObject_HasAttrString(mapping.ptr(), "keys"))
    throw TypeError("relabeled_names must map layer names to layer names, not " + py_type_name(mapping));
  std::vector<std::pair<std::string, std::string>> out;
  for (nb::handle key : nb::iter(mapping.attr("keys")())) {
    nb::object value = mapping[key];
    if (!nb::isinstance<nb::str>(key) || !nb::isinstance<nb::str>(value))
      throw TypeError("relabeled_names must map layer names to layer names, found " + py_type_name(key) + " -> " +
                      py_type_name(value));
    out.emplace_back(nb::cast<std::string>(key), nb::cast<std::string>(value));
  }
  return out;
}

// The caller's mapping made to hold `pairs`: only new or changed entries are set.
void write_pairs(nb::handle mapping, const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto current = name_pairs(mapping);
  if (current == pairs) return;
  std::map<std::string_view, std::string_view> held(current.begin(), current.end());
  for (const auto& [from, to] : pairs) {
    auto it = held.find(from);
    if (it != held.end() && it->second == to) continue;
    mapping[py_text(from)] = py_text(to);
  }
}

class PyOptimizerHost final : public OptimizerHost {
 public:
  OptionValues options(const Optimizer& opt) const override {
    nb::object self = self_of(opt);
    OptionValues v;
    v.skip_optimizations = string_members(self.attr("skip_optimizations"), "skip_optimizations");
    v.panel_shuffle = option_value(self.attr("panel_shuffle"));
    v.input_type = option_value(self.attr("input_type"));
    v.output_type = option_value(self.attr("output_type"));
    v.activation_datatype = option_value(self.attr("activation_datatype"));
    v.transpose_conv_filter_datatype = option_value(self.attr("transpose_conv_filter_datatype"));
    v.quant_tensor = truth(self.attr("quant_tensor"));
    v.quant_channel = truth(self.attr("quant_channel"));
    v.force_quant_tensor = truth(self.attr("force_quant_tensor"));
    return v;
  }
  void load_names(Optimizer& opt) const override {
    nb::object self = self_of(opt);
    opt.orig_inputs = layer_names(self.attr("orig_inputs"), "orig_inputs");
    opt.orig_outputs = layer_names(self.attr("orig_outputs"), "orig_outputs");
    opt.relabeled_names = name_pairs(self.attr("relabeled_names"));
  }
  void store_names(const Optimizer& opt) const override {
    nb::object self = self_of(opt);
    write_names(self.attr("orig_inputs"), opt.orig_inputs, "orig_inputs");
    write_names(self.attr("orig_outputs"), opt.orig_outputs, "orig_outputs");
    write_pairs(self.attr("relabeled_names"), opt.relabeled_names);
  }
  bool optimized(const Optimizer& opt) const override { return truth(self_of(opt).attr("optimized")); }
  void set_optimized(const Optimizer& opt, bool value) const override {
    self_of(opt).attr("optimized") = nb::bool_(value);
  }
  bool call_method(Optimizer& opt, std::string_view name) const override {
    nb::object pass = nb::getattr(self_of(opt), nb::str(name.data(), name.size()), nb::none());
    if (pass.is_none()) return false;
    pass();
    return true;
  }

 private:
  static nb::object self_of(const Optimizer& opt) {
    nb::object self = nb::find(&opt);
    if (!self.is_valid()) throw TypeError("this optimizer is held by no Python object to read its options from");
    return self;
  }
};

const OptimizerHost& python_host() {
  static const PyOptimizerHost host;
  return host;
}

// The attributes only the schedule reads, as a graph built in memory starts with.
void set_schedule_defaults(nb::handle self, const Optimizer& o) {
  auto optional_text = [](const std::optional<std::string>& v) -> nb::object {
    return v ? nb::object(py_text(*v)) : nb::none();
  };
  self.attr("in_format") = "nhwc";
  self.attr("input_type") = py_text(o.input_type);
  self.attr("output_type") = py_text(o.output_type);
  self.attr("optimized") = nb::bool_(o.optimized);
  self.attr("skip_optimizations") = strings_to_list(o.skip_optimizations);
  self.attr("panel_shuffle") = optional_text(o.panel_shuffle);
  self.attr("relabeled_names") = nb::dict();
  self.attr("quant_tensor") = nb::bool_(o.quant_tensor);
  self.attr("force_quant_tensor") = nb::bool_(o.force_quant_tensor);
  self.attr("quant_channel") = nb::bool_(o.quant_channel);
  self.attr("activation_datatype") = py_text(o.activation_datatype);
  self.attr("transpose_conv_filter_datatype") = optional_text(o.transpose_conv_filter_datatype);
}

// --- construction ---------------------------------------------------------------------

// clean_filename: a path naming a tar archive becomes the directory holding its
// extracted SavedModel; everything else comes back unchanged.
nb::object clean_filename(nb::handle self, nb::handle filename) {
  if (!is_exact_str(filename)) return nb::borrow(filename);
  if (auto dir = extract_saved_model_archive(path_text(filename))) return nb::str(dir->c_str());
  return nb::borrow(filename);
}

// An archive's refusal as the tarfile module's error of that kind, or as the
// OSError of a failed call. Member names need not be UTF-8: the text shows such
// bytes as escapes, and a path keeps them as the file system's own encoding does.
void raise_archive_error(const ArchiveError& e) {
  auto text = [](const char* bytes) {
    return nb::steal(PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(std::strlen(bytes)), "backslashreplace"));
  };
  nb::object message = text(e.what());
  if (!message.is_valid()) return;  // the decoding's own error stands
  if (e.kind() == "OSError") {
    nb::object path = nb::steal(PyUnicode_DecodeFSDefaultAndSize(e.path().data(),
                                                                 static_cast<Py_ssize_t>(e.path().size())));
    if (!path.is_valid()) return;
    // OSError picks the subclass for the error number, as a failed call would.
    nb::object err = nb::handle(PyExc_OSError)(e.error_number(), message, path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    return;
  }
  nb::module_ tarfile = nb::module_::import_("tarfile");
  nb::object cls = nb::hasattr(tarfile, e.kind().c_str()) ? tarfile.attr(e.kind().c_str()) : tarfile.attr("TarError");
  // The filter errors build their text from a member object in __init__; ours
  // carries the text, so the instance is made without it.
  nb::object err = cls.attr("__new__")(cls, message);
  if (nb::hasattr(cls, "tarinfo") || e.kind().find("Error") != std::string::npos)
    nb::setattr(err, "tarinfo", nb::none());
  PyErr_SetObject(cls.ptr(), err.ptr());
}

// The turn of a conversion of an archive, as a context manager for the command
// line, which holds it while it writes too: a write that fails takes the
// extraction away, and it must be this conversion's.
struct ArchiveTurn {
  explicit ArchiveTurn(std::string p) : path(std::move(p)) {}
  std::string path;
  std::unique_ptr<ArchiveLock> lock;
};

// A reader class that a later part of the system provides may still be missing
// from its module: the import then names the reader instead of failing obscurely.
nb::object reader_class(const char* module, const char* cls) {
  nb::module_ m = nb::module_::import_(module);
  if (!nb::hasattr(m, cls))
    throw ImportError(std::string("cannot import name '") + cls + "' from '" + module +
                      "': this reader is not available in this build");
  return m.attr(cls);
}

// TensorFlow is loaded only for an argument that is neither a string nor bytes.
ModelKind model_kind(nb::handle model) {
  if (is_exact_str(model)) return ModelKind::Path;
  if (is_exact_bytes(model)) return ModelKind::Bytes;
  nb::object graph_def = graph_def_class();
  if (Py_TYPE(model.ptr()) == reinterpret_cast<PyTypeObject*>(graph_def.ptr())) return ModelKind::GraphDef;
  return ModelKind::Other;
}

// Whether the object's caller gave its default shape (the readers word their
// lines and warnings by it).
bool default_shape_given(nb::handle self) {
  return truth(nb::getattr(self, "_default_shape_given", nb::bool_(true)));
}

// The default shape for the readers that take None for the built-in one (the
// ONNX reader and the TensorFlow-graph reader).
nb::object given_default_shape(nb::handle self) {
  return default_shape_given(self) ? nb::getattr(self, "default_shape", nb::none()) : nb::none();
}

// The TFLite reader: its None means no default shape at all, so the built-in one
// goes as a list, marked as not given.
nb::object tflite_reader(nb::handle self, nb::handle model, nb::handle subgraph_names) {
  return reader_class("orvane_ovm.tflite_frontend", "TFLiteImporter")(
      model, "subgraph_names"_a = subgraph_names, "default_shape"_a = nb::getattr(self, "default_shape", nb::none()),
      "default_shape_given"_a = nb::bool_(default_shape_given(self)));
}

void import_binary_model(nb::handle self, nb::handle filename, nb::handle subgraph_names,
                         nb::handle user_ops) {
  // TFLite bytes need no TensorFlow: bytes are recognised before anything loads it.
  if (is_exact_bytes(filename)) {
    self.attr("importer") = tflite_reader(self, filename, subgraph_names);
    return;
  }
  if (model_kind(filename) == ModelKind::GraphDef) {
    nb::object reader = reader_class("orvane_ovm.tensorflow_frontend", "TensorflowImporter");
    self.attr("importer") = reader(filename, "default_shape"_a = given_default_shape(self), "user_ops"_a = user_ops,
                                   "subgraph_names"_a = subgraph_names);
  }
}

const char* probe_name(PathProbe p) {
  switch (p) {
    case PathProbe::SavedModel: return "saved_model_exists";
    case PathProbe::NNEF: return "nnef_model_exists";
    case PathProbe::MMdnn: return "mmdnn_model_exists";
    case PathProbe::MXNet: return "mxnet_model_exists";
    case PathProbe::Caffe: return "caffe_model_exists";
  }
  return "";
}

// The toolkit's answers about a path, for the reader-choice rules.
std::function<bool(PathProbe)> path_probe(nb::handle path) {
  nb::object utils = this_module().attr("utils");
  return [utils, path = nb::borrow(path)](PathProbe p) { return truth(utils.attr(probe_name(p))(path)); };
}

void get_importer(nb::handle self, nb::handle filename, nb::handle nnef_format, nb::handle user_ops,
                  nb::handle subgraph_names, nb::handle quantize, nb::handle samples,
                  nb::handle num_samples, nb::handle model_input_type, nb::handle quant_norm) {
  if (!is_exact_str(filename)) {
    self.attr("import_binary_model")(filename, subgraph_names, user_ops);
    return;
  }
  auto probe = path_probe(filename);
  auto frontend = [](const char* module, const char* cls) {
    return reader_class((std::string("orvane_ovm.") + module).c_str(), cls);
  };
  // The TensorFlow routes take the NumPy type itself, not the default's stand-in.
  auto route = [&](const char* method) {
    self.attr(method)(filename, quantize, subgraph_names, samples, num_samples, resolved(model_input_type),
                      quant_norm);
  };

  switch (choose_reader(nb::cast<std::string>(filename), probe)) {
    case ReaderRoute::None: break;
    case ReaderRoute::Keras: route("import_keras_model"); break;
    case ReaderRoute::SavedModel: route("import_saved_model"); break;
    case ReaderRoute::OVM: self.attr("importer") = frontend("ovm_frontend", "OVMImporter")(filename); break;
    case ReaderRoute::FrozenGraph:
      self.attr("import_tf_1_x_model")(filename, quantize, subgraph_names, samples, num_samples,
                                       resolved(model_input_type), quant_norm, user_ops);
      break;
    case ReaderRoute::TFLite: self.attr("importer") = tflite_reader(self, filename, subgraph_names); break;
    case ReaderRoute::ONNX:
      self.attr("importer") = frontend("onnx_frontend", "ONNXImporter")(
          filename, "input_format"_a = self.attr("onnx_input_format"),
          "default_shape"_a = given_default_shape(self), "subgraph_names"_a = subgraph_names,
          "model_input_type"_a = model_input_type);
      break;
    case ReaderRoute::PyTorch: self.attr("import_pytorch_model")(filename, user_ops); break;
    case ReaderRoute::NNEF:
      self.attr("importer") =
          frontend("nnef_frontend", "NNEFImporter")(filename, nnef_format, "user_ops"_a = user_ops);
      break;
    case ReaderRoute::MMdnn: self.attr("import_mmdnn_model")(filename, user_ops); break;
    case ReaderRoute::MXNet: self.attr("import_mxnet_model")(filename, user_ops); break;
    case ReaderRoute::Caffe: self.attr("import_caffe_model")(filename, user_ops); break;
  }
}

// A mapping of layer names to arrays, as a new table.
std::shared_ptr<TensorTable> table_from_python(nb::handle table) {
  auto fresh = std::make_shared<TensorTable>();
  for (const auto& [name, value] : mapping_items(table, "tensor_dict must map layer names to arrays")) {
    if (!nb::isinstance<nb::str>(name))
      throw TypeError("tensor_dict must map layer names to arrays, found the key " + nb::cast<std::string>(nb::repr(name)));
    fresh->set(nb::cast<std::string>(name), tensor_from_python(value));
  }
  return fresh;
}

template <typename Ints>
nb::list new_list(const Ints& items) {
  nb::list out;
  for (auto i : items) out.append(nb::int_(i));
  return out;
}

// A text as bytes and back: a file name the file system's encoding kept as
// escapes (lone surrogates) goes and comes back as it was.
std::optional<std::string> text_bytes(nb::handle text) {
  nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
  if (!bytes.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

nb::object text_object(const std::string& bytes) {
  return nb::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape"));
}

// Rewords an error to name the archive: one whose text is its one argument (a
// str), or one whose text is its `_message` (TensorFlow's errors, whose args
// are empty). A KeyError's argument is a key, unless the error reads as it.
void name_archive(nb::python_error& e, const std::string& archive) {
  nb::handle err = e.value();
  if (!nb::hasattr(err, "args")) return;
  nb::object args = err.attr("args");
  if (!nb::isinstance<nb::tuple>(args)) return;
  auto reworded = [&archive](nb::handle text) -> nb::object {
    const std::optional<std::string> bytes = text_bytes(text);
    nb::object out = bytes ? text_object(from_archive(*bytes, archive)) : nb::object();
    if (!out.is_valid()) PyErr_Clear();
    return out;
  };
  if (nb::len(args) == 1 && nb::isinstance<nb::str>(args[0])) {
    if (nb::isinstance(err, nb::handle(PyExc_KeyError)) && !nb::str(err).equal(args[0])) return;
    if (nb::object text = reworded(args[0]); text.is_valid()) err.attr("args") = nb::make_tuple(text);
    return;
  }
  if (nb::len(args) != 0 || !nb::hasattr(err, "_message")) return;
  nb::object message = err.attr("_message");
  if (!nb::isinstance<nb::str>(message) || !nb::str(err).equal(message)) return;
  if (nb::object text = reworded(message); text.is_valid()) err.attr("_message") = text;
}

// The attributes are the caller's own objects, stored as given; the core reads
// them when a run or a pass starts.
void construct(nb::pointer_and_handle<Optimizer> v, nb::handle filename, nb::handle nnef_format,
               nb::handle skip_optimizations, nb::handle panel_shuffle, nb::handle default_shape,
               nb::handle user_ops, nb::handle quantize, nb::handle input_type,
               nb::handle output_type, nb::handle samples, nb::handle num_samples,
               nb::handle model_input_type, nb::handle subgraph_names, nb::handle quant_tensor,
               nb::handle quant_channel, nb::handle force_quant_tensor, nb::handle quant_norm,
               nb::handle activation_datatype, nb::handle transpose_conv_filter_datatype,
               nb::handle onnx_input_format) {
  Optimizer* opt = new (v.p) Optimizer();
  opt->owner = &python_host();
  nb::handle self = v.h;
  // The routes read attributes of the object while it is being constructed.
  nb::inst_mark_ready(self);

  // 1-3: defaults made anew for every construction, then the attributes the
  // reader choice reads.
  nb::object shape = default_shape.is_none() ? nb::object(new_list(kDefaultInputShape)) : nb::borrow(default_shape);
  nb::object skips = skip_optimizations.is_none() ? nb::object(strings_to_list(RunOptions{}.skip_optimizations))
                                                  : nb::borrow(skip_optimizations);
  checked_type_option("input_type", option_value(input_type));
  checked_type_option("output_type", option_value(output_type));
  self.attr("in_format") = "nhwc";
  self.attr("default_shape") = shape;
  // Whether the caller gave the shape. Either fills the extents a model leaves
  // open and gives way to what it states, to the same result; where a given one
  // cannot be taken as it is, the readers warn of it.
  self.attr("_default_shape_given") = nb::bool_(!default_shape.is_none());
  self.attr("quantize") = quantize;
  self.attr("input_type") = input_type;
  self.attr("output_type") = output_type;
  self.attr("onnx_input_format") = onnx_input_format;
  self.attr("importer") = nb::none();

  // 4-5: tar archives, then the kind of input. Conversions of one archive take
  // turns until this one has read its model or removed what it extracted.
  std::optional<ArchiveLock> turn;
  if (is_exact_str(filename)) turn.emplace(path_text(filename));
  nb::object model = self.attr("clean_filename")(filename);
  // A conversion from an archive that fails takes away what the extraction made,
  // as a failed extraction does.
  struct RemoveExtraction {
    std::optional<std::string> archive;
    ~RemoveExtraction() {
      if (archive) remove_archive_extraction(*archive);
    }
  } extracted;
  if (is_exact_str(filename) && is_exact_str(model) && !model.equal(filename))
    extracted.archive = nb::cast<std::string>(filename);
  check_model_kind(model_kind(model), nb::cast<std::string>(nb::str(model.type())));

  // 6-8: choose, build and run the reader.
  try {
    self.attr("get_importer")(model, nnef_format, user_ops, subgraph_names, quantize, samples,
                              num_samples, model_input_type, quant_norm);
  } catch (nb::python_error& e) {
    // The error names the folder the archive was extracted into; the user gave the archive.
    if (extracted.archive) name_archive(e, *extracted.archive);
    throw;
  }
  nb::object importer = self.attr("importer");
  require_reader(!importer.is_none());
  nb::tuple parts;
  try {
    parts = nb::tuple(importer.attr("run")());
  } catch (nb::python_error& e) {
    // The reader goes with its failure, so a caller can say what it had made of
    // the model's inputs before it failed.
    if (nb::hasattr(e.value(), "__dict__")) e.value().attr("importer") = importer;
    throw;
  }
  check_import_result_size(nb::len(parts));
  opt->graph = nb::cast<std::shared_ptr<LayerGraph>>(parts[0]);
  self.attr("orig_inputs") = parts[1];
  self.attr("orig_outputs") = parts[2];
  // A reader that stood layers in for unsupported operators says which.
  if (nb::hasattr(importer, "_stand_ins"))
    for (nb::handle pair : importer.attr("_stand_ins"))
      opt->stand_ins.emplace_back(nb::cast<std::string>(pair[0]), nb::cast<std::string>(pair[1]));
  // A reader that made layers of part of an operation says which operation.
  if (nb::hasattr(importer, "_layer_notes"))
    for (nb::handle pair : importer.attr("_layer_notes"))
      opt->layer_notes.emplace_back(nb::cast<std::string>(pair[0]), nb::cast<std::string>(pair[1]));
  // A reader whose layout choice may explain a layer's wrong shape says how.
  if (nb::hasattr(importer, "_shape_hint")) opt->shape_hint = nb::cast<std::string>(importer.attr("_shape_hint"));
  if (nb::hasattr(importer, "_layout_refusal"))
    opt->layout_refusal = nb::cast<std::string>(importer.attr("_layout_refusal"));
  check_imported_model(is_exact_str(filename) ? nb::cast<std::string>(filename) : std::string("the model"),
                       opt->graph ? opt->graph->number_of_nodes() : 0, nb::len(nb::object(parts[2])));
  // Only plug-ins can leave a layer reading one that is not there, so only their
  // graphs are walked for it (the NNEF reader's once more: it checks before its
  // layout step, which reads every input).
  if (nb::hasattr(importer, "_plugin_layers"))
    for (nb::handle pair : importer.attr("_plugin_layers"))
      opt->plugin_layers.emplace_back(nb::cast<std::string>(pair[0]), nb::cast<std::string>(pair[1]));
  if (!user_ops.is_none() && truth(user_ops) && opt->graph)
    check_plugin_references(*opt->graph, [opt](const std::string& layer) { return opt->plugin_of(layer); });

  // 9: the constant table.
  self.attr("labels") = nb::dict();
  opt->tensors = std::make_shared<TensorTable>();
  opt->populate_tensors();

  // 10: what only the pass schedule reads.
  self.attr("optimized") = nb::bool_(false);
  self.attr("skip_optimizations") = skips;
  self.attr("panel_shuffle") = panel_shuffle;
  self.attr("relabeled_names") = nb::dict();
  self.attr("quant_tensor") = quant_tensor;
  self.attr("force_quant_tensor") = force_quant_tensor;
  self.attr("quant_channel") = quant_channel;
  self.attr("activation_datatype") = activation_datatype;
  self.attr("transpose_conv_filter_datatype") = transpose_conv_filter_datatype;
  // The core's view starts as the caller's objects stand; names that are not
  // strings are refused here rather than in the first pass.
  opt->load_from_host();
  extracted.archive.reset();
}

nb::object from_graph(std::shared_ptr<LayerGraph> graph, nb::handle inputs, nb::handle outputs) {
  ImportResult imported{std::move(graph), layer_names(inputs, "orig_inputs"), layer_names(outputs, "orig_outputs")};
  nb::object self = nb::inst_alloc(nb::type<Optimizer>());
  Optimizer* opt = nb::inst_ptr<Optimizer>(self);
  new (opt) Optimizer(std::move(imported));
  opt->owner = &python_host();
  nb::inst_mark_ready(self);
  self.attr("orig_inputs") = inputs;
  self.attr("orig_outputs") = outputs;
  set_schedule_defaults(self, *opt);
  return self;
}

nb::list convert_format_py(nb::handle convert_list, const std::string& in_format,
                           const std::string& out_format) {
  std::vector<nb::object> items;
  for (nb::handle h : nb::iter(convert_list)) items.push_back(nb::borrow(h));
  nb::list out;
  for (auto& o : convert_format(items, in_format, out_format)) out.append(o);
  return out;
}

void bind_optimizer(nb::module_& m) {
  nb::list default_user_ops, default_subgraph_names;
  // np.float32, held as a stand-in so that loading the driver leaves NumPy unloaded.
  nb::object float32 = float32_default();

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
  cls.def_static("_from_graph", &from_graph, "graph"_a, "inputs"_a, "outputs"_a,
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
        o.tensors = table_from_python(table);
      });

  cls.def("_open_steps", [](Optimizer& o) {
    nb::list out;
    for (std::string_view name : open_steps(o)) out.append(nb::str(name.data(), name.size()));
    return out;
  }, "Names of the schedule steps whose gate is open for these options.");
  cls.def("optimize", &Optimizer::run_optimize);
  cls.def("optimize_network", &Optimizer::run_optimize_network);
  cls.def("rewire_out_edges", &Optimizer::rewire_out_edges, "previous_node"_a, "new_node"_a);
  cls.def("populate_tensors", &Optimizer::populate_tensors);
  cls.def("print_network", &Optimizer::print_network, "print_constants"_a = true,
          "print_tensors"_a = true);

  // Every built pass is a method of its own name.
  for (const auto& [name, fn] : registered_passes()) {
    PassFn pass = fn;
    std::string pass_name = name;
    cls.def(name.c_str(), [pass, pass_name](Optimizer& o) { o.run_pass(pass, pass_name); });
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

void bind_archive_turn(nb::module_& m) {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const ArchiveError& e) {
      raise_archive_error(e);
    }
  });
  nb::class_<ArchiveTurn>(m, "_ArchiveTurn",
                          "Holds the turn of a conversion of the archive at `path` while in use (nothing for other "
                          "paths).")
      .def(nb::init<std::string>(), "path"_a)
      .def("__enter__",
           [](nb::handle self) {
             ArchiveTurn& turn = nb::cast<ArchiveTurn&>(self);
             if (!turn.lock) turn.lock = std::make_unique<ArchiveLock>(turn.path);
             return nb::borrow(self);
           })
      .def("__exit__", [](ArchiveTurn& turn, nb::args) { turn.lock.reset(); });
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
  // Archives are read by the core: the module is bound for callers, and loads when one uses it.
  m.attr("tarfile") = lazy_module("tarfile");
  m.attr("utils") = load("orvane_ovm.toolkit");
  m.def("convert_format", &convert_format_py, "convert_list"_a, "in_format"_a = "nhwc",
        "out_format"_a = "nchw");
  bind_optimizer(m);
  m.def(
      "_through_tensorflow",
      [](nb::str path) { return converted_through_tensorflow(nb::cast<std::string>(path), path_probe(path)); },
      "path"_a, "Whether the model at `path` is converted through TensorFlow.");
  m.def("_archive_target_dir", &ovm::archive_target_dir, "path"_a,
        "The folder an archive at `path` is extracted into: the path without its archive suffix.");
  m.def("_extraction_folder", &ovm::extraction_folder, "path"_a,
        "The folder of its own an archive at `path` is extracted into (None for other paths).");
  m.def("_lock_file", &ovm::archive_lock_file, "path"_a,
        "The lock file conversions of the archive at `path` take turns by (None for other paths).");
  m.def("_remove_extraction", &ovm::remove_archive_extraction, "path"_a,
        "Removes what the last extraction of the archive at `path` made (nothing for other paths).");
  bind_archive_turn(m);
  // Paths and the names of files in a folder need not be UTF-8: a path goes as the
  // file system's own bytes, and the text shows such bytes as escapes, as a
  // refusal naming a member does.
  auto about_path = [](auto explain) {
    return [explain](nb::str path) -> nb::object {
      const std::optional<std::string> bytes = text_bytes(path);
      const std::optional<std::string> text = bytes ? explain(*bytes) : std::nullopt;
      if (!text) return nb::none();
      return nb::steal(PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "backslashreplace"));
    };
  };
  m.def("_unread_archive", about_path(&ovm::unread_archive), "path"_a,
        "What a file is that is no tar archive the converter extracts: an archive of another format or "
        "compression, or one that cannot be read (None for other files).");
  m.def("_folder_models", about_path(&ovm::folder_models), "folder"_a,
        "What a folder that no reader takes holds that converts by itself (None when nothing).");
  m.def("_schedule", &schedule_table, "The pass schedule: (name, gate, skip key, built) per step.");
  m.def("_panel_targets", [] {
    nb::list out;
    for (std::string_view t : ovm::panel_shuffle_targets()) out.append(nb::str(t.data(), t.size()));
    return out;
  }, "The target processors panel shuffling knows.");
}
