/*
 * Holds the pass order as a constant table and runs it against an optimizer. The table knows
 * passes by name only; their functions arrive separately, when PassRegistration objects enrol them
 * in the registry. Running a step means reloading the options, testing its gate and then asking
 * the optimizer to call the pass of that name. Enrolling a function does not schedule it: it needs
 * a table entry as well, spelled the same way.
 */
#include "optimizer/schedule.h"

#include "core/errors.h"
#include "core/registry.h"
#include "optimizer/optimizer.h"

namespace ovm {

namespace {

using G = GateKind;

// The fixed order of the schedule.
constexpr ScheduledPass kSchedule[] = {
    {"const_unary_binary_optimization", G::SkipKey, "const_combine"},
    {"scale_zero_to_list", G::Always, ""},
    {"shared_filter_split_optimization", G::SkipKey, "shared_const_split"},
    {"shared_bias_split_optimization", G::SkipKey, "shared_const_split"},
    {"conv_add_zero_bias", G::Always, ""},
    {"prelu_to_relu_optimization", G::SkipKey, "prelu_relu"},
    {"relu6_optimization", G::SkipKey, "relu6"},
    {"rsqrt_eps_optimization", G::SkipKey, "rsqrt_eps"},
    {"matmul_batchnorm_folding_optimization", G::SkipKey, "mm_bn"},
    {"conv_mul_fold_optimization", G::SkipKey, "conv_mul"},
    {"conv_add_bias_optimization", G::SkipKey, "conv_bias"},
    {"conv_batchnorm_folding_optimization", G::SkipKey, "conv_bn"},
    {"panel_shuffle_optimization", G::PanelShuffle, ""},
    {"conv_activation_folding_optimization", G::SkipKey, "conv_activ"},
    {"transpose_conv_rotation_optimization", G::SkipKey, "transpose_conv_rotate"},
    {"batchnorm_removal_optimization", G::SkipKey, "bn_remove"},
    {"conv_padding_slice_optimization", G::SkipKey, "conv_mul4"},
    {"matmul_add_optimization", G::SkipKey, "matmul_dense"},
    {"matmul_add_zero_bias", G::SkipKey, "matmul_dense"},
    {"matmul_activation_folding_optimization", G::SkipKey, "matmul_dense"},
    {"pow_to_mult_optimization", G::SkipKey, "pow_to_mul"},
    {"linear_to_dense_optimization", G::Always, ""},
    {"mean_reduce_to_avg_pool_optimization", G::Always, ""},
    {"concat_to_resize_optimization_form1", G::Always, ""},
    {"concat_to_resize_optimization_form2", G::Always, ""},
    {"replace_transpose_reshape_optimization", G::Always, ""},
    {"remove_additional_reshape_optimization", G::Always, ""},
    {"quantize_pool", G::SkipKey, "quant_pool"},
    {"fold_padding_optimization", G::SkipKey, "fold_pad"},
    {"concat_n_split_optimization", G::SkipKey, "concatN"},
    {"force_activations_to_uint8", G::ActivationUint8, ""},
    {"sigmoid_expansion_optimization", G::SkipKey, "sigmoid_expand"},
    {"quantize_dequant_ops_optimization", G::SkipKey, "quantize_dequant_ops"},
    {"adjust_transpose_conv_filter_datatype", G::TransposeConvFilterType, ""},
    {"adjust_input_type", G::InputType, ""},
    {"adjust_output_type", G::OutputType, ""},
    {"to_tensor_quant", G::QuantTensor, ""},
    {"to_channel_quant", G::QuantChannel, ""},
    {"clean_zero_point", G::Always, ""},
};

Registry<std::string, PassFn>& registry() {
  // Passes enrol from namespace-scope constants in other source files, and C++ does not fix the
  // order in which those are initialized across files. A static inside the function is built on
  // first use, so the registry exists before the first enrolment; a plain global might not.
  static Registry<std::string, PassFn> passes("pass");
  return passes;
}

}  // namespace

PassRegistration::PassRegistration(std::string_view name, PassFn fn) { registry().enrol(std::string(name), fn); }

PassFn find_pass(std::string_view name) { return registry().find(name); }

std::vector<std::pair<std::string, PassFn>> registered_passes() {
  return {registry().entries().begin(), registry().entries().end()};
}

// The span points into a constant array with static storage, so it stays valid for the whole run.
std::span<const ScheduledPass> pass_schedule() { return kSchedule; }

bool gate_open(const ScheduledPass& step, const Optimizer& opt) {
  switch (step.gate) {
    case G::Always: return true;
    // Several steps may share a key: skipping "matmul_dense" closes matmul_add_optimization,
    // matmul_add_zero_bias and matmul_activation_folding_optimization together.
    case G::SkipKey: return !opt.skips(step.key);
    // An unset target and an empty one both close this gate.
    case G::PanelShuffle: return opt.panel_shuffle && !opt.panel_shuffle->empty();
    case G::ActivationUint8: return opt.activation_datatype == "uint8";
    case G::TransposeConvFilterType:
      // Here an unset option opens the gate, unlike the panel shuffle one; only an explicit "none"
      // closes it.
      return !opt.transpose_conv_filter_datatype || *opt.transpose_conv_filter_datatype != "none";
    case G::InputType: return opt.input_type != "none";
    case G::OutputType: return opt.output_type != "none";
    case G::QuantTensor: return opt.quant_tensor;
    case G::QuantChannel: return opt.quant_channel;
  }
  // Reached only by a gate value that has no case above; a new GateKind needs its own case, or its
  // steps never run.
  return false;
}

std::vector<std::string_view> open_steps(Optimizer& opt) {
  // The options are loaded once and no pass is called, so the list shows the gates as they stand
  // now. A real run can differ from it when a pass changes an option that a later gate reads.
  opt.load_options_from_host();
  std::vector<std::string_view> out;
  for (const auto& step : pass_schedule())
    if (gate_open(step, opt)) out.push_back(step.name);
  return out;
}

// A pass is called only after its gate is found open, so a missing one goes unnoticed while its
// step is closed. When a step throws, the later steps do not run and nothing here undoes what the
// earlier passes did to the graph.
void run_schedule(Optimizer& opt) {
  for (const auto& step : pass_schedule()) {
    // A gate reads the options as they stand when its step is reached: an
    // earlier pass may have changed them.
    opt.load_options_from_host();
    // Every step has its pass; one that is missing is a fault to report, not a
    // step to pass over.
    if (gate_open(step, opt) && !opt.call_pass(step.name))
      throw AttributeError("'OrvaneOptimizer' object has no attribute '" + std::string(step.name) + "'");
  }
}

}  // namespace ovm
