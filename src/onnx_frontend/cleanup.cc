// The clean-up pipeline: fourteen passes in one fixed order, each always run.
#include "onnx_frontend/importer.h"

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

// Passes whose families are not built yet leave the graph as it is; each moves
// to its own file when its family arrives.
void ONNXImporter::back_propagate_format() {}
void ONNXImporter::clean_pad() {}
void ONNXImporter::clean_clip_to_relu6() {}
void ONNXImporter::clean_expand_mul_to_resize_quant() {}
void ONNXImporter::qdq_resolver() {}
void ONNXImporter::clean_nchw_to_nhwc() {}
void ONNXImporter::clean_transpose() {}
void ONNXImporter::clean_filters() {}
void ONNXImporter::clean_reduce_ops() {}
void ONNXImporter::clean_params() {}
void ONNXImporter::clean_constants() {}
void ONNXImporter::clean_quant_dequant() {}

}  // namespace ovm::onnx_frontend
