// Pieces of the orvane_ovm.model_writer module, bound from separate files.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace ovm::py {

namespace nb = nanobind;

// BetterBuilder with the Python FlatBuffers builder's methods, and LayersMap.
void bind_builder(nb::module_& m);
// An offset or count argument as a uint32 (TypeError / ValueError otherwise).
uint32_t offset_from_python(nb::handle h, const char* what);

}  // namespace ovm::py
