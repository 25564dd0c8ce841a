// How much of the calling thread's stack is left. Steps that recurse over model
// data (a producer imported inside its consumer's import) check it before they
// go one level deeper, so that a deep model is an error instead of a crash.
#pragma once

#include <cstddef>

namespace ovm {

// True while more than a safe reserve of this thread's stack is left below the
// caller's frame. Where the platform does not tell the stack's bounds, true
// while `depth` is below `fallback_depth`.
bool stack_room_left(size_t depth, size_t fallback_depth);

}  // namespace ovm
