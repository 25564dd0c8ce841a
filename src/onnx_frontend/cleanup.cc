// The clean-up pipeline: fourteen passes in one fixed order, each always run.
#include <string_view>
#include <utility>

#include "core/wiring.h"
#include "onnx_frontend/importer.h"
#include "onnx_frontend/layout/layout.h"

namespace ovm::onnx_frontend {

void ONNXImporter::clean_graph() {
  using Step = void (ONNXImporter::*)();
  static constexpr std::pair<Step, std::string_view> kSteps[] = {
      {&ONNXImporter::back_propagate_format, "back_propagate_format"},
      {&ONNXImporter::clean_pad, "clean_pad"},
      {&ONNXImporter::clean_clip_to_relu6, "clean_clip_to_relu6"},
      {&ONNXImporter::clean_expand_mul_to_resize_quant, "clean_expand_mul_to_resize_quant"},
      {&ONNXImporter::qdq_resolver, "qdq_resolver"},
      {&ONNXImporter::clean_nchw_to_nhwc, "clean_nchw_to_nhwc"},
      {&ONNXImporter::clean_transpose, "clean_transpose"},
      {&ONNXImporter::clean_filters, "clean_filters"},
      {&ONNXImporter::clean_reduce_ops, "clean_reduce_ops"},
      {&ONNXImporter::clean_params, "clean_params"},
      {&ONNXImporter::clean_constants, "clean_constants"},
      {&ONNXImporter::clean_quant_dequant, "clean_quant_dequant"},
      {&ONNXImporter::find_subgraph_inputs, "find_subgraph_inputs"},
      {&ONNXImporter::prune_graph, "prune_graph"},
  };
  for (const auto& [step, name] : kSteps) checked_step(*nxgraph, name, [&] { (this->*step)(); });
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
