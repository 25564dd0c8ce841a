#include "core/stack_room.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace ovm {

namespace {

struct StackBounds {
  uintptr_t low = 0;  // the stack grows down toward this address
  size_t size = 0;
  bool known = false;
};

StackBounds this_thread_stack() {
  StackBounds b;
#if defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size > 0) {
      b.low = reinterpret_cast<uintptr_t>(addr);
      b.size = size;
      b.known = true;
    }
    pthread_attr_destroy(&attr);
  }
#endif
  return b;
}

}  // namespace

bool stack_room_left(size_t depth, size_t fallback_depth) {
  // Asking for the bounds reads the process's memory map on the main thread:
  // once per thread is enough.
  thread_local const StackBounds bounds = this_thread_stack();
  if (!bounds.known) return depth < fallback_depth;
  // Room for what the deepest step still calls (the host's logging included).
  const size_t reserve = std::min<size_t>(size_t{1} << 20, bounds.size / 4);
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > bounds.low && here - bounds.low > reserve;
}

}  // namespace ovm
