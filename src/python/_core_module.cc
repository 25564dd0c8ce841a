// orvane_ovm._core: the types every module shares (the layer graph with its
// NetworkX-style face, the constant table), the translation of the core's
// exceptions, and the console and host under Python.
#include <cstring>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "core/default_shape.h"
#include "core/errors.h"
#include "core/graph.h"
#include "core/regular_file.h"
#include "core/tensor_table.h"
#include "core/wiring.h"
#include "mmdnn_frontend/ir_folder.h"
#include "python/convert.h"
#include "python/host_python.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py {
namespace {

using GraphPtr = std::shared_ptr<LayerGraph>;

// G.nodes[name]: a live mapping onto one layer's record.
struct NodeRecord {
  // The record is looked up by name at each access instead of being held by reference, so a write
  // through this object lands in the graph itself. The shared pointer keeps the graph alive while
  // Python holds only the record.
  GraphPtr graph;
  std::string name;
  Attributes& attrs() const { return graph->attrs(name); }
};

// G.nodes: the node view.
struct NodeView {
  GraphPtr graph;
};

// G.edges: the edge view.
struct EdgeView {
  GraphPtr graph;
};

// A key that is not a str cannot name anything here, so it fails as a missing dict key would:
// looking up 3 raises a KeyError showing "3", not a TypeError. Lookups that must not raise test
// for str before casting.
std::string key_of(nb::handle key) {
  if (!nb::isinstance<nb::str>(key)) throw KeyError(nb::cast<std::string>(nb::repr(key)));
  return nb::cast<std::string>(key);
}

nb::object node_data(const GraphPtr& g, nb::handle data) {
  // nodes(data=True) gives (name, record) pairs; data=<key> gives (name, value or None).
  nb::list out;
  // Anything but a str, not just True, takes the second branch. Its records are live: changing one
  // changes the graph. A str gives the converted value, with None for a layer that lacks the key.
  for (const auto& name : g->nodes()) {
    if (nb::isinstance<nb::str>(data)) {
      const Value* v = g->attrs(name).find(nb::cast<std::string>(data));
      out.append(nb::make_tuple(name, v ? value_to_python(*v) : nb::none()));
    } else {
      out.append(nb::make_tuple(name, NodeRecord{g, name}));
    }
  }
  return out;
}

void bind_record(nb::module_& m) {
  nb::class_<NodeRecord>(m, "NodeRecord")
      .def("__getitem__",
           [](const NodeRecord& r, nb::handle key) { return value_to_python(r.attrs().at(key_of(key))); })
      .def("__setitem__", [](const NodeRecord& r, nb::handle key, nb::handle value) {
        // The key is converted first because attribute_from_python() takes it along with the
        // value.
        std::string k = key_of(key);
        r.attrs().set(k, attribute_from_python(k, value));
      })
      .def("__delitem__", [](const NodeRecord& r, nb::handle key) {
        std::string k = key_of(key);
        // erase() reports whether the key was there, so deletion and the missing-key test need one
        // lookup.
        if (!r.attrs().erase(k)) throw KeyError(k);
      })
      .def("__contains__", [](const NodeRecord& r, nb::handle key) {
        // A key that is not a str is simply not contained; key_of() would raise here.
        return nb::isinstance<nb::str>(key) && r.attrs().contains(nb::cast<std::string>(key));
      })
      .def("__len__", [](const NodeRecord& r) { return r.attrs().size(); })
      .def("__iter__", [](const NodeRecord& r) {
        // The keys are gathered into a list first, so a Python loop that adds or deletes entries
        // does not disturb a C++ iteration over the record.
        nb::list keys;
        for (const auto& e : r.attrs()) keys.append(e.first);
        return nb::iter(keys);
      })
      .def("keys", [](const NodeRecord& r) {
        nb::list keys;
        for (const auto& e : r.attrs()) keys.append(e.first);
        return keys;
      })
      .def("values", [](const NodeRecord& r) {
        nb::list out;
        for (const auto& e : r.attrs()) out.append(value_to_python(e.second));
        return out;
      })
      .def("items", [](const NodeRecord& r) {
        nb::list out;
        for (const auto& e : r.attrs()) out.append(nb::make_tuple(e.first, value_to_python(e.second)));
        return out;
      })
      .def("get",
           [](const NodeRecord& r, nb::handle key, nb::handle dflt) -> nb::object {
             // A key of another type gives the default, as an unknown name does, so get() never
             // raises for the key.
             if (!nb::isinstance<nb::str>(key)) return nb::borrow(dflt);
             const Value* v = r.attrs().find(nb::cast<std::string>(key));
             return v ? value_to_python(*v) : nb::borrow(dflt);
           },
           "key"_a, "default"_a = nb::none())
      .def("pop",
           [](const NodeRecord& r, nb::handle key, nb::args dflt) -> nb::object {
             // The default arrives through *args so that "none given" differs from None: pop(k) on
             // a missing key raises KeyError, while pop(k, None) returns None. Arguments after the
             // first are ignored.
             std::string k = key_of(key);
             const Value* v = r.attrs().find(k);
             if (!v) {
               if (dflt.size() == 0) throw KeyError(k);
               return nb::borrow(dflt[0]);
             }
             // The value must be converted before the erase, since `v` points into the record.
             nb::object out = value_to_python(*v);
             r.attrs().erase(k);
             return out;
           })
      .def("update",
           [](const NodeRecord& r, nb::handle other, nb::kwargs kw) {
             // Both sources are applied in turn, keywords last. With no argument or with None,
             // only the keywords count.
             if (other.ptr() && !other.is_none()) r.attrs().update(record_from_mapping(other));
             r.attrs().update(record_from_mapping(kw));
           },
           "other"_a = nb::none(), "kwargs"_a)
      .def("copy", [](const NodeRecord& r) { return record_to_dict(r.attrs()); })
      .def("__eq__", [](const NodeRecord& r, nb::handle other) {
        // Compares as a dict, so a record can equal a plain dict with the same content. For two
        // records, Python's dict comparison declines the foreign type and falls back to the other
        // record's __eq__, which then compares two dicts.
        return record_to_dict(r.attrs()).equal(other);
      })
      .def("__repr__", [](const NodeRecord& r) { return nb::repr(record_to_dict(r.attrs())); });
}

void bind_views(nb::module_& m) {
  nb::class_<NodeView>(m, "NodeView")
      .def("__getitem__",
           [](const NodeView& v, nb::handle key) {
             std::string name = key_of(key);
             // Checked here because NodeRecord holds only the name and looks it up on later
             // access; a missing layer is thus reported at the indexing itself.
             if (!v.graph->has_node(name)) throw KeyError(name);
             return NodeRecord{v.graph, name};
           })
      .def("__contains__", [](const NodeView& v, nb::handle key) {
        return nb::isinstance<nb::str>(key) && v.graph->has_node(nb::cast<std::string>(key));
      })
      .def("__len__", [](const NodeView& v) { return v.graph->number_of_nodes(); })
      .def("__iter__", [](const NodeView& v) { return nb::iter(strings_to_list(v.graph->nodes())); })
      .def("__call__",
           [](const NodeView& v, nb::handle data) -> nb::object {
             // Only None and False itself give the plain list of names. Another falsy value, such
             // as 0, goes to node_data() and gives pairs with records.
             if (data.is_none() || (PyBool_Check(data.ptr()) && data.ptr() == Py_False))
               return strings_to_list(v.graph->nodes());
             return node_data(v.graph, data);
           },
           "data"_a = false)
      .def("data", [](const NodeView& v, nb::handle data) { return node_data(v.graph, data); },
           "data"_a = true)
      .def("items", [](const NodeView& v) { return node_data(v.graph, nb::bool_(true)); })
      .def("__repr__", [](const NodeView& v) {
        // The names are turned into a tuple first, so two layers show as NodeView(('a', 'b')).
        return "NodeView(" + nb::cast<std::string>(nb::repr(nb::tuple(strings_to_list(v.graph->nodes())))) + ")";
      });

  // Edges are plain pairs of names without data. Iteration and the call without arguments both
  // convert the full edge list at that moment, so the result does not follow later changes to the
  // graph.
  nb::class_<EdgeView>(m, "EdgeView")
      .def("__iter__", [](const EdgeView& v) { return nb::iter(nb::cast(v.graph->edges())); })
      .def("__len__", [](const EdgeView& v) { return v.graph->number_of_edges(); })
      .def("__contains__",
           [](const EdgeView& v, std::pair<std::string, std::string> e) {
             return v.graph->has_edge(e.first, e.second);
           })
      .def("__call__",
           [](const EdgeView& v, nb::handle nbunch) -> nb::object {
             if (nbunch.is_none()) return nb::cast(v.graph->edges());
             std::vector<std::string> names;
             // A single name has to be caught before the general case: a str is itself iterable
             // and must not be taken for a collection of names.
             if (nb::isinstance<nb::str>(nbunch))
               names.push_back(nb::cast<std::string>(nbunch));
             else
               names = strings_from_python(nbunch);
             // Gives the outgoing edges of the named layers, in the order the names were given.
             // Names that the graph lacks are passed over without an error, and a name given twice
             // gives its edges twice.
             nb::list out;
             for (const auto& n : names)
               if (v.graph->has_node(n))
                 for (const auto& s : v.graph->successors(n)) out.append(nb::make_tuple(n, s));
             return out;
           },
           "nbunch"_a = nb::none());
}

// Serves both directions, chosen by `in`. Without a name it returns a list of (name, degree) pairs
// over the whole graph; with one it returns a single int.
nb::object degree(const GraphPtr& g, nb::handle n, bool in) {
  if (n.is_none()) {
    nb::list out;
    for (const auto& name : g->nodes())
      out.append(nb::make_tuple(name, in ? g->in_degree(name) : g->out_degree(name)));
    return out;
  }
  // A key that is not a str already fails in key_of(), also as a KeyError.
  std::string name = key_of(n);
  if (!g->has_node(name)) throw KeyError(name);  // as NetworkX's degree views do
  return nb::int_(in ? g->in_degree(name) : g->out_degree(name));
}

void bind_graph(nb::module_& m) {
  // Methods whose result must keep the graph alive, such as the views, take it as a shared
  // pointer; the others take a plain reference for the length of the call.
  nb::class_<LayerGraph>(m, "LayerGraph")
      .def(nb::init<>())
      .def_prop_ro("nodes", [](GraphPtr g) { return NodeView{g}; })
      .def_prop_ro("edges", [](GraphPtr g) { return EdgeView{g}; })
      .def("add_node",
           [](LayerGraph& g, const std::string& name, nb::kwargs attrs) {
             // The keyword arguments become the node's record, converted by the same function that
             // update() uses.
             g.add_node(name, record_from_mapping(attrs));
           },
           "node_for_adding"_a, "attr"_a)
      .def("add_nodes_from",
           [](LayerGraph& g, nb::handle nodes, nb::kwargs attrs) {
             // Converted once and used for each item. An item is either a bare name or a (name,
             // mapping) pair.
             Attributes common = record_from_mapping(attrs);
             for (nb::handle item : nb::iter(nodes)) {
               if (nb::isinstance<nb::str>(item)) {
                 g.add_node(nb::cast<std::string>(item), common);
               } else {
                 // The shared attributes are copied before the item's own are applied on top, so
                 // what one pair adds does not leak into the nodes after it.
                 auto name = nb::cast<std::string>(item[0]);
                 Attributes a = common;
                 a.update(record_from_mapping(item[1]));
                 g.add_node(name, a);
               }
             }
           },
           "nodes_for_adding"_a, "attr"_a)
      .def("remove_node", &LayerGraph::remove_node, "n"_a)
      .def("remove_nodes_from",
           [](LayerGraph& g, nb::handle nodes) { g.remove_nodes_from(strings_from_python(nodes)); },
           "nodes"_a)
      .def("add_edge",
           [](LayerGraph& g, const std::string& u, const std::string& v, nb::kwargs) { g.add_edge(u, v); },
           "u_of_edge"_a, "v_of_edge"_a, "attr"_a)
      .def("add_edges_from",
           [](LayerGraph& g, nb::handle edges) {
             // Only the first two elements of each edge are read. Edge data in a third element is
             // dropped, just as add_edge() accepts keywords and ignores them, because the graph
             // stores none.
             for (nb::handle e : nb::iter(edges))
               g.add_edge(nb::cast<std::string>(e[0]), nb::cast<std::string>(e[1]));
           },
           "ebunch_to_add"_a)
      .def("remove_edge", &LayerGraph::remove_edge, "u"_a, "v"_a)
      .def("has_node", [](const LayerGraph& g, nb::handle n) {
        return nb::isinstance<nb::str>(n) && g.has_node(nb::cast<std::string>(n));
      }, "n"_a)
      .def("has_edge", &LayerGraph::has_edge, "u"_a, "v"_a)
      .def("successors", [](const LayerGraph& g, const std::string& n) {
        // The iterator runs over a list made at the call, so a loop may add or remove edges
        // without disturbing it. neighbors() gives the same result, since the neighbours of a
        // directed graph are the successors.
        return nb::iter(strings_to_list(g.successors(n)));
      }, "n"_a)
      .def("neighbors", [](const LayerGraph& g, const std::string& n) {
        return nb::iter(strings_to_list(g.successors(n)));
      }, "n"_a)
      .def("predecessors", [](const LayerGraph& g, const std::string& n) {
        return nb::iter(strings_to_list(g.predecessors(n)));
      }, "n"_a)
      .def("in_degree", [](GraphPtr g, nb::handle n) { return degree(g, n, true); }, "nbunch"_a = nb::none())
      .def("out_degree", [](GraphPtr g, nb::handle n) { return degree(g, n, false); }, "nbunch"_a = nb::none())
      .def("number_of_nodes", &LayerGraph::number_of_nodes)
      .def("number_of_edges", [](const LayerGraph& g) { return g.number_of_edges(); })
      .def("order", &LayerGraph::number_of_nodes)
      .def("__len__", &LayerGraph::number_of_nodes)
      .def("__iter__", [](const LayerGraph& g) { return nb::iter(strings_to_list(g.nodes())); })
      .def("__contains__", [](const LayerGraph& g, nb::handle n) {
        return nb::isinstance<nb::str>(n) && g.has_node(nb::cast<std::string>(n));
      })
      .def("__getitem__", [](const LayerGraph& g, const std::string& n) {
        // Gives the adjacency in the form NetworkX callers expect: each successor mapped to a
        // dict, which is empty because edges carry no data. The dict is built anew per call, so
        // writing to it does not change the graph.
        if (!g.has_node(n)) throw KeyError(n);
        nb::dict adj;
        for (const auto& s : g.successors(n)) adj[nb::str(s.c_str())] = nb::dict();
        return adj;
      })
      .def("copy", [](const LayerGraph& g) { return std::make_shared<LayerGraph>(g); })
      .def("clear", &LayerGraph::clear)
      .def("is_directed", [](const LayerGraph&) { return true; })
      .def("is_multigraph", [](const LayerGraph&) { return false; })
      .def("topological_sort", &LayerGraph::topological_sort)
      .def("relabel", &LayerGraph::relabel, "old"_a, "new"_a)
      .def("unique_name", [](const LayerGraph& g, std::string_view base) { return g.unique_name(base); }, "base"_a)
      .def("__repr__", [](const LayerGraph& g) {
        return "<LayerGraph with " + std::to_string(g.number_of_nodes()) + " nodes and " +
               std::to_string(g.number_of_edges()) + " edges>";
      });

  // Returns an iterator, as NetworkX does, but the whole order is computed first: an error from
  // the sort appears at the call, not at the first step of the loop.
  m.def("topological_sort", [](const LayerGraph& g) { return nb::iter(strings_to_list(g.topological_sort())); },
        "G"_a);
  m.def("has_path", &LayerGraph::has_path, "G"_a, "source"_a, "target"_a);
  m.def("relabel_nodes",
        [](GraphPtr g, nb::handle mapping, bool copy) {
          // The pairs keep the iteration order of the Python mapping, and both names of a pair
          // must be str.
          LayerGraph::NameMapping names;
          for (nb::handle old : nb::iter(mapping))
            names.emplace_back(nb::cast<std::string>(old), nb::cast<std::string>(mapping[old]));
          // By default the renaming goes into a new graph and `g` keeps its names. With copy=False
          // the given graph is changed in place and handed back.
          if (copy) return std::make_shared<LayerGraph>(g->relabeled_copy(names));
          g->relabel_nodes(names);
          return g;
        },
        "G"_a, "mapping"_a, "copy"_a = true);
  m.def("_wiring_faults", [](const LayerGraph& g) { return strings_to_list(wiring_faults(g)); }, "G"_a,
        "Every disagreement between the layers' input references and the edges (a test aid).");
}

void bind_tensor_dict(nb::module_& m) {
  // Follows the dict-like face of NodeRecord, with tensors as values. They are stored in the
  // core's own form and converted at each read or write.
  nb::class_<TensorTable>(m, "TensorDict")
      .def(nb::init<>())
      .def("__getitem__", [](const TensorTable& t, nb::handle key) { return tensor_to_python(t.at(key_of(key))); })
      .def("__setitem__", [](TensorTable& t, nb::handle key, nb::handle value) {
        t.set(key_of(key), tensor_from_python(value));
      })
      .def("__delitem__", [](TensorTable& t, nb::handle key) {
        // The key is kept in a variable because it is needed again for the error message.
        std::string k = key_of(key);
        if (!t.erase(k)) throw KeyError(k);
      })
      .def("__contains__", [](const TensorTable& t, nb::handle key) {
        return nb::isinstance<nb::str>(key) && t.contains(nb::cast<std::string>(key));
      })
      .def("__len__", &TensorTable::size)
      .def("__iter__", [](const TensorTable& t) { return nb::iter(strings_to_list(t.keys())); })
      .def("keys", [](const TensorTable& t) { return strings_to_list(t.keys()); })
      .def("values", [](const TensorTable& t) {
        // Walks the keys and fetches each tensor by name, so values(), items() and keys() agree in
        // order.
        nb::list out;
        for (const auto& k : t.keys()) out.append(tensor_to_python(t.at(k)));
        return out;
      })
      .def("items", [](const TensorTable& t) {
        nb::list out;
        for (const auto& k : t.keys()) out.append(nb::make_tuple(k, tensor_to_python(t.at(k))));
        return out;
      })
      .def("get",
           [](const TensorTable& t, nb::handle key, nb::handle dflt) -> nb::object {
             // As in NodeRecord, a key that is not a str gives the default instead of an error.
             if (!nb::isinstance<nb::str>(key)) return nb::borrow(dflt);
             const Tensor* v = t.find(nb::cast<std::string>(key));
             return v ? tensor_to_python(*v) : nb::borrow(dflt);
           },
           "key"_a, "default"_a = nb::none())
      .def("pop",
           [](TensorTable& t, nb::handle key, nb::args dflt) -> nb::object {
             // The same rules as in NodeRecord: no default means a KeyError, and an explicit None
             // is a default.
             std::string k = key_of(key);
             const Tensor* v = t.find(k);
             if (!v) {
               if (dflt.size() == 0) throw KeyError(k);
               return nb::borrow(dflt[0]);
             }
             // Converted first, because `v` points at the table's entry and is no longer valid
             // after the erase.
             nb::object out = tensor_to_python(*v);
             t.erase(k);
             return out;
           })
      .def("clear", &TensorTable::clear)
      .def("__repr__", [](const TensorTable& t) {
        // Builds a real dict and lets Python format it, which converts each tensor in the table;
        // on a large table this is costly.
        nb::dict d;
        for (const auto& k : t.keys()) d[nb::str(k.c_str())] = tensor_to_python(t.at(k));
        return nb::repr(d);
      });
}

// A message may quote a name from the model, whose bytes need not be UTF-8:
// such bytes are shown as escapes rather than lost to a decoding error.
void set_error(PyObject* type, const char* what) {
  // A stray byte 0xff, for instance, is shown as the four characters \xff. The length comes from
  // strlen, so the text ends at the first NUL.
  PyObject* text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
  if (!text) return;  // the decoding's own error stands
  // PyErr_SetObject takes a reference of its own, so the one created by the decoding is released
  // right after.
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// A ValueError whose attribute shape_independent says that no input shape
// changes its cause.
void set_shape_independent_error(const char* what) {
  PyObject* text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
  if (!text) return;
  // The exception is built by hand rather than from type and text, because the attribute has to be
  // on the instance before it is raised.
  PyObject* error = PyObject_CallOneArg(PyExc_ValueError, text);
  Py_DECREF(text);
  if (!error) return;
  // If setting the attribute fails, Python already holds the error for that, and it is left in
  // place. The local reference is dropped on either path.
  if (PyObject_SetAttrString(error, "shape_independent", Py_True) == 0) PyErr_SetObject(PyExc_ValueError, error);
  Py_DECREF(error);
}

void register_errors(nb::module_& m) {
  // The exception types are static because the translator below is a lambda without captures,
  // passed as a plain function: it can reach static locals but not ordinary ones. They must exist
  // before it is registered.
  static nb::object graph_error = nb::borrow(PyErr_NewException("orvane_ovm._core.GraphError", PyExc_Exception, nullptr));
  static nb::object graph_unfeasible = nb::borrow(
      PyErr_NewException("orvane_ovm._core.GraphUnfeasible", graph_error.ptr(), nullptr));
  // GraphUnfeasible was created with GraphError as its base, so Python code that catches
  // GraphError receives both.
  m.attr("GraphError") = graph_error;
  m.attr("GraphUnfeasible") = graph_unfeasible;
  // Both a KeyError and a ValueError; it shows its message as it stands, not
  // quoted as a KeyError's key would be.
  static nb::object element_type_error = nb::steal(PyErr_NewException(
      "orvane_ovm._core.ElementTypeError",
      nb::make_tuple(nb::handle(PyExc_KeyError), nb::handle(PyExc_ValueError)).ptr(), nullptr));
  // KeyError is the first base, so its __str__, which shows the repr of the key, would be the one
  // found. Setting BaseException's version on the class itself takes precedence over both bases.
  element_type_error.attr("__str__") = nb::handle(reinterpret_cast<PyObject*>(PyExc_BaseException)).attr("__str__");
  m.attr("ElementTypeError") = element_type_error;

  // The first matching handler takes the exception, so a type derived from another in this list
  // must stand above it: ShapeIndependentError comes before ValueError, and GraphUnfeasible before
  // GraphError. An exception that matches none leaves the function again, and nanobind passes it
  // on to the next translator.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const ElementTypeError& e) {
      set_error(element_type_error.ptr(), e.what());
    } catch (const ShapePropagationError& e) {
      // A reader's failed check travels with it as its cause.
      nb::object err = shape_error_to_python(e);
      // shape_error_to_python() returns a finished exception instance, so it is raised under its
      // own type instead of being rebuilt from the message.
      PyErr_SetObject(err.type().ptr(), err.ptr());
    } catch (const KeyError& e) {
      set_error(PyExc_KeyError, e.what());
    } catch (const ShapeIndependentError& e) {
      set_shape_independent_error(e.what());
    } catch (const ValueError& e) {
      set_error(PyExc_ValueError, e.what());
    } catch (const IndexError& e) {
      set_error(PyExc_IndexError, e.what());
    } catch (const TypeError& e) {
      set_error(PyExc_TypeError, e.what());
    } catch (const ImportError& e) {
      set_error(PyExc_ImportError, e.what());
    } catch (const AssertionError& e) {
      set_error(PyExc_AssertionError, e.what());
    } catch (const FileNotFoundError& e) {
      set_error(PyExc_FileNotFoundError, e.what());
    } catch (const EOFError& e) {
      set_error(PyExc_EOFError, e.what());
    } catch (const NotImplementedError& e) {
      set_error(PyExc_NotImplementedError, e.what());
    } catch (const AttributeError& e) {
      set_error(PyExc_AttributeError, e.what());
    } catch (const ZeroDivisionError& e) {
      set_error(PyExc_ZeroDivisionError, e.what());
    } catch (const GraphUnfeasible& e) {
      set_error(graph_unfeasible.ptr(), e.what());
    } catch (const GraphError& e) {
      set_error(graph_error.ptr(), e.what());
    }
  });
}

}  // namespace
}  // namespace ovm::py

NB_MODULE(_core, m) {
  using namespace ovm::py;
  m.doc() = "Types shared by the orvane_ovm modules.";
  register_errors(m);
  install_python_host();
  // NodeRecord and the two views offer Python no constructor: they arrive only as results of calls
  // on a graph or a view. Their classes must be bound for such a result to be converted.
  bind_record(m);
  bind_views(m);
  bind_graph(m);
  bind_tensor_dict(m);
  bind_ops(m);
  m.def(
      "fit_input_shape",
      [](const std::string& model_kind, const std::string& input, const std::optional<std::vector<int64_t>>& stated,
         const std::vector<int64_t>& default_shape, bool given, bool cut, bool channels_last, bool positional) {
        ovm::InputShapeRequest request;
        request.model_kind = model_kind;
        request.input = input;
        request.cut = cut;
        // The optional keeps two cases apart: None means the model states no shape, while an empty
        // list is a known shape without extents. `stated` is filled only in the second case.
        request.stated_known = stated.has_value();
        if (stated) request.stated = *stated;
        request.default_shape = default_shape;
        request.given = given;
        request.channels_last = channels_last;
        request.positional = positional;
        const ovm::InputShape fitted = ovm::fit_input_shape(request);
        // The order of the tuple is part of the interface, as Python unpacks it by position:
        // shape, line, filled.
        return std::make_tuple(fitted.shape, fitted.line, fitted.filled);
      },
      "model_kind"_a, "input"_a, "stated"_a, "default_shape"_a, "given"_a, "cut"_a = false, "channels_last"_a = true,
      "positional"_a = true,
      "(shape converted for, the line naming the input or '', whether an open extent was filled) of an input "
      "whose stated extents are -1 where open (None where it states no shape).");
  m.def("open_for_reading", [](nb::handle path) { return open_for_reading(path); }, "path"_a,
        "open(path, 'rb') for a file the converter reads; a FIFO, device or socket is refused without blocking.");
  m.def("check_folder_holds_only_files", &ovm::check_folder_holds_only_files, "folder"_a, "holder"_a,
        "ValueError naming the first entry of the folder tree that is neither a regular file nor a folder.");
  m.def("holds_mmdnn_ir_graph", &ovm::mmdnn_frontend::holds_ir_graph, "path"_a,
        "Whether the regular file at path reads as an MMdnn IR graph (only its field headers are read).");
  m.def("holds_tensorflow_graph", &ovm::mmdnn_frontend::holds_tensorflow_graph, "path"_a,
        "Whether the regular file at path reads as a frozen TensorFlow graph, not an MMdnn IR graph.");
  m.def("mmdnn_folder_prefix", &ovm::mmdnn_frontend::folder_ir_prefix, "folder"_a,
        "The path prefix of the one MMdnn IR graph a folder holds (None for none; ValueError for several).");
}
