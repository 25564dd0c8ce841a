// orvane_ovm.mmdnn_frontend: the MMdnn reader. Plug-ins and the weights file
// (a pickle) are Python; the graph file and everything else run in the core reader.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "core/keys.h"
#include "core/registry.h"
#include "core/wiring.h"
#include "mmdnn_frontend/dispatch.h"
#include "python/convert.h"
#include "python/mmdnn_frontend/bindings.h"
#include "python/overrides.h"
#include "python/reader_object.h"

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

// The IR schema's message classes, as the module binds them.
nb::object ir_schema() { return nb::module_::import_("orvane_ovm.mmdnn_frontend").attr("graph_mmdnn"); }

template <typename Message>
nb::object message_to_python(const char* type, const Message& m) {
  const std::string data = m.SerializeAsString();
  return ir_schema().attr(type).attr("FromString")(nb::bytes(data.data(), data.size()));
}

nb::object graph_of(PyMMdnnImporter& self) { return nb::cast(self.core().nxgraph); }

nb::object record_of(PyMMdnnImporter& self, const std::string& name) {
  return graph_of(self).attr("nodes")[nb::str(name.c_str(), name.size())];
}

// The caller's input list into the core, and the core's back into that list.
void take_names(PyMMdnnImporter& self) { self.core().input_nodes = strings_from_python(self.input_nodes); }
void publish_names(PyMMdnnImporter& self) {
  nb::slice all{nb::none(), nb::none(), nb::none()};
  self.input_nodes.attr("__setitem__")(all, strings_to_list(self.core().input_nodes));
}

// A Python handler sees and may change the input list as it stands; the core
// takes the list back whether or not the handler succeeds.
void call_with_names(PyMMdnnImporter& self, nb::handle handler, nb::handle message) {
  publish_names(self);
  try {
    handler(message);
  } catch (...) {
    take_names(self);
    throw;
  }
  take_names(self);
}

// Runs one step of the core reader on the name lists as they stand; the list
// is written back whether or not the step succeeds, as the layers it added stay.
template <typename Fn>
auto with_core(PyMMdnnImporter& self, Fn&& fn) -> decltype(fn(self.core())) {
  MMdnnImporter& r = self.core();
  take_names(self);
  // A handler may hold an input's record while a later import removes the layer.
  const std::shared_ptr<LayerGraph> graph_keep = r.nxgraph;
  LayerGraph::RecordHold hold(*graph_keep);
  try {
    if constexpr (std::is_void_v<decltype(fn(r))>) {
      guarded([&] { fn(r); });
      publish_names(self);
    } else {
      auto result = guarded([&] { return fn(r); });
      publish_names(self);
      return result;
    }
  } catch (...) {
    if (self.reader) publish_names(self);
    throw;
  }
}

// The weights dictionary as plain tensors: text keys, dictionaries of arrays.
// Entries that are not dictionaries are named in `not_dicts`, for the node that
// reads one to refuse it.
mmdnn_frontend::Weights weights_from_python(nb::handle w, std::unordered_map<std::string, std::string>& not_dicts) {
  if (!nb::isinstance<nb::dict>(w)) throw TypeError("MMdnn weights must be a dict");
  mmdnn_frontend::Weights out;
  nb::object asarray = numpy().attr("asarray");
  for (const auto& [key, params] : mapping_items(w, "MMdnn weights must be a dict")) {
    if (!nb::isinstance<nb::str>(key)) throw TypeError("MMdnn weights are keyed by node name");
    mmdnn_frontend::NodeWeights node;
    if (nb::isinstance<nb::dict>(params)) {
      for (const auto& [pname, array] : mapping_items(params, "MMdnn weight parameters must be a dict")) {
        if (!nb::isinstance<nb::str>(pname))
          throw TypeError("MMdnn weight parameters are keyed by name: the entry of node " +
                          nb::cast<std::string>(key) + " in the weights file has a key of type " +
                          py_type_name(pname));
        nb::object values = asarray(array);
        // Objects have no place in a layer: the node that reads them is refused,
        // naming the parameter (an unused node's entry stays harmless).
        if (nb::cast<std::string>(values.attr("dtype").attr("kind")) == "O") {
          not_dicts[nb::cast<std::string>(key)] = "a dictionary whose \"" + nb::cast<std::string>(pname) +
                                                  "\" is a " + py_type_name(array) + ", not an array of numbers";
          continue;
        }
        node.emplace_back(nb::cast<std::string>(pname), tensor_from_python(values));
      }
    } else {
      not_dicts[nb::cast<std::string>(key)] = "a " + py_type_name(params) + ", not a dictionary of named arrays";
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

void construct(PyMMdnnImporter* self, nb::handle me, nb::handle graph_prefix, nb::handle default_shape,
               nb::handle user_ops) {
  // The core reader comes first: a plug-in may use the reader it is made with.
  self->reader = std::make_unique<MMdnnImporter>(mmdnn_frontend::IRGraph(), mmdnn_frontend::Weights());
  MMdnnImporter& core = *self->reader;
  core.host_object = me.ptr();
  core.node_alias = [self](const std::string& name) -> std::optional<std::string> {
    nb::str key(name.c_str(), name.size());
    if (!self->node_alias.contains(key)) return std::nullopt;
    return nb::cast<std::string>(nb::str(self->node_alias[key]));
  };
  // Plug-in handlers receive the node as a message of the IR schema, and see
  // and change the input list as it stands.
  core.plugin_handler = [self](size_t index, const IRNode& node) -> std::optional<std::string> {
    const std::string method = "import_" + node.op();
    for (nb::handle plugin : self->user_ops) {
      if (!nb::hasattr(plugin, method.c_str())) continue;
      nb::object handler = plugin.attr(method.c_str());
      call_with_names(*self, handler, node_to_python(self->core(), static_cast<int>(index)));
      // The reader's own handlers read the kind of the layers they consume: a
      // layer left without one is the plug-in's to mend, and said so here.
      const std::string who = plugin_name(plugin);
      LayerGraph& g = *self->core().nxgraph;
      if (g.has_node(node.name())) {
        const Value* op = g.attrs(node.name()).find(keys::op);
        if (!op || !op->is_string())
          throw ValueError(plugin_layer_fault(node.name(), {}, who, keys::op));
        self->plugin_layers.emplace_back(node.name(), who);
      }
      return who;
    }
    return std::nullopt;
  };
  // The reader's own handlers are called by name: a subclass (or an attribute
  // of the object) may replace one, in the dispatch and in on-demand imports.
  core.own_override = [self](const IRNode& node) -> std::optional<std::string> {
    const std::string method = "import_" + node.op();
    nb::object handler = overriding_method(nb::find(self), nb::type<PyMMdnnImporter>(), method.c_str());
    if (!handler.is_valid()) return std::nullopt;
    call_with_names(*self, handler, message_to_python("NodeDef", node));
    return method + " of " + py_type_name(nb::find(self));
  };
  core.log = &log_to_python<mmdnn_frontend::LogLevel>;

  nb::object prefix = nb::borrow(graph_prefix);
  for (const nb::object& module : sequence_items(user_ops, "user_ops")) {
    if (!nb::hasattr(module, "MMdnnImporter")) continue;
    nb::object plugin = module.attr("MMdnnImporter")(me);
    if (nb::hasattr(plugin, "process_graph")) prefix = plugin.attr("process_graph")(prefix);
    self->user_ops.append(plugin);
  }
  mmdnn_frontend::IRGraph graph = load_ir(self, prefix);
  std::unordered_map<std::string, std::string> not_dicts;
  mmdnn_frontend::Weights weights = weights_from_python(self->weights, not_dicts);
  core.graph = std::move(graph);
  if (nb::isinstance<nb::str>(prefix)) {
    core.graph_file = nb::cast<std::string>(prefix) + ".pb";
    // The weights came from a file only when there was one to read.
    std::error_code ec;
    const std::string npy = nb::cast<std::string>(prefix) + ".npy";
    if (std::filesystem::exists(npy, ec)) core.weights_file = npy;
  }
  core.weights = std::move(weights);
  core.weights_not_dicts = std::move(not_dicts);
  self->default_shape = nb::borrow(default_shape);
  setup_logger(*self);
}

void init_importer(PyMMdnnImporter* self, nb::handle graph_prefix, nb::handle default_shape, nb::handle user_ops) {
  init_reader(self, [&](nb::handle me) { construct(self, me, graph_prefix, default_shape, user_ops); });
}

nb::tuple create_nodes(PyMMdnnImporter& self) {
  ImportResult r = with_core(self, [](MMdnnImporter& core) { return core.create_nodes(); });
  self.output_nodes = strings_to_list(r.outputs);
  return nb::make_tuple(graph_of(self), self.input_nodes, self.output_nodes);
}

// Plug-ins hold the reader they were made with: let the collector see the cycle.
int reader_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  PyMMdnnImporter* r = nb::inst_ptr<PyMMdnnImporter>(self);
  Py_VISIT(r->user_ops.ptr());
  Py_VISIT(r->node_alias.ptr());
  Py_VISIT(r->input_nodes.ptr());
  Py_VISIT(r->output_nodes.ptr());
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
        return value_to_python(with_core(s, [&](MMdnnImporter& r) { return (r.*Evaluate)(rec); }));
      },
      "dnn_node"_a);
}

void bind(nb::module_& m) {
  ReaderClass cls(m, "MMdnnImporter", nb::dynamic_attr(), nb::type_slots(reader_slots));
  cls.doc() = "Reads an MMdnn IR model (graph .pb and weights .npy) into a layer graph.";
  cls.def("__init__", &init_importer, "graph_prefix"_a, "default_shape"_a = nb::none(), "user_ops"_a = nb::list())
      .def("run", &create_nodes)
      .def("create_nodes", &create_nodes)
      .def("get_output_nodes",
           [](PyMMdnnImporter& s) {
             return strings_to_list(with_core(s, [](MMdnnImporter& r) { return r.get_output_nodes(); }));
           })
      .def(
          "get_pad_input",
          [](PyMMdnnImporter& s, nb::handle pad_node) {
            Attributes pad = layer_from_python(pad_node);
            MMdnnImporter::PadInput p = with_core(s, [&](MMdnnImporter& r) { return r.get_pad_input(pad); });
            return nb::make_tuple(ints_to_list(p.head), ints_to_list(p.tail), ints_to_list(p.input_shape), p.input);
          },
          "pad_node"_a)
      .def_static(
          "get_dnn_node_input",
          [](nb::handle node, nb::handle idx) {
            return MMdnnImporter::get_dnn_node_input(node_from_python(node), int_from_python(idx, "idx"));
          },
          "dnn_node"_a, "idx"_a)
      .def(
          "get_node_by_name",
          [](PyMMdnnImporter& s, const std::string& name) {
            return record_of(s, with_core(s, [&](MMdnnImporter& r) { return r.node_name_by_name(name); }));
          },
          "node_name"_a)
      .def(
          "get_node_from_graph",
          [](PyMMdnnImporter& s, nb::handle node, nb::handle idx) {
            IRNode n = node_from_python(node);
            const int64_t k = int_from_python(idx, "idx");
            return record_of(s, with_core(s, [&](MMdnnImporter& r) { return r.node_name_from_graph(n, k); }));
          },
          "dnn_node"_a, "idx"_a)
      .def(
          "get_numpy_from_tf_tensor",
          [](PyMMdnnImporter& s, nb::handle tf_tensor) {
            MMdnnImporter::DecodedTensor d = s.core().get_numpy_from_tf_tensor(literal_from_python(tf_tensor));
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
  cls.def("gen_name", [](PyMMdnnImporter& s, const std::string& name) { return s.core().gen_name(name); }, "name"_a)
      .def(
          "add_weight",
          [](PyMMdnnImporter& s, const std::string& name, nb::handle tensor, const std::string& op_node) {
            if (!nb::isinstance(tensor, numpy().attr("ndarray")))
              throw TypeError("weight_tensor must be a NumPy array, not " + py_type_name(tensor));
            Tensor t = tensor_from_python(tensor);
            with_core(s, [&](MMdnnImporter& r) { r.add_weight(name, t, op_node); });
          },
          "weight_name"_a, "weight_tensor"_a.none(), "op_node"_a)
      .def_static(
          "get_output_shape",
          [](nb::handle node, nb::handle idx) {
            return ints_to_list(
                MMdnnImporter::get_output_shape(node_from_python(node), int_from_python(idx, "shape_idx")));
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
          IRNode n = node_from_python(node);
          with_core(s, [&](MMdnnImporter& r) { (r.*method)(n, kind); });
        },
        "dnn_node"_a, "op_name"_a);
  }
  cls.def(
         "import_unknown",
         [](PyMMdnnImporter& s, nb::handle node) {
           IRNode n = node_from_python(node);
           with_core(s, [&](MMdnnImporter& r) { r.import_unknown(n); });
         },
         "dnn_node"_a)
      .def_prop_ro("graph",
                   [](PyMMdnnImporter& s) -> nb::object {
                     if (s.graph.is_valid()) return s.graph;
                     return message_to_python("GraphDef", s.core().graph);
                   })
      .def_prop_ro("nxgraph", [](PyMMdnnImporter& s) { return graph_of(s); })
      .def_prop_ro("user_ops", [](PyMMdnnImporter& s) { return s.user_ops; })
      .def_prop_ro("weights", [](PyMMdnnImporter& s) { return s.weights; })
      .def_prop_ro("default_shape", [](PyMMdnnImporter& s) { return s.default_shape; })
      .def_prop_ro("node_alias", [](PyMMdnnImporter& s) { return s.node_alias; })
      .def_prop_ro("input_nodes", [](PyMMdnnImporter& s) { return s.input_nodes; })
      .def_prop_ro("output_nodes", [](PyMMdnnImporter& s) { return s.output_nodes; })
      .def_prop_ro("node_name_read", [](PyMMdnnImporter& s) { return s.core().node_name_read; })
      .def_prop_ro("log_path", [](PyMMdnnImporter& s) { return s.log_path; })
      // For the conversion object: the layers that stand in for operators.
      .def_prop_ro("_stand_ins", [](PyMMdnnImporter& s) { return stand_ins_to_python(s.core().stand_ins); })
      .def_prop_ro("_plugin_layers", [](PyMMdnnImporter& s) { return stand_ins_to_python(s.plugin_layers); });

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
          IRNode n = node_from_python(node);
          with_core(s, [&](MMdnnImporter& r) { h(r, n); });
        },
        // The one handler whose node argument has another name.
        nb::arg(names[k] == "Max" ? "operator" : "dnn_node"));
  }
  for (const auto& [name, bind] : binders().entries()) bind(cls);
}

}  // namespace

BindingRegistration::BindingRegistration(std::string_view name, Binder binder) { binders().enrol(std::string(name), binder); }

MMdnnImporter& PyMMdnnImporter::core() {
  if (!reader) throw AttributeError("this MMdnnImporter cannot be used: its construction failed");
  return *reader;
}

nb::object node_to_python(const MMdnnImporter& reader, int index) {
  return message_to_python("NodeDef", reader.graph.node(index));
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

// The field `name` of a record that is not a message, or an invalid object when it has none.
nb::object field(nb::handle obj, const char* name) {
  nb::object v = nb::getattr(obj, name, nb::handle());
  return v.is_valid() && !v.is_none() ? v : nb::object();
}

std::string bytes_from_python(nb::handle h, const std::string& what) {
  if (nb::isinstance<nb::bytes>(h)) {
    nb::bytes b = nb::borrow<nb::bytes>(h);
    return std::string(b.c_str(), b.size());
  }
  if (nb::isinstance<nb::str>(h)) return nb::cast<std::string>(h);
  throw TypeError(what + " must be bytes or str, not " + py_type_name(h));
}

double real_from_python(nb::handle h, const std::string& what) {
  if (!PyFloat_Check(h.ptr()) && !PyLong_Check(h.ptr()) && !nb::hasattr(h, "__float__"))
    throw TypeError(what + " must be a number, not " + py_type_name(h));
  return nb::cast<double>(nb::float_(h));
}

int32_t int32_from_python(nb::handle h, const std::string& what) {
  const int64_t v = int_from_python(h, what);
  if (v != static_cast<int32_t>(v)) throw ValueError(what + " holds " + std::to_string(v) + ", out of the int32 range");
  return static_cast<int32_t>(v);
}

mmdnn_ir::DataType data_type_from_python(nb::handle h, const std::string& what) {
  const int32_t code = int32_from_python(h, what);
  if (!mmdnn_ir::DataType_IsValid(code)) throw ValueError("unknown tensor dtype code " + std::to_string(code));
  return static_cast<mmdnn_ir::DataType>(code);
}

// The items of the sequence field `name` of `obj`, each read by `add`; nothing
// when the record has no such field.
template <typename Add>
void read_items(nb::handle obj, const char* name, const std::string& what, Add&& add) {
  nb::object v = field(obj, name);
  if (!v.is_valid()) return;
  const std::string part = "the " + std::string(name) + " of " + what;
  for (const nb::object& item : sequence_items(v, part)) add(item, part);
}

// The list value of an attribute given as a record with some of the fields
// s, i, f, b, type, shape and tensor.
void list_from_python(nb::handle list, mmdnn_ir::AttrValue::ListValue& out, const std::string& what) {
  if (parse_message(list, out, "attribute list")) return;
  read_items(list, "s", what, [&](nb::handle x, const std::string& w) { out.add_s(bytes_from_python(x, w)); });
  read_items(list, "i", what, [&](nb::handle x, const std::string& w) { out.add_i(int_from_python(x, w)); });
  read_items(list, "f", what, [&](nb::handle x, const std::string& w) {
    out.add_f(static_cast<float>(real_from_python(x, w)));
  });
  read_items(list, "b", what, [&](nb::handle x, const std::string&) { out.add_b(truth(x)); });
  read_items(list, "type", what, [&](nb::handle x, const std::string& w) { out.add_type(data_type_from_python(x, w)); });
  read_items(list, "shape", what, [&](nb::handle x, const std::string&) { *out.add_shape() = shape_from_python(x); });
  read_items(list, "tensor", what, [&](nb::handle x, const std::string&) { *out.add_tensor() = literal_from_python(x); });
}

// An attribute value given as a record rather than a message. A record may
// carry several of the value's alternatives (one made from a message does, with
// defaults in the others): the first that holds something other than its
// default is the value, else the first it carries at all.
mmdnn_ir::AttrValue attr_value_from_python(nb::handle value, const std::string& what) {
  mmdnn_ir::AttrValue out;
  if (parse_message(value, out, "attribute value")) return out;
  static const char* const kCases[] = {"list", "s", "i", "f", "b", "type", "shape", "tensor"};
  bool chosen = false;
  for (const char* name : kCases) {
    nb::object v = field(value, name);
    if (!v.is_valid()) continue;
    const std::string w = "the " + std::string(name) + " of " + what;
    mmdnn_ir::AttrValue candidate;
    bool set = false;
    const std::string_view n = name;
    if (n == "list") {
      list_from_python(v, *candidate.mutable_list(), what);
      set = candidate.list().ByteSizeLong() > 0;
    } else if (n == "s") {
      candidate.set_s(bytes_from_python(v, w));
      set = !candidate.s().empty();
    } else if (n == "i") {
      candidate.set_i(int_from_python(v, w));
      set = candidate.i() != 0;
    } else if (n == "f") {
      candidate.set_f(static_cast<float>(real_from_python(v, w)));
      set = candidate.f() != 0;
    } else if (n == "b") {
      candidate.set_b(truth(v));
      set = candidate.b();
    } else if (n == "type") {
      candidate.set_type(data_type_from_python(v, w));
      set = candidate.type() != 0;
    } else if (n == "shape") {
      *candidate.mutable_shape() = shape_from_python(v);
      set = candidate.shape().ByteSizeLong() > 0;
    } else {
      *candidate.mutable_tensor() = literal_from_python(v);
      set = candidate.tensor().ByteSizeLong() > 0;
    }
    if (set) return candidate;
    if (!chosen) {
      out = std::move(candidate);
      chosen = true;
    }
  }
  return out;
}

// Every attribute of a node record that is not a message.
void attrs_from_python(nb::handle node, IRNode& out) {
  nb::object attr = field(node, "attr");
  if (!attr.is_valid()) return;
  const std::string name = nb::cast<std::string>(nb::str(node.attr("name")));
  for (const auto& [key, value] : mapping_items(attr, "the attr of an IR node must be a mapping")) {
    const std::string k = nb::cast<std::string>(nb::str(key));
    (*out.mutable_attr())[k] = attr_value_from_python(value, "attribute '" + k + "' of IR node " + name);
  }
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
  if (nb::object unknown = field(shape, "unknown_rank"); unknown.is_valid()) out.set_unknown_rank(truth(unknown));
  return out;
}

mmdnn_ir::LiteralTensor literal_from_python(nb::handle tensor) {
  mmdnn_ir::LiteralTensor out;
  if (parse_message(tensor, out, "tensor record")) return out;
  require_attrs(tensor, {"dtype", "tensor_shape", "tensor_content"}, "tensor");
  out.set_dtype(data_type_from_python(tensor.attr("dtype"), "a tensor's dtype"));
  *out.mutable_tensor_shape() = shape_from_python(tensor.attr("tensor_shape"));
  nb::object content = tensor.attr("tensor_content");
  if (!nb::isinstance<nb::bytes>(content)) throw TypeError("tensor_content must be bytes, not " + py_type_name(content));
  nb::bytes b = nb::borrow<nb::bytes>(content);
  out.set_tensor_content(std::string(b.c_str(), b.size()));
  // The value lists, for the records that carry them.
  const std::string w = "a tensor";
  if (nb::object v = field(tensor, "version_number"); v.is_valid())
    out.set_version_number(int32_from_python(v, "a tensor's version_number"));
  read_items(tensor, "int_val", w, [&](nb::handle x, const std::string& n) { out.add_int_val(int32_from_python(x, n)); });
  read_items(tensor, "uint_val", w, [&](nb::handle x, const std::string& n) { out.add_uint_val(int32_from_python(x, n)); });
  read_items(tensor, "int64_val", w, [&](nb::handle x, const std::string& n) { out.add_int64_val(int_from_python(x, n)); });
  read_items(tensor, "uint64_val", w, [&](nb::handle x, const std::string& n) { out.add_uint64_val(int_from_python(x, n)); });
  read_items(tensor, "float_val", w, [&](nb::handle x, const std::string& n) {
    out.add_float_val(static_cast<float>(real_from_python(x, n)));
  });
  read_items(tensor, "double_val", w, [&](nb::handle x, const std::string& n) { out.add_double_val(real_from_python(x, n)); });
  read_items(tensor, "bool_val", w, [&](nb::handle x, const std::string&) { out.add_bool_val(truth(x)); });
  read_items(tensor, "string_val", w, [&](nb::handle x, const std::string& n) { out.add_string_val(bytes_from_python(x, n)); });
  return out;
}

IRNode node_from_python(nb::handle node) {
  IRNode out;
  if (parse_message(node, out, "node")) return out;
  require_attrs(node, {"name", "input"}, "node");
  attrs_from_python(node, out);
  out.set_name(nb::cast<std::string>(nb::str(node.attr("name"))));
  out.set_op(nb::cast<std::string>(nb::str(nb::getattr(node, "op", nb::str("")))));
  for (const nb::object& s : sequence_items(node.attr("input"), "the input of an IR node"))
    out.add_input(nb::cast<std::string>(nb::str(s)));
  return out;
}

void raise_shape_error(const mmdnn_frontend::ShapeCheckError& e) {
  nb::object err = shape_error_to_python(e);
  PyErr_SetObject(err.type().ptr(), err.ptr());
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
