// Which files of a folder hold MMdnn IR graphs. A folder given as the model
// stands for its one IR graph's path prefix. A .pb file there may as well be a
// frozen TensorFlow graph or a SavedModel's metadata: they share the wire format
// with the IR, but carry fields the IR does not declare.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ovm::mmdnn_frontend {

// Whether the regular file at `path` reads as an IR graph: at least one node,
// and no field at the levels of the graph and of its nodes that the IR does not
// declare, or declares with another wire type. Only the field headers are read,
// contents are skipped, and the first foreign field ends it, so a large frozen
// graph is told apart by its first node.
bool holds_ir_graph(const std::string& path);

// Whether the regular file at `path` reads as a frozen TensorFlow graph and not
// as an IR graph that lost a field: at least one node, only the fields
// TensorFlow declares at the levels of the graph and of its nodes, and one the
// IR lacks (a node's attribute, the graph's versions). Read as holds_ir_graph is.
bool holds_tensorflow_graph(const std::string& path);

// The path prefixes of the IR graphs that `folder` holds, in name order: each
// "X.pb" (not hidden) with X.npy or X.json beside it (MMdnn writes them
// together; a damaged one is the reader's to name), and each other that is a
// regular file and reads as an IR graph.
std::vector<std::string> folder_ir_prefixes(const std::string& folder);

// The path prefix of the one IR graph that `folder` holds, none when it holds
// none. A folder holding several is a ValueError naming each prefix to choose
// from, and so is one whose name is not UTF-8 (the caller could not take it).
std::optional<std::string> folder_ir_prefix(const std::string& folder);

}  // namespace ovm::mmdnn_frontend
