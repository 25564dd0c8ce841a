/*
 * Turns failed system calls, paths and stat results into the errors and wording that archive
 * refusals use, and closes descriptors when their holder lets go.
 */
#include "optimizer/archive_files.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "optimizer/tar_input.h"

namespace ovm::tar {

void Fd::reset(int f) {
  // The destructor comes through here too, so a descriptor handed to another owner must first be
  // replaced by -1 in `fd`.
  if (fd >= 0) ::close(fd);
  fd = f;
}

void fail_os(int err, const std::string& what, const std::string& path) {
  throw ArchiveError(err, what + ": " + std::strerror(err), path);
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

std::string size_text(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

std::string what_is_there(int dir, const char* name, const struct stat& st) {
  // Reached only if `st` was taken without following links, as the archive lock does with
  // AT_SYMLINK_NOFOLLOW.
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
    // readlinkat writes no terminating zero, so the text's length must come from `n`.
    return n < 0 ? "a link" : "a link (to '" + std::string(text.data(), static_cast<size_t>(n)) + "')";
  }
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "a file of " + size_text(static_cast<uint64_t>(st.st_size));
}

}  // namespace ovm::tar
