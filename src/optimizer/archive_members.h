// Reading an archive's members: the reader, each member's header, the paths
// members name, and the check of every header before anything is extracted.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovm::tar {

using ReadHandle = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A reader of the tar archive at `path`, plain or gzip, bzip2 or xz compressed
// (a ReadError when it cannot be opened).
ReadHandle open_reader(const std::string& path);

// The next member's header, or false at the end; a damaged header is a ReadError.
bool next_header(ReadHandle& in, archive_entry*& entry, const std::string& path);

// The access and change times a member keeps (both its mtime), when it has one.
std::optional<std::array<timespec, 2>> entry_times(archive_entry* entry);

std::string entry_name(archive_entry* entry);

// The components of a member path, as written ("" and "." dropped).
std::vector<std::string> split(const std::string& text);

// The components a member's path comes to, "a/../b" as "b"; nullopt when it
// climbs above the folder.
std::optional<std::vector<std::string>> normal_parts(const std::vector<std::string>& parts);

// The refusal of an archive that makes more entries than one extraction does.
std::string too_many_text();

// Checks every member's header before anything is written: sparse members are
// refused (their declared extent is not what the archive holds), and so are
// names and link targets longer than a path, sizes past the per-member or the
// total bound and members past the count bound. Returns where the members land in
// the folder `root`, so what is there already is judged before anything is
// written; members refused by their name alone (absolute, above the folder,
// "a/..") have no place. A member named `graph_name` larger than a graph file
// can be is refused.
std::vector<std::string> scan_members(const std::string& path, const std::string& root, const char* graph_name);

}  // namespace ovm::tar
