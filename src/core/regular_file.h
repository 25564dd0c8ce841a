// Opening a file the converter reads. A model path may name a FIFO, a device or a
// directory; reading one of those blocks forever or never ends, so only regular
// files are read.
#pragma once

#include <string>

namespace ovm {

// Opens `path` for reading without blocking and returns the file descriptor when
// it is a regular file (the caller closes it). A missing path is a
// FileNotFoundError; anything else that fails, or is not a regular file, is a
// ValueError naming the path.
int open_regular_file(const std::string& path);

}  // namespace ovm
