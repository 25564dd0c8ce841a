// The window helpers Python callers reach with their own arguments: the window
// attributes and checks, import_conv with its box switch and import_pool with
// its layer kind.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "core/keys.h"
#include "nnef_frontend/handlers/window.h"
#include "python/convert.h"
#include "python/nnef_frontend/bindings.h"

namespace ovm::py::nnef {

namespace {

using namespace nb::literals;

// Python's `in` test, usable on a dict's keys as well as on a list of names. A result of -1 means
// a Python exception is already set, so it is rethrown instead of being read as "absent".
bool contains(nb::handle container, const char* key) {
  int found = PySequence_Contains(container.ptr(), nb::str(key).ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

// Values taken from the operation come back as the operation holds them.
nb::list get_sliding_window_attribs(nb::handle operation, nb::handle length, nb::handle attribs) {
  nb::object inputs = operation.attr("inputs");
  nb::object attrs = operation.attr("attribs");
  // Builds a fresh list on each call, so two defaults in one result never share a list. `length`
  // is converted only when a default is needed; 2 gives [1, 1], and 0 or less gives an empty list.
  auto ones = [&] {
    nb::list l;
    for (int64_t k = 0, n = int_from_python(length, "length"); k < n; ++k) l.append(1);
    return l;
  };
  // An invalid object stands for "absent", which keeps it apart from an attribute that is present
  // and holds None: that None is returned as it is.
  auto given = [&](const char* key) { return contains(attrs, key) ? nb::object(attrs[key]) : nb::object(); };
  nb::list out;
  // The result carries no names, so callers rely on its fixed order: bias, border, then the loop's
  // keys, whatever the order in `attribs`. Asking for ["stride", "bias"] with length 2 and nothing
  // given yields [0.0, [1, 1]].
  if (contains(attribs, "bias")) {
    // The comparison is Python's, so an integer 0 counts as no bias and comes back as the float
    // 0.0.
    if (contains(inputs, "bias") && nb::object(inputs["bias"]).not_equal(nb::float_(0.0)))
      out.append(inputs["bias"]);
    else
      out.append(nb::float_(0.0));
  }
  if (contains(attribs, "border")) {
    nb::object v = given("border");
    out.append(v.is_valid() ? v : nb::str("constant"));
  }
  for (const char* key : {"dilation", "groups", "normalize", "padding", "stride"}) {
    if (!contains(attribs, key)) continue;
    nb::object v = given(key);
    const std::string k = key;
    // Only these two treat an empty list as not given, because their default depends on `length`.
    // An empty padding passes through, and is also what a missing padding becomes.
    if (k == "dilation" || k == "stride")
      out.append(v.is_valid() && v.not_equal(nb::list()) ? v : nb::object(ones()));
    else if (v.is_valid())
      out.append(v);
    else if (k == "groups")
      out.append(1);
    else if (k == "normalize")
      out.append(false);
    else
      out.append(nb::list());
  }
  return out;
}

// Each item goes through Python's int() first, so a float 2.0 is accepted as 2; `what` names the
// value in errors.
IntList ints(nb::handle seq, const char* what) {
  IntList out;
  for (nb::handle h : nb::iter(seq)) out.push_back(int_from_python(nb::int_(h), what));
  return out;
}

void bind_window(ReaderClass& cls) {
  cls.def_static("get_sliding_window_attribs", &get_sliding_window_attribs, "operation"_a, "length"_a, "attribs"_a)
      .def(
          "sliding_window_error_check",
          [](PyNNEFImporter& s, nb::handle output_shape, nb::handle padding, nb::handle stride, nb::handle dilation,
             const std::string& node_name, const std::string& input_name, nb::handle conv_filter) {
            // Only the lengths matter, and a value without one fails as Python would.
            const IntList shape(nb::len(output_shape), 0);
            const size_t np = nb::len(padding), ns = nb::len(stride), nd = nb::len(dilation);
            IntList filter;
            // None must stay distinct from an empty filter: the check receives a null pointer for
            // the first and a pointer to an empty list for the second.
            if (!conv_filter.is_none()) filter = ints(conv_filter, "conv_filter");
            guarded([&] {
              nnef_frontend::sliding_window_error_check(s.core(), shape, np, ns, nd, node_name, input_name,
                                                        conv_filter.is_none() ? nullptr : &filter);
            });
          },
          "output_shape"_a, "padding"_a, "stride"_a, "dilation"_a, "node_name"_a, "input_name"_a,
          "conv_filter"_a = nb::none())
      .def(
          "sample_error_check",
          [](PyNNEFImporter& s, nb::handle output_shape, nb::handle input_shape, const std::string& node_name,
             const std::string& input_name) {
            const IntList out = ints(output_shape, keys::output_shape), in = ints(input_shape, "input_shape");
            guarded([&] { nnef_frontend::sample_error_check(s.core(), out, in, node_name, input_name); });
          },
          "output_shape"_a, "input_shape"_a, "node_name"_a, "input_name"_a)
      .def(
          "import_conv",
          [](PyNNEFImporter& s, nb::handle op, bool is_box) {
            guarded([&] { nnef_frontend::import_conv(s.core(), operation_from_python(op), is_box); });
          },
          "operation"_a, "is_box"_a = false)
      .def(
          "import_pool",
          [](PyNNEFImporter& s, nb::handle op, const std::string& kind) {
            guarded([&] { nnef_frontend::import_pool(s.core(), operation_from_python(op), kind); });
          },
          "operation"_a, "op_name"_a);
}

// Runs while the library's static objects are set up and only records the function; bind() calls
// it later, once the class exists.
const BindingRegistration registered{"window", &bind_window};

}  // namespace

}  // namespace ovm::py::nnef
