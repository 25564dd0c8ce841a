#include "optimizer/schedule.h"

#include "optimizer/optimizer.h"

namespace ovm {

namespace {

using G = GateKind;

// Each pass family adds its functions here, in their fixed place.
constexpr ScheduledPass kSchedule[] = {
    {"const_unary_binary_optimization", G::SkipKey, "const_combine", nullptr},
    {"scale_zero_to_list", G::Always, "", nullptr},
    {"shared_filter_split_optimization", G::SkipKey, "shared_const_split", nullptr},
    {"shared_bias_split_optimization", G::SkipKey, "shared_const_split", nullptr},
    {"conv_add_zero_bias", G::Always, "", nullptr},
    {"prelu_to_relu_optimization", G::SkipKey, "prelu_relu", nullptr},
    {"relu6_optimization", G::SkipKey, "relu6", nullptr},
    {"rsqrt_eps_optimization", G::SkipKey, "rsqrt_eps", nullptr},
    {"matmul_batchnorm_folding_optimization", G::SkipKey, "mm_bn", nullptr},
    {"conv_mul_fold_optimization", G::SkipKey, "conv_mul", nullptr},
    {"conv_add_bias_optimization", G::SkipKey, "conv_bias", nullptr},
    {"conv_batchnorm_folding_optimization", G::SkipKey, "conv_bn", nullptr},
    {"panel_shuffle_optimization", G::PanelShuffle, "", nullptr},
    {"conv_activation_folding_optimization", G::SkipKey, "conv_activ", nullptr},
    {"transpose_conv_rotation_optimization", G::SkipKey, "transpose_conv_rotate", nullptr},
    {"batchnorm_removal_optimization", G::SkipKey, "bn_remove", nullptr},
    {"conv_padding_slice_optimization", G::SkipKey, "conv_mul4", nullptr},
    {"matmul_add_optimization", G::SkipKey, "matmul_dense", nullptr},
    {"matmul_add_zero_bias", G::SkipKey, "matmul_dense", nullptr},
    {"matmul_activation_folding_optimization", G::SkipKey, "matmul_dense", nullptr},
    {"pow_to_mult_optimization", G::SkipKey, "pow_to_mul", nullptr},
    {"linear_to_dense_optimization", G::Always, "", nullptr},
    {"mean_reduce_to_avg_pool_optimization", G::Always, "", nullptr},
    {"concat_to_resize_optimization_form1", G::Always, "", nullptr},
    {"concat_to_resize_optimization_form2", G::Always, "", nullptr},
    {"replace_transpose_reshape_optimization", G::Always, "", nullptr},
    {"remove_additional_reshape_optimization", G::Always, "", nullptr},
    {"quantize_pool", G::SkipKey, "quant_pool", nullptr},
    {"fold_padding_optimization", G::SkipKey, "fold_pad", nullptr},
    {"concat_n_split_optimization", G::SkipKey, "concatN", nullptr},
    {"force_activations_to_uint8", G::ActivationUint8, "", nullptr},
    {"sigmoid_expansion_optimization", G::SkipKey, "sigmoid_expand", nullptr},
    {"quantize_dequant_ops_optimization", G::SkipKey, "quantize_dequant_ops", nullptr},
    {"adjust_transpose_conv_filter_datatype", G::TransposeConvFilterType, "", nullptr},
    {"adjust_input_type", G::InputType, "", nullptr},
    {"adjust_output_type", G::OutputType, "", nullptr},
    {"to_tensor_quant", G::QuantTensor, "", nullptr},
    {"to_channel_quant", G::QuantChannel, "", nullptr},
    {"clean_zero_point", G::Always, "", nullptr},
};

}  // namespace

std::span<const ScheduledPass> pass_schedule() { return kSchedule; }

bool gate_open(const ScheduledPass& step, const Optimizer& opt) {
  switch (step.gate) {
    case G::Always: return true;
    case G::SkipKey: return !opt.skips(step.key);
    case G::PanelShuffle: return opt.panel_shuffle && !opt.panel_shuffle->empty();
    case G::ActivationUint8: return opt.activation_datatype == "uint8";
    case G::TransposeConvFilterType:
      return !opt.transpose_conv_filter_datatype || *opt.transpose_conv_filter_datatype != "none";
    case G::InputType: return opt.input_type != "none";
    case G::OutputType: return opt.output_type != "none";
    case G::QuantTensor: return opt.quant_tensor;
    case G::QuantChannel: return opt.quant_channel;
  }
  return false;
}

void run_schedule(Optimizer& opt) {
  for (const auto& step : pass_schedule())
    if (step.run && gate_open(step, opt)) step.run(opt);
}

}  // namespace ovm
