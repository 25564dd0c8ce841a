// Large buffers (a model file, a weight, the output file) backed by huge pages
// where the system offers them on request: one page fault per 2 MiB instead of
// one per 4 KiB, which is most of the cost of filling a fresh buffer.
#pragma once

#include <cstddef>

namespace ovm {

// Asks for huge pages on the part of [p, p + bytes) that whole huge pages
// cover, when the block is large enough to matter. Call it before the block
// is first written. Does nothing where the system has no such request, and
// never fails: the block works the same either way.
void advise_big_pages(void* p, size_t bytes);

}  // namespace ovm
