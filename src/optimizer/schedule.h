// The fixed order of the optimization passes and what gates each.
#pragma once

#include <span>
#include <string_view>

namespace ovm {

class Optimizer;

struct ScheduledPass {
  std::string_view name;  // the pass method's name
  std::string_view gate;  // skip key or option that gates it; empty: always runs
  void (*run)(Optimizer&);
};

// The passes in the order they run.
std::span<const ScheduledPass> pass_schedule();
// Runs the schedule once over the optimizer's graph.
void run_schedule(Optimizer& opt);

}  // namespace ovm
