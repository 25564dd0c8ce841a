#include "optimizer/tar_input.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/console.h"

namespace ovm {

namespace fs = std::filesystem;

namespace {

using ReadHandle = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteHandle = std::unique_ptr<archive, decltype(&archive_write_free)>;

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

// The member path split into components; refuses absolute paths and "..".
std::vector<std::string> checked_components(const std::string& name, const std::string& what) {
  if (!name.empty() && name.front() == '/')
    throw ArchiveError("AbsolutePathError", "member " + what + " has an absolute path");
  std::vector<std::string> parts;
  for (const auto& part : fs::path(name)) {
    std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (parts.empty())
        throw ArchiveError("OutsideDestinationError",
                           what + " would be extracted outside the destination");
      parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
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
// Directories take the default mode.
mode_t data_permissions(mode_t type, mode_t perm) {
  if (type == AE_IFDIR) return 0777;
  perm &= 0755;
  if (!(perm & 0100)) perm &= ~static_cast<mode_t>(0111);
  return perm | 0600;
}

// The next member's header, or false at the end; a damaged header is a ReadError.
bool next_header(ReadHandle& in, archive_entry*& entry) {
  const int r = archive_read_next_header(in.get(), &entry);
  if (r == ARCHIVE_EOF) return false;
  if (r < ARCHIVE_WARN)
    throw ArchiveError("ReadError", std::string(archive_error_string(in.get()) ? archive_error_string(in.get()) : "damaged archive"));
  return true;
}

std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name ? name : "";
}

std::string size_text(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Checks every member's header before anything is written: sparse members are
// refused (their declared extent is not what the archive holds), and so are
// sizes past the per-member or the total bound.
void check_member_sizes(const std::string& path) {
  ReadHandle in = open_reader(path);
  archive_entry* entry = nullptr;
  uint64_t total = 0;
  while (next_header(in, entry)) {
    const std::string quoted = "'" + entry_name(entry) + "'";
    if (archive_entry_sparse_count(entry) > 0)
      throw ArchiveError("TarError", quoted + " is a sparse file; sparse archive members are not extracted");
    const la_int64_t declared = archive_entry_size(entry);
    const uint64_t size = declared > 0 ? static_cast<uint64_t>(declared) : 0;
    if (size > kMaxArchiveMemberBytes)
      throw ArchiveError("TarError", quoted + " declares " + size_text(size) + ", more than the " +
                                         size_text(kMaxArchiveMemberBytes) + " an archive member may hold");
    total += size;
    if (total > kMaxArchiveBytes)
      throw ArchiveError("TarError", "the archive holds more than the " + size_text(kMaxArchiveBytes) +
                                         " that are extracted from one archive (at " + quoted + ")");
  }
}

// Paths an extraction created, removed when it ends by an error.
struct RemoveOnFailure {
  std::vector<fs::path> paths;
  ~RemoveOnFailure() {
    std::error_code ec;
    for (const fs::path& p : paths) fs::remove_all(p, ec);
  }
};

// After extraction every link is judged again against the finished tree: a chain
// of links can lead outside even when each one, as it was created, led inside.
void check_finished_links(const fs::path& root, const std::string& target) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    if (!leads_inside(root, it->path())) {
      const std::string name = it->path().lexically_relative(root).string();
      throw ArchiveError("LinkOutsideDestinationError",
                         "'" + name + "' would link to a path outside the destination " + target);
    }
  }
  if (ec) throw ArchiveError("TarError", "cannot check the links under " + target + ": " + ec.message());
}

}  // namespace

std::string archive_target_dir(const std::string& path) {
  for (const char* suffix : {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tar"}) {
    if (ends_with(path, suffix)) return path.substr(0, path.size() - std::string(suffix).size());
  }
  return path;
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

void extract_archive(const std::string& path, const std::string& target) {
  check_member_sizes(path);
  ReadHandle in = open_reader(path);
  WriteHandle out(archive_write_disk_new(), &archive_write_free);
  // Members are checked above before they get the target prefix (which may itself
  // be absolute or hold ".."); libarchive still refuses to write through a symlink.
  // Without ARCHIVE_EXTRACT_PERM the umask applies and special bits are never set.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::error_code ec;
  if (fs::exists(target, ec) && !fs::is_directory(target, ec))
    throw ArchiveError("TarError", "cannot extract into " + target + ": it is not a directory");
  const bool target_existed = fs::exists(target, ec);
  fs::create_directories(target, ec);
  if (ec) throw ArchiveError("TarError", "cannot create " + target + ": " + ec.message());
  // Links are judged by where they lead on the disk as extracted so far, so a
  // chain of members ("y -> .", "x -> y/..") cannot reach outside.
  const std::optional<fs::path> root = real_path(target);
  if (!root) throw ArchiveError("TarError", "cannot resolve " + target);

  // What this extraction creates, removed again when it is refused: the whole
  // target when it is new, otherwise each new top-level entry.
  RemoveOnFailure created;
  if (!target_existed) created.paths.push_back(*root);
  archive_entry* entry = nullptr;
  uint64_t total = 0;
  while (next_header(in, entry)) {
    const std::string name = entry_name(entry);
    const std::string quoted = "'" + name + "'";
    std::vector<std::string> parts = checked_components(name, quoted);
    if (parts.empty()) continue;  // the archive's own top directory "."

    // Both the name as written and its cleaned form (where it is created).
    if (!leads_inside(*root, *root / name) || !leads_inside(*root, *root / join(parts)))
      throw ArchiveError("OutsideDestinationError", quoted + " would be extracted outside the destination");

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      std::vector<std::string> link = checked_components(hardlink, quoted);
      if (!leads_inside(*root, *root / hardlink) || !leads_inside(*root, *root / join(link)))
        throw ArchiveError("LinkOutsideDestinationError", quoted + " would link to a path outside the destination");
      archive_entry_set_hardlink(entry, (target + "/" + join(link)).c_str());
    } else if (type == AE_IFLNK) {
      const char* dest = archive_entry_symlink(entry);
      std::string link_target = dest ? dest : "";
      if (!link_target.empty() && link_target.front() == '/')
        throw ArchiveError("AbsoluteLinkError", quoted + " is a link to an absolute path");
      std::vector<std::string> base(parts.begin(), parts.end() - 1);
      std::string combined = join(base);
      combined += (combined.empty() ? "" : "/") + link_target;
      bool outside = false;
      try {
        checked_components(combined, quoted);
      } catch (const ArchiveError&) {
        outside = true;
      }
      if (outside || !leads_inside(*root, *root / combined))
        throw ArchiveError("LinkOutsideDestinationError",
                           quoted + " would link to a path outside the destination");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      throw ArchiveError("SpecialFileError", quoted + " is a special file");
    }
    if (target_existed) {
      const fs::path top = *root / parts.front();
      if (!fs::exists(fs::symlink_status(top, ec))) created.paths.push_back(top);
    }
    if (type != AE_IFLNK) archive_entry_set_perm(entry, data_permissions(type, archive_entry_perm(entry)));
    archive_entry_set_pathname(entry, (target + "/" + join(parts)).c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      throw ArchiveError("TarError", std::string(archive_error_string(out.get())));
    if (archive_entry_size(entry) > 0 && !hardlink) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int rr = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) throw ArchiveError("ReadError", std::string(archive_error_string(in.get())));
        // The sizes were checked from the headers; data past them stops the writing.
        const uint64_t end_of_block = static_cast<uint64_t>(offset) + size;
        total += size;
        if (offset < 0 || end_of_block > kMaxArchiveMemberBytes || total > kMaxArchiveBytes)
          throw ArchiveError("TarError", quoted + " holds more data than the extraction bounds allow");
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
          throw ArchiveError("TarError", std::string(archive_error_string(out.get())));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      throw ArchiveError("TarError", std::string(archive_error_string(out.get())));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    throw ArchiveError("TarError", std::string(archive_error_string(out.get())));
  check_finished_links(*root, target);
  created.paths.clear();
}

std::optional<std::string> extract_saved_model_archive(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || !fs::is_regular_file(path, ec) || !is_tar_archive(path))
    return std::nullopt;
  const std::string target = archive_target_dir(path);
  console::print("EXTRACTING TAR FILE TO -> " + target);
  extract_archive(path, target);
  std::string candidate = target;
  if (!fs::exists(candidate + "/saved_model.pb", ec)) {
    // An archive of the SavedModel's parent directory: <target>/<name>/saved_model.
    std::string base = fs::path(target).filename().string();
    candidate = target + "/" + base + "/saved_model";
  }
  if (!fs::exists(candidate + "/saved_model.pb", ec))
    throw ValueError(
        "Unable to located 'saved_model.pb' file within the provided tarfile. Please manually unzip "
        "and convert using the directory that contains 'saved_model.pb'");
  return candidate;
}

}  // namespace ovm
