// orvane_ovm.nnef_frontend.
#include <nanobind/nanobind.h>

#include "python/convert.h"

NB_MODULE(nnef_frontend, m) {
  ovm::py::require_core();
}
