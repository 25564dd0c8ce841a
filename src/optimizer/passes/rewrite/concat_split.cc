// Concat splitting: the engine joins at most 16 inputs in one concat, so a
// longer concat gets its inputs grouped into runs of 16, each run joined by a
// concat of its own, until every concat of the tree has at most 16 inputs.
#include <string>

#include "core/errors.h"
#include "core/keys.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/rewrite/support.h"
#include "optimizer/schedule.h"

namespace ovm {

namespace {

using rewrite::int_list;
using rewrite::Node;

constexpr size_t kMaxInputs = 16;

// The first member's extents with the joined axis summed over all members.
IntList joined_shape(const LayerGraph& g, const StringList& members, int64_t axis) {
  IntList shape;
  int64_t total = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const IntList s = int_list(g.attrs(members[i]), keys::output_shape);
    const int64_t pos = axis < 0 ? axis + static_cast<int64_t>(s.size()) : axis;
    if (pos < 0 || pos >= static_cast<int64_t>(s.size())) throw IndexError("list index out of range");
    if (i == 0) shape = s;
    if (__builtin_add_overflow(total, s[static_cast<size_t>(pos)], &total))
      throw ValueError("the joined extent of " + members.front() + " and the rest is too large");
  }
  const int64_t pos = axis < 0 ? axis + static_cast<int64_t>(shape.size()) : axis;
  shape[static_cast<size_t>(pos)] = total;
  return shape;
}

void split_concat(LayerGraph& g, Node* x) {
  const std::string name = x->name;
  const StringList values = x->attrs.at(keys::values).as_strings(keys::values);
  const int64_t axis = x->attrs.at("axis").as_int("axis");

  std::vector<StringList> groups;
  for (size_t i = 0; i < values.size(); i += kMaxInputs)
    groups.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i),
                        values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), i + kMaxInputs)));
  // Every shape first, so a bad input leaves the concat as it was.
  std::vector<IntList> shapes;
  for (const StringList& group : groups) shapes.push_back(group.size() > 1 ? joined_shape(g, group, axis) : IntList{});

  StringList joined;
  for (size_t i = 0; i < groups.size(); ++i) {
    const StringList& group = groups[i];
    if (group.size() == 1) {
      joined.push_back(group.front());
      continue;
    }
    const std::string suffix = "_split_" + std::to_string(i);
    std::string split = name + suffix;
    while (g.has_node(split)) split += suffix;

    Attributes rec{{keys::op, "concat"}, {keys::values, group}, {"axis", axis}, {keys::output_shape, shapes[i]}};
    const Attributes& xa = g.attrs(name);
    for (const char* key : {keys::datatype, "quant_scale", "zero_point", "quant_axis"})
      if (const Value* v = xa.find(key)) rec.set(key, *v);
    g.add_node(split, rec);
    for (const std::string& member : group) {
      g.add_edge(member, split);
      if (g.has_edge(member, name)) g.remove_edge(member, name);
    }
    joined.push_back(split);
    g.add_edge(split, name);
  }
  g.attrs(name).set(keys::values, joined);
  for (const std::string& entry : joined)
    if (!g.has_edge(entry, name)) g.add_edge(entry, name);
}

// A split changes no other concat's inputs and adds its concats at the end, so
// one scan that looks at a split concat again sees what repeated scans would.
void concat_n_split_optimization(Optimizer& opt) {
  NodeScan scan(*opt.graph);
  while (Node* n = scan.current()) {
    if (n->attrs.op() != "concat" || n->attrs.at(keys::values).as_strings(keys::values).size() <= kMaxInputs) {
      scan.advance();
      continue;
    }
    split_concat(*opt.graph, n);
  }
}

const PassRegistration reg_split{"concat_n_split_optimization", &concat_n_split_optimization};

}  // namespace

}  // namespace ovm
