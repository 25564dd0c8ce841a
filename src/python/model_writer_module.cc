// orvane_ovm.model_writer.
#include <nanobind/nanobind.h>

#include "python/convert.h"

NB_MODULE(model_writer, m) {
  ovm::py::require_core();
}
