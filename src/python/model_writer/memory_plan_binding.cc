// orvane_ovm.model_writer._memory_map: the activation memory planner, callable on
// a layer graph from Python.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <vector>

#include "core/graph.h"
#include "model_writer/memory_plan.h"
#include "core/errors.h"
#include "python/convert.h"
#include "python/model_writer/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py {

namespace {

// Converts Python arguments into the planner's types and its placements back into a dict, and
// exposes the planner itself as _memory_map. The converters check an argument's shape before
// reading it, so a wrong one raises a TypeError naming the type that came. The binding only
// normalizes its options; the planning is left to ovm::memory_map.
std::string kind_of(nb::handle obj) { return nb::cast<std::string>(nb::str(obj.type().attr("__name__"))); }

// A sequence of layer names; text itself is a name, not a sequence of them.
std::vector<std::string> step_names(nb::handle step) {
  // Text and bytes pass PySequence_Check too: without the first two tests the step "ab" would be
  // read as layers "a" and "b".
  if (PyUnicode_Check(step.ptr()) || PyBytes_Check(step.ptr()) || !PySequence_Check(step.ptr()))
    throw TypeError("a step must be a sequence of layer names, not " + kind_of(step));
  return strings_from_python(step);
}

}  // namespace

LayerSteps layer_steps_from_python(nb::handle steps) {
  // Sets and generators are refused here, as they are not sequences.
  if (PyUnicode_Check(steps.ptr()) || !PySequence_Check(steps.ptr()))
    throw TypeError("layer_steps must be a sequence of steps, not " + kind_of(steps));
  LayerSteps out;
  for (nb::handle step : nb::iter(steps)) out.push_back(step_names(step));
  return out;
}

LayerBlocks layer_blocks_from_python(nb::handle blocks) {
  // Lists and strings also pass PyMapping_Check, so the second test is what refuses them; a dict
  // fails PySequence_Check and gets through.
  if (!PyMapping_Check(blocks.ptr()) || PySequence_Check(blocks.ptr()))
    throw TypeError("layer_blocks must map layer names to block counts, not " + kind_of(blocks));
  LayerBlocks out;
  // PyMapping_Items returns a new reference, which steal takes over, or null with the Python error
  // set, raised below.
  nb::object items = nb::steal(PyMapping_Items(blocks.ptr()));
  if (!items.is_valid()) nb::raise_python_error();
  for (nb::handle item : nb::iter(items)) {
    nb::handle name = item[0], count = item[1];
    if (!nb::isinstance<nb::str>(name)) throw TypeError("a layer name must be text, not " + kind_of(name));
    // A bool passes, being an int subclass; a float such as 2.0 does not.
    if (!PyLong_Check(count.ptr()))
      throw TypeError("the block count of '" + nb::cast<std::string>(name) + "' must be an integer, not " +
                      kind_of(count));
    out.emplace_back(nb::cast<std::string>(name), nb::cast<int64_t>(count));
  }
  return out;
}

nb::dict block_starts_to_python(const BlockStarts& starts) {
  nb::dict out;
  // If a name occurs twice, the later start replaces the earlier one.
  for (const auto& [name, start] : starts) out[nb::str(name.data(), name.size())] = nb::int_(start);
  return out;
}

}  // namespace ovm::py

void bind_memory_plan(nb::module_& m) {
  m.def(
      "_memory_map",
      [](ovm::LayerGraph& graph, int64_t block_size, nb::handle opt_map, nb::handle save_map,
         nb::handle save_layers, nb::handle outputs) {
        std::optional<std::string> path;
        if (!save_map.is_none()) {
          // fspath accepts text and path objects alike and raises TypeError for anything else.
          nb::object p = nb::module_::import_("os").attr("fspath")(save_map);
          path = nb::cast<std::string>(p);
        }
        std::vector<std::string> saved;
        if (!save_layers.is_none()) saved = ovm::py::strings_from_python(save_layers);
        const bool opt = PyObject_IsTrue(opt_map.ptr()) == 1;
        // Only None selects the default outputs; an empty sequence is passed on as an explicit,
        // empty list.
        if (outputs.is_none()) return ovm::memory_map(graph, block_size, opt, path, saved);
        return ovm::memory_map(graph, block_size, opt, path, saved,
                               ovm::py::strings_from_python(outputs));
      },
      "graph"_a, "block_size"_a, "opt_map"_a, "save_map"_a.none(), "save_layers"_a.none(),
      "outputs"_a.none() = nb::none(),
      "Plans the graph's activation buffers; returns the plan's block count. `outputs` "
      "(the model's output layers) defaults to the layers nothing consumes.");
}
