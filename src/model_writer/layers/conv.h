// Writers of the layers that carry windows, weights or recurrent state:
// convolution, transposed convolution, pooling, dense, linear, matrix product,
// batch normalization and the cuDNN GRU. Each returns the offset of its finished
// Layer table; the export table registers them under their `op`.
#pragma once

#include <cstdint>

#include "model_writer/exporter.h"

namespace ovm {

uint32_t export_conv(LayerWriteArgs& a);
uint32_t export_transpose_conv(LayerWriteArgs& a);
uint32_t export_avg_pool(LayerWriteArgs& a);
uint32_t export_max_pool(LayerWriteArgs& a);
uint32_t export_dense(LayerWriteArgs& a);
uint32_t export_linear(LayerWriteArgs& a);
uint32_t export_matmul(LayerWriteArgs& a);
uint32_t export_batch_normalization(LayerWriteArgs& a);
uint32_t export_cudnn_gru(LayerWriteArgs& a);

}  // namespace ovm
