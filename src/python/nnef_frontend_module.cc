// orvane_ovm.nnef_frontend: the NNEF reader. Plug-ins and the NNEF parser are
// Python; everything else runs in the core reader.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/errors.h"
#include "core/keys.h"
#include "core/registry.h"
#include "core/layout.h"
#include "nnef_frontend/dispatch.h"
#include "nnef_frontend/handlers/elementwise.h"
#include "python/convert.h"
#include "python/nnef_frontend/bindings.h"
#include "python/overrides.h"
#include "python/reader_object.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py::nnef {

using nnef_frontend::Arg;
using nnef_frontend::NNEFImporter;
using nnef_frontend::Operation;
using nnef_frontend::ParsedGraph;

namespace {

// The table is created on first use, because the registration objects of other files may run
// before this file's own statics, in no fixed order.
Registry<std::string, Binder>& binders() {
  static Registry<std::string, Binder> table("NNEF reader binding");
  return table;
}

// Importing again just finds the loaded module in Python's cache, so no static here holds a Python
// reference past the interpreter's end.
nb::object identifier_type() { return nb::module_::import_("nnef").attr("Identifier"); }

// Tensor names travel as strings: on the input side every string is one, among
// attributes only the parser's Identifier is. `what` names the value in errors.
Arg arg_from_python(nb::handle h, bool input_side, nb::handle identifier, const std::string& what) {
  // Identifier is a kind of str, so one test admits both and the exact type decides between them.
  // Among attributes, 'constant' becomes text and Identifier('x') a tensor name; on the input side
  // both would be names.
  if (nb::isinstance<nb::str>(h)) {
    std::string s = nb::cast<std::string>(h);
    if (input_side || h.type().is(identifier)) return Arg::identifier(std::move(s));
    return Arg::text(std::move(s));
  }
  // Must precede the integer test: Python's bool is a subclass of int, and True would otherwise
  // arrive as the integer 1.
  if (PyBool_Check(h.ptr())) return Arg::boolean(h.ptr() == Py_True);
  if (nb::isinstance<nb::int_>(h)) return Arg::integer(int_from_python(h, what));
  if (nb::isinstance<nb::float_>(h)) return Arg::real(nb::cast<double>(h));
  if (h.is_none()) return Arg{};
  // Lists and tuples both become lists, at any depth. The side is passed down, so an input ['a',
  // 'b'] becomes a list of two tensor names.
  if (nb::isinstance<nb::list>(h) || nb::isinstance<nb::tuple>(h)) {
    std::vector<Arg> items;
    for (nb::handle item : nb::iter(h)) items.push_back(arg_from_python(item, input_side, identifier, what));
    return Arg::list(std::move(items));
  }
  // NumPy scalars and the like: by their Python number.
  if (nb::hasattr(h, "item")) return arg_from_python(h.attr("item")(), input_side, identifier, what);
  throw TypeError("unsupported NNEF value: " + nb::cast<std::string>(nb::repr(h)));
}

// Entries keep the order in which the mapping yields them. Any object whose items() gives pairs
// will do, not only a dict.
nnef_frontend::ArgMap map_from_python(nb::handle mapping, bool input_side, nb::handle identifier,
                                      const std::string& op_name, const char* map_name) {
  nnef_frontend::ArgMap out;
  for (nb::handle item : nb::iter(mapping.attr("items")())) {
    std::vector<nb::object> kv = sequence_items(item, "an item of an NNEF map");
    if (kv.size() != 2) throw TypeError("an item of an NNEF map must be a (name, value) pair");
    std::string key = nb::cast<std::string>(nb::str(kv[0]));
    // Built before `key` is moved into the map on the next line; afterwards the name would be gone
    // from the message.
    const std::string what = "the " + std::string(map_name) + " '" + key + "' of NNEF operation " + op_name;
    out.emplace_back(std::move(key), arg_from_python(kv[1], input_side, identifier, what));
  }
  return out;
}

// A graph.quant entry: its operation name and arguments, arrays as lists.
nnef_frontend::ArgMap quantization_from_python(nb::handle q, nb::handle identifier, const std::string& tensor) {
  nnef_frontend::ArgMap out;
  // A tensor without quantization, or with one that is not a mapping, gets an empty map and no
  // error.
  if (q.is_none() || !nb::hasattr(q, "items")) return out;
  for (nb::handle item : nb::iter(q.attr("items")())) {
    std::vector<nb::object> kv = sequence_items(item, "an item of an NNEF quantization");
    // More lenient than map_from_python: an entry that is not a pair is skipped here, not refused.
    if (kv.size() != 2) continue;
    nb::object value = kv[1];
    // An array becomes nested lists and a zero-dimensional one a plain number, both of which
    // arg_from_python takes.
    if (nb::hasattr(value, "tolist")) value = value.attr("tolist")();
    std::string key = nb::cast<std::string>(nb::str(kv[0]));
    out.emplace_back(key, arg_from_python(value, false, identifier, "the quantization " + key + " of " + tensor));
  }
  return out;
}

// Copies the parser's graph into the core's form, keeping the order of operations: the plug-in and
// override callbacks later use a position in this list to find the parser's own record. With the
// default set, no tensor is marked as stored in codes.
ParsedGraph graph_from_python(nb::handle g, const std::unordered_set<std::string>& stored_as_codes = {}) {
  nb::object identifier = identifier_type();
  ParsedGraph out;
  for (nb::handle op : nb::iter(g.attr("operations"))) out.operations.push_back(operation_from_python(op));
  out.inputs = strings_from_python(g.attr("inputs"));
  out.outputs = strings_from_python(g.attr("outputs"));
  for (nb::handle item : nb::iter(g.attr("tensors").attr("items")())) {
    std::vector<nb::object> kv = sequence_items(item, "an item of the NNEF tensors");
    if (kv.size() != 2) throw TypeError("an item of the NNEF tensors must be a (name, tensor) pair");
    nnef_frontend::TensorInfo info;
    nb::object dtype = kv[1].attr("dtype");
    info.dtype = dtype.is_none() ? "" : nb::cast<std::string>(nb::str(dtype));
    nb::object data = kv[1].attr("data");
    // A tensor whose data is None keeps `info.data` unset.
    if (!data.is_none()) info.data = tensor_from_python(data);
    std::string name = nb::cast<std::string>(nb::str(kv[0]));
    if (nb::hasattr(kv[1], "quantization"))
      info.quantization = quantization_from_python(kv[1].attr("quantization"), identifier, name);
    // Looked up before the next line moves `name` into the map.
    info.stored_as_codes = stored_as_codes.count(name) > 0;
    out.tensors.emplace(std::move(name), std::move(info));
  }
  return out;
}

// The parser package's own weight loading, with every label resolved inside the
// model folder first. Returns the variables whose files mark their items as
// quantized codes.
std::unordered_set<std::string> load_weights(nb::handle parser, nb::handle g, const std::string& folder) {
  std::unordered_set<std::string> codes;
  nb::module_ builtins = nb::module_::import_("builtins");
  nb::object tensors = g.attr("tensors");
  for (nb::handle op : nb::iter(g.attr("operations"))) {
    if (nb::cast<std::string>(nb::str(op.attr("name"))) != "variable") continue;
    nb::object attribs = op.attr("attribs");
    const std::string file = nnef_frontend::weight_file(folder, nb::cast<std::string>(nb::str(attribs["label"])));
    const std::string variable = nb::cast<std::string>(nb::str(op.attr("outputs")["output"]));
    // The header is checked before the parser reads the file, so a file refused here never reaches
    // read_tensor.
    nnef_frontend::check_weight_header(file, variable);
    nb::object read;
    try {
      read = read_file(nb::str(file.c_str()), [&](nb::handle f) {
        return parser.attr("read_tensor")(f, "return_quantization"_a = true);
      });
    } catch (nb::python_error& e) {
      // Ctrl-C must stay a KeyboardInterrupt; wrapped like the other errors it would look like a
      // bad weight file.
      if (e.matches(PyExc_KeyboardInterrupt)) throw;
      // The parser's words name neither the file nor the variable.
      throw std::runtime_error("variable " + variable + " (file " + file + ") cannot be read: " +
                               nb::cast<std::string>(nb::str(e.value())));
    }
    nb::object data = read[0];
    if (PyObject_IsTrue(nb::object(read[1]).ptr()) == 1) codes.insert(variable);
    // The array's shape is a tuple, and in Python a tuple never equals a list. Turning (3, 4) into
    // [3, 4] lets it match the declared list.
    nb::object shape = builtins.attr("list")(data.attr("shape"));
    nb::object declared = attribs["shape"];
    if (!shape.equal(declared))
      throw std::runtime_error("variable " + variable + " (file " + file + "): shape " +
                               nb::cast<std::string>(nb::repr(shape)) + " in variable file does not match shape " +
                               nb::cast<std::string>(nb::repr(declared)) + " defined in network structure");
    nb::object name = op.attr("outputs")["output"];
    nb::object t = tensors[name];
    // A new record replaces the old one under the same name: shape and data come from the file,
    // while name, dtype and quantization carry over. This happens before shape inference, which
    // then sees the loaded tensors.
    tensors[name] = parser.attr("Tensor")(t.attr("name"), t.attr("dtype"), shape, data, t.attr("quantization"));
  }
  return codes;
}

// The parser's shape inference over `g`, with shape functions for operations
// it does not know in `custom`.
void infer_shapes(nb::handle parser, nb::handle g, const nb::dict& custom) {
  try {
    // With nothing to add, the argument is left out and the parser's own default applies.
    if (nb::len(custom) == 0)
      parser.attr("infer_shapes")(g);
    else
      parser.attr("infer_shapes")(g, "custom_shapes"_a = custom);
  } catch (nb::python_error& e) {
    // The parser's own Error passes through unchanged, as does Ctrl-C; only other exceptions get
    // the context built below.
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(parser.attr("Error"))) throw;
    // A shape function of the parser itself failed (an axis list longer than
    // its input's rank, say): its message names no operation. Shapes are set
    // in graph order, so the first operation left without one is the cause.
    std::string where;
    for (nb::handle op : g.attr("operations")) {
      std::string results;
      bool unshaped = false;
      for (nb::handle t : op.attr("outputs").attr("values")()) {
        // Only plain names are looked up; a result that is a list of tensors takes no part in
        // finding the cause.
        if (!nb::isinstance<nb::str>(t)) continue;
        results += (results.empty() ? "'" : ", '") + nb::cast<std::string>(nb::str(t)) + "'";
        // One result without a shape is enough to mark the operation, but the loop goes on so that
        // the message can name the other results too.
        unshaped = unshaped || g.attr("tensors")[t].attr("shape").is_none();
      }
      if (!unshaped) continue;
      const nb::object name = op.attr("name"), attribs = op.attr("attribs");
      std::string given;
      // The attributes are added because the failing value is often among them. With axes = [4]
      // the text reads: while inferring shape of tensor(s) 'r' (operation 'sum_reduce', axes =
      // [4]): followed by the original exception.
      if (nb::hasattr(attribs, "items"))
        for (nb::handle item : nb::iter(attribs.attr("items")())) {
          std::vector<nb::object> kv = sequence_items(item, "an attribute of an NNEF operation");
          if (kv.size() == 2)
            given += ", " + nb::cast<std::string>(nb::str(kv[0])) + " = " + nb::cast<std::string>(nb::repr(kv[1]));
        }
      where = "while inferring shape of tensor(s) " + results + " (operation '" +
              nb::cast<std::string>(nb::str(name)) + "'" + given + "): ";
      break;
    }
    // If each operation has its shapes, `where` is empty and the message is the exception alone.
    throw std::runtime_error(where + nb::cast<std::string>(nb::repr(e.value())));
  }
}

// Shape functions for the fragments a plug-in handles, which the parser keeps
// whole: a second parse expands them, and each operation of such a fragment
// takes the shapes its body gives, in graph order (the order in which shape
// inference asks). A fragment's results keep their names in both parses.
nb::dict kept_fragment_shapes(nb::handle parser, const std::string& path, const nb::list& lowered,
                              const std::vector<std::string>& kept, nb::handle g) {
  // The second parse must expand what the first one lowered plus what it kept whole; without the
  // kept names the fragments would stay closed again and have no body to take shapes from.
  nb::list all;
  for (nb::handle name : lowered) all.append(name);
  for (const std::string& name : kept) all.append(nb::str(name.c_str()));
  nb::object expanded = parser.attr("load_graph")(path, "load_variables"_a = false, "lowered"_a = all);
  infer_shapes(parser, expanded, nb::dict());
  nb::object tensors = expanded.attr("tensors");
  // A std::function because the lambda calls itself: a result that is a list of tensors gives a
  // list of shapes with the same nesting.
  std::function<nb::object(nb::handle, const std::string&)> shape_of = [&](nb::handle v, const std::string& op) {
    if (nb::isinstance<nb::list>(v)) {
      nb::list shapes;
      for (nb::handle item : v) shapes.append(shape_of(item, op));
      return nb::object(shapes);
    }
    const int known = PySequence_Contains(tensors.ptr(), v.ptr());
    if (known < 0) throw nb::python_error();
    // Reported here, with the fragment's name, where the lookup below would raise a bare KeyError.
    if (known == 0)
      throw std::runtime_error("the result '" + nb::cast<std::string>(nb::str(v)) + "' of fragment " + op +
                               " has no shape once the fragment is expanded");
    return nb::object(tensors[v].attr("shape"));
  };
  std::map<std::string, nb::list> per_fragment;
  for (nb::handle op : g.attr("operations")) {
    const std::string name = nb::cast<std::string>(nb::str(op.attr("name")));
    // The walk follows `g`, the graph with the fragments still whole, so each use of a fragment is
    // met once and in graph order.
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) continue;
    nb::list shapes;
    for (nb::handle v : op.attr("outputs").attr("values")()) shapes.append(shape_of(v, name));
    // One tuple per operation, one shape per result. A fragment used twice with two results each
    // collects [(s1, s2), (s3, s4)].
    per_fragment[name].append(nb::tuple(shapes));
  }
  nb::dict custom;
  for (const auto& [name, shapes] : per_fragment) {
    // The iterator holds the position between calls: the function ignores its arguments, returns
    // (s1, s2) the first time and (s3, s4) the second. It therefore serves a single inference pass
    // over `g`; a second pass would find it used up.
    nb::object next = nb::iter(shapes);
    custom[nb::str(name.c_str())] = nb::cpp_function([next](nb::args, nb::kwargs) {
      // Returns a new reference, which nb::steal below takes over without adding another, or null
      // when the shapes have run out.
      PyObject* shapes = PyIter_Next(next.ptr());
      if (!shapes) throw std::runtime_error("shape inference asked for more operations than the graph holds");
      return nb::steal(shapes);
    });
  }
  return custom;
}

// A format that is not a str, None included, reaches the core as an empty string; the object the
// caller gave is kept separately in `nnef_format`.
std::string format_word(nb::handle f) { return nb::isinstance<nb::str>(f) ? nb::cast<std::string>(f) : std::string(); }

nb::object graph_of(PyNNEFImporter& self) { return nb::cast(self.core().nxgraph); }

// Works in a fixed order: the core reader, its callbacks, the plug-ins, then the load. The
// callbacks hold the plain pointer `self`, which is enough because the reader that stores them
// belongs to that same object, and it adds no reference that would keep the object alive.
void construct(PyNNEFImporter* self, nb::handle me, nb::handle input_model, nb::handle nnef_format,
               nb::handle user_ops) {
  // The core reader comes first: a plug-in may use the reader it is made with.
  self->reader = std::make_unique<NNEFImporter>(ParsedGraph(), format_word(nnef_format), false);
  NNEFImporter& core = *self->reader;
  core.log = &log_to_python<nnef_frontend::LogLevel>;
  // Plug-in handlers receive the parser's own operation records.
  core.plugin_handler = [self](size_t index, const Operation& op) -> std::optional<std::string> {
    // The first plug-in in `user_ops` with such a method wins, and its name is returned; an empty
    // result means that none took the operation. The record comes from `self->graph`, which is
    // None until the load has ended, so handlers can only run after that.
    const std::string method = "import_" + op.name;
    for (nb::handle plugin : self->user_ops) {
      if (!nb::hasattr(plugin, method.c_str())) continue;
      plugin.attr(method.c_str())(self->graph.attr("operations")[nb::int_(index)]);
      return plugin_name(plugin);
    }
    return std::nullopt;
  };

  // The reader's own handlers are called by name: a subclass (or an attribute
  // of the object) may replace one.
  core.own_override = [self](size_t index, const Operation& op) -> std::optional<std::string> {
    const std::string method = "import_" + op.name;
    // Looks on the Python object itself, not on the C++ class, so that subclasses and instance
    // attributes are seen. An invalid result means the method is still the reader's own.
    nb::object handler = overriding_method(nb::find(self), nb::type<PyNNEFImporter>(), method.c_str());
    if (!handler.is_valid()) return std::nullopt;
    handler(self->graph.attr("operations")[nb::int_(index)]);
    return method + " of " + py_type_name(nb::find(self));
  };

  // True when a plug-in, or the object itself, offers a handler for the name
  // (without running it): such operations are not unsupported.
  core.plugin_offers = [self](std::string_view name) {
    const std::string method = "import_" + std::string(name);
    for (nb::handle plugin : self->user_ops)
      if (nb::hasattr(plugin, method.c_str())) return true;
    return overriding_method(nb::find(self), nb::type<PyNNEFImporter>(), method.c_str()).is_valid();
  };

  // Each process_graph receives what the previous plug-in returned, so with two plug-ins the
  // second sees the first one's path and only the last result is loaded.
  nb::object path = nb::borrow(input_model);
  for (nb::handle module : nb::iter(user_ops)) {
    // A module without this class is passed over without an error.
    if (!nb::hasattr(module, "NNEFImporter")) continue;
    nb::object plugin = module.attr("NNEFImporter")(me);
    if (nb::hasattr(plugin, "process_graph")) path = plugin.attr("process_graph")(path);
    // Added only once its constructor and process_graph have run, so during those calls `user_ops`
    // holds just the earlier plug-ins.
    self->user_ops.append(plugin);
  }
  // Checked after the plug-ins and not before: the caller may pass another kind of object as long
  // as a plug-in turns it into a path.
  if (!nb::isinstance<nb::str>(path))
    throw TypeError("the NNEF model path must be a str, not " + nb::cast<std::string>(nb::str(path.type().attr("__name__"))));

  // Carries the parser's Python graph out of the callback below, whose return value is only the
  // core's copy of it.
  nb::object parsed_graph = nb::none();
  NNEFImporter& reader = core;
  auto load = [&parsed_graph, &reader](const std::string& p) -> ParsedGraph {
    try {
      nb::module_ parser = nb::module_::import_("nnef");
      nb::list lowered;
      // The fragment lists are read when the core calls this function, not when it is created, so
      // they hold whatever the core has put there by then.
      for (const std::string& name : reader.fragments_to_lower) lowered.append(nb::str(name.c_str()));
      // Variables are left out here because load_weights reads them itself.
      nb::object g = parser.attr("load_graph")(p, "load_variables"_a = false, "lowered"_a = lowered);
      std::error_code ec;
      std::unordered_set<std::string> codes;
      // Only a model folder has weight files to read; a path to a single file leaves the data
      // unset. The error code makes a path that cannot be examined count as "not a folder" instead
      // of throwing.
      if (std::filesystem::is_directory(p, ec)) codes = load_weights(parser, g, p);
      nb::dict custom;
      if (!reader.fragments_kept.empty())
        custom = kept_fragment_shapes(parser, p, lowered, reader.fragments_kept, g);
      // Comes after the weights and the fragment shapes, both of which it uses, and before the
      // copy for the core.
      infer_shapes(parser, g, custom);
      ParsedGraph parsed = graph_from_python(g, codes);
      // Set last, so a failure in an earlier step leaves it None.
      parsed_graph = g;
      return parsed;
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_KeyboardInterrupt)) throw;
      // Keeps only the message of the Python exception. Errors that are already C++ exceptions,
      // such as a shape mismatch from load_weights, are not caught here and pass on as they are.
      throw std::runtime_error(nb::cast<std::string>(nb::str(e.value())));
    }
  };
  core.load(nb::cast<std::string>(path), load);
  self->graph = parsed_graph;
  // Read after the load, since the core reader was created with false before the model was known.
  self->with_weights = nb::bool_(core.with_weights);
  setup_logger(*self);
}

void init_importer(PyNNEFImporter* self, nb::handle input_model, nb::handle nnef_format, nb::handle user_ops) {
  init_reader(self, [&](nb::handle me) {
    // Stored before construct() runs, so a plug-in created there can already read it from the
    // reader.
    self->nnef_format = nb::borrow(nnef_format);
    construct(self, me, input_model, nnef_format, user_ops);
  });
}

// Serves both `run` and `create_nodes`. The labels are None until the first call, and the returned
// tuple holds the same list objects as the properties, so a change made through one shows in the
// other.
nb::tuple create_nodes(PyNNEFImporter& self) {
  NNEFImporter& r = self.core();
  guarded([&] { return r.create_nodes(); });
  // Before the model has loaded (a plug-in running the reader it is made with),
  // the lists are the empty ones of the core.
  if (self.graph.is_none()) {
    self.input_labels = strings_to_list(r.graph.inputs);
    self.output_labels = strings_to_list(r.graph.outputs);
  } else {
    self.input_labels = list_from_sequence(self.graph.attr("inputs"), "the NNEF graph's inputs");
    self.output_labels = list_from_sequence(self.graph.attr("outputs"), "the NNEF graph's outputs");
  }
  return nb::make_tuple(graph_of(self), self.input_labels, self.output_labels);
}

nb::object get_node_from_graph(PyNNEFImporter& self, nb::handle operation, nb::handle param) {
  nb::object value = operation.attr("inputs")[param];
  // A value that is not a str is a literal, not a layer name, and is handed back unchanged.
  if (!nb::isinstance<nb::str>(value)) return value;
  self.core().nxgraph->attrs(nb::cast<std::string>(value));  // a missing layer is a KeyError
  return graph_of(self).attr("nodes")[value];
}

IntList shape_of(nb::handle record) { return value_from_python(record[keys::output_shape]).as_ints(keys::output_shape); }

// Writes back the keys a conversion may have changed.
void write_back(nb::handle node, const Attributes& rec, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const Value* v = rec.find(k)) node[k] = value_to_python(*v);
}

// The conversion works on `rec`, and the caller's mapping changes only through the write-back. If
// the conversion throws, the mapping stays as it was.
void convert_variable(nb::handle node) {
  Attributes rec = record_from_mapping(node);
  NNEFImporter::convert_variable(rec);
  write_back(node, rec, {"shape", keys::np_tensor, keys::output_shape});
}

void convert_conv(PyNNEFImporter& self, nb::handle node) {
  Attributes rec = record_from_mapping(node);
  try {
    self.core().convert_conv(rec);
  } catch (...) {
    // Unlike convert_variable, a failure still writes the output shape before the error goes on,
    // so the caller sees the shape as it stood when the conversion stopped. "groups" is written
    // only on success.
    write_back(node, rec, {keys::output_shape});
    throw;
  }
  write_back(node, rec, {keys::output_shape, "groups"});
}

nb::list convert_format(nb::handle convert_list, const std::string& in_format, const std::string& out_format) {
  // Holds a reference to each item while they are rearranged. The items may be of any Python type,
  // and the caller's list is not modified: the result is a new one.
  std::vector<nb::object> items;
  for (nb::handle h : nb::iter(convert_list)) items.push_back(nb::borrow(h));
  nb::list out;
  for (const nb::object& o : ovm::convert_format(items, in_format, out_format)) out.append(o);
  return out;
}

nb::dict name_map(const NNEFImporter::NameMap& m) {
  nb::dict d;
  for (const auto& [from, to] : m) d[nb::str(from.c_str())] = nb::str(to.c_str());
  return d;
}

// Plug-ins hold the reader they were made with: let the collector see the cycle.
int reader_traverse(PyObject* self, visitproc visit, void* arg) {
  // Since Python 3.9 an instance of a heap type has to report its type as well.
  Py_VISIT(Py_TYPE(self));
  // The collector may arrive before the C++ object is constructed; its fields cannot be read until
  // then.
  if (!nb::inst_ready(self)) return 0;
  PyNNEFImporter* r = nb::inst_ptr<PyNNEFImporter>(self);
  // The cycle runs from the reader to this list, on to a plug-in, and from there back to the
  // reader.
  Py_VISIT(r->user_ops.ptr());
  Py_VISIT(r->graph.ptr());
  return 0;
}

int reader_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  PyNNEFImporter* r = nb::inst_ptr<PyNNEFImporter>(self);
  // Emptying the list breaks the cycle, while the list object itself stays valid for code that
  // still reads `user_ops` during teardown.
  r->user_ops.clear();
  return 0;
}

// The entry with zero ends the table.
PyType_Slot reader_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(reader_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(reader_clear)},
                              {0, nullptr}};

void bind(nb::module_& m) {
  // dynamic_attr gives each reader a __dict__, which is what allows a handler to be replaced on a
  // single object and not only in a subclass.
  ReaderClass cls(m, "NNEFImporter", nb::dynamic_attr(), nb::type_slots(reader_slots));
  cls.doc() =
      "\n    Iterates through a NNEF (v 1.0.1) graph def\n    and generates a networkx OrderedDiGraph "
      "representing the computation graph\n    of the model.\n    ";
  // The default list is one object shared by all calls. That does no harm because construct() only
  // iterates over it and appends to the reader's own list.
  cls.def("__init__", &init_importer, "input_model"_a, "nnef_format"_a, "user_ops"_a = nb::list())
      .def("run", &create_nodes)
      .def("create_nodes", &create_nodes)
      .def("relabel_input_output",
           [](PyNNEFImporter& s) {
             auto [in, out] = s.core().relabel_input_output();
             return nb::make_tuple(name_map(in), name_map(out));
           })
      .def_static("convert_variable", &convert_variable, "node"_a)
      .def("convert_conv", &convert_conv, "node"_a)
      .def("convert_operations", [](PyNNEFImporter& s) { s.core().convert_operations(); })
      .def(
          "matmul_transpose",
          [](PyNNEFImporter& s, nb::handle node, const std::string& name) {
            s.core().matmul_transpose(name);
            // The core works on its graph by name, so the caller's mapping has to be pointed at
            // the new layer here: for "fc" its input becomes "fc_tr", provided that layer exists.
            if (s.core().nxgraph->has_node(name + "_tr")) node["input"] = nb::str((name + "_tr").c_str());
          },
          "node_reshape"_a, "reshape_name"_a)
      .def_static("convert_format", &convert_format, "convert_list"_a, "in_format"_a = "nhwc",
                  "out_format"_a = "nchw")
      .def(
          "calc_binary_output",
          [](PyNNEFImporter& s, const std::string& node_name, nb::handle x, nb::handle y, const std::string& x_name,
             const std::string& y_name) {
            return guarded([&] { return s.core().calc_binary_output(node_name, shape_of(x), shape_of(y), x_name, y_name); });
          },
          "node_name"_a, "node_x"_a, "node_y"_a, "x_name"_a, "y_name"_a)
      .def(
          "define_elementwise_binary_output_shape",
          [](PyNNEFImporter& s, nb::handle x, nb::handle y) {
            return s.core().define_elementwise_binary_output_shape(shape_of(x), shape_of(y));
          },
          "x"_a, "y"_a)
      .def("get_node_from_graph", &get_node_from_graph, "operation"_a, "param"_a)
      .def(
          "import_unary",
          [](PyNNEFImporter& s, nb::handle op, const std::string& kind) {
            nnef_frontend::import_unary(s.core(), operation_from_python(op), kind);
          },
          "operation"_a, "op_name"_a)
      .def(
          "import_binary",
          [](PyNNEFImporter& s, nb::handle op, const std::string& kind) {
            guarded([&] { nnef_frontend::import_binary(s.core(), operation_from_python(op), kind); });
          },
          "operation"_a, "op_name"_a)
      .def(
          "import_unknown",
          [](PyNNEFImporter& s, nb::handle op) { s.core().import_unknown(operation_from_python(op)); },
          "operation"_a)
      .def_prop_ro("nxgraph", [](PyNNEFImporter& s) { return graph_of(s); })
      .def_prop_ro("user_ops", [](PyNNEFImporter& s) { return s.user_ops; })
      .def_prop_ro("graph", [](PyNNEFImporter& s) { return s.graph; })
      .def_prop_ro("nnef_format", [](PyNNEFImporter& s) { return s.nnef_format; })
      .def_prop_ro("with_weights", [](PyNNEFImporter& s) { return s.with_weights; })
      .def_prop_ro("input_labels", [](PyNNEFImporter& s) { return s.input_labels; })
      .def_prop_ro("output_labels", [](PyNNEFImporter& s) { return s.output_labels; })
      .def_prop_ro("log_path", [](PyNNEFImporter& s) { return s.log_path; })
      // For the conversion object: the layers that stand in for operations.
      .def_prop_ro("_stand_ins", [](PyNNEFImporter& s) { return stand_ins_to_python(s.core().stand_ins); })
      .def_prop_ro("_layer_notes", [](PyNNEFImporter& s) { return stand_ins_to_python(s.core().layer_notes); })
      .def_prop_ro("_shape_hint", [](PyNNEFImporter& s) { return s.core().shape_hint(); })
      .def_prop_ro("_layout_refusal", [](PyNNEFImporter& s) { return s.core().layout_refusal; });

  // One method per registered one-operation handler.
  static std::vector<std::string> methods;
  static std::vector<std::string> names = nnef_frontend::handler_names();
  // Filled once, in the order of `names`, so the same index finds a handler's name and its method
  // in the loop below.
  if (methods.empty())
    for (const std::string& n : names) methods.push_back("import_" + n);
  for (size_t k = 0; k < names.size(); ++k) {
    // The handler is looked up once and captured by value, so a call from Python needs no further
    // search.
    nnef_frontend::Handler h = nnef_frontend::find_handler(names[k]);
    cls.def(
        methods[k].c_str(),
        [h](PyNNEFImporter& s, nb::handle op) { guarded([&] { h(s.core(), operation_from_python(op)); }); },
        "operation"_a);
  }
  // Runs last, on the finished class. A file that binds a name already bound above does not
  // replace it: nanobind keeps both as overloads and picks by the arguments.
  for (const auto& [name, bind] : binders().entries()) bind(cls);
}

}  // namespace

BindingRegistration::BindingRegistration(std::string_view name, Binder binder) { binders().enrol(std::string(name), binder); }

// The single gate to the core reader: methods go through it instead of using `reader` directly, so
// a failed construction gives a Python error and not a null dereference.
NNEFImporter& PyNNEFImporter::core() {
  if (!reader) throw AttributeError("this NNEFImporter cannot be used: its construction failed");
  return *reader;
}

Operation operation_from_python(nb::handle op) {
  nb::object identifier = identifier_type();
  Operation out;
  out.name = nb::cast<std::string>(nb::str(op.attr("name")));
  // Outputs below are converted like inputs, since the strings on both sides are tensor names:
  // {"output": "conv1"} yields an identifier. For attributes a plain string stays text.
  out.inputs = map_from_python(op.attr("inputs"), true, identifier, out.name, "input");
  out.outputs = map_from_python(op.attr("outputs"), true, identifier, out.name, "output");
  out.attribs = map_from_python(op.attr("attribs"), false, identifier, out.name, "attribute");
  // Optional, so that any object with just the four required attributes can be passed.
  nb::object dtype = nb::getattr(op, "dtype", nb::none());
  out.dtype = dtype.is_none() ? "" : nb::cast<std::string>(nb::str(dtype));
  return out;
}

void raise_shape_error(const nnef_frontend::ShapeCheckError& e) {
  nb::object err = shape_error_to_python(e);
  // The Python error has to be set first, because nb::python_error picks up the pending one when
  // it is constructed.
  PyErr_SetObject(err.type().ptr(), err.ptr());
  throw nb::python_error();
}

}  // namespace ovm::py::nnef

NB_MODULE(nnef_frontend, m) {
  using namespace ovm::py;
  require_core();
  m.doc() = "The NNEF reader: NNEFImporter.";
  // Bound in this order when the module loads.
  m.attr("logging") = nb::module_::import_("logging");
  m.attr("math") = nb::module_::import_("math");
  m.attr("os") = nb::module_::import_("os");
  m.attr("engine") = nb::module_::import_("orvane.engine");
  // The C++ layer graph takes NetworkX's place.
  m.attr("nx") = nb::module_::import_("orvane_ovm._core");
  // Loads the submodule explicitly, so that it is available as an attribute of the package bound
  // on the next line.
  nb::module_::import_("nnef.parser");
  m.attr("nnef") = nb::module_::import_("nnef");
  m.attr("np") = numpy();
  m.attr("pad_kernel") = nb::module_::import_("orvane_ovm.toolkit").attr("pad_kernel");
  m.attr("setup_logger") = nb::module_::import_("orvane_ovm.toolkit").attr("setup_logger");
  nnef::bind(m);
}
