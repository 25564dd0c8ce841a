// orvane_ovm.mmdnn_frontend: the MMdnn reader. Plug-ins and the weights file
// (a pickle) are Python; the graph file and everything else run in the core reader.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <limits>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/registry.h"
#include "mmdnn_frontend/dispatch.h"
#include "python/convert.h"
#include "python/mmdnn_frontend/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py::mmdnn {

using mmdnn_frontend::IRNode;
using mmdnn_frontend::MMdnnImporter;

namespace {

Registry<std::string, Binder>& binders() {
  static Registry<std::string, Binder> table("MMdnn reader binding");
  return table;
}

nb::object ns() { return nb::module_::import_("types").attr("SimpleNamespace"); }

nb::object shape_to_python(const mmdnn_ir::TensorShape& s) {
  nb::list dims;
  for (const auto& d : s.dim()) dims.append(ns()("size"_a = d.size(), "name"_a = d.name()));
  return ns()("dim"_a = dims, "unknown_rank"_a = s.unknown_rank());
}

nb::object tensor_record_to_python(const mmdnn_ir::LiteralTensor& t) {
  return ns()("dtype"_a = static_cast<int>(t.dtype()), "tensor_shape"_a = shape_to_python(t.tensor_shape()),
              "tensor_content"_a = nb::bytes(t.tensor_content().data(), t.tensor_content().size()));
}

template <typename R, typename F>
nb::list list_of(const R& items, F&& f) {
  nb::list out;
  for (const auto& x : items) out.append(f(x));
  return out;
}

// Every field reads as its default when the value does not hold it, as on a message.
nb::object attr_to_python(const mmdnn_ir::AttrValue& v) {
  const auto& l = v.list();
  nb::object list = ns()(
      "s"_a = list_of(l.s(), [](const std::string& s) { return nb::bytes(s.data(), s.size()); }),
      "i"_a = list_of(l.i(), [](int64_t x) { return nb::int_(x); }),
      "f"_a = list_of(l.f(), [](float x) { return nb::float_(x); }),
      "b"_a = list_of(l.b(), [](bool x) { return nb::bool_(x); }),
      "type"_a = list_of(l.type(), [](int x) { return nb::int_(x); }),
      "shape"_a = list_of(l.shape(), [](const mmdnn_ir::TensorShape& s) { return shape_to_python(s); }),
      "tensor"_a = list_of(l.tensor(), [](const mmdnn_ir::LiteralTensor& t) { return tensor_record_to_python(t); }));
  return ns()("list"_a = list, "s"_a = nb::bytes(v.s().data(), v.s().size()), "i"_a = v.i(), "f"_a = v.f(),
              "b"_a = v.b(), "type"_a = static_cast<int>(v.type()), "shape"_a = shape_to_python(v.shape()),
              "tensor"_a = tensor_record_to_python(v.tensor()));
}

nb::object graph_of(PyMMdnnImporter& self) { return nb::cast(self.reader->nxgraph); }

nb::object record_of(PyMMdnnImporter& self, const std::string& name) {
  return graph_of(self).attr("nodes")[nb::str(name.c_str(), name.size())];
}

// The weights dictionary as plain tensors: text keys, dictionaries of arrays.
mmdnn_frontend::Weights weights_from_python(nb::handle w) {
  if (!nb::isinstance<nb::dict>(w)) throw TypeError("MMdnn weights must be a dict");
  mmdnn_frontend::Weights out;
  nb::object asarray = numpy().attr("asarray");
  for (const auto& [key, params] : mapping_items(w, "MMdnn weights must be a dict")) {
    if (!nb::isinstance<nb::str>(key)) throw TypeError("MMdnn weights are keyed by node name");
    mmdnn_frontend::NodeWeights node;
    if (nb::isinstance<nb::dict>(params)) {
      for (const auto& [pname, array] : mapping_items(params, "MMdnn weight parameters must be a dict")) {
        if (!nb::isinstance<nb::str>(pname)) throw TypeError("MMdnn weight parameters are keyed by name");
        node.emplace_back(nb::cast<std::string>(pname), tensor_from_python(asarray(array)));
      }
    }
    out.emplace_back(nb::cast<std::string>(key), std::move(node));
  }
  return out;
}

// The IR graph from a path prefix (the ".pb" file, weights from the ".npy" file
// beside it) or from a graph object given in its place, which has no weights.
mmdnn_frontend::IRGraph load_ir(PyMMdnnImporter* self, nb::handle prefix) {
  if (nb::isinstance<nb::str>(prefix)) {
    const std::string path = nb::cast<std::string>(prefix);
    mmdnn_frontend::IRGraph graph = MMdnnImporter::load_graph(path + ".pb");
    self->weights = nb::module_::import_("orvane_ovm._safe_weights").attr("load_weights")(prefix + nb::str(".npy"));
    return graph;
  }
  if (!nb::hasattr(prefix, "SerializeToString"))
    throw TypeError("the MMdnn graph prefix must be a str or an IR GraphDef, not " + py_type_name(prefix));
  nb::object data = prefix.attr("SerializeToString")();
  if (!nb::isinstance<nb::bytes>(data)) throw TypeError("the MMdnn IR graph did not serialize to bytes");
  nb::bytes bytes = nb::borrow<nb::bytes>(data);
  self->graph = nb::borrow(prefix);
  self->weights = nb::dict();
  return MMdnnImporter::parse_graph(std::string(bytes.c_str(), bytes.size()), "given in memory");
}

void init_importer(PyMMdnnImporter* self, nb::handle graph_prefix, nb::handle default_shape, nb::handle user_ops) {
  new (self) PyMMdnnImporter();
  nb::object me = nb::find(self);
  // Plug-ins are constructed with the reader while it is being built.
  nb::inst_mark_ready(me);
  self->weights = nb::none();
  self->default_shape = nb::none();
  self->log_path = nb::none();

  nb::object prefix = nb::borrow(graph_prefix);
  for (const nb::object& module : sequence_items(user_ops, "user_ops")) {
    if (!nb::hasattr(module, "MMdnnImporter")) continue;
    nb::object plugin = module.attr("MMdnnImporter")(me);
    if (nb::hasattr(plugin, "process_graph")) prefix = plugin.attr("process_graph")(prefix);
    self->user_ops.append(plugin);
  }
  mmdnn_frontend::IRGraph graph = load_ir(self, prefix);
  mmdnn_frontend::Weights weights = weights_from_python(self->weights);
  self->default_shape = nb::borrow(default_shape);
  self->reader = std::make_unique<MMdnnImporter>(std::move(graph), std::move(weights));
  self->reader->host_object = me.ptr();

  self->reader->node_alias = [self](const std::string& name) -> std::optional<std::string> {
    nb::str key(name.c_str(), name.size());
    if (!self->node_alias.contains(key)) return std::nullopt;
    return nb::cast<std::string>(nb::str(self->node_alias[key]));
  };
  // Plug-in handlers receive the node as Python sees it.
  self->reader->plugin_handler = [self](size_t index, const IRNode& node) {
    const std::string method = "import_" + node.op();
    for (nb::handle plugin : self->user_ops) {
      if (!nb::hasattr(plugin, method.c_str())) continue;
      plugin.attr(method.c_str())(node_to_python(*self->reader, static_cast<int>(index)));
      return true;
    }
    return false;
  };
  self->reader->log = [](mmdnn_frontend::LogLevel level, const std::string& line) {
    nb::object logger = nb::module_::import_("logging").attr("getLogger")("orvane_ovm");
    logger.attr(level == mmdnn_frontend::LogLevel::Warning ? "warning" : "info")(line);
  };

  self->log_path = nb::module_::import_("orvane_ovm.toolkit").attr("setup_logger")();
  self->reader->log_path = nb::cast<std::string>(nb::str(self->log_path));
}

nb::tuple create_nodes(PyMMdnnImporter& self) {
  ImportResult r = guarded([&] { return self.reader->create_nodes(); });
  return nb::make_tuple(graph_of(self), strings_to_list(r.inputs), strings_to_list(r.outputs));
}

// Plug-ins hold the reader they were made with: let the collector see the cycle.
int reader_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  PyMMdnnImporter* r = nb::inst_ptr<PyMMdnnImporter>(self);
  Py_VISIT(r->user_ops.ptr());
  Py_VISIT(r->node_alias.ptr());
  return 0;
}

int reader_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  PyMMdnnImporter* r = nb::inst_ptr<PyMMdnnImporter>(self);
  r->user_ops.clear();
  r->node_alias.clear();
  return 0;
}

PyType_Slot reader_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(reader_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(reader_clear)},
                              {0, nullptr}};

// A layer record as given by a caller: a record of the graph or any mapping.
Attributes layer_from_python(nb::handle layer) {
  if (!nb::hasattr(layer, "keys")) throw TypeError("dnn_node must be a layer record (a mapping), not " + py_type_name(layer));
  return record_from_mapping(layer);
}

template <Value (MMdnnImporter::*Evaluate)(const Attributes&)>
void def_value(ReaderClass& cls, const char* name) {
  cls.def(
      name,
      [](PyMMdnnImporter& s, nb::handle layer) {
        Attributes rec = layer_from_python(layer);
        return value_to_python(guarded([&] { return ((*s.reader).*Evaluate)(rec); }));
      },
      "dnn_node"_a);
}

void bind(nb::module_& m) {
  ReaderClass cls(m, "MMdnnImporter", nb::dynamic_attr(), nb::type_slots(reader_slots));
  cls.doc() = "Reads an MMdnn IR model (graph .pb and weights .npy) into a layer graph.";
  cls.def("__init__", &init_importer, "graph_prefix"_a, "default_shape"_a = nb::none(), "user_ops"_a = nb::list())
      .def("run", &create_nodes)
      .def("create_nodes", &create_nodes)
      .def("get_output_nodes", [](PyMMdnnImporter& s) { return strings_to_list(s.reader->get_output_nodes()); })
      .def(
          "get_pad_input",
          [](PyMMdnnImporter& s, nb::handle pad_node) {
            MMdnnImporter::PadInput p = s.reader->get_pad_input(layer_from_python(pad_node));
            return nb::make_tuple(ints_to_list(p.head), ints_to_list(p.tail), ints_to_list(p.input_shape), p.input);
          },
          "pad_node"_a)
      .def_static(
          "get_dnn_node_input",
          [](nb::handle node, int64_t idx) { return MMdnnImporter::get_dnn_node_input(node_from_python(nullptr, node), idx); },
          "dnn_node"_a, "idx"_a)
      .def(
          "get_node_by_name",
          [](PyMMdnnImporter& s, const std::string& name) { return record_of(s, s.reader->node_name_by_name(name)); },
          "node_name"_a)
      .def(
          "get_node_from_graph",
          [](PyMMdnnImporter& s, nb::handle node, int64_t idx) {
            IRNode n = node_from_python(s.reader.get(), node);
            return record_of(s, guarded([&] { return s.reader->node_name_from_graph(n, idx); }));
          },
          "dnn_node"_a, "idx"_a)
      .def(
          "get_numpy_from_tf_tensor",
          [](PyMMdnnImporter& s, nb::handle tf_tensor) {
            MMdnnImporter::DecodedTensor d = s.reader->get_numpy_from_tf_tensor(literal_from_python(tf_tensor));
            return nb::make_tuple(tensor_to_python(d.array), dtype_to_python(d.dtype), ints_to_list(d.extents));
          },
          "tf_tensor"_a)
      .def_static(
          "tensor_shape_to_list",
          [](nb::handle shapes) { return ints_to_list(MMdnnImporter::tensor_shape_to_list(shape_from_python(shapes))); },
          "shapes"_a);
  def_value<&MMdnnImporter::get_value_stack>(cls, "get_value_stack");
  def_value<&MMdnnImporter::get_value_constant>(cls, "get_value_constant");
  def_value<&MMdnnImporter::get_value_reshape>(cls, "get_value_reshape");
  def_value<&MMdnnImporter::get_value_shape_of>(cls, "get_value_shape_of");
  def_value<&MMdnnImporter::get_value_slice>(cls, "get_value_slice");
  def_value<&MMdnnImporter::get_value_sub>(cls, "get_value_sub");
  cls.def("gen_name", [](PyMMdnnImporter& s, const std::string& name) { return s.reader->gen_name(name); }, "name"_a)
      .def(
          "add_weight",
          [](PyMMdnnImporter& s, const std::string& name, nb::handle tensor, const std::string& op_node) {
            s.reader->add_weight(name, tensor_from_python(tensor), op_node);
          },
          "weight_name"_a, "weight_tensor"_a, "op_node"_a)
      .def_static(
          "get_output_shape",
          [](nb::handle node, int64_t idx) {
            return ints_to_list(MMdnnImporter::get_output_shape(node_from_python(nullptr, node), idx));
          },
          "dnn_node"_a, "shape_idx"_a);
  // The shared handlers that also take the layer kind to produce.
  using Shared = void (MMdnnImporter::*)(const IRNode&, const std::string&);
  for (auto [name, method] : {std::pair<const char*, Shared>{"import_unary", &MMdnnImporter::import_unary},
                              {"import_binary", &MMdnnImporter::import_binary},
                              {"import_reduce", &MMdnnImporter::import_reduce}}) {
    cls.def(
        name,
        [method](PyMMdnnImporter& s, nb::handle node, const std::string& kind) {
          IRNode n = node_from_python(s.reader.get(), node);
          guarded([&] { ((*s.reader).*method)(n, kind); });
        },
        "dnn_node"_a, "op_name"_a);
  }
  cls.def(
         "import_unknown",
         [](PyMMdnnImporter& s, nb::handle node) {
           IRNode n = node_from_python(s.reader.get(), node);
           guarded([&] { s.reader->import_unknown(n); });
         },
         "dnn_node"_a)
      .def_prop_ro("graph",
                   [](PyMMdnnImporter& s) -> nb::object {
                     if (s.graph.is_valid()) return s.graph;
                     nb::list nodes;
                     for (int k = 0; k < s.reader->graph.node_size(); ++k) nodes.append(node_to_python(*s.reader, k));
                     return ns()("node"_a = nodes);
                   })
      .def_prop_ro("nxgraph", [](PyMMdnnImporter& s) { return graph_of(s); })
      .def_prop_ro("user_ops", [](PyMMdnnImporter& s) { return s.user_ops; })
      .def_prop_ro("weights", [](PyMMdnnImporter& s) { return s.weights; })
      .def_prop_ro("default_shape", [](PyMMdnnImporter& s) { return s.default_shape; })
      .def_prop_ro("node_alias", [](PyMMdnnImporter& s) { return s.node_alias; })
      .def_prop_ro("input_nodes", [](PyMMdnnImporter& s) { return strings_to_list(s.reader->input_nodes); })
      .def_prop_ro("output_nodes", [](PyMMdnnImporter& s) { return strings_to_list(s.reader->output_nodes); })
      .def_prop_ro("node_name_read", [](PyMMdnnImporter& s) { return s.reader->node_name_read; })
      .def_prop_ro("log_path", [](PyMMdnnImporter& s) { return s.log_path; });

  // One method per registered one-node handler.
  static std::vector<std::string> methods;
  static std::vector<std::string> names = mmdnn_frontend::handler_names();
  if (methods.empty())
    for (const std::string& n : names) methods.push_back("import_" + n);
  for (size_t k = 0; k < names.size(); ++k) {
    mmdnn_frontend::Handler h = mmdnn_frontend::find_handler(names[k]);
    cls.def(
        methods[k].c_str(),
        [h](PyMMdnnImporter& s, nb::handle node) {
          IRNode n = node_from_python(s.reader.get(), node);
          guarded([&] { h(*s.reader, n); });
        },
        "dnn_node"_a);
  }
  for (const auto& [name, bind] : binders().entries()) bind(cls);
}

}  // namespace

BindingRegistration::BindingRegistration(std::string_view name, Binder binder) { binders().enrol(std::string(name), binder); }

nb::object node_to_python(const MMdnnImporter& reader, int index) {
  const IRNode& node = reader.graph.node(index);
  nb::list inputs = strings_to_list({node.input().begin(), node.input().end()});
  nb::dict attrs;
  for (const auto& [k, v] : node.attr()) attrs[nb::str(k.c_str(), k.size())] = attr_to_python(v);
  // A missing attribute reads as an empty value, as on the IR message.
  nb::object empty = attr_to_python(mmdnn_ir::AttrValue());
  nb::object factory = nb::module_::import_("itertools").attr("repeat")(empty).attr("__next__");
  nb::object attr = nb::module_::import_("collections").attr("defaultdict")(factory, attrs);
  return ns()("name"_a = node.name(), "op"_a = node.op(), "input"_a = inputs, "attr"_a = attr, "_index"_a = index);
}

namespace {

// A message of the IR schema given as a protocol-buffer object of any binding:
// read through its serialized form. False when `obj` is not such an object.
template <typename Message>
bool parse_message(nb::handle obj, Message& out, const char* what) {
  if (!nb::hasattr(obj, "SerializeToString")) return false;
  nb::object data = obj.attr("SerializeToString")();
  if (!nb::isinstance<nb::bytes>(data)) throw TypeError(std::string(what) + " did not serialize to bytes");
  nb::bytes b = nb::borrow<nb::bytes>(data);
  if (b.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !out.ParseFromArray(b.c_str(), static_cast<int>(b.size())))
    throw ValueError(std::string("not an MMdnn IR ") + what);
  return true;
}

void require_attrs(nb::handle obj, std::initializer_list<const char*> names, const char* what) {
  for (const char* n : names)
    if (!nb::hasattr(obj, n))
      throw TypeError(std::string(what) + " must be an IR " + what + " record (with " + n + "), not " + py_type_name(obj));
}

// The `_output_shapes` of a node record that did not come from a reader.
void output_shapes_from_python(nb::handle node, IRNode& out) {
  if (!nb::hasattr(node, "attr")) return;
  nb::object attr = node.attr("attr");
  if (!PySequence_Check(attr.ptr()) && !PyMapping_Check(attr.ptr())) throw TypeError("the attr of an IR node must be a mapping");
  const int has = PySequence_Contains(attr.ptr(), nb::str("_output_shapes").ptr());
  if (has < 0) throw nb::python_error();
  if (!has) return;
  nb::object value = attr["_output_shapes"];
  mmdnn_ir::AttrValue& dst = (*out.mutable_attr())["_output_shapes"];
  if (parse_message(value, dst, "attribute value")) return;
  require_attrs(value, {"list"}, "attribute value");
  auto* shapes = dst.mutable_list()->mutable_shape();
  for (const nb::object& s : sequence_items(value.attr("list").attr("shape"), "the shapes of _output_shapes"))
    *shapes->Add() = shape_from_python(s);
}

}  // namespace

mmdnn_ir::TensorShape shape_from_python(nb::handle shape) {
  mmdnn_ir::TensorShape out;
  if (parse_message(shape, out, "tensor shape")) return out;
  require_attrs(shape, {"dim"}, "shape");
  for (const nb::object& d : sequence_items(shape.attr("dim"), "the dim of a shape")) {
    require_attrs(d, {"size"}, "dimension");
    out.add_dim()->set_size(int_from_python(d.attr("size"), "a dimension's size"));
  }
  return out;
}

mmdnn_ir::LiteralTensor literal_from_python(nb::handle tensor) {
  mmdnn_ir::LiteralTensor out;
  if (parse_message(tensor, out, "tensor record")) return out;
  require_attrs(tensor, {"dtype", "tensor_shape", "tensor_content"}, "tensor");
  const int64_t code = int_from_python(tensor.attr("dtype"), "a tensor's dtype");
  if (code != static_cast<int32_t>(code))
    throw ValueError("unknown tensor dtype code " + std::to_string(code));
  out.set_dtype(static_cast<mmdnn_ir::DataType>(code));
  *out.mutable_tensor_shape() = shape_from_python(tensor.attr("tensor_shape"));
  nb::object content = tensor.attr("tensor_content");
  if (!nb::isinstance<nb::bytes>(content)) throw TypeError("tensor_content must be bytes, not " + py_type_name(content));
  nb::bytes b = nb::borrow<nb::bytes>(content);
  out.set_tensor_content(std::string(b.c_str(), b.size()));
  return out;
}

IRNode node_from_python(const MMdnnImporter* reader, nb::handle node) {
  IRNode out;
  if (parse_message(node, out, "node")) return out;
  require_attrs(node, {"name", "input"}, "node");
  // A node that came from this reader's graph keeps its attributes whole; the
  // caller may have edited its name, op and inputs.
  bool ours = false;
  if (reader && nb::hasattr(node, "_index")) {
    const int64_t k = int_from_python(node.attr("_index"), "_index");
    if (k >= 0 && k < reader->graph.node_size()) {
      out = reader->graph.node(static_cast<int>(k));
      out.clear_input();
      ours = true;
    }
  }
  if (!ours) output_shapes_from_python(node, out);
  out.set_name(nb::cast<std::string>(nb::str(node.attr("name"))));
  out.set_op(nb::cast<std::string>(nb::str(nb::getattr(node, "op", nb::str("")))));
  for (const nb::object& s : sequence_items(node.attr("input"), "the input of an IR node"))
    out.add_input(nb::cast<std::string>(nb::str(s)));
  return out;
}

void raise_shape_error(const mmdnn_frontend::ShapeCheckError& e) {
  nb::object cause = nb::handle(PyExc_AssertionError)(e.cause());
  nb::object err = nb::module_::import_("orvane.engine.errors").attr("ShapePropagationError")(e.graph(), e.node_name());
  // The failed check shows as the direct cause of this error.
  PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
  PyException_SetContext(err.ptr(), cause.release().ptr());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw nb::python_error();
}

}  // namespace ovm::py::mmdnn

NB_MODULE(mmdnn_frontend, m) {
  using namespace ovm::py;
  using namespace ovm;
  require_core();
  m.doc() = "The MMdnn reader: MMdnnImporter.";
  // Bound in this order when the module loads.
  m.attr("logging") = nb::module_::import_("logging");
  m.attr("math") = nb::module_::import_("math");
  // The IR schema's message classes, built from the schema the reader uses.
  const std::string schema = mmdnn_frontend::MMdnnImporter::schema_descriptor();
  m.attr("graph_mmdnn") =
      nb::module_::import_("orvane_ovm._mmdnn_ir").attr("build")(nb::bytes(schema.data(), schema.size()));
  // The C++ layer graph takes NetworkX's place.
  m.attr("nx") = nb::module_::import_("orvane_ovm._core");
  m.attr("np") = numpy();
  m.attr("rt") = nb::module_::import_("orvane.engine");
  nb::object toolkit = nb::module_::import_("orvane_ovm.toolkit");
  for (const char* name : {"gen_ssd_output", "pad_kernel", "setup_logger"}) {
    if (!nb::hasattr(toolkit, name))
      throw ImportError(std::string("cannot import name '") + name + "' from 'orvane_ovm.toolkit'");
    m.attr(name) = toolkit.attr(name);
  }
  m.def(
      "load_protobuf_from_file",
      [](nb::handle container, const std::string& filename) {
        if (!nb::hasattr(container, "ParseFromString"))
          throw TypeError("container must be a protocol-buffer message, not " + py_type_name(container));
        const std::string data = mmdnn_frontend::MMdnnImporter::read_graph_file(filename);
        container.attr("ParseFromString")(nb::bytes(data.data(), data.size()));
        return nb::borrow(container);
      },
      "container"_a, "filename"_a, "Reads the protocol-buffer file `filename` into `container` and returns it.");
  mmdnn::bind(m);
}
