#include "core/regular_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"

namespace ovm {

namespace {

// What a file-system entry of mode `mode` is, in words ("a FIFO", "a directory").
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

}  // namespace

OpenedFile try_open_regular_file(const std::string& path) {
  // The system would read the name only up to the first null byte: another file.
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  // O_NONBLOCK: opening a FIFO with no writer returns at once instead of waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all; say what it is rather than the errno.
    struct stat info {};
    if (err == ENXIO && ::stat(path.c_str(), &info) == 0)
      throw ValueError("'" + path + "' is " + file_kind(info.st_mode) + ", not a regular file");
    return {-1, err};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return {-1, err};
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return {-1, EISDIR};
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw ValueError("'" + path + "' is " + file_kind(info.st_mode) + ", not a regular file");
  }
  // Reads of a regular file never block; clear the flag so they behave as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {fd, 0};
}

int open_regular_file(const std::string& path) {
  const OpenedFile f = try_open_regular_file(path);
  if (f.fd >= 0) return f.fd;
  if (f.error == ENOENT) throw FileNotFoundError(os_error_text(f.error, path));
  throw ValueError(os_error_text(f.error, path));
}

std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

}  // namespace ovm
