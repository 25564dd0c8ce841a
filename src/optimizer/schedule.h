// The fixed order of the optimization passes and the gate of each.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovm {

class Optimizer;

enum class GateKind {
  Always,          // runs on every schedule
  SkipKey,         // runs unless `key` is in skip_optimizations
  PanelShuffle,    // runs when panel_shuffle names a target
  ActivationUint8, // runs when activation_datatype is "uint8"
  TransposeConvFilterType,  // runs when transpose_conv_filter_datatype is not "none"
  InputType,       // runs when input_type is not "none"
  OutputType,      // runs when output_type is not "none"
  QuantTensor,     // runs when quant_tensor is on
  QuantChannel,    // runs when quant_channel is on
};

using PassFn = void (*)(Optimizer&);

struct ScheduledPass {
  std::string_view name;  // the pass method's name
  GateKind gate;
  std::string_view key;   // the skip key of a SkipKey gate
};

// Passes register themselves by name, in the file that defines them:
//   const PassRegistration reg{"relu6_optimization", &relu6_optimization};
// The schedule and the Python class find them by that name.
struct PassRegistration {
  PassRegistration(std::string_view name, PassFn fn);
};
// The registered pass of that name, or null while it is not built.
PassFn find_pass(std::string_view name);
// Every registered pass, by name in sorted order.
std::vector<std::pair<std::string, PassFn>> registered_passes();

// The target processors panel shuffling knows, in order; another target gets the
// narrowest panels only.
std::span<const std::string_view> panel_shuffle_targets();

// The passes in the order they run.
std::span<const ScheduledPass> pass_schedule();
// Whether a step's gate is open for this optimizer's options.
bool gate_open(const ScheduledPass& step, const Optimizer& opt);
// The steps whose gate is open for the optimizer's current options, in order.
std::vector<std::string_view> open_steps(Optimizer& opt);
// Runs the pass of every step whose gate is open, in order, each looked up by
// name when its step is reached; a step without a pass is an AttributeError.
void run_schedule(Optimizer& opt);

}  // namespace ovm
