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

// Refuses, as a ValueError, the first entry (in name order, folder by folder) of the
// folder tree at `folder` that is neither a regular file nor a folder once links are
// followed: a FIFO, a device or a socket there would block or never end the reader
// that opens it. The text names the entry, what it is, and `holder` (words such as
// "the SavedModel") with the folder. Links to folders are walked once; links that
// lead nowhere and entries that cannot be examined are left to the reader.
void check_folder_holds_only_files(const std::string& folder, const std::string& holder);

// The text of a failed system call on `path`, as Python words an OSError:
// "[Errno 2] No such file or directory: 'path'".
std::string os_error_text(int err, const std::string& path);

}  // namespace ovm
#pragma GCC visibility pop
