/*
 * Tests how layer buffers are placed in an arena of equal blocks, at two levels. The planners take
 * steps (the layers live together) and sizes in blocks; memory_map derives both from a layer graph
 * and writes each start into the node's `block` attribute. Worked cases compare whole plans, while
 * expect_disjoint checks separately that layers sharing a step do not overlap. A random test also
 * holds two largest-first implementations against each other. Tests that reach memory_map's report
 * hold a ConsoleCapture, because the console writer is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <numeric>
#include <string>

#include "core/console.h"
#include "core/errors.h"
#include "core/graph.h"
#include "model_writer/memory_plan.h"

using namespace ovm;

namespace {

using Starts = std::map<std::string, int64_t>;

// Drops the placement order so that plans compare by name. The map would hide a layer placed
// twice, so that is checked before the start is overwritten.
Starts as_map(const BlockStarts& plan) {
  Starts m;
  for (const auto& [name, start] : plan) {
    EXPECT_EQ(m.count(name), 0u) << name << " placed twice";
    m[name] = start;
  }
  return m;
}

// The size of an arena without any reuse, which the worked cases pass as the limit: 2 + 3 + 1 + 2
// = 8 for the reuse case, whose plan needs only 5.
int64_t sum(const LayerBlocks& blocks) {
  int64_t t = 0;
  for (const auto& b : blocks) t += b.second;
  return t;
}

// No two layers named in one step share a block.
void expect_disjoint(const LayerSteps& steps, const LayerBlocks& blocks, const Starts& starts) {
  std::map<std::string, int64_t> size(blocks.begin(), blocks.end());
  for (size_t k = 0; k < steps.size(); ++k)
    for (const auto& a : steps[k])
      for (const auto& b : steps[k]) {
        // A step may name a layer twice, and a layer does overlap itself.
        if (a == b) continue;
        // Ranges are half open, so a layer of 2 blocks at 0 and another at 2 are apart. Reading
        // starts with at() makes a layer that got no place throw here instead of passing with a
        // default of 0.
        const bool apart = starts.at(a) + size[a] <= starts.at(b) || starts.at(b) + size[b] <= starts.at(a);
        EXPECT_TRUE(apart) << a << " and " << b << " overlap at step " << k;
      }
}

// The steps list the layers live together, in the order that decides ties for the greedy planner;
// expected starts count from block 0, with no header.
struct PlacementCase {
  const char* what;
  LayerBlocks blocks;
  LayerSteps steps;
  Starts expected;
};

// Routes console lines into a string for the duration of a test.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    // The writer keeps a pointer to this object, so it must not outlive it; the destructor
    // replaces it.
    console::set_writer([this](std::string_view t) { text.append(t); });
  }
  ~ConsoleCapture() {
    // Installs the stdout writer, not the one that was active before, so captures must not be
    // nested.
    console::set_writer([](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stdout); });
  }
  std::string text;
};

}  // namespace

// The cases pin these rules: a step places only layers that have no start yet, a start never
// changes once given, and blocks of layers the step does not name are free for its new ones. Among
// new layers the larger come first, ties in step order.
TEST(GreedyStepMap, WorkedCases) {
  // In the remainder case a held 0 to 2 and b holds 3 and 4, so the third step finds a run of 3
  // and the space from 5. x needs 4 and goes to 5, c takes 0 and 1, and d gets the block left over
  // at 2, not the room behind x at 9.
  const std::vector<PlacementCase> cases = {
      {"no steps", {}, {}, {}},
      {"single layer", {{"a", 5}}, {{"a"}}, {{"a", 0}}},
      {"reuse of freed blocks",
       {{"a", 2}, {"b", 3}, {"c", 1}, {"d", 2}},
       {{"a"}, {"a", "b"}, {"b", "c"}, {"c", "d"}},
       {{"a", 0}, {"b", 2}, {"c", 0}, {"d", 1}}},
      {"run filled exactly",
       {{"a", 2}, {"b", 1}, {"c", 2}},
       {{"a"}, {"a", "b"}, {"b", "c"}},
       {{"a", 0}, {"b", 2}, {"c", 0}}},
      {"run too short",
       {{"a", 1}, {"b", 2}, {"c", 2}},
       {{"a"}, {"a", "b"}, {"b", "c"}},
       {{"a", 0}, {"b", 1}, {"c", 3}}},
      {"equal sizes keep step order", {{"x", 2}, {"y", 3}, {"z", 3}}, {{"x", "y", "z"}},
       {{"y", 0}, {"z", 3}, {"x", 6}}},
      {"large before small", {{"x", 4}, {"y", 1}}, {{"x", "y"}}, {{"x", 0}, {"y", 4}}},
      {"two runs served in one pass",
       {{"p", 1}, {"q", 1}, {"r", 1}, {"s", 2}, {"t", 1}},
       {{"p"}, {"p", "q"}, {"q", "r", "s", "t"}},
       {{"p", 0}, {"q", 1}, {"r", 0}, {"s", 2}, {"t", 4}}},
      {"one-block remainder served by the next pass",
       {{"a", 3}, {"b", 2}, {"c", 2}, {"x", 4}, {"d", 1}},
       {{"a"}, {"a", "b"}, {"b", "c", "x", "d"}},
       {{"a", 0}, {"b", 3}, {"c", 0}, {"x", 5}, {"d", 2}}},
      {"saved layers in the first step",
       {{"L0", 4}, {"S1", 1}, {"S2", 2}, {"L1", 3}, {"L2", 4}},
       {{"L0", "S1", "S2"}, {"L0", "L1", "S1", "S2"}, {"L1", "L2", "S1", "S2"}},
       {{"L0", 0}, {"S2", 4}, {"S1", 6}, {"L1", 7}, {"L2", 0}}},
      {"placed layer named twice", {{"a", 2}, {"b", 1}}, {{"a"}, {"a", "b", "a"}}, {{"a", 0}, {"b", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Starts got = as_map(greedy_step_map(c.steps, c.blocks, sum(c.blocks)));
    EXPECT_EQ(got, c.expected);
    expect_disjoint(c.steps, c.blocks, got);
  }
}

TEST(GreedyStepMap, PlacementOrderAndBlockCount) {
  // The saved-layer case: the first step places its layers largest first.
  const LayerBlocks blocks = {{"L0", 4}, {"S1", 1}, {"S2", 2}, {"L1", 3}, {"L2", 4}};
  const BlockStarts plan = greedy_step_map(
      {{"L0", "S1", "S2"}, {"L0", "L1", "S1", "S2"}, {"L1", "L2", "S1", "S2"}}, blocks, 14);
  std::vector<std::string> order;
  for (const auto& p : plan) order.push_back(p.first);
  EXPECT_EQ(order, (std::vector<std::string>{"L0", "S2", "S1", "L1", "L2"}));
  std::vector<int64_t> starts, sizes;
  // block_count pairs starts and sizes by index, so both are filled in the order of blocks, not in
  // placement order.
  for (const auto& [name, size] : blocks) {
    sizes.push_back(size);
    starts.push_back(as_map(plan).at(name));
  }
  // The count is the highest end: L1 covers 7 to 9, and L2 reuses 0 to 3 after L0, so 10 of the 14
  // blocks are used.
  EXPECT_EQ(plan::block_count(starts, sizes), 10);
}

TEST(GreedyStepMap, GrowingStepsLayBuffersBackToBack) {
  // Without liveness every step holds all layers made so far.
  const LayerBlocks blocks = {{"a", 3}, {"b", 1}, {"c", 7}, {"d", 2}, {"e", 1}};
  LayerSteps steps;
  std::vector<std::string> made;
  for (const auto& b : blocks) {
    made.push_back(b.first);
    // Stores a copy of the growing list, giving {a}, {a, b}, {a, b, c} and so on. Nothing is ever
    // freed, so each start is the sum of the sizes before it: 3, 3 + 1 = 4, 4 + 7 = 11, 11 + 2 =
    // 13.
    steps.push_back(made);
  }
  EXPECT_EQ(as_map(greedy_step_map(steps, blocks, sum(blocks))),
            (Starts{{"a", 0}, {"b", 3}, {"c", 4}, {"d", 11}, {"e", 13}}));
}

TEST(GreedyStepMap, Errors) {
  // A step may name only layers that have a size.
  EXPECT_THROW(greedy_step_map({{"a", "ghost"}}, {{"a", 1}}, 1), KeyError);
  // Too small an arena leaves a layer without a place: an error, never an overlap.
  EXPECT_THROW(greedy_step_map({{"a", "b"}}, {{"a", 2}, {"b", 2}}, 2), ValueError);
  // A layer of zero blocks in an empty arena is an error too, not a plan with start 0.
  EXPECT_THROW(greedy_step_map({{"a"}}, {{"a", 0}}, 0), ValueError);
}

TEST(LargestFirstMap, WorkedCases) {
  // In the last case D is placed second and shares no step with A, so it also starts at 0; B meets
  // both and goes behind the longer one at 4, C behind B at 6. In the chain, C never meets A and
  // still gets 2, not A's block 0, so the choice between free runs is part of what is pinned.
  const std::vector<PlacementCase> cases = {
      {"no layers", {}, {}, {}},
      {"one layer fills the arena", {{"X", 3}}, {{"X"}}, {{"X", 0}}},
      {"never live together", {{"A", 2}, {"B", 2}}, {{"A"}, {"B"}}, {{"A", 0}, {"B", 0}}},
      {"live together", {{"A", 2}, {"B", 2}}, {{"A"}, {"B", "A"}}, {{"A", 0}, {"B", 2}}},
      {"chain of equal layers",
       {{"A", 1}, {"B", 1}, {"C", 1}},
       {{"A"}, {"B", "A"}, {"C", "B"}},
       {{"A", 0}, {"B", 1}, {"C", 2}}},
      {"largest first reuses a dead layer's blocks",
       {{"A", 4}, {"B", 2}, {"C", 2}, {"D", 3}},
       {{"A"}, {"B", "A"}, {"C", "A", "B"}, {"D", "B", "C"}},
       {{"A", 0}, {"D", 0}, {"B", 4}, {"C", 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Starts got = as_map(largest_first_map(c.steps, c.blocks, sum(c.blocks)));
    EXPECT_EQ(got, c.expected);
    expect_disjoint(c.steps, c.blocks, got);
  }
  // Placement order: by decreasing size, ties in layer order.
  const BlockStarts plan = largest_first_map({{"A"}, {"B", "A"}, {"C", "A", "B"}, {"D", "B", "C"}},
                                             {{"A", 4}, {"B", 2}, {"C", 2}, {"D", 3}}, 11);
  std::vector<std::string> order;
  for (const auto& p : plan) order.push_back(p.first);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "D", "B", "C"}));
}

TEST(LargestFirstMap, Errors) {
  EXPECT_THROW(largest_first_map({{"a", "ghost"}}, {{"a", 1}}, 1), KeyError);
  // A layer that no step names has no candidate start.
  EXPECT_THROW(largest_first_map({{"a"}}, {{"a", 1}, {"b", 1}}, 2), ValueError);
}

TEST(Placements, RandomUnbrokenLivesAgreeWithStepByStepPlacement) {
  // Steps as the planner builds them: each layer live over one unbroken range,
  // some layers (saved ones) live at every step. The fast largest-first path must
  // give the plan that rebuilding every step's free runs gives.
  uint64_t seed = 12345;
  auto next = [&seed](uint64_t n) {
    // The unsigned product wraps modulo 2^64 by definition, and the seed is fixed, so a failing
    // round can be repeated. The upper bits are used because the low bits of such a generator
    // repeat after short periods.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  for (int round = 0; round < 400; ++round) {
    const size_t n = 1 + next(40);
    std::vector<int64_t> blocks(n);
    std::vector<size_t> first(n), last(n);
    for (size_t i = 0; i < n; ++i) {
      // Sizes are 1 to 4 in odd rounds and 1 to 12 in even ones; the narrow range produces many
      // ties, where the order of placement matters most.
      blocks[i] = 1 + static_cast<int64_t>(next(round % 2 ? 4 : 12));
      const bool saved = next(10) == 0;
      first[i] = saved ? 0 : i;
      // An ordinary layer is made at its own step i and lives up to 6 steps longer, or to the end
      // about one time in eight. The clamp keeps the last step inside the array.
      last[i] = saved || next(8) == 0 ? n - 1 : std::min(n - 1, i + next(7));
    }
    std::vector<std::vector<int32_t>> steps(n);
    for (size_t k = 0; k < n; ++k) {
      // The layer made in step k leads the step and is skipped below, so no step names a layer
      // twice.
      steps[k].push_back(static_cast<int32_t>(k));
      for (size_t i = 0; i < n; ++i)
        if (i != k && first[i] <= k && k <= last[i]) steps[k].push_back(static_cast<int32_t>(i));
    }
    const int64_t total = std::accumulate(blocks.begin(), blocks.end(), int64_t{0});
    std::vector<int32_t> fast_order, slow_order;
    const auto fast = plan::largest_first_starts(steps, blocks, total, nullptr, &fast_order);
    const auto slow = plan::largest_first_by_steps(steps, blocks, total, nullptr, &slow_order);
    ASSERT_EQ(fast, slow) << "round " << round;
    // The order is compared as well, since equal starts alone would not show that ties were broken
    // alike.
    ASSERT_EQ(fast_order, slow_order);
    const auto greedy = plan::greedy_starts(steps, blocks, total);
    // The greedy plan may rightly differ from the largest-first one, so it is only checked for
    // overlaps.
    for (const auto* starts : {&fast, &greedy})
      for (const auto& step : steps)
        for (int32_t a : step)
          for (int32_t b : step) {
            if (a == b) continue;
            const int64_t sa = (*starts)[static_cast<size_t>(a)], sb = (*starts)[static_cast<size_t>(b)];
            ASSERT_TRUE(sa + blocks[static_cast<size_t>(a)] <= sb || sb + blocks[static_cast<size_t>(b)] <= sa)
                << "round " << round << ": layers " << a << " and " << b << " overlap";
          }
  }
}

// ---- memory_map ------------------------------------------------------------------

namespace {

// No datatype is set, and memory_map then counts 4 bytes an element: {1, 512} takes 2048 bytes, or
// 2 blocks of 1024.
Attributes layer(const char* op, IntList shape, std::initializer_list<Attributes::Entry> more = {}) {
  Attributes a{{"op", op}, {"output_shape", std::move(shape)}};
  for (const auto& e : more) a.set(e.first, e.second);
  return a;
}

// P (input) -> A -> B -> R (reshape of B); C = add(A, R); output C.
LayerGraph residual_graph() {
  LayerGraph g;
  g.add_node("P", layer("external", {1, 512}));                      // 2 blocks
  g.add_node("A", layer("relu", {1, 1024}, {{"input", "P"}}));       // 4 blocks
  g.add_node("B", layer("tanh", {1, 1024}, {{"x", "A"}}));           // 4 blocks
  // R gets no buffer of its own. Its reader C really reads B's blocks, so B has to stay live until
  // C has run.
  g.add_node("R", {{"op", "reshape"}, {"input", "B"}, {"output_shape", IntList{1024}}});
  g.add_node("C", layer("add", {4, 256}, {{"x", "A"}, {"y", "R"}}));  // 4 blocks
  g.add_edge("P", "A");
  g.add_edge("A", "B");
  g.add_edge("B", "R");
  g.add_edge("A", "C");
  g.add_edge("R", "C");
  return g;
}

// The stored start includes the header blocks, whereas the count memory_map returns leaves them
// out.
int64_t block_of(const LayerGraph& g, const char* name) { return g.attrs(name).at("block").as_int(); }

}  // namespace

TEST(MemoryMap, ResidualJoinWithLiveness) {
  LayerGraph g = residual_graph();
  ConsoleCapture out;
  const int count = memory_map(g, 1024, true, std::nullopt, {}, {"C"});
  // Steps [P], [A, P], [B, A], [C, A, B]; the busiest needs 12 blocks. The greedy
  // plan needs 14 (C finds no room below A and B), largest first 12. 5 nodes: 1
  // header block.
  EXPECT_EQ(count, 12);
  // Saved is (14 - 12) / 14 = 14.29%; the plan equals the busiest step's 12 blocks, hence 0.00%
  // above the minimum.
  EXPECT_EQ(out.text,
            "Used Largest First Planning\nMax Blocks: 14 (blocks of 1024 bytes)\nMin Blocks: 12\nCurrent Blocks: 12\n"
            "Memory Saved: 14.29%\nPercent Above Min: 0.00%\n");
  EXPECT_EQ(block_of(g, "A"), 1 + 0);
  EXPECT_EQ(block_of(g, "B"), 1 + 4);
  EXPECT_EQ(block_of(g, "C"), 1 + 8);
  EXPECT_EQ(block_of(g, "P"), 1 + 4);  // dead before B is made
  EXPECT_FALSE(g.attrs("R").contains("block"));
}

TEST(MemoryMap, WithoutOptMapBuffersLieBackToBack) {
  LayerGraph g = residual_graph();
  ConsoleCapture out;
  // Without liveness the sizes just add up, 2 + 4 + 4 + 4 = 14. Behind one header block the starts
  // are 1, 3, 7 and 11, and no report is printed.
  EXPECT_EQ(memory_map(g, 1024, false, std::nullopt, {}, {"C"}), 14);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(block_of(g, "P"), 1);
  EXPECT_EQ(block_of(g, "A"), 3);
  EXPECT_EQ(block_of(g, "B"), 7);
  EXPECT_EQ(block_of(g, "C"), 11);
}

TEST(MemoryMap, BufferSizes) {
  struct SizeCase {
    IntList shape;
    Value datatype;  // None: no datatype attribute
    int64_t blocks;
  };
  // Sizes round up to whole blocks: 257 floats are 1028 bytes and take 2. An empty shape is one
  // element, not none. Int16 and Float16 count 4 bytes an element like Float32, which is why 1024
  // of them take 4 blocks.
  const std::vector<SizeCase> cases = {
      {{1, 224, 224, 3}, None{}, 588},       {{1, 224, 224, 3}, DType::Int8, 147},
      {{1, 256}, DType::Float32, 1},         {{1, 257}, DType::Float32, 2},
      {{1, 10}, None{}, 1},                  {{}, None{}, 1},
      {{1, 1024}, DType::Int16, 4},          {{1, 1024}, DType::UInt8, 1},
      {{1, 1024}, DType::Int64, 8},          {{1, 1024}, DType::Float64, 8},
      {{1, 1024}, DType::Float16, 4},        {{1, 1024}, DType::Complex128, 16},
  };
  for (const auto& c : cases) {
    LayerGraph g;
    Attributes a = layer("external", c.shape);
    if (!c.datatype.is_none()) a.set("datatype", c.datatype);
    g.add_node("x", a);
    ConsoleCapture out;
    EXPECT_EQ(memory_map(g, 1024, false, std::nullopt, {}, {"x"}), c.blocks);
  }
}

TEST(MemoryMap, HeaderBlocks) {
  // 100 nodes: ceil(101 * 128 / 1024) = 13 header blocks.
  LayerGraph g;
  g.add_node("in", layer("external", {1, 8}));
  auto constant = [](int i) { return std::string("c").append(std::to_string(i)); };
  // Constants get no blocks in the arena, yet each still counts as a node for the header.
  for (int i = 1; i < 100; ++i) g.add_node(constant(i), {{"op", "constant"}});
  ConsoleCapture out;
  // The 8 floats fit in one block, and only that block is returned; the 13 header blocks show up
  // in the start below.
  EXPECT_EQ(memory_map(g, 1024, true, std::nullopt, {}, {"in"}), 1);
  EXPECT_EQ(block_of(g, "in"), 13);
  for (int i = 1; i < 100; ++i) EXPECT_FALSE(g.attrs(constant(i)).contains("block"));
}

TEST(MemoryMap, Errors) {
  // An extent of zero is refused with the same message as a negative one.
  for (IntList shape : {IntList{1, 0, 8}, IntList{-1, 8}}) {
    LayerGraph g = residual_graph();
    g.attrs("B").set("output_shape", shape);
    ConsoleCapture out;
    try {
      memory_map(g, 1024, true, std::nullopt, {}, {"C"});
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "Found negative value for output shape in node B. Check that you are using the "
                   "correct default shape.");
    }
    // P comes before B in the step order, so its missing `block` shows that the bad shape is found
    // before P is marked.
    EXPECT_FALSE(g.attrs("P").contains("block"));
  }
  {
    // Extents whose product overflows are refused, not wrapped.
    LayerGraph g;
    // The product is 2^80, which would wrap to 0 in 64 bits and look like a tiny buffer.
    g.add_node("x", layer("external", {INT64_C(1) << 40, INT64_C(1) << 40}));
    EXPECT_THROW(memory_map(g, 1024, true, std::nullopt, {}, {"x"}), ValueError);
  }
  {
    LayerGraph g;
    // A layer that needs a buffer but has no output_shape is a KeyError, not a default size.
    g.add_node("x", {{"op", "external"}});
    EXPECT_THROW(memory_map(g, 1024, true, std::nullopt, {}, {"x"}), KeyError);
  }
  {
    LayerGraph g = residual_graph();
    EXPECT_THROW(memory_map(g, 0, true, std::nullopt, {}, {"C"}), ValueError);
  }
  {
    // Reshapes that lead into each other never reach a source.
    LayerGraph g;
    // No edges are added; the loop exists only in the `input` attributes, which are what is
    // followed to find the layer owning the buffer.
    g.add_node("r1", {{"op", "reshape"}, {"input", "r2"}});
    g.add_node("r2", {{"op", "reshape"}, {"input", "r1"}});
    EXPECT_THROW(memory_map(g, 1024, true, std::nullopt, {}, {}), ValueError);
  }
}

TEST(MemoryMap, SavedLayersAndWarnings) {
  LayerGraph g = residual_graph();
  ConsoleCapture out;
  // R stands for B; P is saved and lives throughout.
  const int count = memory_map(g, 1024, true, std::nullopt, {"nope", "R", "P"}, {"C"});
  // Only the first line is compared, because the planning report follows it in the same text.
  EXPECT_EQ(out.text.substr(0, out.text.find('\n') + 1),
            "WARNING: specified saved layer 'nope' is not in graph\n");
  // Every step holds P and B, so C cannot reuse P: 2 + 4 + 4 + 4 blocks.
  EXPECT_EQ(count, 14);
}

TEST(MemoryMap, CopyKeepsItsInputUntilItRuns) {
  // a -> b -> c -> d, and a copy of a that runs after c.
  LayerGraph g;
  g.add_node("a", layer("external", {1, 256}));
  g.add_node("b", layer("relu", {1, 256}, {{"input", "a"}}));
  g.add_node("c", layer("relu", {1, 256}, {{"input", "b"}}));
  g.add_node("v", layer("variable", {1, 256}));
  // cp writes into v and so needs no buffer of its own.
  g.add_node("cp", {{"op", "copy"}, {"input", "a"}, {"target", "v"}});
  g.add_node("d", layer("relu", {1, 256}, {{"input", "c"}}));
  g.add_edge("a", "b");
  g.add_edge("b", "c");
  // cp takes no data from c. This edge only makes it run after c, which stretches the life of a
  // beyond b, its other reader.
  g.add_edge("c", "cp");
  g.add_edge("a", "cp");
  g.add_edge("c", "d");
  const auto order = g.topological_sort();
  // The checks below prove something only if cp runs after c, so a different order stops the test
  // here.
  ASSERT_EQ(order, (std::vector<std::string>{"a", "v", "b", "c", "cp", "d"}));
  ConsoleCapture out;
  memory_map(g, 1024, true, std::nullopt, {"v"}, {"d"});
  // a is live through c's step, so c must not take a's block.
  EXPECT_NE(block_of(g, "c"), block_of(g, "a"));
  EXPECT_NE(block_of(g, "b"), block_of(g, "a"));
  EXPECT_FALSE(g.attrs("cp").contains("block"));
}

TEST(MemoryMap, FiveArgumentFormKeepsUnconsumedLayers) {
  // Two outputs: a's buffer is an output nothing else reads.
  LayerGraph g;
  g.add_node("in", layer("external", {1, 256}));
  g.add_node("a", layer("relu", {1, 256}, {{"input", "in"}}));
  g.add_node("b", layer("relu", {1, 256}, {{"input", "in"}}));
  g.add_node("c", layer("relu", {1, 256}, {{"input", "b"}}));
  g.add_edge("in", "a");
  g.add_edge("in", "b");
  g.add_edge("b", "c");
  ConsoleCapture out;
  // This form names no outputs, so a layer that nothing consumes has to be kept to the end.
  // Otherwise c, made after a, could be given its block and overwrite a result.
  memory_map(g, 1024, true, std::nullopt, {});
  EXPECT_NE(block_of(g, "a"), block_of(g, "c"));
  EXPECT_NE(block_of(g, "a"), block_of(g, "b"));
}

TEST(MemoryMap, ImageNeedsTheHost) {
  LayerGraph g = residual_graph();
  ConsoleCapture out;
  // A path in place of nullopt also asks for an image; here that request ends in ImportError
  // instead of being dropped silently.
  EXPECT_THROW(memory_map(g, 1024, true, std::string("/tmp/x.png"), {}, {"C"}), ImportError);
}
