// Opening a file the converter reads. A model path, weight file, label or sample
// file may name a FIFO, a device or a directory; reading one of those blocks
// forever or never ends, so only regular files are read.
#pragma once

#include <string>

#pragma GCC visibility push(default)
namespace ovm {

// Opens `path` for reading without blocking, follows links, and returns the file
// descriptor when the result is a regular file (the caller closes it).
// A missing path is a FileNotFoundError; anything that is not a regular file is a
// ValueError naming the path and what it is.
int open_regular_file(const std::string& path);

// What a file-system entry of mode `mode` is, in words ("a FIFO", "a directory").
std::string file_kind(unsigned mode);

}  // namespace ovm
#pragma GCC visibility pop
