// orvane_ovm.ovm_frontend.
#include <nanobind/nanobind.h>

#include "python/convert.h"

NB_MODULE(ovm_frontend, m) {
  ovm::py::require_core();
}
