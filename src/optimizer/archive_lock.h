// Conversions of one archive take turns: each holds an exclusive lock from its
// extraction until the model is read (or what it extracted is removed again), so
// none reads a folder another is filling or clears one another is reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#pragma GCC visibility push(default)
namespace ovm {

// The lock is the file kLockPrefix + folder name + kLockSuffix beside the folder
// (the name cut short, with a hash of the whole, past the length of a folder
// entry), made and removed by the converter; where that folder cannot be
// written, the extraction folder itself, when it exists. A thread that holds the lock takes it
// again at once. Nothing is locked for a path that names no archive with a folder
// of its own, nor where the file system keeps no locks.
inline constexpr char kLockPrefix[] = ".";
inline constexpr char kLockSuffix[] = ".orvane_ovm-lock";

// The lock file of conversions of the archive at `path`, as the path names it;
// nullopt for a path whose name leaves no folder of its own (the bytes are not read).
std::optional<std::string> archive_lock_file(const std::string& path);

class ArchiveLock {
 public:
  explicit ArchiveLock(const std::string& path);
  ~ArchiveLock();
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;

 private:
  bool held_ = false;
  uint64_t device_ = 0, inode_ = 0;
};

}  // namespace ovm
#pragma GCC visibility pop
