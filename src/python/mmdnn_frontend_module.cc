// orvane_ovm.mmdnn_frontend.
#include <nanobind/nanobind.h>

#include "python/convert.h"

NB_MODULE(mmdnn_frontend, m) {
  ovm::py::require_core();
}
