// The element-wise layer writer: a Layer with a name, a shape, the indices of its
// producers and no parameters; everything else comes from generate_layer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "model_writer/exporter.h"

namespace ovm {

// Writes the layer of `a.node` as type `type` whose inputs are the layers named by
// the record's `input_keys`, in that order (a key may repeat). Objects go into the
// builder as name string, shape vector, inputs vector, then generate_layer's.
uint32_t export_elementwise(LayerWriteArgs& a, ovmx::Op type, std::initializer_list<std::string_view> input_keys);

}  // namespace ovm
