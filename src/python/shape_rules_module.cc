// orvane_ovm.shape_rules: stand-alone output-shape rules for callers outside the
// converter. Records are any mappings holding "output_shape"; the rules are the
// core's (src/shape_rules).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/keys.h"
#include "python/convert.h"
#include "shape_rules/shape_rules.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py {
namespace {

namespace sr = ovm::shape_rules;

std::string py_type_name(nb::handle obj) { return nb::cast<std::string>(nb::str(obj.type().attr("__name__"))); }

// An integer the way Python indexes with one: int, bool or anything with __index__.
int64_t index_value(nb::handle obj, const char* what) {
  if (PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
    throw TypeError(std::string(what) + " must be integers, not " + py_type_name(obj));
  nb::object idx = nb::steal(PyNumber_Index(obj.ptr()));
  if (!idx.is_valid()) nb::raise_python_error();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (overflow) throw ValueError(std::string(what) + " out of range: " + nb::cast<std::string>(nb::str(idx)));
  if (v == -1 && PyErr_Occurred()) nb::raise_python_error();
  return static_cast<int64_t>(v);
}

// A shape list: integer extents, None for an open one.
sr::Shape shape_of(nb::handle seq, const char* what) {
  sr::Shape out;
  for (nb::handle item : nb::iter(seq)) {
    if (item.is_none())
      out.emplace_back();
    else
      out.emplace_back(index_value(item, what));
  }
  return out;
}

// The shape a record holds; a record without one fails with the mapping's KeyError.
sr::Shape record_shape(nb::handle record) { return shape_of(record[keys::output_shape], "output_shape entries"); }

std::vector<sr::Bound> bounds_of(nb::handle seq, const char* what) {
  std::vector<sr::Bound> out;
  for (nb::handle item : nb::iter(seq)) {
    if (!PyFloat_Check(item.ptr()) && PyIndex_Check(item.ptr())) {
      out.emplace_back(index_value(item, what));
      continue;
    }
    PyNumberMethods* num = Py_TYPE(item.ptr())->tp_as_number;
    if (!num || !num->nb_float) throw TypeError(std::string(what) + " must be numbers, not " + py_type_name(item));
    double v = PyFloat_AsDouble(item.ptr());
    if (v == -1.0 && PyErr_Occurred()) nb::raise_python_error();
    out.emplace_back(v);
  }
  return out;
}

nb::list to_python(const sr::Shape& s) {
  nb::list out;
  for (const sr::Extent& e : s) {
    if (e)
      out.append(nb::int_(*e));
    else
      out.append(nb::none());
  }
  return out;
}

nb::list define_elementwise(nb::handle x, nb::handle y) {
  sr::Shape xs = record_shape(x);
  sr::Shape ys = record_shape(y);
  return to_python(sr::define_elementwise_binary_output_shape(xs, ys));
}

constexpr const char* kDefineName = "define_elementwise_binary_output_shape";

// The broadcast rule keeps its own documentation text exactly, which a nanobind
// function cannot (it puts its signature in front): a plain builtin function with
// that text forwards the call, arguments and errors unchanged, to the nanobind one.
PyObject* forward_call(PyObject* target, PyObject* args, PyObject* kwargs) {
  return PyObject_Call(target, args, kwargs);
}

PyMethodDef define_method = {
    kDefineName, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward_call)),
    METH_VARARGS | METH_KEYWORDS,
    "define_elementwise_binary_output_shape(x, y)\n--\n\n"
    "Get output shape of binary op\n"
    ":param x: First input node\n"
    ":param y: Second input node\n"
    ":return: Shape as list"};

}  // namespace
}  // namespace ovm::py

NB_MODULE(shape_rules, m) {
  using namespace ovm::py;
  require_core();

  m.def("calc_binary_output", &define_elementwise, "node_x"_a, "node_y"_a);

  nb::object define_impl = nb::cpp_function(&define_elementwise, nb::name(kDefineName), "x"_a, "y"_a);
  nb::object define_fn = nb::steal(PyCFunction_NewEx(&define_method, define_impl.ptr(), m.attr("__name__").ptr()));
  if (!define_fn.is_valid()) nb::raise_python_error();
  m.attr(kDefineName) = define_fn;

  m.def(
      "fully_connected_shape",
      [](nb::handle node_input, nb::handle node_weights) {
        sr::Shape input = record_shape(node_input);
        sr::Shape weights = record_shape(node_weights);
        return to_python(sr::fully_connected_shape(input, weights));
      },
      "node_input"_a, "node_weights"_a);

  m.def(
      "split_shape",
      [](nb::handle begin, nb::handle end, nb::handle split_axis) {
        return to_python(sr::split_shape(shape_of(begin, "split begin entries"), shape_of(end, "split end entries"),
                                         index_value(split_axis, "split_axis")));
      },
      "begin"_a, "end"_a, "split_axis"_a);

  m.def(
      "concat_shape",
      [](nb::handle nodes, nb::handle axis) {
        std::vector<sr::Shape> shapes;
        for (nb::handle record : nb::iter(nodes)) shapes.push_back(record_shape(record));
        return to_python(sr::concat_shape(shapes, index_value(axis, "axis")));
      },
      "nodes"_a, "axis"_a);

  m.def(
      "slice_shape",
      [](nb::handle input_shape, nb::handle axes, nb::handle begin, nb::handle end) {
        // Only the number of sliced axes matters: they are the leading ones.
        Py_ssize_t count = PyObject_Size(axes.ptr());
        if (count < 0) nb::raise_python_error();
        sr::Shape shape = shape_of(input_shape, "input_shape entries");
        return to_python(sr::slice_shape(shape, static_cast<size_t>(count), bounds_of(begin, "slice begin entries"),
                                         bounds_of(end, "slice end entries")));
      },
      "input_shape"_a, "axes"_a, "begin"_a, "end"_a);
}
