// File-system helpers the archive code shares: a descriptor that closes itself,
// the refusal of a failed system call, and words for what stands at a name.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ovm::tar {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1);
};

// A system call that failed with `err` while doing `what` on `path`: an
// ArchiveError of kind "OSError".
[[noreturn]] void fail_os(int err, const std::string& what, const std::string& path);

// "<n> bytes".
std::string size_text(uint64_t bytes);

// Where `path` leads on the disk as it is now: links that exist are followed,
// the rest is resolved as text. A link loop leads nowhere (nullopt).
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

// What stands at `name` in the folder `dir`, for a refusal to replace it.
std::string what_is_there(int dir, const char* name, const struct stat& st);

}  // namespace ovm::tar
