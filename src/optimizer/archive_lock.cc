#include "optimizer/archive_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/host.h"
#include "optimizer/archive_files.h"
#include "optimizer/tar_input.h"

namespace ovm {

namespace fs = std::filesystem;
using tar::Fd;
using tar::what_is_there;

namespace {

// The archive locks this process holds, so that a thread takes one it holds
// again at once: a second lock on the same file would wait for the first.
struct HeldLock {
  uint64_t device, inode;
  std::thread::id owner;
  int count;
  int fd;
  int dir_fd;        // the folder holding the lock file; -1 when the extraction folder is the lock
  std::string name;  // the lock file's name there
};

std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}

std::vector<HeldLock>& held_locks() {
  static std::vector<HeldLock> held;
  return held;
}

// How often a conversion waiting for its turn looks again, and answers a signal.
constexpr int kTurnPollMilliseconds = 20;

// The lock file's name for the folder `base`. One that would be longer than a
// folder entry may be keeps the start of the folder's name and a hash of all of it.
std::string lock_file_name(const std::string& base) {
  constexpr size_t kMaxEntry = 255;
  std::string name = kLockPrefix + base + kLockSuffix;
  if (name.size() <= kMaxEntry) return name;
  uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a: the same in every process and build
  for (unsigned char c : base) hash = (hash ^ c) * 0x100000001b3u;
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
  const size_t keep = kMaxEntry - std::strlen(kLockPrefix) - std::strlen(kLockSuffix) - 17;
  return kLockPrefix + base.substr(0, keep) + "-" + hex.data() + kLockSuffix;
}

// The lock file `name` in `dir`, made when missing (-1 with errno when it cannot
// be made there). An entry of that name that no conversion made (anything but an
// empty regular file) is refused: it is the user's.
int open_lock_file(int dir, const std::string& name, const std::string& shown, const std::string& archive,
                   const std::string& target) {
  for (;;) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // its holder removed it meanwhile
      return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != 0)
      throw ArchiveError("ExtractError", "cannot extract " + archive + ": " + shown + " is already there as " +
                                             what_is_there(dir, name.c_str(), st) +
                                             ", and the converter keeps a lock file of that name beside " + target +
                                             " while it converts the archive, so that conversions of it take "
                                             "turns; move it away, or move the archive to another folder and "
                                             "convert it there",
                         true);
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;  // removed or replaced meanwhile: looked at again
      return -1;
    }
    struct stat opened;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev &&
        opened.st_ino == st.st_ino)
      return fd;
    ::close(fd);
  }
}

// Removes the lock file `name` in `dir` while it is still the one locked: an
// empty regular file at that device and inode.
void remove_lock_file(int dir, const std::string& name, uint64_t device, uint64_t inode) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
      static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode)
    ::unlinkat(dir, name.c_str(), 0);
}

// Where the lock of the extraction folder `folder` is: the folder that holds
// both, the extraction folder's name there, and the lock file's name there.
struct LockPlace {
  std::string parent, base, name;
  explicit LockPlace(const std::string& folder)
      : parent(fs::path(folder).parent_path().string()),
        base(fs::path(folder).filename().string()),
        name(lock_file_name(base)) {}
  std::string shown() const { return (parent.empty() ? "" : parent + "/") + name; }
};

}  // namespace

std::optional<std::string> archive_lock_file(const std::string& path) {
  const std::optional<std::string> folder = extraction_folder(path);
  if (!folder) return std::nullopt;
  return LockPlace(*folder).shown();
}

ArchiveLock::ArchiveLock(const std::string& path) {
  const std::optional<std::string> folder = extraction_folder(path);
  if (!folder || !is_tar_archive(path)) return;
  const LockPlace place(*folder);
  const std::string& parent = place.parent;
  const std::string& base = place.base;
  const std::string& name = place.name;
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return;  // nowhere to extract to: the extraction says so
  const std::string shown = place.shown();
  for (;;) {
    Fd lock(open_lock_file(dir.fd, name, shown, path, *folder));
    // A folder that cannot hold the lock file (read-only to this user): the
    // extraction folder itself is the lock, since it cannot be removed from such
    // a folder either. None yet: no lock, and the extraction cannot make one.
    const bool file = lock.fd >= 0;
    if (!file) lock.reset(::openat(dir.fd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (lock.fd < 0 || ::fstat(lock.fd, &st) != 0) return;
    {
      std::lock_guard guard(held_mutex());
      for (HeldLock& held : held_locks()) {
        if (held.device != st.st_dev || held.inode != st.st_ino || held.owner != std::this_thread::get_id())
          continue;
        ++held.count;
        held_ = true, device_ = held.device, inode_ = held.inode;
        return;
      }
    }
    // Another conversion's turn: waited for, signals answered meanwhile.
    while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        // A file system that keeps no locks: no turns, and no lock file left beside the folder.
        if (file) remove_lock_file(dir.fd, name, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
        return;
      }
      host().check_interrupt();
      host().pause(kTurnPollMilliseconds);
    }
    // The lock counts only while its name still leads to it: the one before
    // removes the file as it ends its turn, and the next makes it anew.
    struct stat now;
    if (::fstatat(dir.fd, file ? name.c_str() : base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != st.st_dev || now.st_ino != st.st_ino)
      continue;
    std::lock_guard guard(held_mutex());
    held_locks().push_back({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                            std::this_thread::get_id(), 1, lock.fd, file ? dir.fd : -1, name});
    lock.fd = -1;
    if (file) dir.fd = -1;
    held_ = true, device_ = static_cast<uint64_t>(st.st_dev), inode_ = static_cast<uint64_t>(st.st_ino);
    return;
  }
}

ArchiveLock::~ArchiveLock() {
  if (!held_) return;
  std::lock_guard guard(held_mutex());
  std::vector<HeldLock>& all = held_locks();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->device != device_ || it->inode != inode_ || it->owner != std::this_thread::get_id()) continue;
    if (--it->count > 0) return;
    if (it->dir_fd >= 0) {
      // Removed while still held, and only while it is the one this turn made or took.
      remove_lock_file(it->dir_fd, it->name, device_, inode_);
      ::close(it->dir_fd);
    }
    ::close(it->fd);
    all.erase(it);
    return;
  }
}

}  // namespace ovm
