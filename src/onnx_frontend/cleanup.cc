// The clean-up pipeline: fourteen passes in one fixed order, each always run.
#include "onnx_frontend/importer.h"
#include "onnx_frontend/layout/layout.h"

namespace ovm::onnx_frontend {

void ONNXImporter::clean_graph() {
  back_propagate_format();
  clean_pad();
  clean_clip_to_relu6();
  clean_expand_mul_to_resize_quant();
  qdq_resolver();
  clean_nchw_to_nhwc();
  clean_transpose();
  clean_filters();
  clean_reduce_ops();
  clean_params();
  clean_constants();
  clean_quant_dequant();
  find_subgraph_inputs();
  prune_graph();
}

// The clean-up families live in cleanup/ (pad, clip, upsample, qdq, reduce,
// constants); the layout passes below hand over to layout/.
void ONNXImporter::back_propagate_format() { layout::back_propagate_format(*nxgraph); }

void ONNXImporter::clean_nchw_to_nhwc() { layout::clean_nchw_to_nhwc(*nxgraph); }

void ONNXImporter::clean_transpose() { layout::clean_transpose(*nxgraph, output_names, input_names); }

void ONNXImporter::clean_filters() {
  layout::clean_filters(*nxgraph, [this](const Tensor& value, const IntList& perm) {
    return transpose_constant(value, perm);
  });
  // The room for moving filters is not needed past here.
  std::vector<uint8_t>().swap(scratch_);
}

void ONNXImporter::clean_params() { layout::clean_params(*nxgraph); }

}  // namespace ovm::onnx_frontend
