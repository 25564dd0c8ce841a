// Sliding-window and weighted-layer handlers, and the window attributes and
// checks they share, which the Python face also offers on their own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nnef_frontend/importer.h"

namespace ovm::nnef_frontend {

using PaddingPairs = std::vector<std::pair<int64_t, int64_t>>;

// The window attributes of one operation, with the reader's defaults filled in.
struct WindowAttribs {
  Arg bias;  // a tensor name, a non-zero literal, or the real 0.0 for no bias
  std::string border = "constant";
  IntList dilation;  // `length` ones when absent or empty
  int64_t groups = 1;
  bool normalize = false;
  PaddingPairs padding;  // empty asks for automatic padding
  IntList stride;        // `length` ones when absent or empty
};

WindowAttribs get_sliding_window_attribs(const Operation& op, int64_t length);

// The length checks of padding, stride and dilation against the rank of the
// tensor the window runs over (its spatial axes only when `conv_filter` is given
// and not empty), and the filter's rank and extents. A failure adds the bare
// layer `node_name` with an edge from `input_name` and throws ShapeCheckError.
void sliding_window_error_check(NNEFImporter& r, const IntList& output_shape, size_t padding_len,
                                size_t stride_len, size_t dilation_len, const std::string& node_name,
                                const std::string& input_name, const IntList* conv_filter = nullptr);

// Rank, batch and channel agreement of a resampled shape with its input.
void sample_error_check(NNEFImporter& r, const IntList& output_shape, const IntList& input_shape,
                        const std::string& node_name, const std::string& input_name);

void import_conv(NNEFImporter& r, const Operation& op, bool is_box);
// `op_name` is the layer kind: "avg_pool" or "max_pool".
void import_pool(NNEFImporter& r, const Operation& op, const std::string& op_name);

}  // namespace ovm::nnef_frontend
