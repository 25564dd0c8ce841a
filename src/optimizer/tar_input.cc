#include "optimizer/tar_input.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/console.h"
#include "optimizer/archive_files.h"
#include "optimizer/archive_members.h"
#include "optimizer/extraction.h"
#include "optimizer/extraction_record.h"
#include "optimizer/reader_choice.h"

namespace ovm {

namespace fs = std::filesystem;
using namespace tar;

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether an archive's folder `target` is one of its own: the archive's name
// without its suffix. One that is the suffix alone, or ends in "." or "..",
// leaves the folder that holds the archive or one above it, the user's.
bool own_folder(const std::string& target) {
  const std::string folder = fs::path(target).filename().string();
  return !folder.empty() && folder != "." && folder != "..";
}

bool ends_with_any_case(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char want, char c) { return std::tolower(static_cast<unsigned char>(c)) == want; });
}

// The folder an archive is extracted into must be free for one: what stands at
// its name and is no folder is the user's, and stays as it is. A link there is
// refused where it is followed.
void refuse_taken_folder(const std::string& archive, const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return;
  throw ArchiveError("TarError", "cannot extract " + archive + ": it is extracted into the folder " + target +
                                     " beside it, and that name is taken by " +
                                     what_is_there(AT_FDCWD, target.c_str(), st) +
                                     "; rename the archive, or move that file away and convert again",
                     true);
}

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

std::string archive_target_dir(const std::string& path) {
  for (const char* suffix : {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tar"}) {
    if (ends_with(path, suffix)) return path.substr(0, path.size() - std::string(suffix).size());
  }
  return path;
}

std::string archive_stem(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  // The last suffix, then a ".tar" before it, in whatever letter case; a name
  // left with no folder of its own keeps it.
  auto leaves_name = [&](size_t end) { return own_folder(path.substr(0, end)) && end > start; };
  std::string stem = path;
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot > start && leaves_name(dot)) stem.resize(dot);
  if (ends_with_any_case(stem, ".tar") && leaves_name(stem.size() - 4)) stem.resize(stem.size() - 4);
  return stem;
}

std::optional<std::string> extraction_folder(const std::string& path) {
  std::string target = archive_target_dir(path);
  if (target == path || !own_folder(target)) return std::nullopt;
  return target;
}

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
  refuse_taken_folder(path, target);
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
  if (!fs::exists(path, ec) || !fs::is_regular_file(path, ec)) return std::nullopt;
  const std::optional<std::string> suffix = tar_archive_suffix(path);
  if (!suffix) return std::nullopt;
  const std::string target = archive_target_dir(path);
  // Read by its bytes, under a name that calls for another reader or for none:
  // only its name keeps it from converting.
  if (target == path)
    throw ArchiveError("TarError", path + " is a tar archive, which the converter extracts only under one of the "
                                   "names m.tar, m.tgz, m.tar.gz, m.tar.bz2 or m.tar.xz (into the folder m beside "
                                   "it); rename it to " + archive_stem(path) + *suffix);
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
  refuse_taken_folder(path, target);
  console::print("EXTRACTING TAR FILE TO -> " + target);
  std::vector<std::string> made = extract_archive(path, target, "saved_model.pb");
  // In name order, so what a refusal names does not hang on the order made.
  std::sort(made.begin(), made.end());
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
      // What it holds instead may convert as it is.
      const std::vector<HeldModel> models = held_models(made);
      if (!models.empty())
        text += "; the archive " + path + " holds " + held_models_text(models, "", "extract it and convert");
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
