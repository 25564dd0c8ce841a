#include "optimizer/schedule.h"

#include "optimizer/optimizer.h"

namespace ovm {

namespace {
// Passes join this table in their fixed place as they are built.
constexpr ScheduledPass kSchedule[] = {
    {"", "", nullptr},
};
}  // namespace

std::span<const ScheduledPass> pass_schedule() {
  return std::span<const ScheduledPass>(kSchedule).subspan(1);
}

void run_schedule(Optimizer& opt) {
  for (const auto& pass : pass_schedule()) pass.run(opt);
}

}  // namespace ovm
