// The activation memory planner: gives the output buffer of every planned layer a
// start block in one arena of fixed-size blocks, so that buffers live at the same
// time never overlap and dead buffers are reused.
//
// A planned layer is every layer but constants, copies and reshapes; a reshape
// shares its source's buffer. Step k of the plan is the k-th planned layer of the
// graph's topological order, the order in which the writer writes the layers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/graph.h"

namespace ovm {

// Layer name and block count, in the order the walk met the layers.
using LayerBlocks = std::vector<std::pair<std::string, int64_t>>;
// One list of layer names per time step: the layers whose buffers are live then.
using LayerSteps = std::vector<std::vector<std::string>>;
// Layer name and start block (0 = first block after the header), in placement order.
using BlockStarts = std::vector<std::pair<std::string, int64_t>>;

// Placements that take the place of the planner's own (an unset one is the own):
// a writer object whose class replaces greedy_step_map or largest_first_map.
// Each receives the steps, the block counts and the arena size as the own one
// does, and must give a start to every planned layer.
struct Placements {
  using Fn = std::function<BlockStarts(const LayerSteps&, const LayerBlocks&, int64_t total_blocks)>;
  Fn greedy;
  Fn largest_first;
};

// Plans the graph's activation buffers in blocks of `block_size` bytes, stores each
// planned layer's start block (header blocks included) as its `block` attribute and
// returns the plan's block count (header not included). `opt_map` shortens every
// buffer's life to the steps that need it, keeps the better of the greedy and the
// largest-first placement and prints the statistics; `save_map` asks for the image
// of the plan; `save_layers` stay live over the whole run. `outputs` are the model's
// output layers, which stay live to the end.
int memory_map(LayerGraph& graph, int64_t block_size, bool opt_map,
               const std::optional<std::string>& save_map,
               const std::vector<std::string>& save_layers,
               const std::vector<std::string>& outputs, const Placements& placements = {});

// As above, with every layer that no other layer consumes (no out-edge) taken for an
// output: a caller that does not know the outputs must not lose one.
int memory_map(LayerGraph& graph, int64_t block_size, bool opt_map,
               const std::optional<std::string>& save_map,
               const std::vector<std::string>& save_layers);

// Walks the steps in order; at each step the layers not placed yet go into the free
// runs left by the placed ones, largest fitting layer first, at the head of a run.
BlockStarts greedy_step_map(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks,
                            int64_t total_blocks);

// Places the layers from the largest to the smallest, each at the lowest candidate
// start that is free at every step where it lives.
BlockStarts largest_first_map(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks,
                              int64_t total_blocks);

// Both placements on layers numbered 0..n-1 (steps hold layer numbers); the result
// gives each layer's start, and `order`, when given, receives the placement order.
// A layer that cannot be placed is a ValueError naming it.
namespace plan {
std::vector<int64_t> greedy_starts(const std::vector<std::vector<int32_t>>& steps,
                                   const std::vector<int64_t>& blocks, int64_t total_blocks,
                                   const std::vector<std::string>* names = nullptr,
                                   std::vector<int32_t>* order = nullptr);
std::vector<int64_t> largest_first_starts(const std::vector<std::vector<int32_t>>& steps,
                                          const std::vector<int64_t>& blocks, int64_t total_blocks,
                                          const std::vector<std::string>* names = nullptr,
                                          std::vector<int32_t>* order = nullptr);
// Largest-first rebuilding the free runs of every step a layer lives at; for any
// steps, including the ones callers of largest_first_map pass, where a life may
// have gaps. largest_first_starts takes a second path when every layer lives over
// one unbroken range of steps, as the planner's own steps always do: it works from
// the placed neighbours instead of every step's runs, which keeps plans with
// long-lived layers (outputs kept to the end) in milliseconds instead of seconds.
// The two give the same starts and order; a random test in the C++ units holds
// them to it.
std::vector<int64_t> largest_first_by_steps(const std::vector<std::vector<int32_t>>& steps,
                                            const std::vector<int64_t>& blocks, int64_t total_blocks,
                                            const std::vector<std::string>* names = nullptr,
                                            std::vector<int32_t>* order = nullptr);
// Largest start + size over the plan; 0 for an empty plan.
int64_t block_count(const std::vector<int64_t>& starts, const std::vector<int64_t>& blocks);
}  // namespace plan

}  // namespace ovm
