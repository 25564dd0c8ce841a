// Writers of the shape, reduction, softmax and parameterised activation layers:
// concat, pad, the five reductions, reshape, transpose, slice, resize, leaky relu,
// softmax, rsqrt and swish. Each returns the offset of its finished Layer table;
// the export table registers them under their `op`.
#pragma once

#include <cstdint>

#include "model_writer/exporter.h"

namespace ovm {

uint32_t export_concat(LayerWriteArgs& a);
uint32_t export_pad(LayerWriteArgs& a);
uint32_t export_max_reduce(LayerWriteArgs& a);
uint32_t export_mean_reduce(LayerWriteArgs& a);
uint32_t export_min_reduce(LayerWriteArgs& a);
uint32_t export_sum_reduce(LayerWriteArgs& a);
uint32_t export_prod_reduce(LayerWriteArgs& a);
uint32_t export_leaky_relu(LayerWriteArgs& a);
uint32_t export_reshape(LayerWriteArgs& a);
uint32_t export_transpose(LayerWriteArgs& a);
uint32_t export_slice(LayerWriteArgs& a);
uint32_t export_resize(LayerWriteArgs& a);
uint32_t export_softmax(LayerWriteArgs& a);
uint32_t export_rsqrt(LayerWriteArgs& a);
uint32_t export_swish(LayerWriteArgs& a);

}  // namespace ovm
