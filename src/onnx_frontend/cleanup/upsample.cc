// Upsampling rewrite: the quantized two-times nearest-neighbour upsampling that
// exporters spell as unsqueeze, dequantize, expand, reshape and quantize becomes
// one resize that works on the quantized tensor directly.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/keys.h"
#include "onnx_frontend/cleanup/match.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

using cleanup::Node;

namespace {

struct Chain {
  Node* source;
  Node* unsqueeze;
  Node* dequant;
  Node* mul;
  Node* reshape;
  Node* quant;
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool shape_is(const Node* node, const IntList& want) {
  const IntList* shape = cleanup::ints(node->attrs, keys::output_shape);
  return shape && *shape == want;
}

// The chain that starts with `first` as its first reshape, if it is one.
bool match_chain(LayerGraph& g, Node* first, Chain& c) {
  if (first->attrs.op() != "reshape") return false;
  c.unsqueeze = first;
  c.source = cleanup::referenced(g, first->attrs, "input");
  if (!c.source) return false;
  const IntList* src = cleanup::ints(c.source->attrs, keys::output_shape);
  if (!src || src->size() != 4) return false;
  const IntList& s = *src;
  if (!shape_is(first, IntList{s[0], s[1], s[2], 1, s[3], 1})) return false;
  c.dequant = cleanup::only_consumer(first);
  if (!cleanup::is_op(c.dequant, "dequant")) return false;
  c.mul = cleanup::only_consumer(c.dequant);
  if (!cleanup::is_op(c.mul, "mul")) return false;
  const std::string* ones = cleanup::ref(c.mul->attrs, "y");
  if (!ones || !ends_with(*ones, "_ov_ones")) return false;
  c.reshape = cleanup::only_consumer(c.mul);
  if (!cleanup::is_op(c.reshape, "reshape")) return false;
  if (!shape_is(c.reshape, IntList{s[0], s[1], s[2] * 2, s[3] * 2})) return false;
  c.quant = cleanup::only_consumer(c.reshape);
  return cleanup::is_op(c.quant, "quant");
}

// The layers whose consumers the rewrite of `c` changes: those that fed a
// removed link, and the source. A chain start whose match may have changed is
// one of them or feeds only them, up to three links up.
std::vector<Node*> touched_by(const Chain& c) {
  const Node* links[] = {c.unsqueeze, c.dequant, c.mul, c.reshape};
  auto is_link = [&](const Node* n) { return std::find(std::begin(links), std::end(links), n) != std::end(links); };
  std::vector<Node*> found;
  if (!is_link(c.source)) found.push_back(c.source);
  for (const Node* link : links)
    for (Node* p : link->pred)
      if (!is_link(p)) found.push_back(p);
  return found;
}

}  // namespace

void ONNXImporter::clean_expand_mul_to_resize_quant() {
  LayerGraph& g = *nxgraph;
  NodeScan scan(g);
  while (Node* node = scan.current()) {
    Chain c;
    if (!match_chain(g, node, c)) {
      scan.advance();
      continue;
    }
    // The links disappear; one that is a model output must stay to be written.
    bool output_inside = false;
    for (const Node* link : {c.unsqueeze, c.dequant, c.mul, c.reshape})
      output_inside = output_inside || cleanup::listed(output_names, link->name);
    if (output_inside) {
      scan.advance();
      continue;
    }

    const std::string source = c.source->name;
    const std::string resize = c.quant->name;
    Attributes& layer = c.quant->attrs;
    layer.set(keys::input, source);
    layer.erase(keys::x);
    layer.set(keys::op, "resize");
    layer.set("mode", int64_t{0});
    layer.set("align_corners", false);
    layer.set("half_pixel_centers", false);
    layer.set(keys::format, c.source->attrs.contains(keys::format) ? c.source->attrs.at(keys::format) : Value("none"));
    const std::vector<Node*> touched = touched_by(c);
    const std::vector<std::string> links{c.unsqueeze->name, c.dequant->name, c.mul->name, c.reshape->name};
    for (const std::string& link : links) {
      if (const Node* n = g.find(link)) scan.forget(n);
      g.remove_node(link);
    }
    g.add_edge(source, resize);
    scan.recheck_chain_starts(touched, 3);
  }
}

}  // namespace ovm::onnx_frontend
