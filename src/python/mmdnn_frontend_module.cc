// orvane_ovm.mmdnn_frontend: the MMdnn reader. Plug-ins and the weights file
// (a pickle) are Python; the graph file and everything else run in the core reader.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "mmdnn_frontend/dispatch.h"
#include "python/convert.h"
#include "python/mmdnn_frontend/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py::mmdnn {

using mmdnn_frontend::IRNode;
using mmdnn_frontend::MMdnnImporter;

namespace {

std::vector<Binder>& binders() {
  static std::vector<Binder> list;
  return list;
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

// The weights dictionary as plain tensors: text keys, dictionaries of arrays.
mmdnn_frontend::Weights weights_from_python(nb::handle w) {
  if (!nb::isinstance<nb::dict>(w)) throw TypeError("MMdnn weights must be a dict");
  mmdnn_frontend::Weights out;
  nb::object asarray = numpy().attr("asarray");
  for (auto [key, params] : nb::borrow<nb::dict>(w)) {
    if (!nb::isinstance<nb::str>(key)) throw TypeError("MMdnn weights are keyed by node name");
    mmdnn_frontend::NodeWeights node;
    if (nb::isinstance<nb::dict>(params)) {
      for (auto [pname, array] : nb::borrow<nb::dict>(params)) {
        if (!nb::isinstance<nb::str>(pname)) throw TypeError("MMdnn weight parameters are keyed by name");
        node.emplace_back(nb::cast<std::string>(pname), tensor_from_python(asarray(array)));
      }
    }
    out.emplace_back(nb::cast<std::string>(key), std::move(node));
  }
  return out;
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
  for (nb::handle module : nb::iter(user_ops)) {
    if (!nb::hasattr(module, "MMdnnImporter")) continue;
    nb::object plugin = module.attr("MMdnnImporter")(me);
    if (nb::hasattr(plugin, "process_graph")) prefix = plugin.attr("process_graph")(prefix);
    self->user_ops.append(plugin);
  }
  if (!nb::isinstance<nb::str>(prefix))
    throw TypeError("the MMdnn graph prefix must be a str, not " +
                    nb::cast<std::string>(nb::str(prefix.type().attr("__name__"))));
  const std::string path = nb::cast<std::string>(prefix);
  mmdnn_frontend::IRGraph graph = MMdnnImporter::load_graph(path + ".pb");

  self->weights = nb::module_::import_("orvane_ovm._safe_weights").attr("load_weights")(prefix + nb::str(".npy"));
  mmdnn_frontend::Weights weights = weights_from_python(self->weights);
  self->default_shape = nb::borrow(default_shape);
  self->reader = std::make_unique<MMdnnImporter>(std::move(graph), std::move(weights));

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

void bind(nb::module_& m) {
  ReaderClass cls(m, "MMdnnImporter", nb::dynamic_attr(), nb::type_slots(reader_slots));
  cls.doc() = "Reads an MMdnn IR model (graph .pb and weights .npy) into a layer graph.";
  cls.def("__init__", &init_importer, "graph_prefix"_a, "default_shape"_a = nb::none(), "user_ops"_a = nb::list())
      .def("run", &create_nodes)
      .def("create_nodes", &create_nodes)
      .def("get_output_nodes", [](PyMMdnnImporter& s) { return s.reader->get_output_nodes(); })
      .def_static(
          "get_dnn_node_input",
          [](nb::handle node, int64_t idx) {
            nb::list inputs(node.attr("input"));
            const int64_t n = static_cast<int64_t>(nb::len(inputs));
            if (idx >= n || idx < -n)
              throw AssertionError("Bad index for accessing dnn node " + nb::cast<std::string>(nb::str(node.attr("name"))) +
                                   " op input " + std::to_string(idx));
            return nb::object(inputs[idx < 0 ? idx + n : idx]);
          },
          "dnn_node"_a, "idx"_a)
      .def(
          "get_node_by_name",
          [](PyMMdnnImporter& s, const std::string& name) {
            Attributes& rec = s.reader->get_node_by_name(name);
            for (const std::string& n : s.reader->nxgraph->nodes())
              if (&s.reader->nxgraph->attrs(n) == &rec) return graph_of(s).attr("nodes")[nb::str(n.c_str())];
            throw KeyError(name);
          },
          "node_name"_a)
      .def(
          "get_node_from_graph",
          [](PyMMdnnImporter& s, nb::handle node, int64_t idx) {
            IRNode n = node_from_python(*s.reader, node);
            Attributes& rec = guarded([&]() -> Attributes& { return s.reader->get_node_from_graph(n, idx); });
            for (const std::string& name : s.reader->nxgraph->nodes())
              if (&s.reader->nxgraph->attrs(name) == &rec) return graph_of(s).attr("nodes")[nb::str(name.c_str())];
            throw KeyError("record");
          },
          "dnn_node"_a, "idx"_a)
      .def("gen_name", [](PyMMdnnImporter& s, const std::string& name) { return s.reader->gen_name(name); }, "name"_a)
      .def(
          "add_weight",
          [](PyMMdnnImporter& s, const std::string& name, nb::handle tensor, const std::string& op_node) {
            s.reader->add_weight(name, tensor_from_python(tensor), op_node);
          },
          "weight_name"_a, "weight_tensor"_a, "op_node"_a)
      .def_static(
          "get_output_shape",
          [](nb::handle node, int64_t idx) {
            nb::object shapes = node.attr("attr")["_output_shapes"].attr("list").attr("shape");
            nb::list all(shapes);
            const int64_t n = static_cast<int64_t>(nb::len(all));
            if (idx >= n || idx < -n) throw IndexError("list index out of range");
            nb::list dims(all[idx < 0 ? idx + n : idx].attr("dim"));
            IntList out;
            for (nb::handle d : dims) {
              int64_t v = nb::cast<int64_t>(d.attr("size"));
              out.push_back(v < 0 ? -v : v);
            }
            return out;
          },
          "dnn_node"_a, "shape_idx"_a)
      .def(
          "import_unary",
          [](PyMMdnnImporter& s, nb::handle node, const std::string& kind) {
            guarded([&] { s.reader->import_unary(node_from_python(*s.reader, node), kind); });
          },
          "dnn_node"_a, "op_name"_a)
      .def(
          "import_binary",
          [](PyMMdnnImporter& s, nb::handle node, const std::string& kind) {
            guarded([&] { s.reader->import_binary(node_from_python(*s.reader, node), kind); });
          },
          "dnn_node"_a, "op_name"_a)
      .def(
          "import_unknown",
          [](PyMMdnnImporter& s, nb::handle node) {
            guarded([&] { s.reader->import_unknown(node_from_python(*s.reader, node)); });
          },
          "dnn_node"_a)
      .def_prop_ro("graph",
                   [](PyMMdnnImporter& s) {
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
        [h](PyMMdnnImporter& s, nb::handle node) { guarded([&] { h(*s.reader, node_from_python(*s.reader, node)); }); },
        "dnn_node"_a);
  }
  for (Binder b : binders()) b(cls);
}

}  // namespace

BindingRegistration::BindingRegistration(Binder binder) { binders().push_back(binder); }

nb::object node_to_python(const MMdnnImporter& reader, int index) {
  const IRNode& node = reader.graph.node(index);
  nb::list inputs;
  for (const std::string& s : node.input()) inputs.append(nb::str(s.c_str(), s.size()));
  nb::dict attrs;
  for (const auto& [k, v] : node.attr()) attrs[nb::str(k.c_str(), k.size())] = attr_to_python(v);
  // A missing attribute reads as an empty value, as on the IR message.
  nb::object empty = attr_to_python(mmdnn_ir::AttrValue());
  nb::object factory = nb::module_::import_("itertools").attr("repeat")(empty).attr("__next__");
  nb::object attr = nb::module_::import_("collections").attr("defaultdict")(factory, attrs);
  return ns()("name"_a = node.name(), "op"_a = node.op(), "input"_a = inputs, "attr"_a = attr, "_index"_a = index);
}

IRNode node_from_python(const MMdnnImporter& reader, nb::handle node) {
  if (nb::hasattr(node, "SerializeToString")) {
    nb::bytes data(node.attr("SerializeToString")());
    IRNode out;
    if (!out.ParseFromArray(data.c_str(), static_cast<int>(data.size()))) throw ValueError("not an MMdnn IR node");
    return out;
  }
  if (nb::hasattr(node, "_index")) {
    int64_t k = nb::cast<int64_t>(node.attr("_index"));
    if (k >= 0 && k < reader.graph.node_size()) {
      IRNode out = reader.graph.node(static_cast<int>(k));
      // The caller may have edited what it sees.
      out.set_name(nb::cast<std::string>(nb::str(node.attr("name"))));
      out.set_op(nb::cast<std::string>(nb::str(node.attr("op"))));
      out.clear_input();
      for (nb::handle s : nb::iter(node.attr("input"))) out.add_input(nb::cast<std::string>(nb::str(s)));
      return out;
    }
  }
  IRNode out;
  out.set_name(nb::cast<std::string>(nb::str(node.attr("name"))));
  out.set_op(nb::cast<std::string>(nb::str(node.attr("op"))));
  for (nb::handle s : nb::iter(node.attr("input"))) out.add_input(nb::cast<std::string>(nb::str(s)));
  return out;
}

}  // namespace ovm::py::mmdnn

NB_MODULE(mmdnn_frontend, m) {
  using namespace ovm::py;
  require_core();
  m.doc() = "The MMdnn reader: MMdnnImporter.";
  // Bound in this order when the module loads.
  m.attr("logging") = nb::module_::import_("logging");
  m.attr("math") = nb::module_::import_("math");
  // The C++ layer graph takes NetworkX's place.
  m.attr("nx") = nb::module_::import_("orvane_ovm._core");
  m.attr("np") = numpy();
  m.attr("rt") = nb::module_::import_("orvane.engine");
  nb::object toolkit = nb::module_::import_("orvane_ovm.toolkit");
  for (const char* name : {"gen_ssd_output", "pad_kernel", "setup_logger"})
    if (nb::hasattr(toolkit, name)) m.attr(name) = toolkit.attr(name);
  mmdnn::bind(m);
}
