// Tar archives of SavedModel directories given as the model path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bounded_alloc.h"
#include "core/errors.h"

#pragma GCC visibility push(default)
namespace ovm {

// An archive member or read that extraction refuses. `kind` names the refusal the
// way Python's tarfile does ("OutsideDestinationError", "LinkOutsideDestinationError",
// "AbsolutePathError", "SpecialFileError", "ReadError", "TarError").
class ArchiveError : public Error {
 public:
  ArchiveError(std::string kind, const std::string& message) : Error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// Extraction bounds: no member may hold more than the largest tensor a model can
// carry, and one archive no more than kMaxArchiveBytes in all.
inline constexpr uint64_t kMaxArchiveMemberBytes = kMaxModelTensorBytes;
inline constexpr uint64_t kMaxArchiveBytes = uint64_t{4} << 30;

// The directory an archive is extracted into: the path without its trailing
// archive suffix (".tar.gz", ".tar.bz2", ".tar.xz", ".tgz" or ".tar").
std::string archive_target_dir(const std::string& path);

// True when `path` names a regular file that reads as a tar archive (plain, gzip,
// bzip2 or xz compressed).
bool is_tar_archive(const std::string& path);

// Extracts the archive at `path` into its target directory, refusing members that
// would land outside it, links leading outside it and device or special files.
void extract_archive(const std::string& path, const std::string& target);

// For a path naming a tar archive: prints the extraction line, extracts it and
// returns the directory holding "saved_model.pb" (ValueError when there is none).
// For anything else: nullopt, and nothing happens.
std::optional<std::string> extract_saved_model_archive(const std::string& path);

}  // namespace ovm
#pragma GCC visibility pop
