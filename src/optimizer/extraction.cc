#include "optimizer/extraction.h"

#include <fcntl.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_set>

#include "core/host.h"
#include "core/text.h"
#include "optimizer/tar_input.h"

namespace ovm::tar {

namespace fs = std::filesystem;

namespace {

// Whether `path` leads inside `root` on the disk as it is now.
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

// Links followed within one resolution before it counts as a loop, as the kernel does.
constexpr int kMaxLinkDepth = 40;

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

}  // namespace

Extraction::Extraction(const std::string& archive, const std::string& target, const fs::path& root, bool root_made)
    : archive_(archive), target_(target), root_path_(root), record_(root_fd_, root.string()) {
  root_.made = root_made;
  root_fd_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd_.fd < 0) {
    const int err = errno;
    std::error_code ec;
    if (root_made) fs::remove_all(root, ec);
    fail_os(err, "cannot open the destination", root.string());
  }
}

Extraction::~Extraction() {
  if (!finished_) remove_made();
}

std::string Extraction::rel_path(const Node* node) const {
  std::vector<const Node*> chain;
  for (const Node* n = node; n != &root_; n = n->parent) chain.push_back(n);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) out += (out.empty() ? "" : "/") + (*it)->name;
  return out;
}

std::string Extraction::disk_path(const Node* node) const {
  const std::string rel = rel_path(node);
  return rel.empty() ? root_path_.string() : root_path_.string() + "/" + rel;
}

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
  record_.note("N " + rel_path(file));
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
  record_.note("N " + rel_path(place.dir) + (place.dir == &root_ ? "" : "/") + place.name);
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
  record_.note("N " + rel_path(place.dir) + (place.dir == &root_ ? "" : "/") + place.name);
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
  if (!text.empty()) record_.note(text);
}

// The record of what was made: NUL-separated entries, each folder before what it
// holds, "." first when the folder itself was made; files and links with what
// identifies them now. It lets the next extraction into the folder remove only
// what is still as this one left it. It replaces the entries noted as they came.
void Extraction::write_record() {
  std::vector<const Node*> made;
  made_paths(&root_, made);
  std::vector<std::string> entries;
  for (const Node* node : made) {
    std::optional<Identity> id;
    if (node->kind != Node::Dir && !(id = identity(node)))
      fail_os(errno ? errno : EIO, "cannot record what was extracted", disk_path(node));
    entries.push_back(record_entry(rel_path(node), id));
  }
  record_.finish(root_.made || folder_made_before_, entries);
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
  const std::optional<Identity> now = identity(node);
  return now && earlier.left_as_made(rel_path(node), *now, [this](const std::string& other) {
    Node* at = find(other);
    return at ? identity(at) : std::nullopt;
  });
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
  record_.remove_earlier();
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
  // The record this extraction began, while its name still leads to it.
  record_.discard();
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


}  // namespace ovm::tar
