/*
 * Lookups and edits that rewrite passes apply to layer attributes, graph edges and the optimizer's
 * name lists. Nothing is stored here: the two functions that change something write straight into
 * the optimizer's output list or its relabel pairs, and the rest only read. Bad attribute values
 * and extents end in an exception.
 */
#include "optimizer/passes/rewrite/support.h"

#include <algorithm>

#include "core/errors.h"
#include "core/tensor_ops.h"

namespace ovm::rewrite {

IntList int_list(const Attributes& attrs, std::string_view key) {
  const Value& v = attrs.at(key);
  if (v.is<IntList>()) return v.as_ints();
  if (v.is<Tensor>()) {
    const Tensor& t = v.as_tensor();
    // A tensor of another rank or a non-integer type is not converted; it falls through to the
    // final as_ints call, like a value of any other kind.
    if (t.ndim() == 1 && dtype_is_integer(t.dtype())) return ops::to_ints(t);
  }
  return v.as_ints(key);  // the TypeError naming the key
}

Node* single_consumer(const Node* n) { return n->succ.size() == 1 ? n->succ.front() : nullptr; }

bool is_graph_output(const Optimizer& opt, std::string_view name) {
  return std::find(opt.orig_outputs.begin(), opt.orig_outputs.end(), name) != opt.orig_outputs.end();
}

void replace_graph_output(Optimizer& opt, std::string_view old_name, std::string_view new_name) {
  // The loop does not stop at a match, so an output listed twice is renamed in both places.
  for (auto& out : opt.orig_outputs)
    if (out == old_name) out = std::string(new_name);
}

void record_relabel(Optimizer& opt, std::string_view from, std::string_view to) {
  // Pairs are matched by their old name: recording a to b and then a to c leaves one pair, a to c,
  // in its first position.
  for (auto& [k, v] : opt.relabeled_names)
    if (k == from) {
      v = std::string(to);
      return;
    }
  opt.relabeled_names.emplace_back(std::string(from), std::string(to));
}

std::string free_name(const LayerGraph& g, std::string_view base, const std::unordered_set<std::string>& reserved) {
  auto taken = [&](const std::string& name) { return g.has_node(name) || reserved.count(name) != 0; };
  std::string name(base);
  for (int64_t i = 1; taken(name); ++i) name = std::string(base) + "_" + std::to_string(i);
  return name;
}

std::string free_name(const LayerGraph& g, std::string_view base, const std::vector<std::string>& reserved) {
  auto taken = [&](const std::string& name) {
    return g.has_node(name) || std::find(reserved.begin(), reserved.end(), name) != reserved.end();
  };
  std::string name(base);
  // The number is put after base each time, not after the last try: with x and x_1 taken the
  // result is x_2.
  for (int64_t i = 1; taken(name); ++i) name = std::string(base) + "_" + std::to_string(i);
  return name;
}

int64_t extent_product(const IntList& extents, std::string_view what) {
  // Starting from 1 makes an empty list, a scalar's shape, give 1; [2, 3, 4] gives 24.
  int64_t n = 1;
  for (int64_t e : extents) {
    if (e < 0) throw ValueError(std::string(what) + " has a negative extent");
    if (__builtin_mul_overflow(n, e, &n)) throw ValueError(std::string(what) + " is too large");
  }
  return n;
}

}  // namespace ovm::rewrite
