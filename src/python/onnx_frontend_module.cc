// orvane_ovm.onnx_frontend.
#include <nanobind/nanobind.h>

#include "python/convert.h"

NB_MODULE(onnx_frontend, m) {
  ovm::py::require_core();
}
