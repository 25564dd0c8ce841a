// Tar archives of SavedModel directories given as the model path: what the rest
// of the converter sees of them. Members are read in archive_members.cc,
// extracted in extraction.cc with their record kept by extraction_record.cc, and
// conversions of one archive take turns by archive_lock.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_alloc.h"
#include "core/errors.h"
#include "optimizer/archive_lock.h"

#pragma GCC visibility push(default)
namespace ovm {

// An archive member or read that extraction refuses. `kind` names the refusal the
// way Python's tarfile does ("OutsideDestinationError", "LinkOutsideDestinationError",
// "AbsolutePathError", "SpecialFileError", "ReadError", "TarError").
// A failed system call during extraction is kind "OSError" and carries the error
// number and the path it failed on.
// A member's name need not be UTF-8: a host shows such bytes as escapes.
class ArchiveError : public Error {
 public:
  ArchiveError(std::string kind, const std::string& message, bool names_archive = false)
      : Error(message), kind_(std::move(kind)), names_archive_(names_archive) {}
  ArchiveError(int error_number, const std::string& message, std::string path)
      : Error(message), kind_("OSError"), error_number_(error_number), path_(std::move(path)) {}
  const std::string& kind() const { return kind_; }
  int error_number() const { return error_number_; }
  const std::string& path() const { return path_; }
  // Whether the text names the archive already (a refusal of a member is told
  // with the archive's name in front).
  bool names_archive() const { return names_archive_; }

 private:
  std::string kind_;
  int error_number_ = 0;
  std::string path_;
  bool names_archive_ = false;
};

// Extraction bounds: no member may hold more than the largest tensor a model can
// carry, and one archive no more than kMaxArchiveBytes in all. A SavedModel is a
// handful of files, so one archive makes at most kMaxArchiveMembers members, and
// as many files, folders and links in all (folders made for members' paths count).
inline constexpr uint64_t kMaxArchiveMemberBytes = kMaxModelTensorBytes;
inline constexpr uint64_t kMaxArchiveBytes = uint64_t{4} << 30;
inline constexpr uint64_t kMaxArchiveMembers = 10000;

// The directory an archive is extracted into: the path without its trailing
// archive suffix (".tar.gz", ".tar.bz2", ".tar.xz", ".tgz" or ".tar").
std::string archive_target_dir(const std::string& path);

// The path without its last suffix and a ".tar" before it, in any letter case
// ("x" for x.TAR.GZ, x.tar.zst or x.zip), the folder part as it is given: the
// name a tar archive takes its right suffix on.
std::string archive_stem(const std::string& path);

// The folder an archive at `path` is extracted into, when its name leaves it one
// of its own beside it; nullopt for a path without an archive suffix, and for
// one whose name leaves only the folder that holds it or one above ("..tar").
std::optional<std::string> extraction_folder(const std::string& path);

// True when `path` names a regular file that reads as a tar archive (plain, gzip,
// bzip2 or xz compressed).
bool is_tar_archive(const std::string& path);

// For a regular file that reads as a tar archive: the archive suffix its bytes
// call for (".tar", ".tar.gz", ".tar.bz2" or ".tar.xz"); nullopt for anything else.
std::optional<std::string> tar_archive_suffix(const std::string& path);

// For a regular file that is no tar archive the converter extracts: what it is
// when its bytes show an archive of another format ("<path> is a zip archive, ...")
// or a tar archive in a compression that is not extracted ("<path> is a
// zstd-compressed tar archive, ..."), with what is extracted and how to make one;
// under an archive suffix, what could not be read ("<path> is a damaged archive:
// its bytes are not gzip data", ...). For an archive suffix naming a FIFO, a
// device or a socket: what it is. nullopt for anything else.
std::optional<std::string> unread_archive(const std::string& path);

// A graph file is parsed whole by protobuf, which reads no message past 2 GiB - 1.
inline constexpr uint64_t kMaxGraphFileBytes = uint64_t{0x7fffffff};

// Extracts the archive at `path` into its target directory, refusing members that
// would land outside it or be written through a link, links leading outside it and
// device or special files. Links that were in the directory before are the user's:
// they are neither judged nor written through. On an error, what was extracted is
// removed again. What an earlier extraction into the directory made is removed
// first. Returns the files and links made, as paths within the directory. A
// member named `graph_name` larger than a graph file can be is refused before
// anything is written.
std::vector<std::string> extract_archive(const std::string& path, const std::string& target,
                                         const char* graph_name = nullptr);

// Removes what the last extraction into `target` made (the directory too, when
// it made it and nothing else is in it now); nothing when there was none.
void remove_extraction(const std::string& target);

// For a path naming a tar archive: removes what its last extraction made, when a
// conversion from it fails after the extraction. Anything else, or what cannot be
// removed: nothing happens.
void remove_archive_extraction(const std::string& path);

// For a path naming a tar archive: prints the extraction line, extracts it and
// returns the directory holding the archive's own "saved_model.pb" (ValueError,
// with the extraction removed, when it holds none there or one too large to read).
// For anything else: nullopt, and nothing happens.
std::optional<std::string> extract_saved_model_archive(const std::string& path);

}  // namespace ovm
#pragma GCC visibility pop
