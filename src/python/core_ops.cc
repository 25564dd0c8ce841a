// Test hooks onto the core's tensor arithmetic (orvane_ovm._core._ops), so the
// tests can compare it with NumPy.
#include <nanobind/nanobind.h>

#include "python/convert.h"

namespace ovm::py {

void bind_ops(nb::module_& m) {
  nb::module_ ops = m.def_submodule("_ops", "Test hooks onto the core's tensor arithmetic.");
  (void)ops;
}

}  // namespace ovm::py
