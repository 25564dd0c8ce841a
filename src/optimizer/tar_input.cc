#include "optimizer/tar_input.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/console.h"
#include "core/host.h"
#include "core/regular_file.h"
#include "core/text.h"

namespace ovm {

namespace fs = std::filesystem;

namespace {

using ReadHandle = std::unique_ptr<archive, decltype(&archive_read_free)>;

ReadHandle open_reader(const std::string& path) {
  ReadHandle a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    throw ArchiveError("ReadError", "file could not be opened successfully: " + path);
  return a;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The components of a member path, as written ("" and "." dropped).
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start && text.compare(start, end - start, ".") != 0) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Where `path` leads on the disk as it is now: links that exist are followed,
// the rest is resolved as text. A link loop leads nowhere (nullopt).
std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

bool leads_inside(const fs::path& root, const fs::path& path) {
  std::optional<fs::path> real = real_path(path);
  if (!real) return false;
  const fs::path rel = real->lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Permissions as the "data" extraction filter leaves them: no setuid, setgid or
// sticky bit, no write for group or others; files stay readable and writable
// by their owner and executable only if the owner could execute them.
// Directories take the default mode (the umask applies to both).
mode_t data_permissions(mode_t perm) {
  perm &= 0755;
  if (!(perm & 0100)) perm &= ~static_cast<mode_t>(0111);
  return perm | 0600;
}

// The next member's header, or false at the end; a damaged header is a ReadError.
bool next_header(ReadHandle& in, archive_entry*& entry, const std::string& path) {
  // Reading past a member's data can take long too: a signal is answered here.
  host().check_interrupt();
  const int r = archive_read_next_header(in.get(), &entry);
  if (r == ARCHIVE_EOF) return false;
  if (r < ARCHIVE_WARN) {
    const char* why = archive_error_string(in.get());
    throw ArchiveError("ReadError", "the archive " + path + " is cut short or damaged: " + (why ? why : "no more data"),
                       true);
  }
  return true;
}

// The access and change times a member keeps (both its mtime), when it has one.
std::optional<std::array<timespec, 2>> entry_times(archive_entry* entry) {
  if (!archive_entry_mtime_is_set(entry)) return std::nullopt;
  const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  return std::array<timespec, 2>{mtime, mtime};
}

std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name ? name : "";
}

std::string size_text(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// What stands at `name` in the folder `dir`, for a refusal to replace it.
std::string what_is_there(int dir, const char* name, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
    return n < 0 ? "a link" : "a link (to '" + std::string(text.data(), static_cast<size_t>(n)) + "')";
  }
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "a file of " + size_text(static_cast<uint64_t>(st.st_size));
}

std::string too_many_text() {
  return "the archive makes more than the " + std::to_string(kMaxArchiveMembers) +
         " files, folders and links that are extracted from one archive";
}

// The components a member's path comes to, "a/../b" as "b"; nullopt when it
// climbs above the folder.
std::optional<std::vector<std::string>> normal_parts(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const std::string& part : parts) {
    if (part != "..")
      out.push_back(part);
    else if (out.empty())
      return std::nullopt;
    else
      out.pop_back();
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

// Checks every member's header before anything is written: sparse members are
// refused (their declared extent is not what the archive holds), and so are
// names and link targets longer than a path, sizes past the per-member or the
// total bound and members past the count bound. Returns where the members land in
// the folder, so what is there already is judged before anything is written;
// members refused by their name alone (absolute, above the folder, "a/..") have
// no place.
std::vector<std::string> scan_members(const std::string& path, const std::string& root, const char* graph_name) {
  ReadHandle in = open_reader(path);
  archive_entry* entry = nullptr;
  uint64_t total = 0;
  uint64_t count = 0;
  std::vector<std::string> places;
  while (next_header(in, entry, path)) {
    const std::string name = entry_name(entry);
    // Every name is read and walked once per member: past the length of a path no
    // member can be made, and names that long would cost time on every member.
    const char* link = archive_entry_hardlink(entry) ? archive_entry_hardlink(entry) : archive_entry_symlink(entry);
    if (name.size() > PATH_MAX || (link && std::strlen(link) > PATH_MAX)) {
      const std::string shown = name.size() > 2 * PATH_MAX ? name.substr(0, 64) + "..." : name;
      if (name.size() > PATH_MAX)
        throw ArchiveError(ENAMETOOLONG, "cannot extract '" + shown + "' (" +
                                             std::to_string(root.size() + 1 + name.size()) + " bytes as a path): " +
                                             std::strerror(ENAMETOOLONG), root + "/" + shown);
      throw ArchiveError("TarError", "'" + shown + "' links to a path of " + std::to_string(std::strlen(link)) +
                                         " bytes, longer than the " + std::to_string(PATH_MAX) + " a path may have");
    }
    const std::string quoted = "'" + name + "'";
    if (++count > kMaxArchiveMembers) throw ArchiveError("TarError", too_many_text() + " (at " + quoted + ")");
    if (archive_entry_sparse_count(entry) > 0)
      throw ArchiveError("TarError", quoted + " is a sparse file; sparse archive members are not extracted");
    const la_int64_t declared = archive_entry_size(entry);
    const uint64_t size = declared > 0 ? static_cast<uint64_t>(declared) : 0;
    if (size > kMaxArchiveMemberBytes)
      throw ArchiveError("TarError", quoted + " declares " + size_text(size) + ", more than the " +
                                         size_text(kMaxArchiveMemberBytes) + " an archive member may hold");
    const std::vector<std::string> parts = split(name);
    if (graph_name && size > kMaxGraphFileBytes && !parts.empty() && parts.back() == graph_name)
      throw ValueError(quoted + " in the archive " + path + " holds " + size_text(size) + ", more than the " +
                       size_text(kMaxGraphFileBytes) + " a graph file can be read with; nothing was extracted");
    total += size;
    if (total > kMaxArchiveBytes)
      throw ArchiveError("TarError", "the archive holds more than the " + size_text(kMaxArchiveBytes) +
                                         " that are extracted from one archive (at " + quoted + ")");
    const std::optional<std::vector<std::string>> place = normal_parts(parts);
    if (name.starts_with('/') || !place || place->empty() || parts.back() == "..") continue;
    places.push_back(joined(*place));
  }
  return places;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// One entry of the extraction folder as this extraction knows it: what it made,
// and what was already on the disk (looked up once, when first needed).
struct Node {
  enum Kind { Dir, File, Link };
  std::string name;
  Node* parent = nullptr;
  Kind kind = Dir;
  bool made = false;  // created by this extraction
  std::string link;   // a made link's text
  std::unordered_map<std::string, std::unique_ptr<Node>> children;
  // Where a link leads, found once when the finished tree is judged.
  enum Judged { Unjudged, Judging, Done } judged = Unjudged;
  enum Verdict { Inside, Outside, Loop } verdict = Inside;
  Node* leads_to = nullptr;
  int dangling = 0;  // components past leads_to that do not exist
};

// The folder `rel` below `dir` in one call, refusing any link on the way as
// O_NOFOLLOW does for each component; a member deep in one folder after another
// in a sibling then costs one call, not one per level. ENOSYS where the kernel
// lacks openat2 (or a filter forbids it).
int open_beneath(int dir, const std::string& rel) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  if (fd < 0 && errno == EPERM) errno = ENOSYS;  // a seccomp filter's answer
  return static_cast<int>(fd);
#else
  (void)dir, (void)rel;
  errno = ENOSYS;
  return -1;
#endif
}

// A file or link an extraction made, as its record keeps it: enough to tell it
// is still the one extracted. One put in its place, or written since, differs:
// the change time, which no user can set, moves with every write, even one that
// keeps the size and puts the modification time back.
struct Identity {
  char kind = 'F';  // 'F' a file, 'L' a link
  uint64_t device = 0, inode = 0;
  int64_t size = 0, seconds = 0, nanoseconds = 0, changed_seconds = 0, changed_nanoseconds = 0;
  bool operator==(const Identity&) const = default;
};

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

// The first entry of a record, which tells it from anything else at its name.
constexpr char kRecordHeader[] = "orvane_ovm extraction record";

// An entry of the record: "d <path>" for a folder, "<F|L> <device> <inode> <size>
// <seconds> <nanoseconds> <change seconds> <change nanoseconds> <path>" for a file
// or a link, "." for the folder itself. While the extraction runs, "N <path>" comes
// before a file or link is made at the path, and its entry once it is made.
std::string record_entry(const std::string& rel, const std::optional<Identity>& id) {
  if (!id) return "d " + rel;
  std::string out(1, id->kind);
  for (int64_t n : {static_cast<int64_t>(id->device), static_cast<int64_t>(id->inode), id->size, id->seconds,
                    id->nanoseconds, id->changed_seconds, id->changed_nanoseconds})
    out += " " + std::to_string(n);
  return out + " " + rel;
}

// What an earlier extraction into the folder made, as its record lists it.
struct Record {
  struct Entry {
    std::string rel;
    std::optional<Identity> identity;  // none: a folder
  };
  // What is at the record's name: nothing, a record, or an entry the converter
  // did not write (`foreign` says what it is).
  enum Found { Nothing, Ours, Foreign } found = Nothing;
  std::string foreign;
  bool folder_made = false;
  std::vector<Entry> entries;  // in the order made
  std::unordered_map<std::string, Identity> files;
  // A record that ends in "N <path>" was left by a process killed while it made
  // that file or link: `intended` is the path.
  std::optional<std::string> intended;
  timespec written{};  // the record's last write

  // An entry that does not read as one is left out: what it names stays, as the
  // user's. So are the files of records of older forms, which named paths only
  // or knew a file without its change time: they cannot tell a file written in
  // place since.
  void add(const std::string& text) {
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
};

// The longest record an extraction writes: every member and the folder itself,
// each with its identity in decimal.
constexpr uint64_t kMaxRecordBytes = (kMaxArchiveMembers + 2) * (PATH_MAX + 192);

// Links followed within one resolution before it counts as a loop, as the kernel does.
constexpr int kMaxLinkDepth = 40;

// Extracts members one at a time into a folder, through directory descriptors
// opened without following links, so no member is written through a link. It
// keeps a tree of what it made, which is judged and, on an error, removed.
class Extraction {
 public:
  // `archive` names the archive in refusals.
  Extraction(const std::string& archive, const std::string& target, const fs::path& root, bool root_made)
      : archive_(archive), target_(target), root_path_(root) {
    root_.made = root_made;
    root_fd_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd_.fd < 0) {
      const int err = errno;
      std::error_code ec;
      if (root_made) fs::remove_all(root, ec);
      fail_os(err, "cannot open the destination", root.string());
    }
  }

  ~Extraction() {
    if (!finished_) remove_made();
  }

  // Refuses, naming them all, the members that would replace what is in the folder
  // and is not as an earlier extraction left it: the user's files and links.
  void refuse_replacing(const std::vector<std::string>& places, const Record& earlier);
  void member(ReadHandle& in, archive_entry* entry, uint64_t& total);
  void finish();
  // The record an earlier extraction into the folder left (empty when none).
  Record read_record();
  // Removes what that extraction made and nobody changed since, and its record.
  void clear_earlier(const Record& earlier);
  // The files and links this extraction made, as paths within the folder.
  std::vector<std::string> made_files() const;
  void keep() { finished_ = true; }
  void mark_folder_made() { folder_made_before_ = true; }
  // Starts the record, which then lists each entry as it is made: a process
  // killed meanwhile leaves what it made to be removed by the next extraction.
  void begin_record();

 private:
  // Where a member goes: the folder, what is there now, the last name.
  struct Place {
    Node* dir;
    Node* existing;
    std::string name;
    std::string path;    // on the disk, for errors
    std::string quoted;  // the member as the archive names it
  };

  [[noreturn]] void fail_os(int err, const std::string& what, const std::string& path) {
    throw ArchiveError(err, what + ": " + std::strerror(err), path);
  }
  [[noreturn]] void fail_in_the_way(const std::vector<std::string>& rels) const;

  std::string rel_path(const Node* node) const {
    std::vector<const Node*> chain;
    for (const Node* n = node; n != &root_; n = n->parent) chain.push_back(n);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) out += (out.empty() ? "" : "/") + (*it)->name;
    return out;
  }
  std::string disk_path(const Node* node) const {
    const std::string rel = rel_path(node);
    return rel.empty() ? root_path_.string() : root_path_.string() + "/" + rel;
  }

  int dir_fd(Node* node);
  Node* child(Node* dir, const std::string& name, const std::string& quoted, bool quiet = false);
  Node* find(const std::string& rel);
  std::optional<Identity> identity(const Node* node);
  bool left_as_made(const Record& earlier, Node* node);
  Node* add(Node* dir, const std::string& name, Node::Kind kind);
  void count_made(const std::string& quoted);
  void clear_place(const Place& place);
  std::vector<std::string> member_parts(const std::string& name, const std::string& quoted);
  Node* walk_to_parent(const std::string& name, const std::vector<std::string>& parts, const std::string& quoted);
  Node* link_source(const std::string& link_name, const std::string& quoted);
  std::string reached_link_text(Node* at, const std::string& link_quoted, const std::string& quoted);
  void make_hard_link(const Place& place, const std::string& link_name);
  void make_folder(const Place& place, archive_entry* entry);
  void make_symlink(const Place& place, archive_entry* entry);
  void write_file(ReadHandle& in, archive_entry* entry, Node* node, const std::string& path,
                  const std::string& quoted, uint64_t& total);
  Node::Verdict resolve(Node* from, const std::string& text, int depth, Node*& at, int& dangling);
  Node::Verdict judge_link(Node* link, int depth);
  void remove_made();
  void remove_node(Node* node);
  void made_paths(const Node* dir, std::vector<const Node*>& out) const;
  void write_record();
  void note(const std::string& entry);
  void note_made(std::initializer_list<const Node*> nodes);

  std::string archive_;
  std::string target_;
  fs::path root_path_;
  Node root_;
  Fd root_fd_;
  // The descriptor of the last directory opened: members come folder by folder.
  Node* cached_ = nullptr;
  Fd cached_fd_;
  uint64_t made_count_ = 0;
  std::vector<Node*> links_;
  std::vector<std::pair<Node*, std::array<timespec, 2>>> dir_times_;
  bool finished_ = false;
  bool folder_made_before_ = false;  // by the earlier extraction this one replaces
  Fd record_;                        // the record this extraction writes
};

int Extraction::dir_fd(Node* node) {
  if (node == &root_) return root_fd_.fd;
  if (node == cached_) return cached_fd_.fd;
  int fd;
  if (cached_ && cached_ == node->parent) {
    fd = ::openat(cached_fd_.fd, node->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else if (cached_ && cached_->parent == node) {
    // No folder on the way is a link, so ".." is the parent in the tree.
    fd = ::openat(cached_fd_.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if ((fd = open_beneath(root_fd_.fd, rel_path(node))) < 0 && errno == ENOSYS) {
    // No openat2: one descriptor per folder on the way.
    std::vector<Node*> chain;
    for (Node* n = node; n != &root_; n = n->parent) chain.push_back(n);
    fd = root_fd_.fd;
    for (auto it = chain.rbegin(); it != chain.rend() && fd >= 0; ++it) {
      const int next = ::openat(fd, (*it)->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int err = errno;
      if (fd != root_fd_.fd) ::close(fd);
      fd = next;
      errno = err;
    }
  }
  if (fd < 0) fail_os(errno, "cannot open the folder", disk_path(node));
  cached_fd_.reset(fd);
  cached_ = node;
  return fd;
}

// The entry `name` in the folder `dir`: what this extraction made there, or
// what the disk holds when the folder was there before (nullptr: nothing).
Node* Extraction::child(Node* dir, const std::string& name, const std::string& quoted, bool quiet) {
  if (dir->kind != Node::Dir) return nullptr;
  auto it = dir->children.find(name);
  if (it != dir->children.end()) return it->second.get();
  if (dir->made) return nullptr;
  struct stat st;
  if (::fstatat(dir_fd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || quiet) return nullptr;
    fail_os(errno, "cannot extract " + quoted, disk_path(dir) + "/" + name);
  }
  auto node = std::make_unique<Node>();
  node->name = name;
  node->parent = dir;
  node->kind = S_ISDIR(st.st_mode) ? Node::Dir : S_ISLNK(st.st_mode) ? Node::Link : Node::File;
  Node* out = node.get();
  dir->children[name] = std::move(node);
  return out;
}

void Extraction::count_made(const std::string& quoted) {
  if (++made_count_ > kMaxArchiveMembers) throw ArchiveError("TarError", too_many_text() + " (at " + quoted + ")");
}

// Records an entry this extraction made; one that replaces another keeps its
// node, so no pointer to it goes stale.
Node* Extraction::add(Node* dir, const std::string& name, Node::Kind kind) {
  auto& slot = dir->children[name];
  if (!slot) slot = std::make_unique<Node>();
  slot->name = name;
  slot->parent = dir;
  slot->kind = kind;
  slot->made = true;
  slot->link.clear();
  slot->judged = Node::Unjudged;
  if (kind == Node::Link) links_.push_back(slot.get());
  return slot.get();
}

// Makes room for a new entry where `existing` is: what this extraction made
// there is removed (never written through); what it did not make stays, and the
// member is refused, as before anything was extracted.
void Extraction::clear_place(const Place& place) {
  if (!place.existing) return;
  if (place.existing->kind == Node::Dir) fail_os(EISDIR, "cannot extract " + place.quoted, place.path);
  if (!place.existing->made) fail_in_the_way({rel_path(place.existing)});
  if (::unlinkat(dir_fd(place.dir), place.name.c_str(), 0) != 0 && errno != ENOENT)
    fail_os(errno, "cannot replace " + place.quoted, place.path);
}

// The member's path as written, refusing one that is absolute, climbs above the
// folder or is too long a path there; empty for the archive's own top folder.
std::vector<std::string> Extraction::member_parts(const std::string& name, const std::string& quoted) {
  if (name.starts_with('/')) throw ArchiveError("AbsolutePathError", "member " + quoted + " has an absolute path");
  std::vector<std::string> parts = split(name);
  const std::optional<std::vector<std::string>> place = normal_parts(parts);
  if (!place) throw ArchiveError("OutsideDestinationError", quoted + " would be extracted outside the destination");
  if (place->empty()) return {};
  size_t length = root_path_.string().size();
  for (const std::string& part : *place) length += part.size() + 1;
  if (length >= PATH_MAX)
    fail_os(ENAMETOOLONG, "cannot extract " + quoted + " (" + std::to_string(length) + " bytes as a path)",
            root_path_.string() + "/" + name);
  return parts;
}

// Refuses devices and other special files, and link members whose text is
// absolute or empty.
void check_member_kind(archive_entry* entry, const std::string& quoted) {
  const mode_t type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry)) return;
  if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
    throw ArchiveError("SpecialFileError", quoted + " is a special file");
  if (type != AE_IFLNK) return;
  const char* dest = archive_entry_symlink(entry);
  if (dest && dest[0] == '/')
    throw ArchiveError("AbsoluteLinkError", quoted + " is a link to an absolute path ('" + dest + "')");
  if (!dest || !dest[0]) throw ArchiveError("ExtractError", quoted + " is a link to an empty path");
}

// Walks the member's path as written to the folder its last component goes in,
// making missing folders. A link on the way is never followed.
Node* Extraction::walk_to_parent(const std::string& name, const std::vector<std::string>& parts,
                                 const std::string& quoted) {
  Node* dir = &root_;
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    const std::string& part = parts[k];
    if (part == "..") {
      if (dir == &root_)
        throw ArchiveError("OutsideDestinationError", quoted + " would be extracted outside the destination");
      dir = dir->parent;
      continue;
    }
    Node* next = child(dir, part, quoted);
    if (!next) {
      count_made(quoted);
      if (::mkdirat(dir_fd(dir), part.c_str(), 0777) != 0)
        fail_os(errno, "cannot create a folder for " + quoted, disk_path(dir) + "/" + part);
      next = add(dir, part, Node::Dir);
      note_made({next});
    } else if (next->kind == Node::Link) {
      const bool outside = !leads_inside(root_path_, root_path_ / name);
      const std::string kind = outside ? "OutsideDestinationError" : "FilterError";
      if (next->made)
        throw ArchiveError(kind, quoted + " would be written through '" + rel_path(next) +
                                     "', a link the archive makes" +
                                     (outside ? ", to a path outside the destination" : "") +
                                     "; members are not extracted through links");
      throw ArchiveError(kind, quoted + " would be written through '" + rel_path(next) + "', a link that was in " +
                                   target_ + " before the extraction; remove that link or extract elsewhere");
    } else if (next->kind == Node::File) {
      fail_os(ENOTDIR, "cannot extract " + quoted, disk_path(next));
    }
    dir = next;
  }
  return dir;
}

void Extraction::write_file(ReadHandle& in, archive_entry* entry, Node* node, const std::string& path,
                            const std::string& quoted, uint64_t& total) {
  Fd out(::openat(dir_fd(node->parent), node->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  data_permissions(archive_entry_perm(entry))));
  if (out.fd < 0) {
    const int err = errno;
    // What came to that name since it was looked at is not this extraction's: it stays.
    node->made = false;
    fail_os(err, "cannot create " + quoted, path);
  }
  const std::string writing = "cannot write " + quoted;
  if (archive_entry_size(entry) > 0) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    for (;;) {
      const int r = archive_read_data_block(in.get(), &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        const char* why = archive_error_string(in.get());
        throw ArchiveError("ReadError", "cannot read " + quoted + " from the archive, which is cut short or damaged: " +
                                            (why ? why : "no more data"));
      }
      // The sizes were checked from the headers; data past them stops the writing.
      const uint64_t end_of_block = static_cast<uint64_t>(offset) + size;
      total += size;
      if (offset < 0 || end_of_block > kMaxArchiveMemberBytes || total > kMaxArchiveBytes)
        throw ArchiveError("TarError", quoted + " holds more data than the extraction bounds allow");
      // A signal is answered between blocks, not after the whole member.
      host().check_interrupt();
      const char* p = static_cast<const char*>(buf);
      while (size > 0) {
        const ssize_t n = ::pwrite(out.fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_os(n < 0 ? errno : EIO, writing, path);
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
      }
    }
  }
  if (const auto times = entry_times(entry))
    ::futimens(out.fd, times->data());  // a time that cannot be kept is not an error, as for tar
  // Delayed write errors (a full disk on a network file system) show here.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) fail_os(errno, writing, path);
}

void Extraction::member(ReadHandle& in, archive_entry* entry, uint64_t& total) {
  const std::string name = entry_name(entry);
  const std::string quoted = "'" + name + "'";
  const std::vector<std::string> parts = member_parts(name, quoted);
  if (parts.empty()) return;  // the archive's own top folder "."
  check_member_kind(entry, quoted);
  Node* dir = walk_to_parent(name, parts, quoted);
  const char* hardlink = archive_entry_hardlink(entry);
  const mode_t type = archive_entry_filetype(entry);
  const std::string& last = parts.back();
  if (last == "..") {
    // "a/.." names a folder that is already there.
    if (type == AE_IFDIR && !hardlink) return;
    fail_os(EISDIR, "cannot extract " + quoted, disk_path(dir->parent));
  }
  const Place place{dir, child(dir, last, quoted), last, disk_path(dir) + "/" + last, quoted};
  if (hardlink) return make_hard_link(place, hardlink);
  if (type == AE_IFDIR) return make_folder(place, entry);
  count_made(quoted);
  clear_place(place);
  if (type == AE_IFLNK) return make_symlink(place, entry);
  // Registered before it is written, so a failed write is removed with the rest.
  Node* file = add(dir, place.name, Node::File);
  note("N " + rel_path(file));
  write_file(in, entry, file, place.path, quoted, total);
  note_made({file});
}

// The entry a hard link member names, reached from the top without following
// links; it must be a file or a link the folder holds.
Node* Extraction::link_source(const std::string& link_name, const std::string& quoted) {
  const std::string link_quoted = "'" + link_name + "'";
  if (link_name.starts_with('/'))
    throw ArchiveError("AbsoluteLinkError", quoted + " is a hard link to an absolute path (" + link_quoted + ")");
  Node* at = &root_;
  const std::vector<std::string> link_parts = split(link_name);
  for (size_t k = 0; k < link_parts.size(); ++k) {
    const std::string& part = link_parts[k];
    if (!at || at->kind != Node::Dir) {
      at = nullptr;
      break;
    }
    if (part == "..") {
      if (at == &root_)
        throw ArchiveError("LinkOutsideDestinationError",
                           quoted + " is a hard link to " + link_quoted + ", outside the destination");
      at = at->parent;
      continue;
    }
    Node* next = child(at, part, quoted);
    if (next && next->kind == Node::Link && k + 1 < link_parts.size()) {
      if (!leads_inside(root_path_, root_path_ / link_name))
        throw ArchiveError("LinkOutsideDestinationError",
                           quoted + " is a hard link to " + link_quoted + ", outside the destination");
      throw ArchiveError("FilterError", quoted + " is a hard link to " + link_quoted + " through the link '" +
                                            rel_path(next) + "'; members are not extracted through links");
    }
    at = next;
  }
  if (!at || at == &root_)
    throw ArchiveError("ExtractError",
                       quoted + " is a hard link to " + link_quoted + ", which is not in the archive");
  if (at->kind == Node::Dir)
    throw ArchiveError("ExtractError", quoted + " is a hard link to " + link_quoted + ", which is a folder");
  return at;
}

// What a hard link to `at` reaches, judged as a link member's text is: the text
// of the link it names (an absolute one is refused here, one leading outside
// when the tree is finished), or "" for a file, which must be a regular one.
std::string Extraction::reached_link_text(Node* at, const std::string& link_quoted, const std::string& quoted) {
  std::string text = at->link;
  if (at->kind == Node::Link && !at->made) {
    // A hard link to a link made before: the new name is a link with its text.
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(dir_fd(at->parent), at->name.c_str(), buf.data(), buf.size());
    if (n < 0) fail_os(errno, "cannot read the link " + link_quoted + " for " + quoted, disk_path(at));
    text.assign(buf.data(), static_cast<size_t>(n));
  }
  if (at->kind == Node::Link && text.starts_with('/'))
    throw ArchiveError("AbsoluteLinkError", quoted + " is a hard link to " + link_quoted +
                                                ", a link to an absolute path ('" + text + "')");
  if (at->kind == Node::File && !at->made) {
    struct stat st;
    if (::fstatat(dir_fd(at->parent), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      fail_os(errno, "cannot link " + quoted, disk_path(at));
    if (!S_ISREG(st.st_mode))
      throw ArchiveError("SpecialFileError", quoted + " is a hard link to " + link_quoted +
                                                 ", a special file; only regular files are linked");
  }
  return text;
}

void Extraction::make_hard_link(const Place& place, const std::string& link_name) {
  Node* at = link_source(link_name, place.quoted);
  if (at == place.existing) return;  // a link to itself: already in place
  const std::string text = reached_link_text(at, "'" + link_name + "'", place.quoted);
  const std::string source = disk_path(at);
  const Node::Kind kind = at->kind;
  count_made(place.quoted);
  clear_place(place);
  const int from = dir_fd(at->parent);
  Fd from_copy(::fcntl(from, F_DUPFD_CLOEXEC, 0));
  if (from_copy.fd < 0) fail_os(errno, "cannot link " + place.quoted, place.path);
  note("N " + rel_path(place.dir) + (place.dir == &root_ ? "" : "/") + place.name);
  if (::linkat(from_copy.fd, at->name.c_str(), dir_fd(place.dir), place.name.c_str(), 0) != 0)
    fail_os(errno, "cannot link " + place.quoted + " to " + source, place.path);
  Node* made = add(place.dir, place.name, kind);
  made->link = text;
  // Linking changed the change time of what it links to: both are noted at once.
  note_made({made, at->made ? at : nullptr});
}

void Extraction::make_folder(const Place& place, archive_entry* entry) {
  Node* folder = place.existing;
  if (!folder || folder->kind != Node::Dir) {
    count_made(place.quoted);
    clear_place(place);
    if (::mkdirat(dir_fd(place.dir), place.name.c_str(), 0777) != 0)
      fail_os(errno, "cannot create " + place.quoted, place.path);
    folder = add(place.dir, place.name, Node::Dir);
    note_made({folder});
  }
  // A folder's time is set once all members are in: making them changes it.
  if (const auto times = entry_times(entry)) dir_times_.push_back({folder, *times});
}

void Extraction::make_symlink(const Place& place, archive_entry* entry) {
  const char* dest = archive_entry_symlink(entry);
  const std::string text = dest ? dest : "";
  note("N " + rel_path(place.dir) + (place.dir == &root_ ? "" : "/") + place.name);
  if (::symlinkat(text.c_str(), dir_fd(place.dir), place.name.c_str()) != 0)
    fail_os(errno, "cannot create " + place.quoted, place.path);
  Node* link = add(place.dir, place.name, Node::Link);
  link->link = text;
  if (const auto times = entry_times(entry))
    ::utimensat(dir_fd(place.dir), place.name.c_str(), times->data(), AT_SYMLINK_NOFOLLOW);
  note_made({link});
}

// Follows `text` from the folder `from` through the tree as it is now; when it
// stays inside, `at` is the deepest entry reached and `dangling` the number of
// components past it that do not exist.
Node::Verdict Extraction::resolve(Node* from, const std::string& text, int depth, Node*& at, int& dangling) {
  at = from;
  dangling = 0;
  for (const std::string& part : split(text)) {
    if (dangling > 0) {
      dangling += part == ".." ? -1 : 1;
      continue;
    }
    if (part == "..") {
      if (at == &root_) return Node::Outside;
      at = at->parent;
      continue;
    }
    Node* next = child(at, part, "", true);
    if (!next) {
      dangling = 1;
      continue;
    }
    if (next->kind == Node::Link) {
      const Node::Verdict v = judge_link(next, depth + 1);
      if (v != Node::Inside) return v;
      at = next->leads_to;
      dangling = next->dangling;
      continue;
    }
    at = next;
  }
  return Node::Inside;
}

// Where a link leads, found once. A made link is followed through the tree; a
// link that was there before is the user's, and where it leads is read from the
// disk.
Node::Verdict Extraction::judge_link(Node* link, int depth) {
  if (link->judged == Node::Done) return link->verdict;
  if (link->judged == Node::Judging || depth > kMaxLinkDepth) return Node::Loop;
  link->judged = Node::Judging;
  if (link->made) {
    link->verdict = resolve(link->parent, link->link, depth, link->leads_to, link->dangling);
  } else if (const std::optional<fs::path> real = real_path(disk_path(link)); !real) {
    link->verdict = Node::Loop;
  } else {
    const fs::path rel = real->lexically_relative(root_path_);
    if (rel.empty() || *rel.begin() == "..")
      link->verdict = Node::Outside;
    else
      link->verdict = resolve(&root_, rel.string(), depth, link->leads_to, link->dangling);
  }
  link->judged = Node::Done;
  return link->verdict;
}

void Extraction::finish() {
  // Each link is judged against the finished tree: a chain of links can lead
  // outside even when each one, as it was made, led inside. Links that were
  // there before are the user's and are not judged: only made links are listed.
  for (Node* link : links_) {
    if (link->kind != Node::Link) continue;  // a later member replaced it
    const Node::Verdict v = judge_link(link, 0);
    const std::string name = "'" + rel_path(link) + "'";
    if (v == Node::Outside)
      throw ArchiveError("LinkOutsideDestinationError",
                         name + " would link to a path outside the destination " + target_);
    if (v == Node::Loop)
      throw ArchiveError("FilterError", name + " is a link that leads in a loop or through more than " +
                                            std::to_string(kMaxLinkDepth) + " links");
  }
  for (auto& [node, times] : dir_times_) {
    if (node->kind != Node::Dir) continue;
    const std::string rel = rel_path(node);
    ::utimensat(root_fd_.fd, rel.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
  }
  write_record();
  finished_ = true;
}

void Extraction::made_paths(const Node* dir, std::vector<const Node*>& out) const {
  for (const auto& entry : dir->children) {
    const Node* node = entry.second.get();
    if (node->made) out.push_back(node);
    if (node->kind == Node::Dir) made_paths(node, out);
  }
}

std::vector<std::string> Extraction::made_files() const {
  std::vector<const Node*> made;
  made_paths(&root_, made);
  std::vector<std::string> out;
  for (const Node* node : made)
    if (node->kind != Node::Dir) out.push_back(rel_path(node));
  return out;
}

std::optional<Identity> Extraction::identity(const Node* node) {
  struct stat st;
  if (::fstatat(dir_fd(node->parent), node->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identity_of(st);
}

void Extraction::begin_record() {
  record_.reset(::openat(root_fd_.fd, kExtractionRecord, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (record_.fd < 0)
    fail_os(errno, "cannot write the record of the extraction", root_path_.string() + "/" + kExtractionRecord);
  note(kRecordHeader);
  if (root_.made || folder_made_before_) note(".");
}

void Extraction::note(const std::string& entry) {
  if (record_.fd < 0) return;
  const std::string text = entry + '\0';
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(record_.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      fail_os(n < 0 ? errno : EIO, "cannot write the record of the extraction",
              root_path_.string() + "/" + kExtractionRecord);
    done += static_cast<size_t>(n);
  }
}

// Made entries as the record lists them now, in one write; a file or link that
// cannot be looked at is listed when the record is finished (which then fails).
void Extraction::note_made(std::initializer_list<const Node*> nodes) {
  std::string text;
  for (const Node* node : nodes) {
    if (!node) continue;
    const std::optional<Identity> id = node->kind == Node::Dir ? std::nullopt : identity(node);
    if (node->kind != Node::Dir && !id) continue;
    text += (text.empty() ? "" : std::string(1, '\0')) + record_entry(rel_path(node), id);
  }
  if (!text.empty()) note(text);
}

// The record of what was made: NUL-separated entries, each folder before what it
// holds, "." first when the folder itself was made; files and links with what
// identifies them now. It lets the next extraction into the folder remove only
// what is still as this one left it. It replaces the entries noted as they came.
void Extraction::write_record() {
  std::vector<const Node*> made;
  made_paths(&root_, made);
  std::string text = std::string(kRecordHeader) + '\0';
  if (root_.made || folder_made_before_) text += std::string(".") + '\0';
  for (const Node* node : made) {
    std::optional<Identity> id;
    if (node->kind != Node::Dir && !(id = identity(node)))
      fail_os(errno ? errno : EIO, "cannot record what was extracted", disk_path(node));
    text += record_entry(rel_path(node), id) + '\0';
  }
  const std::string path = root_path_.string() + "/" + kExtractionRecord;
  // The earlier record went before the members came; anything at its name now
  // is not the converter's, and stays.
  if (record_.fd < 0)
    record_.reset(::openat(root_fd_.fd, kExtractionRecord, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (record_.fd < 0) fail_os(errno, "cannot write the record of the extraction", path);
  // A record cut short would name paths that were never made: it goes with the rest.
  auto fail = [&](int err) {
    record_.reset();
    ::unlinkat(root_fd_.fd, kExtractionRecord, 0);
    fail_os(err, "cannot write the record of the extraction", path);
  };
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(record_.fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(record_.fd, static_cast<off_t>(text.size())) != 0) fail(errno);
  const int fd = record_.fd;
  record_.fd = -1;
  if (::close(fd) != 0) fail(errno);
}

Record Extraction::read_record() {
  Record record;
  struct stat st;
  if (::fstatat(root_fd_.fd, kExtractionRecord, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail_os(errno, "cannot read the record of the extraction", disk_path(&root_) + "/" +
                                                                                     kExtractionRecord);
    return record;
  }
  record.found = Record::Foreign;
  record.foreign = what_is_there(root_fd_.fd, kExtractionRecord, st);
  // Anything but a regular file of a size an extraction can write is not ours.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxRecordBytes) return record;
  Fd in(::openat(root_fd_.fd, kExtractionRecord, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.fd < 0) fail_os(errno, "cannot read the record of the extraction", disk_path(&root_) + "/" +
                                                                            kExtractionRecord);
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

// The entry at `rel`, reached without following a link on the way (nullptr: none).
Node* Extraction::find(const std::string& rel) {
  const std::vector<std::string> parts = split(rel);
  if (parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end()) return nullptr;
  Node* at = &root_;
  for (const std::string& part : parts)
    if (!(at = at->kind == Node::Dir ? child(at, part, "", true) : nullptr)) return nullptr;
  return at;
}

// Whether `node` is a file or link the earlier extraction made and nobody
// replaced or wrote since.
bool Extraction::left_as_made(const Record& earlier, Node* node) {
  const std::string rel = rel_path(node);
  const std::optional<Identity> now = identity(node);
  if (!now) return false;
  const auto it = earlier.files.find(rel);
  if (it != earlier.files.end() && *now == it->second) return true;
  // What a process killed before it listed a change changed after the record's last write.
  if (std::pair(now->changed_seconds, now->changed_nanoseconds) <
      std::pair<int64_t, int64_t>(earlier.written.tv_sec, earlier.written.tv_nsec))
    return false;
  // One killed while it made a member: the member's path.
  if (earlier.intended && rel == *earlier.intended) return true;
  if (it == earlier.files.end()) return false;
  Identity before = it->second;
  before.changed_seconds = now->changed_seconds, before.changed_nanoseconds = now->changed_nanoseconds;
  if (before != *now) return false;
  // Only the change time moved: a hard link to the file was made (by one killed as it
  // made it) or removed (by one killed while it cleared the folder, or by the user).
  auto leads_here = [&](const std::string& other) {
    Node* at = find(other);
    const std::optional<Identity> id = at ? identity(at) : std::nullopt;
    return id && id->device == now->device && id->inode == now->inode;
  };
  if (earlier.intended && leads_here(*earlier.intended)) return true;
  for (const auto& [other, id] : earlier.files)
    if (other != rel && id.device == now->device && id.inode == now->inode && !leads_here(other)) return true;
  return false;
}

void Extraction::clear_earlier(const Record& earlier) {
  if (earlier.found != Record::Ours) return;
  // Every file is judged before any goes: removing one of two hard links changes
  // the other's change time.
  std::unordered_set<std::string> as_made;
  for (const auto& entry : earlier.entries)
    if (Node* at = entry.identity ? find(entry.rel) : nullptr; at && left_as_made(earlier, at))
      as_made.insert(entry.rel);
  // Last made first, so a folder is empty of what was made in it when it goes,
  // and a folder only when nothing else is left in it.
  for (auto it = earlier.entries.rbegin(); it != earlier.entries.rend(); ++it) {
    const bool folder = !it->identity;
    if (!folder && !as_made.count(it->rel)) continue;
    Node* at = find(it->rel);
    if (!at || (folder ? at->kind != Node::Dir : at->kind == Node::Dir)) continue;
    Node* parent = at->parent;
    if (::unlinkat(dir_fd(parent), at->name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
      // A folder stays while it holds what else came into it; a file that cannot
      // go (one in a folder mounted read-only) would be refused as the user's.
      if (folder || errno == ENOENT) continue;
      fail_os(errno, "cannot remove what the earlier extraction made", disk_path(at));
    }
    if (folder) {
      cached_fd_.reset();
      cached_ = nullptr;
    }
    const std::string removed = at->name;
    parent->children.erase(removed);
  }
  // The record goes last; one that cannot go (a folder mounted read-only) says why.
  if (::unlinkat(root_fd_.fd, kExtractionRecord, 0) != 0 && errno != ENOENT)
    fail_os(errno, "cannot remove the record of the earlier extraction",
            root_path_.string() + "/" + kExtractionRecord);
}

void Extraction::fail_in_the_way(const std::vector<std::string>& rels) const {
  std::vector<std::string> paths;
  for (const std::string& rel : rels) paths.push_back(target_ + "/" + rel);
  const std::string it = paths.size() == 1 ? "it" : "them";
  throw ArchiveError("ExtractError",
                     "cannot extract " + archive_ + ": " + and_list_text(paths) + (paths.size() == 1 ? " is" : " are") +
                         " already there, not as an earlier extraction left " + it +
                         ", and an extraction replaces nothing else; move " + it + " out of " + target_ +
                         ", or move the archive to another folder and convert it there",
                     true);
}

void Extraction::refuse_replacing(const std::vector<std::string>& places, const Record& earlier) {
  std::vector<std::string> in_the_way;
  std::unordered_set<std::string> seen;
  for (const std::string& rel : places) {
    // Links and files on the way are refused as the member is extracted.
    const size_t slash = rel.rfind('/');
    Node* dir = slash == std::string::npos ? &root_ : find(rel.substr(0, slash));
    if (!dir || dir->kind != Node::Dir) continue;
    Node* there = child(dir, slash == std::string::npos ? rel : rel.substr(slash + 1), "", true);
    // A folder stays where it is: a folder member goes into it, and any other
    // member is refused as it is extracted.
    if (!there || there->kind == Node::Dir) continue;
    if (!left_as_made(earlier, there) && seen.insert(rel).second) in_the_way.push_back(rel);
  }
  if (!in_the_way.empty()) fail_in_the_way(in_the_way);
}

// What this extraction made, removed when it ends by an error: each made
// entry (the whole folder when it is new), not what was there before.
void Extraction::remove_made() {
  try {
    std::vector<Node*> todo{&root_};
    while (!todo.empty()) {
      Node* dir = todo.back();
      todo.pop_back();
      for (auto& entry : dir->children) {
        Node* node = entry.second.get();
        if (node->made)
          remove_node(node);
        else if (node->kind == Node::Dir)
          todo.push_back(node);
      }
    }
  } catch (const std::exception&) {
    // A folder that cannot be opened any more: what is left stays.
  }
  cached_fd_.reset();
  cached_ = nullptr;
  if (record_.fd >= 0) {
    // The record this extraction began, while its name still leads to it.
    struct stat ours, there;
    if (::fstat(record_.fd, &ours) == 0 &&
        ::fstatat(root_fd_.fd, kExtractionRecord, &there, AT_SYMLINK_NOFOLLOW) == 0 && ours.st_dev == there.st_dev &&
        ours.st_ino == there.st_ino)
      ::unlinkat(root_fd_.fd, kExtractionRecord, 0);
    record_.reset();
  }
  std::error_code ec;
  if (root_.made)
    fs::remove_all(root_path_, ec);
  else if (folder_made_before_)
    ::rmdir(root_path_.c_str());  // made by the extraction this one replaced: only when nothing else is left in it
}

// Removes a made entry through its folder's descriptor; a made folder holds
// only made entries. Folders nest no deeper than a path is long.
void Extraction::remove_node(Node* node) {
  if (node->kind == Node::Dir)
    for (auto& entry : node->children) remove_node(entry.second.get());
  ::unlinkat(dir_fd(node->parent), node->name.c_str(), node->kind == Node::Dir ? AT_REMOVEDIR : 0);
}

}  // namespace

std::string archive_target_dir(const std::string& path) {
  for (const char* suffix : {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tar"}) {
    if (ends_with(path, suffix)) return path.substr(0, path.size() - std::string(suffix).size());
  }
  return path;
}

namespace {

// Whether an archive's folder `target` is one of its own: the archive's name
// without its suffix. One that is the suffix alone, or ends in "." or "..",
// leaves the folder that holds the archive or one above it, the user's.
bool own_folder(const std::string& target) {
  const std::string folder = fs::path(target).filename().string();
  return !folder.empty() && folder != "." && folder != "..";
}

}  // namespace

std::optional<std::string> extraction_folder(const std::string& path) {
  std::string target = archive_target_dir(path);
  if (target == path || !own_folder(target)) return std::nullopt;
  return target;
}

bool is_tar_archive(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  try {
    ReadHandle a = open_reader(path);
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    return r == ARCHIVE_OK || r == ARCHIVE_WARN || r == ARCHIVE_EOF;
  } catch (const ArchiveError&) {
    return false;
  }
}

namespace {

// The compression the first bytes of a file show (nullptr: none it is read with).
const char* compression_shown(const std::string& path) {
  std::array<unsigned char, 6> head{};
  Fd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0 || ::read(in.fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return nullptr;
  if (head[0] == 0x1f && head[1] == 0x8b) return "gzip";
  if (head[0] == 'B' && head[1] == 'Z' && head[2] == 'h') return "bzip2";
  if (std::memcmp(head.data(), "\xfd" "7zXZ\0", head.size()) == 0) return "xz";
  return nullptr;
}

}  // namespace

std::optional<std::string> damaged_archive(const std::string& path) {
  const std::string target = archive_target_dir(path);
  std::error_code ec;
  if (target == path || fs::is_directory(path, ec)) return std::nullopt;
  if (!fs::is_regular_file(path, ec)) {
    // A FIFO or a device under an archive's name: what it is.
    try {
      const OpenedFile opened = try_open_regular_file(path);
      if (opened.fd >= 0) ::close(opened.fd);
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }
  if (is_tar_archive(path)) return std::nullopt;
  if (fs::file_size(path, ec) == 0) return path + " is a damaged archive: it is empty";
  const std::string suffix = path.substr(target.size());
  const char* expected = suffix == ".tar"       ? nullptr
                         : suffix == ".tar.bz2" ? "bzip2"
                         : suffix == ".tar.xz"  ? "xz"
                                                : "gzip";
  const std::string damaged = path + " is a damaged archive: ";
  // The bytes are read through the compression they show, as they are.
  ReadHandle a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_format_raw(a.get());
  archive_entry* entry = nullptr;
  std::array<char, 512> block;
  auto why = [&a] {
    const char* text = archive_error_string(a.get());
    return std::string(text ? text : "no more data");
  };
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    // The reader keeps no compression it failed in: the first bytes name it.
    if (const char* shown = compression_shown(path))
      return damaged + "its " + shown + " data is cut short or damaged (" + why() + ")";
    return damaged + "it cannot be read (" + why() + ")";
  }
  if (archive_filter_code(a.get(), 0) == ARCHIVE_FILTER_NONE)
    return damaged + (expected ? "its bytes are not " + std::string(expected) + " data"
                               : std::string("its bytes are not a tar archive"));
  const std::string shown = archive_filter_name(a.get(), 0);
  if (archive_read_next_header(a.get(), &entry) < ARCHIVE_WARN ||
      archive_read_data(a.get(), block.data(), block.size()) < 0)
    return damaged + "its " + shown + " data is cut short or damaged (" + why() + ")";
  return damaged + "its " + shown + " data holds no tar archive";
}

namespace {

// A refusal of a member names the archive it is in, as the user knows it.
template <typename Work>
auto naming_archive(const std::string& archive, Work&& work) {
  try {
    return work();
  } catch (const ArchiveError& e) {
    if (e.kind() == "OSError" || e.names_archive()) throw;
    throw ArchiveError(e.kind(), "cannot extract " + archive + ": " + e.what(), true);
  }
}

}  // namespace

std::vector<std::string> extract_archive(const std::string& path, const std::string& target, const char* graph_name) {
  std::error_code canonical_ec;
  const std::vector<std::string> places = naming_archive(
      path, [&] { return scan_members(path, fs::weakly_canonical(target, canonical_ec).string(), graph_name); });
  // The record's name is the converter's: a member of that name would be taken
  // for the record, or lost under it.
  if (std::find(places.begin(), places.end(), kExtractionRecord) != places.end())
    throw ArchiveError("ExtractError", "cannot extract " + path + ": it holds a member named '" + kExtractionRecord +
                                           "', the name of the record an extraction keeps in " + target +
                                           " of what it made; remove that member from the archive or rename it",
                       true);
  ReadHandle in = open_reader(path);
  std::error_code ec;
  // A link at the folder's name is the user's: what is extracted would land where
  // it leads, and what failed could not be taken away again.
  if (fs::is_symlink(fs::symlink_status(target, ec)))
    throw ArchiveError("TarError", "cannot extract into " + target + ": it is a link (to '" +
                                       fs::read_symlink(target, ec).string() +
                                       "'), and an archive is extracted into a folder of its own beside it; "
                                       "remove the link or convert a copy of the archive kept elsewhere");
  if (fs::exists(target, ec) && !fs::is_directory(target, ec))
    throw ArchiveError("TarError", "cannot extract into " + target + ": it is not a directory");
  const bool target_existed = fs::exists(target, ec);
  fs::create_directories(target, ec);
  if (ec) throw ArchiveError("TarError", "cannot create " + target + ": " + ec.message());
  const std::optional<fs::path> root = real_path(target);
  if (!root) throw ArchiveError("TarError", "cannot resolve " + target);

  return naming_archive(path, [&] {
    Extraction extraction(path, target, *root, !target_existed);
    const Record earlier = extraction.read_record();
    if (earlier.found == Record::Foreign)
      throw ArchiveError("ExtractError", "cannot extract " + path + ": " + target + "/" + kExtractionRecord +
                                             " is already there as " + earlier.foreign +
                                             ", not the record an extraction keeps there of what it made, and an "
                                             "extraction replaces nothing else; move it out of " + target +
                                             ", or move the archive to another folder and convert it there",
                         true);
    // Nothing of the user's is replaced: such a member is refused before anything
    // changes. Then what the earlier extraction made goes, so the model read is
    // this archive's alone; a folder it made counts as made by this one.
    extraction.refuse_replacing(places, earlier);
    extraction.clear_earlier(earlier);
    if (earlier.folder_made) extraction.mark_folder_made();
    extraction.begin_record();
    archive_entry* entry = nullptr;
    uint64_t total = 0;
    while (next_header(in, entry, path)) extraction.member(in, entry, total);
    extraction.finish();
    return extraction.made_files();
  });
}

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

}  // namespace

ArchiveLock::ArchiveLock(const std::string& path) {
  const std::optional<std::string> folder = extraction_folder(path);
  if (!folder || !is_tar_archive(path)) return;
  const fs::path target(*folder);
  const std::string parent = target.parent_path().string();
  const std::string base = target.filename().string();
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return;  // nowhere to extract to: the extraction says so
  const std::string name = lock_file_name(base);
  const std::string shown = (parent.empty() ? "" : parent + "/") + name;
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

void remove_extraction(const std::string& target) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(target, ec))) return;
  const std::optional<fs::path> root = real_path(target);
  if (!root) return;
  Extraction extraction("", target, *root, false);
  const Record earlier = extraction.read_record();
  extraction.clear_earlier(earlier);
  extraction.keep();
  if (earlier.folder_made) ::rmdir(root->c_str());  // only when nothing else is left in it
}

void remove_archive_extraction(const std::string& path) {
  try {
    const std::optional<std::string> folder = extraction_folder(path);
    if (!folder || !is_tar_archive(path)) return;
    const ArchiveLock turn(path);
    remove_extraction(*folder);
  } catch (const std::exception&) {
    // What cannot be removed stays; the conversion's own error is the one told.
  }
}

std::optional<std::string> extract_saved_model_archive(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || !fs::is_regular_file(path, ec) || !is_tar_archive(path))
    return std::nullopt;
  const std::string target = archive_target_dir(path);
  if (!own_folder(target)) {
    const std::string folder = fs::path(target).filename().string();
    const std::string left = folder.empty() ? "nothing is left of its name"
                             : folder == "."  ? "that is '.', the folder that holds it"
                                              : "that is '..', the folder above it";
    throw ArchiveError("TarError", "cannot extract " + path + ": an archive is extracted into a folder of its own "
                                   "beside it, named as the archive without its suffix, but " + left +
                                   "; rename the archive (model.tar.gz is extracted into model)");
  }
  // Held until the model is read when the caller holds it too (a construction does).
  const ArchiveLock turn(path);
  console::print("EXTRACTING TAR FILE TO -> " + target);
  const std::vector<std::string> made = extract_archive(path, target, "saved_model.pb");
  // The model is looked for among what this archive holds, never among what was
  // in the folder before.
  auto holds = [&made](const std::string& rel) { return std::find(made.begin(), made.end(), rel) != made.end(); };
  std::string candidate = target;
  if (!holds("saved_model.pb")) {
    // An archive of the SavedModel's parent directory: <target>/<name>/saved_model.
    const std::string base = fs::path(target).filename().string();
    candidate = target + "/" + base + "/saved_model";
    if (!holds(base + "/saved_model/saved_model.pb")) {
      remove_extraction(target);
      std::string text =
          "Unable to located 'saved_model.pb' file within the provided tarfile. Please manually unzip "
          "and convert using the directory that contains 'saved_model.pb'";
      for (const std::string& rel : made) {
        const std::string leaf = "/saved_model.pb";
        if (!ends_with(rel, leaf)) continue;
        const std::string folder = rel.substr(0, rel.size() - leaf.size());
        text += " (the archive holds it as '" + rel + "'; an archive converts when it holds 'saved_model.pb' at its "
                "top, as `tar czf " + fs::path(path).filename().string() + " -C " + folder + " .` makes it)";
        break;
      }
      throw ValueError(text);
    }
  }
  // The graph is parsed whole by protobuf, which reads no message past its bound:
  // a larger file is refused by its size, before anything reads it.
  const std::string graph = candidate + "/saved_model.pb";
  const uintmax_t size = fs::file_size(graph, ec);
  if (!ec && size > kMaxGraphFileBytes) {
    remove_extraction(target);
    throw ValueError("'" + graph + "' holds " + size_text(size) + ", more than the " +
                     size_text(kMaxGraphFileBytes) + " a graph file can be read with; " +
                     "the archive " + path + " holds no model that converts");
  }
  return candidate;
}

}  // namespace ovm
