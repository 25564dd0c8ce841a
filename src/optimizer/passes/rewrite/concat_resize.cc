// Twofold nearest-neighbour upsampling written with concatenations and
// reshapes becomes one resize layer. Two spellings occur:
//   form 1: concat(s, s, axis 3) -> concat(., ., axis 2) -> reshape [N, 2H, 2W, C]
//   form 2: reshape [N, H, W, 1, C] -> concat axis 3 -> reshape [N, H, 1, W, 2, C]
//           -> concat axis 2 -> reshape [N, 2H, 2W, C]
#include <algorithm>
#include <optional>
#include <string>

#include "core/keys.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/rewrite/support.h"
#include "optimizer/schedule.h"

namespace ovm {

namespace {

using rewrite::int_list;
using rewrite::Node;

struct Chain {
  std::string source;
  Node* result = nullptr;            // the final reshape, rewritten into the resize
  std::vector<std::string> between;  // removed, in chain order
};

// A concat of one layer with itself along `axis`; that layer's name, or none.
std::optional<std::string> self_concat(const Attributes& a, int64_t axis) {
  if (a.op() != "concat") return std::nullopt;
  const StringList& values = a.at(keys::values).as_strings(keys::values);
  if (values.size() != 2 || values[0] != values[1]) return std::nullopt;
  if (a.at("axis").as_int("axis") != axis) return std::nullopt;
  return values[0];
}

// The only consumer of `n` when it is of kind `op`.
Node* next_in_chain(const Node* n, std::string_view op) {
  Node* c = rewrite::single_consumer(n);
  return c && c->attrs.op() == op ? c : nullptr;
}

// The final reshape lays the source [N, H, W, C] out as [N, 2H, 2W, C].
bool doubles_source(const IntList& src, const Attributes& reshape) {
  const IntList out = int_list(reshape, keys::output_shape);
  return out.size() == 4 && out[1] == 2 * src[1] && out[2] == 2 * src[2] && out[3] == src[3] && out[0] == src[0];
}

bool reads(const Attributes& reshape, const std::string& producer) {
  const Value* v = reshape.find(keys::input);
  return v && v->is_string() && v->as_string() == producer;
}

// Removing a graph output would leave the output list naming a missing layer.
bool removable(const Optimizer& opt, const Chain& c) {
  return std::none_of(c.between.begin(), c.between.end(),
                      [&](const std::string& n) { return rewrite::is_graph_output(opt, n); });
}

std::optional<Chain> match_form1(const LayerGraph& g, Node* first) {
  const Attributes& a = first->attrs;
  if (a.op() != "concat" || int_list(a, keys::output_shape).size() != 4) return std::nullopt;
  auto source = self_concat(a, 3);
  if (!source) return std::nullopt;

  Node* second = next_in_chain(first, "concat");
  if (!second) return std::nullopt;
  auto second_input = self_concat(second->attrs, 2);
  if (!second_input || *second_input != first->name) return std::nullopt;

  Node* reshape = next_in_chain(second, "reshape");
  if (!reshape || !reads(reshape->attrs, second->name)) return std::nullopt;
  const IntList src = int_list(g.attrs(*source), keys::output_shape);
  if (src.size() != 4 || !doubles_source(src, reshape->attrs)) return std::nullopt;
  return Chain{*source, reshape, {first->name, second->name}};
}

IntList with_unit_axis(IntList shape, size_t position) {
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(std::min(position, shape.size())), 1);
  return shape;
}

std::optional<Chain> match_form2(const LayerGraph& g, Node* first) {
  const Attributes& a = first->attrs;
  if (a.op() != "reshape") return std::nullopt;
  const std::string& source = a.at(keys::input).as_string(keys::input);
  const IntList src = int_list(g.attrs(source), keys::output_shape);
  if (src.size() != 4 || int_list(a, keys::output_shape) != with_unit_axis(src, 3)) return std::nullopt;

  Node* concat1 = next_in_chain(first, "concat");
  if (!concat1) return std::nullopt;
  auto in1 = self_concat(concat1->attrs, 3);
  if (!in1 || *in1 != first->name) return std::nullopt;

  Node* reshape2 = next_in_chain(concat1, "reshape");
  if (!reshape2 || !reads(reshape2->attrs, concat1->name)) return std::nullopt;
  if (int_list(reshape2->attrs, keys::output_shape) != with_unit_axis(int_list(concat1->attrs, keys::output_shape), 2))
    return std::nullopt;

  Node* concat2 = next_in_chain(reshape2, "concat");
  if (!concat2) return std::nullopt;
  auto in2 = self_concat(concat2->attrs, 2);
  if (!in2 || *in2 != reshape2->name) return std::nullopt;

  Node* last = next_in_chain(concat2, "reshape");
  if (!last || !reads(last->attrs, concat2->name) || !doubles_source(src, last->attrs)) return std::nullopt;
  return Chain{source, last, {first->name, concat1->name, reshape2->name, concat2->name}};
}

void collapse(LayerGraph& g, NodeScan& scan, const Chain& c) {
  Attributes& r = c.result->attrs;
  const std::string result = c.result->name;
  r.set(keys::op, "resize");
  r.set(keys::input, c.source);
  r.set("mode", int64_t{0});
  r.set("align_corners", false);
  r.set("half_pixel_centers", false);
  // The layers whose consumers change: those that fed a removed link, and the source.
  auto removed = [&](const Node* n) {
    return std::find(c.between.begin(), c.between.end(), n->name) != c.between.end();
  };
  std::vector<Node*> touched;
  for (const std::string& n : c.between)
    if (const Node* link = g.find(n))
      for (Node* p : link->pred)
        if (!removed(p)) touched.push_back(p);
  g.add_edge(c.source, result);
  if (Node* source = g.find(c.source); source && !removed(source)) touched.push_back(source);
  for (const std::string& n : c.between) {
    if (const Node* link = g.find(n)) scan.forget(link);
    g.remove_node(n);
  }
  scan.recheck_chain_starts(std::move(touched), static_cast<int>(c.between.size()));
}

// Collapses the first chain in layer order and looks again where a fresh scan
// could find another, until none is left: the result of starting over after
// each chain.
template <typename Match>
void collapse_all(Optimizer& opt, Match match) {
  LayerGraph& g = *opt.graph;
  NodeScan scan(g);
  while (Node* n = scan.current()) {
    std::optional<Chain> chain = match(g, n);
    if (!chain || !removable(opt, *chain)) {
      scan.advance();
      continue;
    }
    collapse(g, scan, *chain);
  }
}

void concat_to_resize_optimization_form1(Optimizer& opt) { collapse_all(opt, match_form1); }
void concat_to_resize_optimization_form2(Optimizer& opt) { collapse_all(opt, match_form2); }

const PassRegistration reg_form1{"concat_to_resize_optimization_form1", &concat_to_resize_optimization_form1};
const PassRegistration reg_form2{"concat_to_resize_optimization_form2", &concat_to_resize_optimization_form2};

}  // namespace

}  // namespace ovm
