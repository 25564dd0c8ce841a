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
#include "python/convert.h"

namespace nb = nanobind;
using namespace nb::literals;

void bind_memory_plan(nb::module_& m) {
  m.def(
      "_memory_map",
      [](ovm::LayerGraph& graph, int64_t block_size, nb::handle opt_map, nb::handle save_map,
         nb::handle save_layers, nb::handle outputs) {
        std::optional<std::string> path;
        if (!save_map.is_none()) {
          nb::object p = nb::module_::import_("os").attr("fspath")(save_map);
          path = nb::cast<std::string>(p);
        }
        std::vector<std::string> saved;
        if (!save_layers.is_none()) saved = ovm::py::strings_from_python(save_layers);
        const bool opt = PyObject_IsTrue(opt_map.ptr()) == 1;
        if (outputs.is_none()) return ovm::memory_map(graph, block_size, opt, path, saved);
        return ovm::memory_map(graph, block_size, opt, path, saved,
                               ovm::py::strings_from_python(outputs));
      },
      "graph"_a, "block_size"_a, "opt_map"_a, "save_map"_a.none(), "save_layers"_a.none(),
      "outputs"_a.none() = nb::none(),
      "Plans the graph's activation buffers; returns the plan's block count. `outputs` "
      "(the model's output layers) defaults to the layers nothing consumes.");
}
