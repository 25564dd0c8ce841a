#include "core/regular_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"

namespace ovm {

std::string file_kind(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "not a regular file";
  }
}

int open_regular_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO with no writer returns at once instead of waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
    if (err == ENOENT) throw FileNotFoundError(msg);
    // A socket cannot be opened at all; say what it is rather than the errno.
    struct stat info {};
    if (err == ENXIO && ::stat(path.c_str(), &info) == 0)
      throw ValueError("'" + path + "' is " + file_kind(info.st_mode) + ", not a regular file");
    throw ValueError(msg);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    throw ValueError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw ValueError("[Errno " + std::to_string(EISDIR) + "] " + std::strerror(EISDIR) + ": '" + path + "'");
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw ValueError("'" + path + "' is " + file_kind(info.st_mode) + ", not a regular file");
  }
  // Reads of a regular file never block; clear the flag so they behave as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace ovm
