// orvane_ovm.tflite_frontend.
#include <nanobind/nanobind.h>

#include "python/convert.h"

NB_MODULE(tflite_frontend, m) {
  ovm::py::require_core();
}
