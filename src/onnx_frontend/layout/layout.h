// The layout passes of the ONNX clean-up: the reader's graphs arrive in the
// source model's NCHW order and leave in the NHWC order the writer expects.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph.h"
#include "core/tensor.h"
#include "core/value.h"
#include "core/wiring.h"

namespace ovm::onnx_frontend::layout {

// Moves a constant's value into the axis order `perm`. The reader may write the
// result over the stored bytes when the value passed is their only handle.
using MoveAxes = std::function<Tensor(const Tensor& value, const IntList& perm)>;

// Hands the `format` tag of each layer back to the producers it reads through
// `input` and `x`, so untagged inputs of a convolution convert along with it.
void back_propagate_format(LayerGraph& graph);
// Converts every layer still tagged with an NCHW-like order to NHWC, with
// transposes at its borders.
void clean_nchw_to_nhwc(LayerGraph& graph);
// Removes transposes that cancel and folds those behind model inputs into the
// inputs' shapes, keeping `output_names` naming layers.
void clean_transpose(LayerGraph& graph, std::vector<std::string>& output_names,
                     const std::vector<std::string>& input_names);
// Permutes convolution filters so the kernel axes come first.
void clean_filters(LayerGraph& graph, const MoveAxes& move_axes);
// Widens convolution and pooling window lists to one entry per axis.
void clean_params(LayerGraph& graph);

// --- shared by the passes --------------------------------------------------------

// The string value under `key` (a KeyError when missing).
const std::string& text(const Attributes& layer, std::string_view key);

}  // namespace ovm::onnx_frontend::layout
