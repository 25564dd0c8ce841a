#include "core/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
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

namespace {

// The names in the folder at `path`, sorted; none when it cannot be read.
std::vector<std::string> folder_names(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void check_folder_holds_only_files(const std::string& folder, const std::string& holder) {
  // Folders by device and inode: a link back up the tree is walked only once.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || !seen.emplace(info.st_dev, info.st_ino).second) continue;
    const std::vector<std::string> names = folder_names(dir);
    // Sub-folders are walked in name order, after the entries of their parent.
    std::vector<std::string> below;
    for (const std::string& name : names) {
      const std::string path = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + name;
      struct stat target {};
      if (::stat(path.c_str(), &target) != 0) continue;
      if (S_ISDIR(target.st_mode)) {
        below.push_back(path);
        continue;
      }
      if (S_ISREG(target.st_mode)) continue;
      struct stat self {};
      const bool link = ::lstat(path.c_str(), &self) == 0 && S_ISLNK(self.st_mode);
      throw ValueError("'" + path + "' is " + (link ? "a link to " : "") + file_kind(target.st_mode) +
                       ", not a regular file; " + holder + " " + folder +
                       " may hold only regular files and folders: replace it with the file it stands for, or "
                       "remove it");
    }
    pending.insert(pending.end(), below.rbegin(), below.rend());
  }
}

std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

}  // namespace ovm
