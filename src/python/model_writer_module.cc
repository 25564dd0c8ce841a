// orvane_ovm.model_writer: OrvaneExporter, the writer of OVM files, with its
// builder and element-type tables. The work is the core's (src/model_writer); this
// file carries options and plug-ins across the boundary.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <new>
#include <unordered_map>

#include "core/big_pages.h"
#include "core/errors.h"
#include "model_writer/exporter.h"
#include "model_writer/memory_plan.h"
#include "model_writer/svm.h"
#include "python/convert.h"
#include "python/model_writer/bindings.h"
#include "python/overrides.h"

namespace nb = nanobind;
using namespace nb::literals;

// The planner's own test hook (src/python/model_writer/memory_plan_binding.cc).
void bind_memory_plan(nb::module_& m);

namespace ovm::py {
namespace {

// Gives the builder its buffer as the storage of a Python bytes object, so the
// finished file becomes the bytes run() returns without a copy of the model.
class BytesAllocator : public flatbuffers::Allocator {
 public:
  ~BytesAllocator() override {
    nb::gil_scoped_acquire gil;
    for (auto& [data, obj] : objects_) Py_DECREF(obj);
  }
  uint8_t* allocate(size_t size) override {
    nb::gil_scoped_acquire gil;
    PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!obj) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    auto* data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(obj));
    advise_big_pages(data, size);
    objects_.emplace(data, obj);
    return data;
  }
  void deallocate(uint8_t* p, size_t) override {
    nb::gil_scoped_acquire gil;
    auto it = objects_.find(p);
    if (it == objects_.end()) return;
    Py_DECREF(it->second);
    objects_.erase(it);
  }
  // The bytes object behind a released buffer, cut down to the file: the
  // file moves to the front (the builder fills its buffer from the back) and
  // the tail is given back.
  nb::bytes take(uint8_t* p, size_t allocated, size_t offset) {
    auto it = objects_.find(p);
    if (it == objects_.end()) throw AssertionError("the builder's buffer is not a bytes object");
    PyObject* obj = it->second;
    objects_.erase(it);
    const size_t size = allocated - offset;
    std::memmove(p, p + offset, size);
    if (_PyBytes_Resize(&obj, static_cast<Py_ssize_t>(size)) != 0) throw nb::python_error();
    return nb::steal<nb::bytes>(obj);
  }

 private:
  std::unordered_map<uint8_t*, PyObject*> objects_;
};

nb::bytes run_to_bytes(Exporter& ex) {
  BytesAllocator* allocator = nullptr;
  ex.new_builder = [&allocator](size_t room) {
    // The allocator has one owner at every step, even when a step fails: a
    // builder given it to own deletes it already when its own construction
    // fails (the first buffer may not be had), so the builder here never owns
    // it; the builder's deleter ends both, the builder first, as it gives its
    // buffer back to the allocator.
    auto owned = std::make_unique<BytesAllocator>();
    auto b = std::make_unique<BetterBuilder>(room, owned.get(), false);
    allocator = owned.release();
    return std::shared_ptr<BetterBuilder>(b.release(), [a = allocator](BetterBuilder* p) {
      delete p;
      delete a;
    });
  };
  std::shared_ptr<BetterBuilder> builder = ex.write();
  size_t allocated = 0, offset = 0;
  uint8_t* raw = builder->ReleaseOutput(allocated, offset);
  return allocator->take(raw, allocated, offset);
}

// The Python face of the writer keeps its options as ordinary attributes, so a
// caller may read and change them; run() reads them when it starts.
struct PyExporter {};

const char* const kTypeNames[] = {"int8",   "uint8",  "int16",  "uint16",  "int32",
                                  "uint32", "int64",  "uint64", "float32", "float64"};
const char* const kFlagNames[] = {"Int8Flags",   "Uint8Flags",  "Int16Flags",  "Uint16Flags",  "Int32Flags",
                                  "Uint32Flags", "Int64Flags",  "Uint64Flags", "Float32Flags", "Float64Flags"};
const char* const kDatatypeNames[] = {"I8", "U8", "I16", "U16", "I32", "U32", "I64", "U64", "F32", "F64"};

// The module's tables from NumPy dtypes to FlatBuffers number types (type_flags)
// and to the file's datatypes (dtype_flags).
template <bool NumberTypes>
nb::object element_type_flags() {
  nb::object np_dtype = numpy().attr("dtype");
  nb::object values = NumberTypes ? nb::module_::import_("flatbuffers.number_types")
                                  : nb::module_::import_("orvane.ovmx").attr("Datatype");
  const char* const* names = NumberTypes ? kFlagNames : kDatatypeNames;
  nb::dict flags;
  for (size_t i = 0; i < std::size(kTypeNames); ++i) flags[np_dtype(kTypeNames[i])] = values.attr(names[i]);
  return flags;
}

std::string type_repr(nb::handle obj) { return nb::cast<std::string>(nb::repr(obj.type())); }

std::string text_attr(nb::handle obj, const char* what) {
  if (!nb::isinstance<nb::str>(obj))
    throw TypeError(std::string(what) + " must be text, not " +
                    nb::cast<std::string>(nb::str(obj.type().attr("__name__"))));
  return nb::cast<std::string>(obj);
}

std::optional<std::string> optional_text(nb::handle obj, const char* what) {
  if (obj.is_none()) return std::nullopt;
  if (PyObject_HasAttrString(obj.ptr(), "__fspath__") && !nb::isinstance<nb::str>(obj))
    return text_attr(nb::module_::import_("os").attr("fspath")(obj), what);
  return text_attr(obj, what);
}

std::vector<std::string> texts(nb::handle seq, const char* what) {
  std::vector<std::string> out;
  for (nb::handle item : nb::iter(seq)) out.push_back(text_attr(item, what));
  return out;
}

std::optional<std::vector<std::string>> optional_texts(nb::handle seq, const char* what) {
  if (seq.is_none()) return std::nullopt;
  return texts(seq, what);
}

Optimizer& optimizer_of(nb::handle graph) {
  Optimizer* o = nullptr;
  if (!nb::try_cast(graph, o) || !o)
    throw TypeError("the writer's graph must be an OrvaneOptimizer, not " +
                    nb::cast<std::string>(nb::str(graph.type().attr("__name__"))));
  return *o;
}

bool is_ndarray(nb::handle obj) { return numpy_loaded() && nb::isinstance(obj, numpy().attr("ndarray")); }

// An array of any byte order as a tensor of the same values.
Tensor native_array(nb::handle arr) {
  nb::object dtype = arr.attr("dtype");
  if (!nb::cast<bool>(dtype.attr("isnative")))
    return tensor_from_python(arr.attr("astype")(dtype.attr("newbyteorder")("=")));
  return tensor_from_python(arr);
}

// An array for the encoder, refused with the encoder's message when its element
// type has no row in the type table (other byte order included).
Tensor encodable_array(nb::handle arr) {
  nb::object dtype = arr.attr("dtype");
  std::string name = nb::cast<std::string>(dtype.attr("name"));
  bool known = false;
  for (const char* t : kTypeNames) known |= name == t;
  if (!known || !nb::cast<bool>(dtype.attr("isnative")))
    throw ValueError("Numpy NDArray has unsupported type: " + nb::cast<std::string>(nb::str(dtype)));
  return tensor_from_python(arr);
}

// The encoder's view of a Python value: first text, then plain numbers (bool is an
// int; an array scalar only as float64, which is a float), arrays, sequences.
TensorData tensor_data_from_python(nb::handle data) {
  using Kind = TensorData::Kind;
  TensorData d;
  d.type_repr = data.is_none() ? "" : type_repr(data);
  if (data.is_none()) return d;
  if (nb::isinstance<nb::str>(data)) {
    d.kind = Kind::Text;
    d.text = nb::cast<std::string>(data);
    return d;
  }
  auto int_of = [](nb::handle h) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow) throw ValueError("bad number " + nb::cast<std::string>(nb::str(h)) + " for type int16");
    return static_cast<int64_t>(v);
  };
  if (PyLong_Check(data.ptr())) {
    d.kind = Kind::Int;
    d.int_value = int_of(data);
    return d;
  }
  if (PyFloat_Check(data.ptr())) {
    d.kind = Kind::Real;
    d.real_value = PyFloat_AsDouble(data.ptr());
    return d;
  }
  if (is_ndarray(data)) return TensorData::of_array(encodable_array(data));
  nb::object sequence_type = nb::module_::import_("collections.abc").attr("Sequence");
  if (nb::isinstance(data, sequence_type)) {
    std::vector<nb::object> items;
    for (nb::handle item : nb::iter(data)) items.push_back(nb::borrow(item));
    d.length = items.size();
    bool all_str = true, all_int = true, all_float = true;
    for (const auto& item : items) {
      all_str &= nb::isinstance<nb::str>(item);
      all_int &= PyLong_Check(item.ptr()) != 0;
      all_float &= PyFloat_Check(item.ptr()) != 0;
    }
    if (all_str) {
      d.kind = Kind::Strings;
      for (const auto& item : items) d.strings.push_back(nb::cast<std::string>(item));
    } else if (all_int) {
      d.kind = Kind::Ints;
      for (const auto& item : items) d.ints.push_back(int_of(item));
    } else if (all_float) {
      d.kind = Kind::Reals;
      for (const auto& item : items) d.reals.push_back(PyFloat_AsDouble(item.ptr()));
    } else {
      d.kind = Kind::BadSequence;
    }
    return d;
  }
  d.kind = Kind::Unsupported;
  return d;
}

std::vector<int64_t> int_sequence(nb::handle seq, const char* what) {
  std::vector<int64_t> out;
  for (nb::handle item : nb::iter(seq)) {
    if (PyFloat_Check(item.ptr())) throw TypeError(std::string(what) + " entries must be integers");
    nb::object idx = nb::steal(PyNumber_Index(item.ptr()));
    if (!idx.is_valid()) {
      PyErr_Clear();
      throw TypeError(std::string(what) + " entries must be integers");
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow) throw ValueError("bad number " + nb::cast<std::string>(nb::str(idx)) + " for type int32");
    out.push_back(v);
  }
  return out;
}

// The face of the run's builder, made once per run so every writer shares it.
struct BuilderFaceCache {
  const BetterBuilder* core = nullptr;
  nb::object face;
  nb::object get(const std::shared_ptr<BetterBuilder>& b) {
    if (core != b.get() || !face.is_valid()) {
      face = builder_face(b);
      core = b.get();
    }
    return face;
  }
};

// A Python layer writer: export_<op>(builder, graph, layers, name, node[, alt_name])
// with the conversion object, the index table, the node name, the live node
// record and, for a renamed input or output, the alternative name.

uint32_t call_python_writer(nb::handle fn, nb::handle graph, LayerWriteArgs& a, const std::string& what,
                            BuilderFaceCache& faces) {
  nb::object node = graph.attr("ox_nx_graph").attr("nodes")[nb::str(a.name.c_str())];
  nb::object builder = faces.get(a.builder);
  nb::object layers = nb::cast(a.layers);
  nb::object result = a.alt_name ? fn(builder, graph, layers, a.name, node, *a.alt_name)
                                 : fn(builder, graph, layers, a.name, node);
  return offset_from_python(result, what.c_str());
}

// A plug-in exporter: offers the export_<op> methods it has.
class PyPlugin final : public WriterPlugin {
 public:
  PyPlugin(nb::object plugin, nb::object graph, std::shared_ptr<BuilderFaceCache> faces)
      : plugin_(std::move(plugin)), graph_(std::move(graph)), faces_(std::move(faces)) {}

  bool offers(std::string_view op) override {
    return nb::hasattr(plugin_, ("export_" + std::string(op)).c_str());
  }

  uint32_t write(std::string_view op, LayerWriteArgs& a) override {
    std::string method = "export_" + std::string(op);
    return call_python_writer(plugin_.attr(method.c_str()), graph_, a, method + " of a plug-in", *faces_);
  }

 private:
  nb::object plugin_;
  nb::object graph_;
  std::shared_ptr<BuilderFaceCache> faces_;
};

nb::handle exporter_type();

// The writer object's own export_<op> where its class (or the object itself)
// replaces the bound one or adds one for a kind without a writer. Consulted
// after the plug-ins, as the writer's own methods are.
class OverridingWriters final : public WriterPlugin {
 public:
  OverridingWriters(nb::handle self, nb::object graph, std::shared_ptr<BuilderFaceCache> faces)
      : self_(nb::borrow(self)), graph_(std::move(graph)), faces_(std::move(faces)) {}

  bool offers(std::string_view op) override { return method(op).is_valid(); }

  uint32_t write(std::string_view op, LayerWriteArgs& a) override {
    return call_python_writer(method(op), graph_, a, "export_" + std::string(op), *faces_);
  }

 private:
  nb::object method(std::string_view op) const {
    return overriding_method(self_, exporter_type(), ("export_" + std::string(op)).c_str());
  }
  nb::object self_;
  nb::object graph_;
  std::shared_ptr<BuilderFaceCache> faces_;
};

// The plan a placement method returned: a mapping from layer name to start block.
BlockStarts block_starts_from_python(nb::handle plan, const char* method) {
  BlockStarts out;
  const std::string refusal = std::string(method) + " must return a mapping of layer names to start blocks";
  for (const auto& [name, start] : mapping_items(plan, refusal)) {
    const std::string layer = text_attr(name, "a placed layer name");
    out.emplace_back(layer, int_from_python(start, std::string(method) + "'s start block of '" + layer + "'"));
  }
  return out;
}

// The placement methods the writer object replaces, for the planner to call.
Placements placements_of(nb::handle self) {
  auto by_name = [&](const char* method) -> Placements::Fn {
    nb::object fn = overriding_method(self, exporter_type(), method);
    if (!fn.is_valid()) return {};
    return [fn, method](const LayerSteps& steps, const LayerBlocks& blocks, int64_t total_blocks) {
      nb::list py_steps;
      for (const auto& step : steps) py_steps.append(strings_to_list(step));
      nb::dict py_blocks;
      for (const auto& [name, count] : blocks) py_blocks[nb::str(name.data(), name.size())] = nb::int_(count);
      return block_starts_from_python(fn(py_steps, py_blocks, nb::int_(total_blocks)), method);
    };
  };
  Placements p;
  p.greedy = by_name("greedy_step_map");
  p.largest_first = by_name("largest_first_map");
  return p;
}

// The options of a writer object as the core takes them.
ExportOptions options_of(nb::handle self) {
  ExportOptions o;
  o.name = text_attr(self.attr("name"), "the model name");
  o.mem_map = nb::cast<bool>(nb::bool_(self.attr("mem_map")));
  o.opt_map = nb::cast<bool>(nb::bool_(self.attr("opt_map")));
  o.save_map = optional_text(self.attr("save_map"), "save_map");
  o.save_layers = texts(self.attr("save_layers"), "a saved layer name");
  for (nb::handle pair : nb::iter(self.attr("copy_layers")))
    o.copy_layers.emplace_back(text_attr(pair[0], "a copy source"), text_attr(pair[1], "a copy target"));
  o.svm = optional_text(self.attr("svm"), "svm");
  nb::object ext = self.attr("ext_constants");
  if (!ext.is_none()) {
    std::vector<std::pair<std::string, Tensor>> constants;
    for (nb::handle item : nb::iter(ext.attr("items")())) {
      nb::handle key = item[0], value = item[1];
      std::string k = text_attr(key, "an external constant name");
      if (!is_ndarray(value))
        throw TypeError("external constant " + k + " must be an array, not " +
                        nb::cast<std::string>(nb::str(value.type().attr("__name__"))));
      constants.emplace_back(k, native_array(value));
    }
    o.ext_constants = std::move(constants);
  }
  nb::object labels = self.attr("labels");
  if (!labels.is_none()) o.labels = texts(labels, "a label");
  o.input_names = optional_texts(self.attr("input_names"), "an alternative input name");
  o.output_names = optional_texts(self.attr("output_names"), "an alternative output name");
  o.normalization = text_attr(self.attr("normalization"), "normalization");
  return o;
}

// Runs `work` on a core writer made from the object's options; the copy targets
// that the core adds to save_layers also reach the caller's list, failure or not.
template <typename Work>
auto with_exporter(nb::handle self, Work work) {
  nb::object graph = self.attr("graph");
  Optimizer& opt = optimizer_of(graph);
  Exporter ex(opt, options_of(self));
  auto faces = std::make_shared<BuilderFaceCache>();
  for (nb::handle p : nb::iter(self.attr("user_ops")))
    ex.plugins.push_back(std::make_shared<PyPlugin>(nb::borrow(p), graph, faces));
  // The methods run() calls by name, where the writer object replaces them.
  ex.plugins.push_back(std::make_shared<OverridingWriters>(self, graph, faces));
  if (nb::object planner = overriding_method(self, exporter_type(), "memory_map"); planner.is_valid()) {
    ex.memory_map_override = [planner, graph](LayerGraph&, int64_t block_size, bool opt_map,
                                              const std::optional<std::string>& save_map,
                                              const std::vector<std::string>& save_layers) {
      nb::object path = save_map ? nb::object(nb::str(save_map->c_str(), save_map->size())) : nb::none();
      nb::object count = planner(graph.attr("ox_nx_graph"), nb::int_(block_size), nb::bool_(opt_map), path,
                                 strings_to_list(save_layers));
      return int_from_python(count, "the block count memory_map returned");
    };
  }
  ex.placements = placements_of(self);
  ex.engine_version = [] {
    return nb::cast<std::string>(nb::str(nb::module_::import_("orvane.engine").attr("version")()));
  };
  size_t synced = ex.options.save_layers.size();
  auto write_back = [&] {
    nb::object saved = self.attr("save_layers");
    for (size_t i = synced; i < ex.options.save_layers.size(); ++i) saved.attr("append")(ex.options.save_layers[i]);
    synced = ex.options.save_layers.size();
  };
  if (nb::object copy = overriding_method(self, exporter_type(), "add_copy"); copy.is_valid()) {
    // The replacement keeps its copy targets in the object's save_layers, which
    // the planner then takes.
    ex.add_copy_override = [&, copy] {
      write_back();
      copy();
      ex.options.save_layers = texts(self.attr("save_layers"), "a saved layer name");
      synced = ex.options.save_layers.size();
    };
  }
  if (nb::object validate = overriding_method(self, exporter_type(), "validate_model"); validate.is_valid())
    ex.validate_model_override = [validate] { validate(); };
  if (nb::object write = overriding_method(self, exporter_type(), "export_external_constant"); write.is_valid()) {
    // The replacement gets the caller's own array, as the table holds it.
    nb::object constants = self.attr("ext_constants");
    ex.external_constant_override = [write, constants, faces](const std::shared_ptr<BetterBuilder>& b,
                                                             const std::string& name) {
      nb::str key(name.data(), name.size());
      return offset_from_python(write(faces->get(b), key, constants[key]), "export_external_constant");
    };
  }
  if (nb::object write = overriding_method(self, exporter_type(), "export_svm"); write.is_valid()) {
    nb::object svm = self.attr("svm");
    ex.svm_override = [write, graph, svm, faces](const std::shared_ptr<BetterBuilder>& b,
                                                 const std::shared_ptr<LayersMap>& layers_map,
                                                 std::vector<uint32_t>& layers) {
      nb::list py_layers;
      for (uint32_t l : layers) py_layers.append(l);
      nb::object layer_index = nb::module_::import_("itertools").attr("count")(layers.size());
      write(faces->get(b), graph, nb::cast(layers_map), layer_index, py_layers, svm);
      // What the replacement appended, in the file's order.
      std::vector<uint32_t> now;
      for (nb::handle l : py_layers) now.push_back(offset_from_python(l, "a Layer offset appended by export_svm"));
      layers = std::move(now);
    };
  }
  try {
    auto result = work(ex);
    write_back();
    return result;
  } catch (...) {
    write_back();
    throw;
  }
}

void exporter_init(nb::pointer_and_handle<PyExporter> v, nb::object graph, nb::object name, nb::object mem_map,
                   nb::object opt_map, nb::object save_map, nb::object save_layers, nb::object copy_layers,
                   nb::object svm, nb::object ext_constants, nb::object labels, nb::object input_names,
                   nb::object output_names, nb::object user_ops, nb::object normalization) {
  new (v.p) PyExporter();
  nb::handle self = v.h;
  // Lists left out become lists of this writer's own.
  if (save_layers.is_none()) save_layers = nb::list();
  if (copy_layers.is_none()) copy_layers = nb::list();
  nb::setattr(self, "graph", graph);
  nb::setattr(self, "name", name);
  nb::setattr(self, "mem_map", mem_map);
  nb::setattr(self, "opt_map", opt_map);
  nb::setattr(self, "save_map", save_map);
  nb::setattr(self, "save_layers", save_layers);
  nb::setattr(self, "copy_layers", copy_layers);
  nb::setattr(self, "svm", svm);
  nb::setattr(self, "ext_constants", ext_constants);
  nb::setattr(self, "labels", labels);
  nb::setattr(self, "input_names", input_names);
  nb::setattr(self, "output_names", output_names);
  nb::setattr(self, "normalization", normalization);
  nb::setattr(self, "alternate_input_error_message", nb::str("The alternate input has a value greater than 32768"));
  nb::list plugins;
  nb::setattr(self, "user_ops", plugins);
  for (nb::handle module : nb::iter(user_ops)) {
    if (nb::hasattr(module, "OrvaneExporter")) plugins.append(module.attr("OrvaneExporter")(self));
  }
}

// A layer writer called from Python: the record is handed over as a copy and the
// keys the writer changed are written back, so in-place edits reach the graph.
nb::object call_layer_writer(LayerWriter fn, nb::handle builder, nb::handle graph, nb::handle layers,
                             nb::handle name, nb::handle node, nb::handle alt_name) {
  // Only the writers of stored values read the conversion object.
  Optimizer* opt = nullptr;
  if (!nb::try_cast(graph, opt)) opt = nullptr;
  std::shared_ptr<BetterBuilder> b = builder_core(builder);
  std::shared_ptr<LayersMap> map;
  if (!nb::try_cast(layers, map) || !map) {
    map = std::make_shared<LayersMap>();
    for (nb::handle k : nb::iter(layers)) map->set(text_attr(k, "a layer name"), offset_from_python(layers[k], "a layer index"));
  }
  Attributes before = record_from_mapping(node);
  Attributes attrs = before;
  LayerWriteArgs args{b, opt, map, text_attr(name, "the layer name"), attrs, std::nullopt};
  if (!alt_name.is_none()) args.alt_name = text_attr(alt_name, "the alternative name");
  uint32_t offset = fn(args);
  for (const auto& [key, value] : attrs) {
    const Value* old = before.find(key);
    if (old && *old == value) continue;
    nb::str k(key.c_str());
    nb::object now = value_to_python(value);
    // A list the caller gave is changed in place, as the writer changes its own.
    if (old && PyList_Check(now.ptr())) {
      nb::object mine = node[k];
      if (PyList_Check(mine.ptr())) {
        mine[nb::slice(nb::none(), nb::none(), nb::none())] = now;
        now = mine;
      }
    }
    node[k] = now;
  }
  return nb::int_(offset);
}

// The SVM head written into a caller's state: its index table (a LayersMap or a
// dict), its counter of layer indices and its list of Layer offsets.
class PySvmTarget final : public SvmTarget {
 public:
  PySvmTarget(nb::handle layers_map, nb::handle layer_index, nb::handle layers)
      : map_(layers_map), counter_(layer_index), layers_(layers) {}
  uint32_t index_of(const std::string& name) override {
    return offset_from_python(map_[nb::str(name.data(), name.size())], "a layer index");
  }
  void append(const std::string& name, uint32_t layer) override {
    layers_.attr("append")(layer);
    nb::object index = nb::steal(PyIter_Next(counter_.ptr()));
    if (!index.is_valid()) {
      if (PyErr_Occurred()) nb::raise_python_error();
      throw ValueError("the layer index counter is exhausted");
    }
    map_[nb::str(name.data(), name.size())] = index;
  }

 private:
  nb::handle map_, counter_, layers_;
};

nb::handle exporter_type() { return nb::type<PyExporter>(); }

void bind_exporter(nb::module_& m, nb::list default_user_ops) {
  nb::class_<PyExporter> cls(m, "OrvaneExporter", nb::dynamic_attr());
  cls.def("__init__", &exporter_init, "graph"_a, "name"_a, "mem_map"_a = true, "opt_map"_a = true,
          "save_map"_a.none() = nb::none(), "save_layers"_a.none() = nb::none(),
          "copy_layers"_a.none() = nb::none(), "svm"_a.none() = nb::none(), "ext_constants"_a.none() = nb::none(),
          "labels"_a.none() = nb::none(), "input_names"_a.none() = nb::none(),
          "output_names"_a.none() = nb::none(), "user_ops"_a = default_user_ops,
          "normalization"_a.none() = "none");

  cls.def("add_copy", [](nb::handle self) { with_exporter(self, [](Exporter& ex) { ex.add_copy(); return 0; }); });

  cls.def("export_tensor",
          [](nb::handle, nb::handle builder, nb::handle name, nb::handle shape, nb::handle data) {
            auto b = builder_core(builder);
            std::optional<std::vector<int64_t>> s;
            if (!shape.is_none()) s = int_sequence(shape, "shape");
            return export_tensor(*b, text_attr(name, "the tensor name"), s, tensor_data_from_python(data));
          },
          "builder"_a, "name"_a, "shape"_a.none() = nb::none(), "data"_a.none() = nb::none());

  cls.def("generate_layer",
          [](nb::handle, nb::handle builder, nb::handle node, nb::handle op, nb::handle name, nb::handle shape,
             nb::handle inputs, nb::handle params) {
            auto b = builder_core(builder);
            uint32_t code = offset_from_python(op, "op");
            if (code > 0xFFFF) throw ValueError("op code out of range: " + std::to_string(code));
            uint32_t in = inputs.is_none() ? 0 : offset_from_python(inputs, "inputs");
            uint32_t par = params.is_none() ? 0 : offset_from_python(params, "params");
            return generate_layer(*b, record_from_mapping(node), static_cast<ovmx::Op>(code),
                                  offset_from_python(name, "name"), offset_from_python(shape, "shape"), in, par);
          },
          "builder"_a, "node"_a, "op"_a, "name"_a, "shape"_a, "inputs"_a.none() = nb::none(),
          "params"_a.none() = nb::none());

  // One export_<op> per layer kind with a writer, from the core's table.
  for (const std::string& op : layer_writer_ops()) {
    LayerWriter fn = find_layer_writer(op);
    std::string method = "export_" + op;
    cls.def(method.c_str(),
            [fn](nb::handle, nb::handle builder, nb::handle graph, nb::handle layers, nb::handle name,
                 nb::handle node, nb::handle alt_name) {
              return call_layer_writer(fn, builder, graph, layers, name, node, alt_name);
            },
            "builder"_a, "graph"_a.none(), "layers"_a, "name"_a, "node"_a, "alt_name"_a.none() = nb::none());
  }

  cls.def("export_external_constant",
          [](nb::handle, nb::handle builder, nb::handle name, nb::handle np_array) {
            auto b = builder_core(builder);
            if (!is_ndarray(np_array))
              throw TypeError("an external constant must be an array, not " +
                              nb::cast<std::string>(nb::str(np_array.type().attr("__name__"))));
            return export_external_constant(*b, text_attr(name, "the constant name"), native_array(np_array));
          },
          "builder"_a, "name"_a, "np_array"_a);

  cls.def("export_svm",
          [](nb::handle, nb::handle builder, nb::handle, nb::handle layers_map, nb::handle layer_index,
             nb::handle layers, nb::handle svm) {
            auto b = builder_core(builder);
            std::optional<std::string> path = optional_text(svm, "svm");
            if (!path) throw TypeError("svm must be the path of an SVM head directory, not None");
            if (!PyIter_Check(layer_index.ptr()))
              throw TypeError("layer_index must be an iterator of layer indices, not " +
                              nb::cast<std::string>(nb::str(layer_index.type().attr("__name__"))));
            PySvmTarget target(layers_map, layer_index, layers);
            export_svm(*b, target, *path);
          },
          "builder"_a, "graph"_a.none(), "layers_map"_a, "layer_index"_a, "layers"_a, "svm"_a.none());

  // The placements read nothing of the writer; the planner's own functions.
  cls.def("greedy_step_map",
          [](nb::handle, nb::handle layer_steps, nb::handle layer_blocks, int64_t total_blocks) {
            return block_starts_to_python(greedy_step_map(layer_steps_from_python(layer_steps),
                                                          layer_blocks_from_python(layer_blocks), total_blocks));
          },
          "layer_steps"_a, "layer_blocks"_a, "total_blocks"_a);
  cls.def("largest_first_map",
          [](nb::handle, nb::handle layer_steps, nb::handle layer_blocks, int64_t total_blocks) {
            return block_starts_to_python(largest_first_map(layer_steps_from_python(layer_steps),
                                                            layer_blocks_from_python(layer_blocks), total_blocks));
          },
          "layer_steps"_a, "layer_blocks"_a, "total_blocks"_a);

  // The model's outputs stay live to the end, as in run(): they are the
  // conversion object's, read when the plan is made.
  cls.def("memory_map",
          [](nb::handle self, std::shared_ptr<LayerGraph> graph, int64_t block_size, nb::handle opt_map,
             nb::handle save_map, nb::handle save_layers) {
            std::vector<std::string> saved;
            if (!save_layers.is_none()) saved = texts(save_layers, "a saved layer name");
            Optimizer& opt = optimizer_of(self.attr("graph"));
            if (opt.owner) opt.owner->load_names(opt);  // the caller's list as it is now
            const std::vector<std::string> outputs = opt.orig_outputs;
            return memory_map(*graph, block_size, nb::cast<bool>(nb::bool_(opt_map)),
                              optional_text(save_map, "save_map"), saved, outputs, placements_of(self));
          },
          "graph"_a, "block_size"_a, "opt_map"_a, "save_map"_a.none(), "save_layers"_a.none());

  cls.def("validate_model",
          [](nb::handle self) { with_exporter(self, [](Exporter& ex) { ex.validate_model(); return 0; }); });

  cls.def(
      "run",
      [](nb::handle self) {
        nb::object graph = self.attr("graph");  // kept alive, whatever a plug-in does to the writer
        Optimizer& opt = optimizer_of(graph);
        try {
          return with_exporter(self, run_to_bytes);
        } catch (nb::python_error& e) {
          // Passes run through the conversion object come back as Python errors.
          // Only the converter's own are explained by the stand-ins: an error
          // raised by Python code (a plug-in, an override) carries that code's
          // frames and passes as it is.
          if (e.traceback().is_valid() && !e.traceback().is_none()) throw;
          std::optional<std::string> why;
          if (e.matches(PyExc_KeyError)) {
            nb::object args = nb::getattr(e.value(), "args", nb::tuple());
            why = nb::len(args) == 1 && nb::isinstance<nb::str>(args[0])
                      ? opt.explain_missing_key(nb::cast<std::string>(args[0]))
                      : opt.explain_failure("");
          }
          else if (e.matches(PyExc_ValueError))
            why = opt.explain_refusal(nb::cast<std::string>(nb::str(e.value())));
          else if (e.matches(PyExc_IndexError) || e.matches(PyExc_AssertionError) || e.matches(PyExc_TypeError))
            why = opt.explain_failure(nb::cast<std::string>(nb::str(e.value())));
          if (why) throw ValueError(*why);
          throw;
        }
      },
      "Writes the conversion object's graph as one OVM file and returns its bytes.");
}

}  // namespace
}  // namespace ovm::py

NB_MODULE(model_writer, m) {
  using namespace ovm::py;
  require_core();
  m.doc() = "The OVM writer: OrvaneExporter and its builder.";
  // Bound in this order when the module loads.
  m.attr("os") = nb::module_::import_("os");
  m.attr("sys") = nb::module_::import_("sys");
  m.attr("Sequence") = nb::module_::import_("collections.abc").attr("Sequence");
  // The C++ layer graph takes NetworkX's place.
  m.attr("nx") = nb::module_::import_("orvane_ovm._core");
  m.attr("np") = numpy();
  m.attr("rt") = nb::module_::import_("orvane.engine");
  nb::module_ ovmx = nb::module_::import_("orvane.ovmx");
  m.attr("ovmx") = ovmx;
  nb::module_ flatbuffers = nb::module_::import_("flatbuffers");
  m.attr("Builder") = flatbuffers.attr("Builder");
  nb::module_ nt = nb::module_::import_("flatbuffers.number_types");
  m.attr("nt") = nt;
  // six is a dependency of the writer: without it the load fails like any import.
  m.attr("string_types") = nb::module_::import_("six").attr("string_types");
  m.attr("count") = nb::module_::import_("itertools").attr("count");

  // Keyed by NumPy dtypes: made when first read, so loading the writer leaves NumPy unloaded.
  lazy_module_attributes(m, {{"type_flags", &element_type_flags<true>}, {"dtype_flags", &element_type_flags<false>}});

  bind_builder(m);
  bind_memory_plan(m);
  // The default plug-in list is made once, here, and only read by the constructor.
  bind_exporter(m, nb::list());
}
