// Python face of the shape handlers: the generic reduction, which takes the
// layer kind as a second argument.
#include <nanobind/stl/string.h>

#include <string>

#include "nnef_frontend/handlers/shape.h"
#include "python/nnef_frontend/bindings.h"

namespace ovm::py::nnef {

namespace {

using namespace nb::literals;

const BindingRegistration registered{"shape", [](ReaderClass& cls) {
  cls.def(
      "import_reduce",
      [](PyNNEFImporter& s, nb::handle op, const std::string& kind) {
        guarded([&] { nnef_frontend::import_reduce(s.core(), operation_from_python(op), kind); });
      },
      "operation"_a, "op_name"_a);
}};

}  // namespace

}  // namespace ovm::py::nnef
