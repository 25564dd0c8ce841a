// Opening a file the converter reads. A model path, weight file, label or sample
// file may name a FIFO, a device or a directory; reading one of those blocks
// forever or never ends, so only regular files are read.
#pragma once

#include <string>

#pragma GCC visibility push(default)
namespace ovm {

// A file opened for reading: `fd` when it opened, otherwise the errno of the
// failure (EISDIR for a directory).
struct OpenedFile {
  int fd = -1;
  int error = 0;
};

// Opens `path` for reading without blocking and follows links. A regular file
// comes back open (the caller closes it); anything else that exists and is not a
// directory (a FIFO, a device, a socket) is a ValueError naming the path and what
// it is. Other failures come back as their errno, for callers that raise them
// the way their host does.
OpenedFile try_open_regular_file(const std::string& path);

// Opens `path` for reading without blocking, follows links, and returns the file
// descriptor when the result is a regular file (the caller closes it).
// A missing path is a FileNotFoundError; anything that is not a regular file is a
// ValueError naming the path and what it is.
int open_regular_file(const std::string& path);

// The text of a failed system call on `path`, as Python words an OSError:
// "[Errno 2] No such file or directory: 'path'".
std::string os_error_text(int err, const std::string& path);

}  // namespace ovm
#pragma GCC visibility pop
