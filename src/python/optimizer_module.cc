// orvane_ovm.optimizer: the conversion driver.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include "core/layout.h"
#include "optimizer/optimizer.h"
#include "python/convert.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ovm::py {
namespace {

nb::list convert_format_py(nb::handle convert_list, const std::string& in_format,
                           const std::string& out_format) {
  std::vector<nb::object> items;
  for (nb::handle h : nb::iter(convert_list)) items.push_back(nb::borrow(h));
  nb::list out;
  for (auto& o : convert_format(items, in_format, out_format)) out.append(o);
  return out;
}

void bind_optimizer(nb::module_& m) {
  nb::class_<Optimizer>(m, "OrvaneOptimizer", nb::dynamic_attr())
      .def_static(
          "_from_graph",
          [](std::shared_ptr<LayerGraph> graph, nb::handle inputs, nb::handle outputs) {
            return new Optimizer(ImportResult{std::move(graph), strings_from_python(inputs),
                                              strings_from_python(outputs)});
          },
          "graph"_a, "inputs"_a, "outputs"_a, nb::rv_policy::take_ownership,
          "An optimizer around a graph built in memory; its constant values move into tensor_dict.")
      .def_prop_rw(
          "ox_nx_graph", [](Optimizer& o) { return o.graph; },
          [](Optimizer& o, std::shared_ptr<LayerGraph> g) { o.graph = std::move(g); })
      .def_prop_rw(
          "tensor_dict", [](Optimizer& o) { return o.tensors; },
          [](Optimizer& o, nb::handle table) {
            if (nb::isinstance<TensorTable>(table)) {
              o.tensors = nb::cast<std::shared_ptr<TensorTable>>(table);
              return;
            }
            auto fresh = std::make_shared<TensorTable>();
            for (nb::handle key : nb::iter(table))
              fresh->set(nb::cast<std::string>(key), tensor_from_python(table[key]));
            o.tensors = std::move(fresh);
          })
      .def_prop_rw(
          "orig_inputs", [](Optimizer& o) { return strings_to_list(o.orig_inputs); },
          [](Optimizer& o, nb::handle v) { o.orig_inputs = strings_from_python(v); })
      .def_prop_rw(
          "orig_outputs", [](Optimizer& o) { return strings_to_list(o.orig_outputs); },
          [](Optimizer& o, nb::handle v) { o.orig_outputs = strings_from_python(v); })
      .def_prop_rw(
          "relabeled_names",
          [](Optimizer& o) {
            nb::dict d;
            for (const auto& [k, v] : o.relabeled_names) d[nb::str(k.c_str())] = nb::str(v.c_str());
            return d;
          },
          [](Optimizer& o, nb::handle d) {
            o.relabeled_names.clear();
            for (nb::handle k : nb::iter(d))
              o.relabeled_names.emplace_back(nb::cast<std::string>(k), nb::cast<std::string>(d[k]));
          })
      .def("rewire_out_edges", &Optimizer::rewire_out_edges, "previous_node"_a, "new_node"_a)
      .def("optimize", &Optimizer::optimize)
      .def("populate_tensors", &Optimizer::populate_tensors)
      .def("print_network", &Optimizer::print_network, "print_constants"_a = true,
           "print_tensors"_a = true);
}

}  // namespace
}  // namespace ovm::py

NB_MODULE(optimizer, m) {
  using namespace ovm::py;
  require_core();
  m.doc() = "The conversion driver: OrvaneOptimizer and convert_format.";
  // Bound in this order when the module loads.
  nb::module_ tflite = nb::module_::import_("orvane_ovm.tflite_frontend");
  if (nb::hasattr(tflite, "TFLiteImporter")) m.attr("TFLiteImporter") = tflite.attr("TFLiteImporter");
  m.attr("os") = nb::module_::import_("os");
  // The C++ layer graph takes NetworkX's place.
  m.attr("nx") = nb::module_::import_("orvane_ovm._core");
  m.attr("np") = numpy();
  m.attr("tarfile") = nb::module_::import_("tarfile");
  m.attr("utils") = nb::module_::import_("orvane_ovm.toolkit");
  m.def("convert_format", &convert_format_py, "convert_list"_a, "in_format"_a = "nhwc",
        "out_format"_a = "nchw");
  bind_optimizer(m);
}
