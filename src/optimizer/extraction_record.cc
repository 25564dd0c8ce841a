#include "optimizer/extraction_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <utility>

#include "optimizer/tar_input.h"

namespace ovm::tar {

namespace {

// The first entry of a record, which tells it from anything else at its name.
constexpr char kRecordHeader[] = "orvane_ovm extraction record";

// The longest record an extraction writes: every member and the folder itself,
// each with its identity in decimal.
constexpr uint64_t kMaxRecordBytes = (kMaxArchiveMembers + 2) * (PATH_MAX + 192);

}  // namespace

std::optional<Identity> identity_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::nullopt;
  return Identity{S_ISREG(st.st_mode) ? 'F' : 'L',
                  static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino),
                  static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec),
                  static_cast<int64_t>(st.st_mtim.tv_nsec),
                  static_cast<int64_t>(st.st_ctim.tv_sec),
                  static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

std::string record_entry(const std::string& rel, const std::optional<Identity>& id) {
  if (!id) return "d " + rel;
  std::string out(1, id->kind);
  for (int64_t n : {static_cast<int64_t>(id->device), static_cast<int64_t>(id->inode), id->size, id->seconds,
                    id->nanoseconds, id->changed_seconds, id->changed_nanoseconds})
    out += " " + std::to_string(n);
  return out + " " + rel;
}

// An entry that does not read as one is left out: what it names stays, as the
// user's. So are the files of records of older forms, which named paths only
// or knew a file without its change time: they cannot tell a file written in
// place since.
void Record::add(const std::string& text) {
  intended.reset();
  if (text.starts_with("N ") && text.size() > 2) {
    intended = text.substr(2);
    return;
  }
  if (text == ".") {
    folder_made = true;
    return;
  }
  if (text.size() < 3 || text[1] != ' ') return;
  if (text[0] == 'd') {
    entries.push_back({text.substr(2), std::nullopt});
    return;
  }
  if (text[0] != 'F' && text[0] != 'L') return;
  Identity id;
  id.kind = text[0];
  const char* p = text.data() + 2;
  const char* end = text.data() + text.size();
  auto number = [&](auto& out) {
    const auto [next, ec] = std::from_chars(p, end, out);
    if (ec != std::errc() || next == end || *next != ' ') return false;
    p = next + 1;
    return true;
  };
  if (!number(id.device) || !number(id.inode) || !number(id.size) || !number(id.seconds) ||
      !number(id.nanoseconds) || !number(id.changed_seconds) || !number(id.changed_nanoseconds) || p == end)
    return;
  std::string rel(p, end);
  files[rel] = id;
  entries.push_back({std::move(rel), id});
}

bool Record::left_as_made(const std::string& rel, const Identity& now,
                          const std::function<std::optional<Identity>(const std::string&)>& identity_at) const {
  const auto it = files.find(rel);
  if (it != files.end() && now == it->second) return true;
  // What a process killed before it listed a change changed after the record's last write.
  if (std::pair(now.changed_seconds, now.changed_nanoseconds) <
      std::pair<int64_t, int64_t>(written.tv_sec, written.tv_nsec))
    return false;
  // One killed while it made a member: the member's path.
  if (intended && rel == *intended) return true;
  if (it == files.end()) return false;
  Identity before = it->second;
  before.changed_seconds = now.changed_seconds, before.changed_nanoseconds = now.changed_nanoseconds;
  if (before != now) return false;
  // Only the change time moved: a hard link to the file was made (by one killed as it
  // made it) or removed (by one killed while it cleared the folder, or by the user).
  auto leads_here = [&](const std::string& other) {
    const std::optional<Identity> id = identity_at(other);
    return id && id->device == now.device && id->inode == now.inode;
  };
  if (intended && leads_here(*intended)) return true;
  for (const auto& [other, id] : files)
    if (other != rel && id.device == now.device && id.inode == now.inode && !leads_here(other)) return true;
  return false;
}

RecordFile::RecordFile(const Fd& folder, const std::string& folder_path)
    : folder_(folder), path_(folder_path + "/" + kExtractionRecord) {}

Record RecordFile::read() const {
  Record record;
  struct stat st;
  if (::fstatat(folder_.fd, kExtractionRecord, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail_os(errno, "cannot read the record of the extraction", path_);
    return record;
  }
  record.found = Record::Foreign;
  record.foreign = what_is_there(folder_.fd, kExtractionRecord, st);
  // Anything but a regular file of a size an extraction can write is not ours.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxRecordBytes) return record;
  Fd in(::openat(folder_.fd, kExtractionRecord, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.fd < 0) fail_os(errno, "cannot read the record of the extraction", path_);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::read(in.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return record;
    done += static_cast<size_t>(n);
  }
  // A record begins with its header, and one of an older form, which had none,
  // ends its last entry as every record does.
  const std::string header = std::string(kRecordHeader) + '\0';
  if (!text.starts_with(header) && (text.empty() || text.back() != '\0')) return record;
  record.found = Record::Ours;
  // An entry cut short by a process killed as it wrote it is left out.
  for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    record.add(text.substr(start, end - start));
  record.written = st.st_mtim;
  if (record.intended) {
    Identity intent;
    intent.kind = 'N';
    record.entries.push_back({*record.intended, intent});
  }
  return record;
}

void RecordFile::remove_earlier() const {
  if (::unlinkat(folder_.fd, kExtractionRecord, 0) != 0 && errno != ENOENT)
    fail_os(errno, "cannot remove the record of the earlier extraction", path_);
}

void RecordFile::begin(bool folder_made) {
  fd_.reset(::openat(folder_.fd, kExtractionRecord, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd_.fd < 0) fail_os(errno, "cannot write the record of the extraction", path_);
  note(kRecordHeader);
  if (folder_made) note(".");
}

void RecordFile::note(const std::string& entries) {
  if (fd_.fd < 0) return;
  const std::string text = entries + '\0';
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd_.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_os(n < 0 ? errno : EIO, "cannot write the record of the extraction", path_);
    done += static_cast<size_t>(n);
  }
}

// NUL-separated entries, the header first, then "." when the folder was made.
void RecordFile::finish(bool folder_made, const std::vector<std::string>& entries) {
  std::string text = std::string(kRecordHeader) + '\0';
  if (folder_made) text += std::string(".") + '\0';
  for (const std::string& entry : entries) text += entry + '\0';
  // The earlier record went before the members came; anything at its name now
  // is not the converter's, and stays.
  if (fd_.fd < 0)
    fd_.reset(::openat(folder_.fd, kExtractionRecord, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd_.fd < 0) fail_os(errno, "cannot write the record of the extraction", path_);
  // A record cut short would name paths that were never made: it goes with the rest.
  auto fail = [&](int err) {
    fd_.reset();
    ::unlinkat(folder_.fd, kExtractionRecord, 0);
    fail_os(err, "cannot write the record of the extraction", path_);
  };
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(fd_.fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd_.fd, static_cast<off_t>(text.size())) != 0) fail(errno);
  const int fd = fd_.fd;
  fd_.fd = -1;
  if (::close(fd) != 0) fail(errno);
}

void RecordFile::discard() {
  if (fd_.fd < 0) return;
  struct stat ours, there;
  if (::fstat(fd_.fd, &ours) == 0 && ::fstatat(folder_.fd, kExtractionRecord, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      ours.st_dev == there.st_dev && ours.st_ino == there.st_ino)
    ::unlinkat(folder_.fd, kExtractionRecord, 0);
  fd_.reset();
}

}  // namespace ovm::tar
