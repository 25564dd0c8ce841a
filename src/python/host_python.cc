#include "python/host_python.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>

#include "core/console.h"
#include "core/host.h"
#include "python/convert.h"

namespace ovm::py {

namespace {

class PythonHost : public Host {
 public:
  std::string format_record(const Attributes& attrs) override {
    return nb::cast<std::string>(nb::repr(record_to_dict(attrs)));
  }
  std::string format_tensor(const Tensor& t) override {
    return nb::cast<std::string>(nb::str(tensor_to_python(t)));
  }
  std::string repr(const Value& v) override {
    return nb::cast<std::string>(nb::repr(value_to_python(v)));
  }
  void save_memory_map(const MemoryMapImage& image) override {
    nb::module_ helper = nb::module_::import_("orvane_ovm._memory_image");
    // The plan crosses into Python only when the helper decides to draw it.
    nb::object plan = nb::cpp_function([&image]() {
      nb::list names = strings_to_list(image.layers);
      nb::list steps;
      nb::dict blocks, starts;
      for (size_t k = 0; k < image.layers.size(); ++k) {
        nb::list step;
        for (int32_t l : image.step(k)) step.append(names[static_cast<size_t>(l)]);
        steps.append(step);
        blocks[names[k]] = image.blocks[k];
        starts[names[k]] = image.starts[k];
      }
      return nb::make_tuple(steps, blocks, starts);
    });
    helper.attr("save_memory_map")(nb::str(image.path.c_str(), image.path.size()),
                                   image.layers.size(), image.block_count, plan);
  }
  void load_gru_weights_converter() override {
    nb::module_::import_("orvane_ovm.gru_weights").attr("GRUWeightsConverter");
  }
  // The builder is looked up on the reader's module when it runs, so rebinding
  // mmdnn_frontend.gen_ssd_output takes effect.
  // The interpreter runs the handlers of signals that came meanwhile; one that
  // raises ends the work with its exception.
  void check_interrupt() override {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }
  // Other threads run meanwhile: one of them may hold what this one waits for.
  void pause(int milliseconds) override {
    nb::gil_scoped_release unlocked;
    Host::pause(milliseconds);
  }
  void gen_ssd_output(const SsdOutputRequest& r) override {
    if (!r.reader) throw TypeError("the SSD output builder needs the reader object");
    nb::object build = nb::module_::import_("orvane_ovm.mmdnn_frontend").attr("gen_ssd_output");
    nb::list scales;
    for (double s : r.scales) scales.append(s);
    build(nb::handle(static_cast<PyObject*>(r.reader)), r.boxes_name, ints_to_list(r.input_shape), r.node_name,
          tensor_to_python(r.anchors), scales);
  }
  std::vector<std::pair<std::string, Tensor>> convert_gru_weights(const Tensor& blob, int64_t num_units,
                                                                  int64_t in_units) override {
    nb::object cls = nb::module_::import_("orvane_ovm.gru_weights").attr("GRUWeightsConverter");
    nb::object result = cls(in_units, num_units).attr("convert_cudnn_memblob_to_tf")(tensor_to_python(blob),
                                                                                     num_units, in_units);
    std::vector<std::pair<std::string, Tensor>> out;
    for (nb::handle item : nb::iter(result.attr("items")())) {
      std::vector<nb::object> kv = sequence_items(item, "a converted GRU weight");
      if (kv.size() != 2) throw TypeError("a converted GRU weight must be a (name, array) pair");
      out.emplace_back(nb::cast<std::string>(nb::str(kv[0])), tensor_from_python(kv[1]));
    }
    return out;
  }
};

}  // namespace

void install_python_host() {
  set_host(std::make_shared<PythonHost>());
  // sys.stdout is looked up on every write: test runners and callers replace it.
  console::set_writer([](std::string_view text) {
    nb::gil_scoped_acquire gil;
    nb::module_ sys = nb::module_::import_("sys");
    nb::object out = sys.attr("stdout");
    if (out.is_none()) return;
    out.attr("write")(text_to_python(text));
  });
  console::set_reader([]() -> std::optional<std::string> {
    nb::gil_scoped_acquire gil;
    nb::module_ sys = nb::module_::import_("sys");
    nb::object in = sys.attr("stdin");
    if (in.is_none()) return std::nullopt;
    std::string line = nb::cast<std::string>(in.attr("readline")());
    if (line.empty()) return std::nullopt;
    if (line.back() == '\n') line.pop_back();
    return line;
  });
}

}  // namespace ovm::py
