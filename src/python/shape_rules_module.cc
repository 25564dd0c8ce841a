// orvane_ovm.shape_rules.
#include <nanobind/nanobind.h>

#include "python/convert.h"

NB_MODULE(shape_rules, m) {
  ovm::py::require_core();
}
