// The record an extraction leaves in its folder of what it made, so the next
// extraction into that folder removes it first and the conversion that failed
// can remove it. It grows as members are made: one killed midway leaves it too.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "optimizer/archive_files.h"

namespace ovm {

// The record's name in the extraction folder.
inline constexpr char kExtractionRecord[] = ".orvane_ovm-extracted";

namespace tar {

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

// The identity of a file or link as `st` shows it; nullopt for anything else.
std::optional<Identity> identity_of(const struct stat& st);

// An entry of the record: "d <path>" for a folder, "<F|L> <device> <inode> <size>
// <seconds> <nanoseconds> <change seconds> <change nanoseconds> <path>" for a file
// or a link, "." for the folder itself. While the extraction runs, "N <path>" comes
// before a file or link is made at the path, and its entry once it is made.
std::string record_entry(const std::string& rel, const std::optional<Identity>& id);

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

  // Adds one entry as the record's text holds it.
  void add(const std::string& text);

  // Whether the file or link at `rel`, which `now` identifies, is one this
  // record's extraction made and nobody replaced or wrote since. `identity_at`
  // looks up another path in the folder (nullopt: nothing there).
  bool left_as_made(const std::string& rel, const Identity& now,
                    const std::function<std::optional<Identity>(const std::string&)>& identity_at) const;
};

// The record file of one extraction folder, reached through the folder's
// descriptor, which its holder keeps open.
class RecordFile {
 public:
  // `folder_path` is the folder's path, for errors.
  RecordFile(const Fd& folder, const std::string& folder_path);

  // What an earlier extraction left at the record's name.
  Record read() const;
  // Removes the earlier record, once what it lists is gone; one that cannot go
  // (a folder mounted read-only) says why.
  void remove_earlier() const;

  // Starts this extraction's record at a free name: its header, and "." when the
  // folder itself was made by this extraction or the one it replaces.
  void begin(bool folder_made);
  // Adds made entries (NUL-separated) to the record begun; nothing when none was.
  void note(const std::string& entries);
  // Writes the whole record, in place of the entries noted as they came.
  void finish(bool folder_made, const std::vector<std::string>& entries);
  // Removes the record this extraction began, while its name still leads to it.
  void discard();

 private:
  const Fd& folder_;
  std::string path_;  // the record's, for errors
  Fd fd_;             // the record this extraction writes
};

}  // namespace tar
}  // namespace ovm
