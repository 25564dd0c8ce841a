// The extraction of an archive's members into a folder, as a tree of what is
// made there, and the checks that keep every member inside it: nothing written
// through a link, no link leading outside, nothing of the user's replaced.
#pragma once

#include <archive_entry.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "optimizer/archive_files.h"
#include "optimizer/archive_members.h"
#include "optimizer/extraction_record.h"

namespace ovm::tar {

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

// Extracts members one at a time into a folder, through directory descriptors
// opened without following links, so no member is written through a link. It
// keeps a tree of what it made, which is judged and, on an error, removed.
class Extraction {
 public:
  // `archive` names the archive in refusals; `root` is the folder `target` as
  // it resolves on the disk, made by this extraction when `root_made`.
  Extraction(const std::string& archive, const std::string& target, const std::filesystem::path& root,
             bool root_made);
  ~Extraction();

  // Refuses, naming them all, the members that would replace what is in the folder
  // and is not as an earlier extraction left it: the user's files and links.
  void refuse_replacing(const std::vector<std::string>& places, const Record& earlier);
  void member(ReadHandle& in, archive_entry* entry, uint64_t& total);
  void finish();
  // The record an earlier extraction into the folder left (empty when none).
  Record read_record() { return record_.read(); }
  // Removes what that extraction made and nobody changed since, and its record.
  void clear_earlier(const Record& earlier);
  // The files and links this extraction made, as paths within the folder.
  std::vector<std::string> made_files() const;
  void keep() { finished_ = true; }
  void mark_folder_made() { folder_made_before_ = true; }
  // Starts the record, which then lists each entry as it is made: a process
  // killed meanwhile leaves what it made to be removed by the next extraction.
  void begin_record() { record_.begin(root_.made || folder_made_before_); }

 private:
  // Where a member goes: the folder, what is there now, the last name.
  struct Place {
    Node* dir;
    Node* existing;
    std::string name;
    std::string path;    // on the disk, for errors
    std::string quoted;  // the member as the archive names it
  };

  [[noreturn]] void fail_in_the_way(const std::vector<std::string>& rels) const;

  std::string rel_path(const Node* node) const;
  std::string disk_path(const Node* node) const;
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
  void note_made(std::initializer_list<const Node*> nodes);

  std::string archive_;
  std::string target_;
  std::filesystem::path root_path_;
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
  RecordFile record_;                // the record this extraction writes
};

}  // namespace ovm::tar
