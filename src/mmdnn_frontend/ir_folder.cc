#include "mmdnn_frontend/ir_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include "core/errors.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "mmdnn_ir.pb.h"

namespace ovm::mmdnn_frontend {

namespace {

namespace fs = std::filesystem;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormat;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// Whether the length-delimited message at the stream's position reads whole
// with `fit`, which reads up to the message's end: a message longer than what
// is left of the file was cut short.
template <typename Fit>
bool nested_fits(CodedInputStream& in, Fit fit) {
  uint32_t length = 0;
  if (!in.ReadVarint32(&length) || length > static_cast<uint32_t>(in.BytesUntilLimit())) return false;
  const auto limit = in.PushLimit(static_cast<int>(length));
  if (!fit() || in.BytesUntilLimit() != 0) return false;
  in.PopLimit(limit);
  return true;
}

// Whether the fields of one message, up to the stream's end or limit, are
// fields of `type` with their wire types. The graph's nodes are read the same
// way against the node type and counted; every other field's content is skipped.
bool fields_fit(CodedInputStream& in, const Descriptor* type, int& nodes) {
  const Descriptor* node_type = mmdnn_ir::NodeDef::descriptor();
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return in.ConsumedEntireMessage();
    const FieldDescriptor* field = type->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
    if (field == nullptr) return false;
    const auto wire = WireFormatLite::GetTagWireType(tag);
    const bool packed = field->is_packable() && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (wire != WireFormat::WireTypeForFieldType(field->type()) && !packed) return false;
    if (field->message_type() != node_type) {
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      continue;
    }
    int inner = 0;
    if (!nested_fits(in, [&] { return fields_fit(in, node_type, inner); })) return false;
    ++nodes;
  }
}

// Whether the fields of one message of a TensorFlow graph, up to the stream's
// limit, are those TensorFlow declares at that level: all length-delimited but
// the graph's old version number (3). `marked` is set where a graph's node (1)
// holds an attribute (5), or the graph its versions (4), neither of which an
// IR graph declares.
bool tensorflow_fields_fit(CodedInputStream& in, bool graph, int& nodes, bool& marked) {
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return in.ConsumedEntireMessage();
    const int number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    const auto wire = WireFormatLite::GetTagWireType(tag);
    if (number < 1 || number > (graph ? 5 : 7)) return false;
    const auto expected = graph && number == 3 ? WireFormatLite::WIRETYPE_VARINT
                                               : WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (wire != expected) return false;
    if ((graph && number == 4) || (!graph && number == 5)) marked = true;
    if (!graph || number != 1) {
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      continue;
    }
    int inner = 0;
    if (!nested_fits(in, [&] { return tensorflow_fields_fit(in, false, inner, marked); })) return false;
    ++nodes;
  }
}

// Reads the field headers of the regular file at `path` with `fit`; false for
// a file that cannot be opened, is empty or is larger than protobuf reads.
template <typename Fit>
bool headers_fit(const std::string& path, Fit fit) {
  const OpenedFile opened = try_open_regular_file(path);
  if (opened.fd < 0) return false;
  google::protobuf::io::FileInputStream file(opened.fd);
  file.SetCloseOnDelete(true);
  struct stat info {};
  // Skipping seeks, and a seek past the end succeeds: only the size tells a
  // field cut short. A graph file larger than protobuf reads is none we hold.
  // An empty one holds no node, and a file of the system that states no size
  // (/proc/kmsg) may block a read: the stream reads as it is made.
  if (fstat(opened.fd, &info) != 0 || info.st_size <= 0 || info.st_size > INT32_MAX) return false;
  CodedInputStream in(&file);
  in.PushLimit(static_cast<int>(info.st_size));
  return fit(in);
}

std::string path_join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

bool holds_ir_graph(const std::string& path) {
  return headers_fit(path, [](CodedInputStream& in) {
    int nodes = 0;
    return fields_fit(in, mmdnn_ir::GraphDef::descriptor(), nodes) && nodes > 0;
  });
}

bool holds_tensorflow_graph(const std::string& path) {
  return headers_fit(path, [](CodedInputStream& in) {
    int nodes = 0;
    bool marked = false;
    return tensorflow_fields_fit(in, true, nodes, marked) && nodes > 0 && marked;
  });
}

std::vector<std::string> folder_ir_prefixes(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.front() != '.' && name.ends_with(".pb")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> prefixes;
  for (const std::string& name : names) {
    const std::string graph = path_join(folder, name);
    const std::string prefix = graph.substr(0, graph.size() - 3);
    std::error_code ec_status;
    const fs::file_status status = fs::status(graph, ec_status);
    if (ec_status || !fs::exists(status) || fs::is_directory(status)) continue;
    // A FIFO or a device is never opened here: with its companions it is the reader's to refuse.
    if (is_file(prefix + ".npy") || is_file(prefix + ".json") ||
        (fs::is_regular_file(status) && holds_ir_graph(graph)))
      prefixes.push_back(prefix);
  }
  return prefixes;
}

std::optional<std::string> folder_ir_prefix(const std::string& folder) {
  const std::vector<std::string> prefixes = folder_ir_prefixes(folder);
  if (prefixes.empty()) return std::nullopt;
  if (prefixes.size() == 1) {
    // Python takes the prefix as text, and the converter's core takes UTF-8 paths only.
    if (!valid_utf8(prefixes.front()))
      throw ValueError(folder + " holds the MMdnn IR graph " + prefixes.front() +
                       ".pb, whose name is not valid UTF-8, which paths given to the converter must be; rename it");
    return prefixes.front();
  }
  std::string graphs;
  std::string choices;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    const bool last = i + 1 == prefixes.size();
    graphs += (i == 0 ? "" : last ? " and " : ", ") + prefixes[i] + ".pb";
    choices += (i == 0 ? "" : last ? " or " : ", ") + prefixes[i];
  }
  throw ValueError(folder + " holds " + std::to_string(prefixes.size()) + " MMdnn IR graphs, " + graphs +
                   ": give the one to convert by its path prefix, " + choices);
}

}  // namespace ovm::mmdnn_frontend
