#include "core/regular_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"

namespace ovm {

namespace {

std::string errno_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

}  // namespace

int open_regular_file(const std::string& path) {
  // The system would read the name only up to the first null byte: another file.
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  // O_NONBLOCK: opening a FIFO with no writer returns at once instead of waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) throw FileNotFoundError(errno_text(err, path));
    throw ValueError(errno_text(err, path));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    throw ValueError(errno_text(err, path));
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw ValueError(errno_text(EISDIR, path));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw ValueError("'" + path + "' is not a regular file");
  }
  // Reads of a regular file never block; clear the flag so they behave as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace ovm
