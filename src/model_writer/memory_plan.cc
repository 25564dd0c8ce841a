#include "model_writer/memory_plan.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "core/console.h"
#include "core/errors.h"
#include "core/host.h"
#include "core/keys.h"
#include "core/text.h"
#include "core/value.h"

namespace ovm {

namespace {

// Block numbers end up in 32-bit fields of the model file.
constexpr int64_t kMaxBlocks = INT32_MAX;

// A free run of blocks, both ends inclusive.
struct Run {
  int64_t first;
  int64_t last;
};
using Runs = std::vector<Run>;  // disjoint, ascending

// Takes the range [s, e] of a placed layer out of the run that holds it whole; a
// range that no run holds (a layer already carved) changes nothing.
void carve(Runs& runs, int64_t s, int64_t e) {
  auto it = std::upper_bound(runs.begin(), runs.end(), s,
                             [](int64_t v, const Run& r) { return v < r.first; });
  if (it == runs.begin()) return;
  --it;
  if (e > it->last) return;
  const Run r = *it;
  if (s != r.first && e != r.last) {
    it->last = s - 1;
    runs.insert(it + 1, Run{e + 1, r.last});
  } else if (s != r.first) {
    it->last = s - 1;
  } else if (e != r.last) {
    it->first = e + 1;
  } else {
    runs.erase(it);
  }
}

// True when [pos, pos + n - 1] lies inside one run.
bool fits(const Runs& runs, int64_t pos, int64_t n) {
  auto it = std::upper_bound(runs.begin(), runs.end(), pos,
                             [](int64_t v, const Run& r) { return v < r.first; });
  if (it == runs.begin()) return false;
  --it;
  return pos + n - 1 <= it->last;
}

std::string layer_name(const std::vector<std::string>* names, int32_t l) {
  return names ? (*names)[static_cast<size_t>(l)] : std::to_string(l);
}

void check_inputs(const std::vector<std::vector<int32_t>>& steps, const std::vector<int64_t>& blocks,
                  const std::vector<std::string>* names) {
  for (size_t l = 0; l < blocks.size(); ++l)
    if (blocks[l] < 1)
      throw ValueError("Layer " + layer_name(names, static_cast<int32_t>(l)) +
                       " has no blocks to place");
  for (const auto& step : steps)
    for (int32_t l : step)
      if (l < 0 || static_cast<size_t>(l) >= blocks.size())
        throw IndexError("memory plan step names an unknown layer");
}

// ---- walk of the graph -------------------------------------------------------

const std::string& op_of(const Attributes& attrs) { return attrs.at(keys::op).as_string(keys::op); }

// Bytes per element of a layer's buffer. Every type but the 8-bit ones takes at
// least 4 bytes; wider types (int64, float64, complex) take their own width, so
// their buffers are never cut short.
int64_t element_bytes(const Attributes& attrs) {
  const Value* dt = attrs.find(keys::datatype);
  std::optional<DType> t;
  if (dt && dt->is<DType>()) t = dt->as_dtype();
  else if (dt && dt->is_string()) t = dtype_from_name(dt->as_string());
  if (!t) return 4;
  if (*t == DType::Int8 || *t == DType::UInt8) return 1;
  return std::max<int64_t>(4, static_cast<int64_t>(dtype_size(*t)));
}

std::vector<int64_t> extents(const Value& shape) {
  if (shape.is<Tensor>()) {
    const Tensor& t = shape.as_tensor();
    if (!dtype_is_integer(t.dtype())) throw TypeError("output_shape must hold integers");
    std::vector<int64_t> out;
    for (int64_t i = 0; i < t.numel(); ++i) out.push_back(t.get_int(i));
    return out;
  }
  return shape.as_ints(keys::output_shape);
}

int64_t buffer_blocks(const std::string& name, const Attributes& attrs, int64_t block_size) {
  const std::vector<int64_t> shape = extents(attrs.at(keys::output_shape));
  const std::string too_large =
      format_message("Output shape of node %s is too large for the memory plan.", name);
  int64_t count = 1;
  for (int64_t d : shape) {
    if (d <= 0)
      throw ValueError(format_message(
          "Found negative value for output shape in node %s. Check that you are using the "
          "correct default shape.",
          name));
    if (__builtin_mul_overflow(count, d, &count)) throw ValueError(too_large);
  }
  int64_t bytes;
  if (__builtin_mul_overflow(count, element_bytes(attrs), &bytes)) throw ValueError(too_large);
  const int64_t blocks = bytes / block_size + (bytes % block_size != 0);
  if (blocks > kMaxBlocks) throw ValueError(too_large);
  return blocks;
}

struct Walk {
  std::vector<std::string> names;          // planned layers in walk order
  std::vector<LayerGraph::Node*> nodes;
  std::vector<int64_t> blocks;
  int64_t total_blocks = 0;
  // Planned layer or reshape name -> the planned layer whose buffer it stands for,
  // or -1 (a reshape of a constant or copy).
  std::unordered_map<std::string_view, int32_t> buffer_of;
  // Copies, each with the step after which it runs.
  std::vector<std::pair<int32_t, const Attributes*>> copies;
};

// The source of a reshape: the first layer on its chain of `input` references
// that is not a reshape.
const LayerGraph::Node* reshape_source(const LayerGraph& graph, const LayerGraph::Node* reshape) {
  const LayerGraph::Node* at = reshape;
  for (size_t hops = 0; hops <= graph.number_of_nodes(); ++hops) {
    const std::string& input = at->attrs.at(keys::input).as_string(keys::input);
    const LayerGraph::Node* next = graph.find(input);
    if (!next) throw KeyError(input);
    if (op_of(next->attrs) != "reshape") return next;
    at = next;
  }
  throw ValueError(format_message("The reshapes from node %s never reach a source layer.", reshape->name));
}

Walk walk_graph(LayerGraph& graph, int64_t block_size) {
  Walk w;
  std::vector<const LayerGraph::Node*> reshapes;
  for (LayerGraph::Node* node : graph.topological_nodes()) {
    const std::string& op = op_of(node->attrs);
    if (op == "constant") continue;
    if (op == "copy") {
      // It runs after the last layer made before it.
      if (!w.names.empty())
        w.copies.emplace_back(static_cast<int32_t>(w.names.size() - 1), &node->attrs);
      continue;
    }
    if (op == "reshape") {
      reshapes.push_back(node);
      continue;
    }
    const int64_t blocks = buffer_blocks(node->name, node->attrs, block_size);
    if (w.total_blocks + blocks > kMaxBlocks)
      throw ValueError(format_message("Output shape of node %s is too large for the memory plan.", node->name));
    w.buffer_of[node->name] = static_cast<int32_t>(w.names.size());
    w.names.push_back(node->name);
    w.nodes.push_back(node);
    w.blocks.push_back(blocks);
    w.total_blocks += blocks;
  }
  for (const LayerGraph::Node* r : reshapes) {
    auto it = w.buffer_of.find(reshape_source(graph, r)->name);
    w.buffer_of[r->name] = it == w.buffer_of.end() ? -1 : it->second;
  }
  return w;
}

int32_t buffer_of(const Walk& w, std::string_view name) {
  auto it = w.buffer_of.find(name);
  return it == w.buffer_of.end() ? -1 : it->second;
}

// ---- lifetimes ---------------------------------------------------------------

bool never_a_reference(std::string_view key) {
  return key == keys::op || key == "quant_axis" || key == "quant_scale" || key == "zero_point";
}

// Collects the live set of one step, each layer once, in the order added.
class LiveSet {
 public:
  explicit LiveSet(size_t n) : mark_(n, -1) {}
  void start(int32_t step, std::vector<int32_t>* out) {
    step_ = step;
    out_ = out;
  }
  void add(int32_t l) {
    if (l < 0 || mark_[static_cast<size_t>(l)] == step_) return;
    mark_[static_cast<size_t>(l)] = step_;
    out_->push_back(l);
  }
  bool has(int32_t l) const { return mark_[static_cast<size_t>(l)] == step_; }

 private:
  std::vector<int32_t> mark_;
  int32_t step_ = -1;
  std::vector<int32_t>* out_ = nullptr;
};

// Every layer a record reads at step i: text values that name a layer or a
// reshape, and the entries of `values`. Only buffers made by step i can be read.
void add_reads(const Walk& w, const Attributes& attrs, int32_t i, LiveSet& live) {
  auto add = [&](std::string_view name) {
    const int32_t l = buffer_of(w, name);
    if (l >= 0 && l <= i) live.add(l);
  };
  for (const auto& [key, v] : attrs) {
    if (never_a_reference(key)) continue;
    if (key == keys::values && v.is<StringList>())
      for (const auto& s : v.as_strings()) add(s);
    if (v.is_string()) add(v.as_string());
  }
}

// Cuts every step down to the buffers that must stay intact during it: a buffer
// lives from the step that makes it to the last step that reads it, to the end
// when it is an output, everywhere when it is saved.
std::vector<std::vector<int32_t>> live_steps(const Walk& w, const std::vector<int32_t>& saved,
                                             const std::vector<int32_t>& outputs) {
  const int32_t n = static_cast<int32_t>(w.names.size());
  std::vector<std::vector<const Attributes*>> copies_at(static_cast<size_t>(n));
  for (const auto& [step, attrs] : w.copies) copies_at[static_cast<size_t>(step)].push_back(attrs);

  std::vector<std::vector<int32_t>> steps(static_cast<size_t>(n));
  LiveSet live(static_cast<size_t>(n));
  for (int32_t i = n - 1; i >= 0; --i) {
    std::vector<int32_t>& keep = steps[static_cast<size_t>(i)];
    live.start(i, &keep);
    live.add(i);
    add_reads(w, w.nodes[static_cast<size_t>(i)]->attrs, i, live);
    // A copy that runs after this layer still reads its buffers.
    for (const Attributes* copy : copies_at[static_cast<size_t>(i)]) add_reads(w, *copy, i, live);
    if (i + 1 < n) {
      for (int32_t l : steps[static_cast<size_t>(i + 1)])
        if (l <= i) live.add(l);
    } else {
      for (int32_t l : outputs) live.add(l);
    }
    for (int32_t l : saved) live.add(l);
  }
  return steps;
}

// The counts are in blocks of `block_size` bytes and the two ratios in percent; the
// lines say so.
void print_statistics(bool used_large, int64_t block_size, int64_t total_blocks, int64_t min_blocks,
                      int64_t block_count) {
  char line[128];
  console::print(used_large ? "Used Largest First Planning" : "Used Greedy Planning");
  console::print("Max Blocks: " + std::to_string(total_blocks) + " (blocks of " + std::to_string(block_size) +
                 " bytes)");
  console::print("Min Blocks: " + std::to_string(min_blocks));
  console::print("Current Blocks: " + std::to_string(block_count));
  const double saved =
      total_blocks == 0 ? 0.0
                        : static_cast<double>(total_blocks - block_count) / static_cast<double>(total_blocks) * 100;
  std::snprintf(line, sizeof line, "Memory Saved: %.2f%%", saved);
  console::print(line);
  const double above =
      min_blocks == 0 ? 0.0
                      : static_cast<double>(block_count) / static_cast<double>(min_blocks) * 100 - 100;
  std::snprintf(line, sizeof line, "Percent Above Min: %.2f%%", above);
  console::print(line);
}

// Layer numbers of the names of a step list; an unknown name is a KeyError.
struct Numbered {
  std::vector<std::string> names;
  std::vector<int64_t> blocks;
  std::vector<std::vector<int32_t>> steps;
};

Numbered number(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks) {
  Numbered out;
  std::unordered_map<std::string_view, int32_t> index;
  for (const auto& [name, blocks] : layer_blocks) {
    if (index.count(name)) continue;
    index[name] = static_cast<int32_t>(out.names.size());
    out.names.push_back(name);
    out.blocks.push_back(blocks);
  }
  for (const auto& step : layer_steps) {
    auto& s = out.steps.emplace_back();
    for (const auto& name : step) {
      auto it = index.find(name);
      if (it == index.end()) throw KeyError(name);
      s.push_back(it->second);
    }
  }
  return out;
}

BlockStarts named_plan(const Numbered& in, const std::vector<int64_t>& starts,
                       const std::vector<int32_t>& order) {
  BlockStarts out;
  for (int32_t l : order) out.emplace_back(in.names[static_cast<size_t>(l)], starts[static_cast<size_t>(l)]);
  return out;
}

}  // namespace

// ---- placements ----------------------------------------------------------------

namespace {

// The free runs of one step: the arena [0, total] with the ranges of the placed
// layers the step names carved out. Disjoint ranges are swept in one pass; any
// other mix is carved layer by layer in step order.
void step_runs(const std::vector<int32_t>& step, const std::vector<int64_t>& starts,
               const std::vector<int64_t>& blocks, int64_t total_blocks, Runs& runs, Runs& scratch) {
  scratch.clear();
  for (int32_t l : step) {
    const int64_t s = starts[static_cast<size_t>(l)];
    if (s >= 0) scratch.push_back(Run{s, s + blocks[static_cast<size_t>(l)] - 1});
  }
  std::sort(scratch.begin(), scratch.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
  bool disjoint = scratch.empty() || scratch.back().last <= total_blocks;
  for (size_t i = 1; i < scratch.size() && disjoint; ++i) disjoint = scratch[i].first > scratch[i - 1].last;
  runs.clear();
  if (disjoint) {
    int64_t at = 0;
    for (const Run& r : scratch) {
      if (r.first > at) runs.push_back(Run{at, r.first - 1});
      at = r.last + 1;
    }
    if (at <= total_blocks) runs.push_back(Run{at, total_blocks});
    return;
  }
  runs.assign(1, Run{0, total_blocks});
  for (int32_t l : step) {
    const int64_t s = starts[static_cast<size_t>(l)];
    if (s >= 0) carve(runs, s, s + blocks[static_cast<size_t>(l)] - 1);
  }
}

std::vector<int32_t> largest_first_order(const std::vector<int64_t>& blocks) {
  std::vector<int32_t> by_size(blocks.size());
  std::iota(by_size.begin(), by_size.end(), 0);
  std::stable_sort(by_size.begin(), by_size.end(), [&](int32_t a, int32_t b) {
    return blocks[static_cast<size_t>(a)] > blocks[static_cast<size_t>(b)];
  });
  return by_size;
}

// First and last step of every layer when each layer is named by one unbroken
// range of steps (as the planner's steps always are); nullopt otherwise.
struct Lives {
  std::vector<int32_t> first, last;
};
std::optional<Lives> unbroken_lives(const std::vector<std::vector<int32_t>>& steps, size_t n) {
  Lives lives{std::vector<int32_t>(n, -1), std::vector<int32_t>(n, -1)};
  std::vector<int32_t> count(n, 0);
  for (size_t k = 0; k < steps.size(); ++k)
    for (int32_t l : steps[k]) {
      const size_t u = static_cast<size_t>(l);
      if (lives.last[u] == static_cast<int32_t>(k)) continue;  // named twice in one step
      if (lives.first[u] < 0) lives.first[u] = static_cast<int32_t>(k);
      lives.last[u] = static_cast<int32_t>(k);
      ++count[u];
    }
  for (size_t l = 0; l < n; ++l)
    if (lives.first[l] < 0 || count[l] != lives.last[l] - lives.first[l] + 1) return std::nullopt;
  return lives;
}

// A placed layer by its blocks.
struct Placed {
  int64_t first, last;
  int32_t layer;
};

// The placed layers that share a step with a layer living over [from, to]:
// those live at `from`, and those born after it. `seen` marks each once per
// layer `l`.
void placed_neighbours(const std::vector<std::vector<int32_t>>& steps,
                       const std::vector<std::vector<int32_t>>& born_at, const std::vector<int64_t>& starts,
                       const std::vector<int64_t>& blocks, int32_t l, int32_t from, int32_t to,
                       std::vector<int32_t>& seen, std::vector<Placed>& near) {
  near.clear();
  auto consider = [&](int32_t p) {
    const size_t q = static_cast<size_t>(p);
    if (starts[q] < 0 || seen[q] == l) return;
    seen[q] = l;
    near.push_back(Placed{starts[q], starts[q] + blocks[q] - 1, p});
  };
  for (int32_t p : steps[static_cast<size_t>(from)]) consider(p);
  for (int32_t k = from + 1; k <= to; ++k)
    for (int32_t p : born_at[static_cast<size_t>(k)]) consider(p);
  std::sort(near.begin(), near.end(), [](const Placed& x, const Placed& y) { return x.first < y.first; });
}

// The blocks the neighbours take, merged into runs; and the candidate starts:
// block 0 and the block after each neighbour.
void taken_and_candidates(const std::vector<Placed>& near, Runs& taken, std::vector<int64_t>& candidates) {
  taken.clear();
  for (const Placed& p : near) {
    if (!taken.empty() && p.first <= taken.back().last + 1)
      taken.back().last = std::max(taken.back().last, p.last);
    else
      taken.push_back(Run{p.first, p.last});
  }
  candidates.assign(1, 0);
  for (const Placed& p : near) candidates.push_back(p.last + 1);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
}

// True when, at some step of [from, to], start c opens a free run longer than
// `size`: block c - 1 is taken there (or c is 0) and block c + size is free.
bool opens_longer_run(int64_t c, int64_t size, const std::vector<Placed>& near, const Lives& lives, int32_t from,
                      int32_t to, Runs& a, Runs& b) {
  // Steps of [from, to] at which layer p is live.
  auto clip = [&](int32_t p, Runs& out) {
    const size_t q = static_cast<size_t>(p);
    const int64_t lo = std::max(from, lives.first[q]), hi = std::min(to, lives.last[q]);
    if (lo <= hi) out.push_back(Run{lo, hi});
  };
  a.clear();
  b.clear();
  if (c == 0) a.push_back(Run{from, to});
  for (const Placed& p : near) {
    if (c > 0 && p.last == c - 1) clip(p.layer, a);
    if (p.first <= c + size && c + size <= p.last) clip(p.layer, b);
  }
  std::sort(b.begin(), b.end(), [](const Run& x, const Run& y) { return x.first < y.first; });
  for (const Run& r : a) {
    // Is some step of r outside every range of b?
    int64_t at = r.first;
    for (const Run& cover : b) {
      if (cover.last < at || cover.first > r.last) continue;
      if (cover.first > at) break;
      at = cover.last + 1;
    }
    if (at <= r.last) return true;
  }
  return false;
}

// Largest-first over unbroken lives. Instead of rebuilding the free runs of every
// step a layer lives at, it works on the placed layers that share a step with it:
// a start c is taken when [c, c+n-1] misses all of them (it fits every step) and
// at some step c opens a free run longer than the layer (it is a candidate there).
std::vector<int64_t> largest_first_unbroken(const std::vector<std::vector<int32_t>>& steps,
                                            const std::vector<int64_t>& blocks, int64_t total_blocks,
                                            const Lives& lives, const std::vector<std::string>* names,
                                            std::vector<int32_t>* order) {
  const size_t n = blocks.size();
  std::vector<std::vector<int32_t>> born_at(steps.size());
  for (size_t l = 0; l < n; ++l) born_at[static_cast<size_t>(lives.first[l])].push_back(static_cast<int32_t>(l));

  std::vector<int64_t> starts(n, -1);
  std::vector<int32_t> seen(n, -1);
  std::vector<Placed> near;
  Runs taken, a, b;
  std::vector<int64_t> candidates;
  for (int32_t l : largest_first_order(blocks)) {
    const size_t u = static_cast<size_t>(l);
    const int64_t size = blocks[u];
    const int32_t from = lives.first[u], to = lives.last[u];
    placed_neighbours(steps, born_at, starts, blocks, l, from, to, seen, near);
    taken_and_candidates(near, taken, candidates);
    int64_t pos = -1;
    for (int64_t c : candidates) {
      if (c + size - 1 > total_blocks) break;
      auto it = std::lower_bound(taken.begin(), taken.end(), c,
                                 [](const Run& r, int64_t v) { return r.last < v; });
      if (it != taken.end() && it->first <= c + size - 1) continue;  // misses some step
      if (c + size > total_blocks) continue;
      if (opens_longer_run(c, size, near, lives, from, to, a, b)) {
        pos = c;
        break;
      }
    }
    if (pos < 0) throw ValueError("No room in the memory plan for layer " + shown_name(layer_name(names, l)));
    starts[u] = pos;
    if (order) order->push_back(l);
  }
  return starts;
}

}  // namespace

namespace plan {

int64_t block_count(const std::vector<int64_t>& starts, const std::vector<int64_t>& blocks) {
  int64_t count = 0;
  for (size_t l = 0; l < starts.size(); ++l)
    if (starts[l] >= 0) count = std::max(count, starts[l] + blocks[l]);
  return count;
}

std::vector<int64_t> greedy_starts(const std::vector<std::vector<int32_t>>& steps,
                                   const std::vector<int64_t>& blocks, int64_t total_blocks,
                                   const std::vector<std::string>* names, std::vector<int32_t>* order) {
  check_inputs(steps, blocks, names);
  std::vector<int64_t> starts(blocks.size(), -1);
  std::vector<size_t> listed(blocks.size(), SIZE_MAX);
  Runs runs, next;
  std::vector<int32_t> unmapped;
  for (size_t k = 0; k < steps.size(); ++k) {
    step_runs(steps[k], starts, blocks, total_blocks, runs, next);
    unmapped.clear();
    for (int32_t l : steps[k]) {
      const size_t u = static_cast<size_t>(l);
      if (starts[u] < 0 && listed[u] != k) {
        listed[u] = k;
        unmapped.push_back(l);
      }
    }
    while (!unmapped.empty()) {
      // One pass: every run as it stands now takes at most one layer, the largest
      // that fits it (the earliest of equal ones), at its head.
      bool placed = false;
      next.clear();
      for (const Run& r : runs) {
        const int64_t space = r.last - r.first + 1;
        size_t choice = SIZE_MAX;
        int64_t fill = 0;
        for (size_t j = 0; j < unmapped.size(); ++j) {
          const int64_t size = blocks[static_cast<size_t>(unmapped[j])];
          if (size <= space && size > fill) {
            choice = j;
            fill = size;
          }
        }
        if (choice == SIZE_MAX) {
          next.push_back(r);
          continue;
        }
        const int32_t l = unmapped[choice];
        starts[static_cast<size_t>(l)] = r.first;
        if (order) order->push_back(l);
        unmapped.erase(unmapped.begin() + static_cast<std::ptrdiff_t>(choice));
        placed = true;
        if (r.first + fill - 1 != r.last) next.push_back(Run{r.first + fill, r.last});
      }
      runs.swap(next);
      if (!placed) {
        std::string list;
        for (int32_t l : unmapped) list += (list.empty() ? "" : ", ") + layer_name(names, l);
        throw ValueError("No room in the memory plan for layers " + list);
      }
    }
  }
  return starts;
}

std::vector<int64_t> largest_first_by_steps(const std::vector<std::vector<int32_t>>& steps,
                                            const std::vector<int64_t>& blocks, int64_t total_blocks,
                                            const std::vector<std::string>* names,
                                            std::vector<int32_t>* order) {
  check_inputs(steps, blocks, names);
  const size_t n = blocks.size();
  // The steps that name each layer, each step once.
  std::vector<std::vector<int32_t>> steps_of(n);
  for (size_t k = 0; k < steps.size(); ++k)
    for (int32_t l : steps[k]) {
      auto& list = steps_of[static_cast<size_t>(l)];
      if (list.empty() || list.back() != static_cast<int32_t>(k)) list.push_back(static_cast<int32_t>(k));
    }
  std::vector<int64_t> starts(n, -1);
  std::vector<Runs> step_runs_of;
  Runs scratch;
  std::vector<int64_t> candidates;
  for (int32_t l : largest_first_order(blocks)) {
    const int64_t size = blocks[static_cast<size_t>(l)];
    const auto& lives = steps_of[static_cast<size_t>(l)];
    step_runs_of.resize(lives.size());
    candidates.clear();
    for (size_t j = 0; j < lives.size(); ++j) {
      Runs& runs = step_runs_of[j];
      step_runs(steps[static_cast<size_t>(lives[j])], starts, blocks, total_blocks, runs, scratch);
      // A run exactly as long as the layer is no candidate.
      for (const Run& r : runs)
        if (r.last - r.first + 1 > size) candidates.push_back(r.first);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    int64_t pos = -1;
    for (int64_t c : candidates) {
      bool ok = true;
      for (const Runs& runs : step_runs_of)
        if (!fits(runs, c, size)) {
          ok = false;
          break;
        }
      if (ok) {
        pos = c;
        break;
      }
    }
    if (pos < 0) throw ValueError("No room in the memory plan for layer " + shown_name(layer_name(names, l)));
    starts[static_cast<size_t>(l)] = pos;
    if (order) order->push_back(l);
  }
  return starts;
}

std::vector<int64_t> largest_first_starts(const std::vector<std::vector<int32_t>>& steps,
                                          const std::vector<int64_t>& blocks, int64_t total_blocks,
                                          const std::vector<std::string>* names,
                                          std::vector<int32_t>* order) {
  check_inputs(steps, blocks, names);
  if (auto lives = unbroken_lives(steps, blocks.size()))
    return largest_first_unbroken(steps, blocks, total_blocks, *lives, names, order);
  return largest_first_by_steps(steps, blocks, total_blocks, names, order);
}

}  // namespace plan

BlockStarts greedy_step_map(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks,
                            int64_t total_blocks) {
  const Numbered in = number(layer_steps, layer_blocks);
  std::vector<int32_t> order;
  const auto starts = plan::greedy_starts(in.steps, in.blocks, total_blocks, &in.names, &order);
  return named_plan(in, starts, order);
}

BlockStarts largest_first_map(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks,
                              int64_t total_blocks) {
  const Numbered in = number(layer_steps, layer_blocks);
  std::vector<int32_t> order;
  const auto starts = plan::largest_first_starts(in.steps, in.blocks, total_blocks, &in.names, &order);
  return named_plan(in, starts, order);
}

// ---- the planner ---------------------------------------------------------------

namespace {

// A placement given in place of the own one, on the planner's numbered layers:
// it sees names, and its plan comes back as one start per layer.
std::vector<int64_t> placed_by(const Placements::Fn& place, const char* what,
                               const std::vector<std::vector<int32_t>>& steps, const Walk& w) {
  LayerSteps named;
  named.reserve(steps.size());
  for (const auto& step : steps) {
    std::vector<std::string>& names = named.emplace_back();
    names.reserve(step.size());
    for (int32_t l : step) names.push_back(w.names[static_cast<size_t>(l)]);
  }
  LayerBlocks blocks;
  blocks.reserve(w.names.size());
  for (size_t l = 0; l < w.names.size(); ++l) blocks.emplace_back(w.names[l], w.blocks[l]);
  const BlockStarts plan = place(named, blocks, w.total_blocks);

  std::unordered_map<std::string_view, size_t> number;
  for (size_t l = 0; l < w.names.size(); ++l) number.emplace(w.names[l], l);
  std::vector<int64_t> starts(w.names.size(), -1);
  for (const auto& [name, start] : plan) {
    auto it = number.find(name);
    if (it == number.end()) throw ValueError(std::string(what) + " placed '" + shown_name(name) +
        "', which is no planned layer");
    if (start < 0 || start > kMaxBlocks)
      throw ValueError(std::string(what) + " placed '" + shown_name(name) + "' at block " + std::to_string(start) +
                       ", outside the arena");
    starts[it->second] = start;
  }
  for (size_t l = 0; l < starts.size(); ++l)
    if (starts[l] < 0) throw ValueError(std::string(what) + " gave no start block for layer '" +
        shown_name(w.names[l]) + "'");
  return starts;
}

}  // namespace

int memory_map(LayerGraph& graph, int64_t block_size, bool opt_map,
               const std::optional<std::string>& save_map,
               const std::vector<std::string>& save_layers,
               const std::vector<std::string>& outputs, const Placements& placements) {
  if (block_size <= 0) throw ValueError("block_size must be positive");

  std::vector<std::string> saved_names;
  for (const auto& name : save_layers) {
    if (!graph.has_node(name)) {
      console::print("WARNING: specified saved layer '" + shown_name(name) + "' is not in graph");
      continue;
    }
    saved_names.push_back(name);
  }

  Walk w = walk_graph(graph, block_size);
  const size_t n = w.names.size();

  // Saved and output names stand for the buffers they use (a reshape for its source).
  std::vector<int32_t> saved, outs;
  for (const auto& name : saved_names) saved.push_back(buffer_of(w, name));
  for (const auto& name : outputs) outs.push_back(buffer_of(w, name));

  std::vector<int64_t> starts;
  int64_t block_count = 0;
  std::vector<std::vector<int32_t>> steps;
  bool used_large = false;
  int64_t min_blocks = 0;
  if (opt_map) {
    steps = live_steps(w, saved, outs);
    for (const auto& step : steps) {
      int64_t sum = 0;
      for (int32_t l : step) sum += w.blocks[static_cast<size_t>(l)];
      min_blocks = std::max(min_blocks, sum);
    }
    auto large = placements.largest_first
                     ? placed_by(placements.largest_first, "largest_first_map", steps, w)
                     : plan::largest_first_starts(steps, w.blocks, w.total_blocks, &w.names);
    const int64_t count_large = plan::block_count(large, w.blocks);
    starts = placements.greedy ? placed_by(placements.greedy, "greedy_step_map", steps, w)
                               : plan::greedy_starts(steps, w.blocks, w.total_blocks, &w.names);
    block_count = plan::block_count(starts, w.blocks);
    used_large = block_count > count_large;
    if (used_large) {
      starts = std::move(large);
      block_count = count_large;
    }
  } else if (placements.greedy) {
    // Every buffer lives from its own step to the end: step k holds layers 0..k.
    for (size_t k = 0; k < n; ++k) {
      std::vector<int32_t>& step = steps.emplace_back(k + 1);
      std::iota(step.begin(), step.end(), 0);
    }
    starts = placed_by(placements.greedy, "greedy_step_map", steps, w);
    block_count = plan::block_count(starts, w.blocks);
  } else {
    // Every buffer lives from its own step to the end: step k holds layers 0..k,
    // and the greedy placement lays them out back to back in walk order.
    starts.resize(n);
    for (size_t l = 0; l < n; ++l) {
      starts[l] = block_count;
      block_count += w.blocks[l];
    }
  }

  // The header in front of the buffers: 128 bytes per layer and one more.
  const int64_t nodes = static_cast<int64_t>(graph.number_of_nodes());
  const int64_t header = (nodes + 1) * 128;
  const int64_t offset = header / block_size + (header % block_size != 0);
  if (block_count + offset > kMaxBlocks)
    throw ValueError("The memory plan needs more blocks than a model file can address.");
  for (size_t l = 0; l < n; ++l) w.nodes[l]->attrs.set("block", Value(starts[l] + offset));
  if (opt_map) print_statistics(used_large, block_size, w.total_blocks, min_blocks, block_count);

  if (save_map) {
    MemoryMapImage image;
    image.path = *save_map;
    image.block_count = block_count;
    image.layers = w.names;
    image.blocks = w.blocks;
    image.starts = starts;
    if (opt_map) {
      image.step = [&steps](size_t k) { return steps[k]; };
    } else {
      image.step = [](size_t k) {
        std::vector<int32_t> prefix(k + 1);
        std::iota(prefix.begin(), prefix.end(), 0);
        return prefix;
      };
    }
    host().save_memory_map(image);
  }
  return static_cast<int>(block_count);
}

int memory_map(LayerGraph& graph, int64_t block_size, bool opt_map,
               const std::optional<std::string>& save_map,
               const std::vector<std::string>& save_layers) {
  std::vector<std::string> sinks;
  for (const LayerGraph::Node* node : graph.node_list())
    if (node->succ.empty()) sinks.push_back(node->name);
  return memory_map(graph, block_size, opt_map, save_map, save_layers, sinks);
}

}  // namespace ovm
