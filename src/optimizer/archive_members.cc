#include "optimizer/archive_members.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "core/host.h"
#include "core/regular_file.h"
#include "optimizer/archive_files.h"
#include "optimizer/tar_input.h"

namespace ovm {

namespace tar {

namespace fs = std::filesystem;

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

std::optional<std::array<timespec, 2>> entry_times(archive_entry* entry) {
  if (!archive_entry_mtime_is_set(entry)) return std::nullopt;
  const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  return std::array<timespec, 2>{mtime, mtime};
}

std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name ? name : "";
}

std::string too_many_text() {
  return "the archive makes more than the " + std::to_string(kMaxArchiveMembers) +
         " files, folders and links that are extracted from one archive";
}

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

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

}  // namespace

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

}  // namespace tar

using namespace tar;

std::optional<std::string> tar_archive_suffix(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    ReadHandle a = open_reader(path);
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN && r != ARCHIVE_EOF) return std::nullopt;
    switch (archive_filter_code(a.get(), 0)) {
      case ARCHIVE_FILTER_GZIP: return ".tar.gz";
      case ARCHIVE_FILTER_BZIP2: return ".tar.bz2";
      case ARCHIVE_FILTER_XZ: return ".tar.xz";
      default: return ".tar";
    }
  } catch (const ArchiveError&) {
    return std::nullopt;
  }
}

bool is_tar_archive(const std::string& path) { return tar_archive_suffix(path).has_value(); }

namespace {

// The first bytes of a file, as many as it has up to the size asked.
std::string first_bytes(const std::string& path, size_t size) {
  std::string head(size, '\0');
  Fd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const ssize_t n = in.fd < 0 ? -1 : ::read(in.fd, head.data(), head.size());
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

// The compression the first bytes of a file show (nullptr: none it is read with).
const char* compression_shown(const std::string& path) {
  const std::string head = first_bytes(path, 6);
  if (head.starts_with("\x1f\x8b")) return "gzip";
  if (head.starts_with("BZh")) return "bzip2";
  if (head == std::string_view("\xfd" "7zXZ\0", 6)) return "xz";
  return nullptr;
}

// What the converter takes, for a refusal of what it does not.
constexpr std::string_view kExtracted =
    "it extracts tar archives of a SavedModel, plain or compressed with gzip, bzip2 or xz (.tar, .tgz, .tar.gz, "
    ".tar.bz2 or .tar.xz)";

// Archives of other formats, by their first bytes.
struct Signature {
  std::string_view bytes;
  const char* what;
};
constexpr Signature kOtherArchives[] = {
    {"PK\x03\x04", "a zip archive"}, {"PK\x05\x06", "a zip archive"}, {"PK\x07\x08", "a zip archive"},
    {"7z\xbc\xaf\x27\x1c", "a 7z archive"}, {"Rar!\x1a\x07", "a RAR archive"},
};

// Compressions the archive library reads that the converter does not extract, by
// their first bytes, and the command that undoes one.
struct Compression {
  std::string_view bytes;
  const char* name;
  int (*support)(archive*);
  const char* undo;
};
const Compression kOtherCompressions[] = {
    {"\x28\xb5\x2f\xfd", "zstd", archive_read_support_filter_zstd, "zstd -dc"},
    {"\x04\x22\x4d\x18", "lz4", archive_read_support_filter_lz4, "lz4 -dc"},
    {"LZIP", "lzip", archive_read_support_filter_lzip, "lzip -dc"},
    {"\x1f\x9d", "compress", archive_read_support_filter_compress, "gzip -dc"},
};

// Whether the file reads as a tar archive through the one filter `support`
// registers; nullopt where that filter is an outside program, which is not run
// on bytes nobody checked.
std::optional<bool> reads_as_tar(const std::string& path, int (*support)(archive*)) {
  ReadHandle a(archive_read_new(), &archive_read_free);
  if (support(a.get()) != ARCHIVE_OK) return std::nullopt;
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) return false;
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a.get(), &entry);
  return r == ARCHIVE_OK || r == ARCHIVE_WARN;
}

// What a regular file is when its first bytes show an archive of another format,
// or a tar archive in a compression that is not extracted; nullopt otherwise.
std::optional<std::string> other_archive(const std::string& path) {
  const std::string head = first_bytes(path, 8);
  // The tar archive to make in its stead, beside it rather than over it.
  std::string made = archive_stem(path) + ".tar.gz";
  if (made == path) made = archive_stem(path) + ".tgz";
  for (const Signature& sig : kOtherArchives) {
    if (!head.starts_with(sig.bytes)) continue;
    return path + " is " + sig.what + ", which the converter does not extract: " + std::string(kExtracted) +
           "; unpack it and convert the model it holds, or pack the SavedModel's folder as one, as `tar czf " +
           made + " -C folder .` does";
  }
  for (const Compression& c : kOtherCompressions) {
    if (!head.starts_with(c.bytes)) continue;
    const std::optional<bool> tar = reads_as_tar(path, c.support);
    if (tar == false) return std::nullopt;  // compressed, but no archive: no model of any kind
    const std::string recompress = "recompress it with gzip, as `" + std::string(c.undo) + " " + path +
                                   " | gzip > " + made + "` does";
    if (!tar)
      return path + " is " + c.name + "-compressed, which the converter does not extract: " +
             std::string(kExtracted) + "; if it holds a tar archive, " + recompress;
    return path + " is a " + c.name + "-compressed tar archive, which the converter does not extract: " +
           std::string(kExtracted) + "; " + recompress;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unread_archive(const std::string& path) {
  const std::string target = archive_target_dir(path);
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  if (!fs::is_regular_file(path, ec)) {
    if (target == path) return std::nullopt;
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
  if (std::optional<std::string> other = other_archive(path)) return other;
  if (target == path) return std::nullopt;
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

}  // namespace ovm
