// Construction, dispatch, output discovery, name resolution and the services
// every handler shares.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <limits>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>

#include "core/console.h"
#include "core/file_image.h"
#include "core/keys.h"
#include "core/registry.h"
#include "core/regular_file.h"
#include "core/stack_room.h"
#include "core/text.h"
#include "core/wiring.h"
#include "mmdnn_frontend/dispatch.h"
#include "mmdnn_frontend/importer.h"

namespace ovm::mmdnn_frontend {

namespace {

Registry<std::string, Handler>& table() {
  static Registry<std::string, Handler> t("MMdnn handler");
  return t;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The consumers of a renamed layer name it under its new name, so every input
// reference keeps matching its edge.
void repoint_consumers(LayerGraph& g, const std::string& old_name, const std::string& new_name) {
  for (const std::string& consumer : g.successors(new_name)) repoint_references(g.attrs(consumer), old_name, new_name);
}

// A graph file larger than this is not an IR graph we can hold.
constexpr int kMaxGraphBytes = std::numeric_limits<int>::max();

}  // namespace

HandlerRegistration::HandlerRegistration(std::initializer_list<std::pair<std::string_view, Handler>> entries) {
  for (const auto& [name, h] : entries) table().enrol(std::string(name), h);
}

Handler find_handler(std::string_view name) { return table().find(name); }

std::vector<std::string> handler_names() { return table().keys(); }

// --- construction -----------------------------------------------------------------------

IRGraph MMdnnImporter::load_graph(const std::string& path) { return parse_graph(read_graph_file(path), path); }

std::string MMdnnImporter::read_graph_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw FileNotFoundError(os_error_text(ENOENT, path));
  const FileImage image = FileImage::read_file(path);
  return std::string(reinterpret_cast<const char*>(image.data), image.size);
}

IRGraph MMdnnImporter::parse_graph(const std::string& bytes, const std::string& what) {
  if (bytes.size() > static_cast<size_t>(kMaxGraphBytes))
    throw ValueError("MMdnn IR graph " + what + " is too large to read");
  google::protobuf::io::CodedInputStream stream(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                static_cast<int>(bytes.size()));
  stream.SetTotalBytesLimit(kMaxGraphBytes);
  stream.SetRecursionLimit(64);
  IRGraph g;
  if (!g.ParseFromCodedStream(&stream) || !stream.ConsumedEntireMessage())
    throw ValueError("failed to parse MMdnn IR graph " + what);
  // Every message about a node names it: a node without a name could not be told.
  for (int k = 0; k < g.node_size(); ++k)
    if (g.node(k).name().empty())
      throw ValueError("MMdnn IR graph " + what + ": node " + std::to_string(k) + " (" + g.node(k).op() +
                       ") has no name");
  return g;
}

std::string MMdnnImporter::schema_descriptor() {
  google::protobuf::FileDescriptorProto file;
  IRGraph::descriptor()->file()->CopyTo(&file);
  return file.SerializeAsString();
}

MMdnnImporter::MMdnnImporter(IRGraph g, Weights w, std::string log)
    : graph(std::move(g)), weights(std::move(w)), log_path(std::move(log)) {}

// --- dispatch ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kLocated = "MMdnn IR graph ";

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `text` names `name` as a word of its own.
bool names(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    // Only a printable mark ends a word: "pad" followed by a NUL, or by the
    // backslash of an escaped byte, is another name.
    auto bounds = [&](char c) {
      return std::isprint(static_cast<unsigned char>(c)) && c != '\\' && !is_name_char(c);
    };
    if (!((at == 0 || bounds(text[at - 1])) && (end == text.size() || bounds(text[end])))) continue;
    // A word of the text ("t" in "doesn't") is not a name: a name stands quoted
    // or after the word for what it is.
    const std::string_view before = text.substr(0, at);
    const bool quoted = at > 0 && (text[at - 1] == '\'' || text[at - 1] == '"') && end < text.size() &&
                        text[end] == text[at - 1];
    const bool after_kind = before.ends_with("node ") || before.ends_with("layer ") || before.ends_with("Node ");
    if (quoted || after_kind) return true;
  }
  return false;
}

// The same kind of error with another message.
[[noreturn]] void rethrow_as(const Error& e, const std::string& message) {
  if (dynamic_cast<const ValueError*>(&e)) throw ValueError(message);
  if (dynamic_cast<const KeyError*>(&e)) throw KeyError(message);
  if (dynamic_cast<const IndexError*>(&e)) throw IndexError(message);
  if (dynamic_cast<const TypeError*>(&e)) throw TypeError(message);
  if (dynamic_cast<const AssertionError*>(&e)) throw AssertionError(message);
  if (dynamic_cast<const AttributeError*>(&e)) throw AttributeError(message);
  if (dynamic_cast<const NotImplementedError*>(&e)) throw NotImplementedError(message);
  if (dynamic_cast<const ZeroDivisionError*>(&e)) throw ZeroDivisionError(message);
  if (dynamic_cast<const EOFError*>(&e)) throw EOFError(message);
  if (dynamic_cast<const GraphUnfeasible*>(&e)) throw GraphUnfeasible(message);
  if (dynamic_cast<const GraphError*>(&e)) throw GraphError(message);
  throw;
}

}  // namespace

std::string MMdnnImporter::graph_text() const {
  return std::string(kLocated) + (graph_file.empty() ? std::string("given in memory") : graph_file);
}

std::string MMdnnImporter::where(const IRNode& node) const {
  return graph_text() + ", node '" + shown_name(node.name()) + "' (" + node.op() + "): ";
}

void MMdnnImporter::import_own(const IRNode& node) {
  // A handler may hold the record of an input while a later on-demand import
  // removes that layer: the record stays readable until the handler is done.
  const std::shared_ptr<LayerGraph> graph_keep = nxgraph;
  LayerGraph::RecordHold hold(*graph_keep);
  try {
    if (own_override) {
      if (std::optional<std::string> handler = own_override(node)) {
        if (!nxgraph->has_node(alias(node.name())))
          left_by_plugin_[node.name()] = LeftOut{*handler, node.op(), node.input_size() > 0, false};
        return;
      }
    }
    if (Handler h = find_handler(node.op()))
      h(*this, node);
    else
      import_unknown(node);
  } catch (const ShapePropagationError&) {
    throw;
  } catch (const Error& e) {
    // A handler's error in the words of a lookup or a check names neither the
    // file nor the node: it is told where it was met. One that names the node
    // already, or comes located from an on-demand import, stays as it is.
    const std::string_view text = e.what();
    if (text.substr(0, kLocated.size()) == kLocated || names(text, node.name())) throw;
    rethrow_as(e, where(node) + e.what());
  }
}

void MMdnnImporter::refuse_left_out(const std::string& name, const std::string& need) const {
  const auto it = left_by_plugin_.find(name);
  if (it == left_by_plugin_.end()) return;
  const std::string operation = "IR node '" + shown_name(name) + "' (" + it->second.op + ")";
  throw KeyError(it->second.by_plugin ? plugin_missing_layer(name, operation, it->second.plugin, need)
                                      : replaced_handler_missing_layer(name, operation, it->second.plugin, need));
}

ImportResult MMdnnImporter::create_nodes() {
  for (int k = 0; k < graph.node_size(); ++k) {
    const IRNode& node = graph.node(k);
    if (plugin_handler) {
      if (std::optional<std::string> plugin = plugin_handler(static_cast<size_t>(k), node)) {
        // A plug-in may alias the node to a layer it made under another name.
        if (nxgraph->has_node(alias(node.name())))
          left_by_plugin_.erase(node.name());
        else
          left_by_plugin_[node.name()] = LeftOut{*plugin, node.op(), node.input_size() > 0};
        continue;
      }
    }
    import_own(node);
  }
  report_missing_weights();
  check_acyclic();
  const WiringCheck check(*nxgraph, "the clean-up of the imported graph");
  // Listed in file order: on-demand imports meet the nodes in another one.
  stand_ins.clear();
  std::unordered_set<std::string> listed;
  for (const IRNode& node : graph.node())
    if (stood_in_.count(node.name()) && listed.insert(node.name()).second)
      stand_ins.emplace_back(node.op(), node.name());
  std::vector<std::string> lonely;
  for (const std::string& name : nxgraph->nodes())
    if (nxgraph->in_degree(name) == 0 && nxgraph->out_degree(name) == 0) lonely.push_back(name);
  nxgraph->remove_nodes_from(lonely);
  // The input list names exactly the input layers the graph keeps.
  std::erase_if(input_nodes, [&](const std::string& name) { return !nxgraph->has_node(name); });
  output_nodes = get_output_nodes();
  check.done();
  console::print("Model imported successfully");
  return ImportResult{nxgraph, input_nodes, output_nodes};
}

namespace {

// A list of names that gives up the first entry left of a name at a time, in
// constant time: the output candidates lose one entry per input that reads them.
class NameList {
 public:
  explicit NameList(std::vector<std::string> names) : names_(std::move(names)), gone_(names_.size(), false) {
    for (size_t i = 0; i < names_.size(); ++i) at_[names_[i]].push_back(i);
  }
  bool erase_one(const std::string& name) {
    const auto it = at_.find(name);
    if (it == at_.end() || it->second.empty()) return false;
    gone_[it->second.front()] = true;
    it->second.pop_front();
    return true;
  }
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < names_.size(); ++i)
      if (!gone_[i]) out.push_back(names_[i]);
    return out;
  }

 private:
  std::vector<std::string> names_;
  std::vector<bool> gone_;
  std::unordered_map<std::string, std::deque<size_t>> at_;
};

}  // namespace

std::vector<std::string> MMdnnImporter::get_output_nodes() {
  std::vector<std::string> names;
  for (const IRNode& n : graph.node()) names.push_back(n.name());
  NameList unread(std::move(names));
  for (const IRNode& n : graph.node())
    for (const std::string& ref : n.input())
      if (!unread.erase_one(gen_name(ref))) unread.erase_one(ref);
  const std::vector<std::string> candidates = unread.left();

  NameList working(candidates);
  bool detection = false;
  for (const std::string& name : candidates) {
    // After the detection outputs replaced the list, other candidates no longer matter.
    if (!detection && !nxgraph->has_node(name)) {
      // A node that reads nothing and that nothing reads goes with the layers
      // left without edges; one that reads the model would be a lost output.
      const auto left = left_by_plugin_.find(name);
      if (left != left_by_plugin_.end() && left->second.reads_inputs)
        refuse_left_out(name, "the model would have it as an output");
      working.erase_one(name);
    }
    if (name == "TFLite_Detection_PostProcess") {
      const IRNode& last = graph.node(graph.node_size() - 1);
      if (last.input_size() < 2)
        throw IndexError(graph_text() + ": the last node, '" + shown_name(last.name()) + "', has " +
                         std::to_string(last.input_size()) + " inputs; with a TFLite_Detection_PostProcess node "
                         "among the outputs, the boxes are the output that the last node reads as its input 1");
      working = NameList({last.input(1), "ssd_post_process_corner_concat"});
      detection = true;
    }
  }

  std::vector<std::string> result;
  // Two IR nodes of one name are one layer, and one output.
  std::unordered_set<std::string> done;
  for (const std::string& name : working.left()) {
    if (!done.insert(name).second) continue;
    if (!nxgraph->has_node(name)) throw KeyError(name);
    const Attributes& rec = nxgraph->attrs(name);
    const Value* op = rec.find(keys::op);
    if (op && op->is_string() && op->as_string() == "idn") {
      const std::string x = rec.at(keys::x).as_string(keys::x);
      nxgraph->remove_node(name);
      nxgraph->relabel(x, name);
      repoint_consumers(*nxgraph, x, name);
      rename_input(x, name);
      rename_stand_in(x, name);
    }
    // Output names are listed as the writer can take them; the layer keeps its own.
    std::string listed = name;
    std::replace(listed.begin(), listed.end(), '/', '_');
    if (listed != name) {
      if (nxgraph->has_node(listed))
        throw ValueError("output " + shown_name(name) + " cannot be listed as " + listed + ": that name is taken");
      nxgraph->relabel(name, listed);
      repoint_consumers(*nxgraph, name, listed);
      rename_input(name, listed);
      rename_stand_in(name, listed);
    }
    result.push_back(listed);
  }
  return result;
}

// --- name resolution --------------------------------------------------------------------

std::string MMdnnImporter::alias(const std::string& name) const {
  if (node_alias)
    if (auto mapped = node_alias(name)) return *mapped;
  return name;
}

const std::string& MMdnnImporter::get_dnn_node_input(const IRNode& node, int64_t idx) {
  const int64_t n = node.input_size();
  if (idx >= n || idx < -n)
    throw AssertionError("Bad index for accessing dnn node " + shown_name(node.name()) + " op input " +
        std::to_string(idx));
  return node.input(static_cast<int>(idx < 0 ? idx + n : idx));
}

void MMdnnImporter::rename_input(const std::string& old_name, const std::string& new_name) {
  std::replace(input_nodes.begin(), input_nodes.end(), old_name, new_name);
}

void MMdnnImporter::rename_stand_in(const std::string& old_name, const std::string& new_name) {
  for (auto& stand_in : stand_ins)
    if (stand_in.second == old_name) stand_in.second = new_name;
}

std::string MMdnnImporter::node_name_by_name(std::string node_name) {
  if (ends_with(node_name, node_name_read)) node_name.resize(node_name.size() - node_name_read.size());
  node_name = alias(node_name);
  if (!nxgraph->has_node(node_name)) throw AssertionError("Graph doesn't contain required node: " + node_name);
  return node_name;
}

Attributes& MMdnnImporter::get_node_by_name(std::string node_name) {
  return nxgraph->attrs(node_name_by_name(std::move(node_name)));
}

Attributes& MMdnnImporter::get_node_from_graph(const IRNode& node, int64_t idx) {
  return nxgraph->attrs(node_name_from_graph(node, idx));
}

std::string MMdnnImporter::node_name_from_graph(const IRNode& node, int64_t idx) {
  std::string name = get_dnn_node_input(node, idx);
  if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  if (ends_with(name, node_name_read)) name.resize(name.size() - node_name_read.size());

  std::string found;
  try {
    found = node_name_by_name(name);
  } catch (const AssertionError&) {
    for (const IRNode& producer : graph.node()) {
      if (producer.name() != name) continue;
      // The reader's own import would stand in for what a plug-in handled.
      refuse_left_out(name, "IR node '" + shown_name(node.name()) + "' (" + node.op() + ") reads it");
      // A producer that needs itself first, through its inputs, would nest without end.
      if (importing_.count(name))
        throw ValueError(where(producer) + "the node reads its own output, through its inputs (a cycle)");
      // Each nested import takes room on the stack.
      if (!stack_room_left(importing_.size(), kMaxImportDepth))
        throw ValueError("MMdnn IR graph nests " + std::to_string(importing_.size()) +
                         " producers imported ahead of their consumers, too deep for the stack, at node " +
                             shown_name(name) +
                         ": store the nodes in dependency order");
      importing_.insert(name);
      try {
        import_own(producer);
      } catch (...) {
        importing_.erase(name);
        throw;
      }
      importing_.erase(name);
      // A handler that replaces the reader's own may have left it out.
      refuse_left_out(name, "IR node '" + shown_name(node.name()) + "' (" + node.op() + ") reads it");
      break;
    }
    found = node_name_by_name(name);
  }
  const Attributes& rec = nxgraph->attrs(found);
  const Value* op = rec.find(keys::op);
  if (!op) throw KeyError(keys::op);
  if (op->is_string() && op->as_string() == "idn") return node_name_by_name(rec.at(keys::x).as_string(keys::x));
  return found;
}

std::string MMdnnImporter::gen_name(std::string name) const {
  name = alias(name);
  if (ends_with(name, node_name_read)) name.resize(name.size() - node_name_read.size());
  if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  if (!name.empty() && name[0] == '^') name.erase(std::remove(name.begin(), name.end(), '^'), name.end());
  if (nxgraph->has_node(name)) {
    const Attributes& rec = nxgraph->attrs(name);
    const Value* op = rec.find(keys::op);
    if (!op) throw KeyError(keys::op);
    if (op->is_string() && op->as_string() == "idn") return rec.at(keys::x).as_string(keys::x);
  }
  return name;
}

// --- shared services --------------------------------------------------------------------

IntList MMdnnImporter::get_output_shape(const IRNode& node, int64_t shape_idx) {
  auto it = node.attr().find("_output_shapes");
  const int64_t n = it == node.attr().end() ? 0 : it->second.list().shape_size();
  if (shape_idx >= n || shape_idx < -n)
    throw IndexError("the IR stores no output shape " + std::to_string(shape_idx) +
                     " for this node (its \"_output_shapes\" holds " + std::to_string(n) +
                     "); the converter takes the node's shape from there");
  const auto& shape = it->second.list().shape(static_cast<int>(shape_idx < 0 ? shape_idx + n : shape_idx));
  IntList out;
  // Negated through uint64: the most negative extent stays itself instead of overflowing.
  for (const auto& d : shape.dim()) out.push_back(d.size() < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(d.size())) : d.size());
  return out;
}

IntList MMdnnImporter::tensor_shape_to_list(const mmdnn_ir::TensorShape& shape) {
  IntList out;
  for (const auto& d : shape.dim()) out.push_back(d.size());
  return out;
}

MMdnnImporter::PadInput MMdnnImporter::get_pad_input(const Attributes& pad_node) {
  PadInput out;
  out.head = pad_node.at("head").as_ints("head");
  out.tail = pad_node.at("tail").as_ints("tail");
  out.input = pad_node.at(keys::input).as_string(keys::input);
  if (!nxgraph->has_node(out.input)) throw KeyError(out.input);
  const Value* shape = nxgraph->attrs(out.input).find(keys::output_shape);
  if (!shape) throw KeyError(keys::output_shape);
  out.input_shape = shape->as_ints(keys::output_shape);
  return out;
}

void MMdnnImporter::add_weight(const std::string& weight_name, const Tensor& weight_tensor,
                               const std::string& op_node) {
  IntList shape(weight_tensor.shape().begin(), weight_tensor.shape().end());
  nxgraph->add_node(weight_name, Attributes{{keys::op, "constant"},
                                            {"shape", shape},
                                            {"dtype", DType::Float32},
                                            {keys::np_tensor, weight_tensor},
                                            {keys::output_shape, shape}});
  nxgraph->add_edge(weight_name, op_node);
}

const NodeWeights* MMdnnImporter::node_weights(const std::string& node_name) {
  if (auto it = weights_not_dicts.find(node_name); it != weights_not_dicts.end())
    throw ValueError("node " + shown_name(node_name) + ": its entry in the weights file is " + it->second);
  // `weights` may be given anew after construction: the index follows it.
  if (indexed_weights_ != weights.data() || indexed_count_ != weights.size()) {
    weight_index_.clear();
    for (const auto& [name, params] : weights) weight_index_.emplace(name, &params);  // the first entry wins
    indexed_weights_ = weights.data();
    indexed_count_ = weights.size();
  }
  if (auto it = weight_index_.find(node_name); it != weight_index_.end()) return it->second;
  without_weights_.insert(node_name);
  return nullptr;
}

void MMdnnImporter::report_missing_weights() const {
  // Without a weights file the conversion has said so already.
  if (without_weights_.empty() || (weights.empty() && weights_file.empty())) return;
  std::vector<std::string> names;
  std::unordered_set<std::string> listed;
  for (const IRNode& node : graph.node())
    if (without_weights_.count(node.name()) && listed.insert(node.name()).second) names.push_back(node.name());
  const std::string nodes = (names.size() == 1 ? "node " : "nodes ") + and_list_text(names);
  const std::string file = weights_file.empty() ? std::string("the weights") : "the weights file " + weights_file;
  // A file that holds nothing at all is no weights, as a missing one is.
  if (weights.empty()) {
    console::print("Warning! No weights were found for " + nodes + ": " + file +
                   " holds none. Converting without weights.");
    return;
  }
  // Weights for some layers and made-up values for others compute nothing.
  throw KeyError(graph_text() + ": " + file + " holds no entry for " + nodes + ", which " +
                 (names.size() == 1 ? "needs its" : "need their") +
                 " weights; give the weights file made for this graph, or none to convert without weights");
}

void MMdnnImporter::check_acyclic() const {
  // Kahn's walk: what it cannot reach lies on a cycle or behind one.
  std::unordered_map<const LayerGraph::Node*, size_t> waiting;
  std::vector<const LayerGraph::Node*> ready;
  for (const LayerGraph::Node* n : nxgraph->node_list()) {
    waiting[n] = n->pred.size();
    if (n->pred.empty()) ready.push_back(n);
  }
  size_t reached = 0;
  while (!ready.empty()) {
    const LayerGraph::Node* n = ready.back();
    ready.pop_back();
    ++reached;
    for (const LayerGraph::Node* s : n->succ)
      if (--waiting[s] == 0) ready.push_back(s);
  }
  if (reached == waiting.size()) return;
  // Each layer left has a producer that is left too: going back through those
  // comes round to a layer met before, and from there to here is a cycle.
  const LayerGraph::Node* at = nullptr;
  for (const auto& [n, count] : waiting)
    if (count > 0 && (!at || n->slot < at->slot)) at = n;
  std::vector<const LayerGraph::Node*> path;
  std::unordered_map<const LayerGraph::Node*, size_t> seen;
  while (!seen.count(at)) {
    seen[at] = path.size();
    path.push_back(at);
    for (const LayerGraph::Node* p : at->pred)
      if (waiting[p] > 0) {
        at = p;
        break;
      }
  }
  // Told in the direction the data flows, from the layer that comes first.
  std::vector<const LayerGraph::Node*> ring(path.rbegin(), path.rend() - static_cast<std::ptrdiff_t>(seen[at]));
  std::rotate(ring.begin(),
              std::min_element(ring.begin(), ring.end(), [](auto* a, auto* b) { return a->slot < b->slot; }),
              ring.end());
  std::vector<std::string> cycle;
  for (const LayerGraph::Node* n : ring) cycle.push_back(n->name);
  std::string chain;
  for (const std::string& name : cycle) chain += name + " -> ";
  chain += cycle.front();
  throw GraphUnfeasible(graph_text() + ": " +
                        (cycle.size() == 1 ? "the layer " + shown_name(cycle.front()) + " reads its own output"
                                           : "the layers " + and_list_text(cycle) + " feed each other in a cycle") +
                        " (" + chain + "), so the graph has no order to convert in; check the inputs of the nodes " +
                        "of these names (two nodes of one name make one layer with the inputs of both)");
}

void MMdnnImporter::import_unary(const IRNode& node, const std::string& op_name) {
  const Attributes& x_rec = get_node_from_graph(node, 0);
  const std::string x = gen_name(get_dnn_node_input(node, 0));
  const Value* shape = x_rec.find(keys::output_shape);
  if (!shape) throw KeyError("its input " + shown_name(x) +
      " has no \"output_shape\", which the layer takes as its own");
  Value copy = *shape;
  nxgraph->add_node(node.name(), Attributes{{keys::op, op_name}, {keys::x, x}, {keys::output_shape, std::move(copy)}});
  nxgraph->add_edge(x, node.name());
}

void MMdnnImporter::import_binary(const IRNode& node, const std::string& op_name) {
  get_node_from_graph(node, 0);
  const std::string x = gen_name(get_dnn_node_input(node, 0));
  get_node_from_graph(node, 1);
  const std::string y = gen_name(get_dnn_node_input(node, 1));
  IntList shape = get_output_shape(node, 0);
  nxgraph->add_node(node.name(), Attributes{{keys::op, op_name}, {keys::x, x}, {keys::y, y}, {keys::output_shape, shape}});
  nxgraph->add_edge(x, node.name());
  nxgraph->add_edge(y, node.name());
}

// --- unsupported operators ----------------------------------------------------------------

namespace {

std::string py_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string shape_text(const mmdnn_ir::TensorShape& s) {
  std::string out = "[";
  for (int k = 0; k < s.dim_size(); ++k) out += (k ? ", " : "") + std::to_string(s.dim(k).size());
  return out + "]";
}

std::string value_text(const mmdnn_ir::AttrValue& v) {
  using V = mmdnn_ir::AttrValue;
  std::ostringstream os;
  switch (v.value_case()) {
    case V::kS: return "s: " + py_quoted(v.s());
    case V::kI: return "i: " + std::to_string(v.i());
    case V::kF: os << "f: " << v.f(); return os.str();
    case V::kB: return std::string("b: ") + (v.b() ? "true" : "false");
    case V::kType: return "type: " + mmdnn_ir::DataType_Name(v.type());
    case V::kShape: return "shape: " + shape_text(v.shape());
    case V::kTensor: return "tensor: " + mmdnn_ir::DataType_Name(v.tensor().dtype()) + " " +
                            shape_text(v.tensor().tensor_shape());
    case V::kList: {
      std::string out = "list: {";
      const auto& l = v.list();
      for (const auto& s : l.shape()) out += " shape: " + shape_text(s);
      for (auto i : l.i()) out += " i: " + std::to_string(i);
      for (auto f : l.f()) { std::ostringstream o; o << f; out += " f: " + o.str(); }
      for (const auto& s : l.s()) out += " s: " + py_quoted(s);
      for (bool b : l.b()) out += std::string(" b: ") + (b ? "true" : "false");
      return out + " }";
    }
    default: return "";
  }
}

}  // namespace

std::string attr_text(const IRNode& node) {
  // The map is unordered on the wire: list its keys sorted so the log is stable.
  std::vector<std::string> keys;
  for (const auto& [k, v] : node.attr()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out = "{";
  for (size_t k = 0; k < keys.size(); ++k)
    out += (k ? ", " : "") + py_quoted(keys[k]) + ": " + value_text(node.attr().at(keys[k]));
  return out + "}";
}

void MMdnnImporter::import_unknown(const IRNode& node) {
  const std::string& name = node.name();
  auto write = [&](LogLevel level, const std::string& line) {
    if (log) log(level, line);
  };
  std::string inputs = "[";
  for (int k = 0; k < node.input_size(); ++k) inputs += (k ? ", " : "") + py_quoted(node.input(k));
  inputs += "]";
  write(LogLevel::Info, "Unsupported operation: " + node.op());
  write(LogLevel::Info, "Generating log for unsupported node: " + name + ". Log is located at " + log_path);
  write(LogLevel::Warning, "Attempting to add unsupported node to graph");
  write(LogLevel::Info, "Node name: " + name);
  write(LogLevel::Info, "Operation type: " + node.op());
  write(LogLevel::Info, "Input(s): " + inputs);
  write(LogLevel::Info, "Attributes: \n" + attr_text(node) + "\n");

  if (node.op() == "VariableV2")
    throw ExitRequest(
        "Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph or convert "
        "variables to constants");
  stood_in_.insert(name);
  if (node.input_size() > 0) {
    const Attributes& in = get_node_from_graph(node, 0);
    const Value* shape = in.find(keys::output_shape);
    Value s = shape ? *shape : Value(IntList{});
    const std::string input = gen_name(node.input(0));
    nxgraph->add_node(name, Attributes{{keys::op, "reshape"}, {keys::input, input}, {"shape", s}, {keys::output_shape, s}});
    nxgraph->add_edge(input, name);
  } else {
    nxgraph->add_node(name, Attributes{{"shape", IntList{1}}, {keys::output_shape, IntList{1}}, {keys::op, "reshape"}});
  }
}

}  // namespace ovm::mmdnn_frontend
