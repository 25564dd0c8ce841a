#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <set>

#include "core/console.h"
#include "core/graph.h"
#include "optimizer/optimizer.h"

using namespace ovm;
using Names = std::vector<std::string>;

TEST(LayerGraph, NodeAndEdgeOrder) {
  LayerGraph g;
  g.add_node("a", {{"op", "external"}});
  g.add_edge("a", "c");
  g.add_edge("b", "c");
  g.add_edge("a", "b");
  g.add_edge("a", "c");  // re-adding keeps its place
  EXPECT_EQ(g.nodes(), (Names{"a", "c", "b"}));
  EXPECT_EQ(g.successors("a"), (Names{"c", "b"}));
  EXPECT_EQ(g.predecessors("c"), (Names{"a", "b"}));
  g.add_node("a", {{"output_shape", IntList{1, 2}}});
  EXPECT_EQ(g.nodes().front(), "a");
  EXPECT_EQ(g.attrs("a").op(), "external");
}

TEST(LayerGraph, RelabelMovesToEndAndReaddsEdges) {
  LayerGraph g;
  g.add_edge("x", "m");
  g.add_edge("m", "y");
  g.add_edge("x", "z");
  g.relabel("m", "m2");
  EXPECT_EQ(g.nodes(), (Names{"x", "y", "z", "m2"}));
  EXPECT_EQ(g.successors("x"), (Names{"z", "m2"}));
  EXPECT_EQ(g.successors("m2"), (Names{"y"}));
}

TEST(LayerGraph, TopologicalSortByGenerations) {
  LayerGraph g;
  g.add_edge("a", "c");
  g.add_edge("b", "c");
  g.add_edge("a", "d");
  g.add_edge("c", "e");
  g.add_edge("d", "e");
  EXPECT_EQ(g.topological_sort(), (Names{"a", "b", "d", "c", "e"}));
  g.add_edge("e", "a");
  EXPECT_THROW(g.topological_sort(), GraphUnfeasible);
}

TEST(LayerGraph, UniqueNameSkipsTakenSuffixes) {
  LayerGraph g;
  g.add_node("conv_zero_bias");
  g.add_node("conv_zero_bias_1");
  EXPECT_EQ(g.unique_name("conv_zero_bias"), "conv_zero_bias_2");
  EXPECT_EQ(g.unique_name("free"), "free");
}

TEST(Rewire, OnlyInputReferencesMove) {
  Optimizer o;
  LayerGraph& g = *o.graph;
  g.add_node("relu", {{"op", "relu"}});
  g.add_node("other", {{"op", "relu"}});
  g.add_node("conv", {{"op", "conv"}, {"input", "relu"}, {"activation", "relu"}});
  g.add_node("cat", {{"op", "concat"}, {"values", StringList{"relu", "x", "relu"}}});
  g.add_edge("relu", "conv");
  g.add_edge("relu", "cat");
  o.rewire_out_edges("relu", "other");
  EXPECT_EQ(g.attrs("conv").str("input"), "other");
  EXPECT_EQ(g.attrs("conv").str("activation"), "relu");
  EXPECT_EQ(g.attrs("cat").at("values").as_strings(), (Names{"other", "x", "other"}));
  EXPECT_EQ(g.successors("other"), (Names{"conv", "cat"}));
  EXPECT_EQ(g.out_degree("relu"), 0u);
}

// Removals leave holes in the node order that are compacted now and then; node
// handles and the order must survive it.
TEST(LayerGraph, HandlesAndOrderSurviveCompaction) {
  LayerGraph g;
  for (int i = 0; i < 300; ++i) g.add_node("n" + std::to_string(i), {{"i", i}});
  for (int i = 1; i < 300; ++i) g.add_edge("n" + std::to_string(i - 1), "n" + std::to_string(i));
  LayerGraph::Node* kept = g.find("n299");
  Names expected;
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0 || i == 299)
      expected.push_back("n" + std::to_string(i));
    else
      g.remove_node("n" + std::to_string(i));
  }
  g.add_node("late");
  expected.push_back("late");
  EXPECT_EQ(g.nodes(), expected);
  EXPECT_EQ(g.find("n299"), kept);
  EXPECT_EQ(kept->attrs.at("i").as_int(), 299);
  EXPECT_EQ(g.topological_sort(), expected);  // no edges left: node order
  g.relabel("n0", "first");
  EXPECT_EQ(g.nodes().back(), "first");
  EXPECT_EQ(g.number_of_nodes(), expected.size());
}

TEST(LayerGraph, CopyIsIndependent) {
  LayerGraph g;
  g.add_node("c", {{"op", "concat"}, {"values", StringList{"a", "b"}}});
  g.add_edge("a", "c");
  g.add_edge("b", "c");
  LayerGraph h(g);
  h.attrs("c").at("values") = StringList{"x"};
  h.remove_edge("a", "c");
  h.add_node("d");
  EXPECT_EQ(g.attrs("c").at("values").as_strings(), (Names{"a", "b"}));
  EXPECT_EQ(g.predecessors("c"), (Names{"a", "b"}));
  EXPECT_FALSE(g.has_node("d"));
  g.clear();
  EXPECT_EQ(h.nodes(), (Names{"c", "a", "b", "d"}));
  EXPECT_EQ(h.predecessors("c"), (Names{"b"}));
}

TEST(LayerGraph, RelabelNodesRunsChainsLastFirst) {
  LayerGraph g;
  g.add_node("a", {{"op", "relu"}});
  g.add_node("b", {{"op", "tanh"}});
  g.add_edge("a", "b");
  g.add_edge("b", "c");
  // b -> c first, then a -> b: nothing is merged
  g.relabel_nodes({{"a", "b"}, {"b", "c"}});
  EXPECT_EQ(g.nodes(), (Names{"c", "b"}));
  EXPECT_EQ(g.attrs("b").op(), "relu");
  EXPECT_EQ(g.attrs("c").op(), "tanh");
  EXPECT_EQ(g.edges(), (std::vector<std::pair<std::string, std::string>>{{"c", "c"}, {"b", "c"}}));

  LayerGraph cyc;
  cyc.add_edge("a", "b");
  EXPECT_THROW(cyc.relabel_nodes({{"a", "b"}, {"b", "a"}}), GraphUnfeasible);
  EXPECT_EQ(cyc.nodes(), (Names{"a", "b"}));
  EXPECT_EQ(cyc.successors("a"), (Names{"b"}));

  LayerGraph src;
  src.add_edge("x", "y");
  src.add_edge("z", "y");
  LayerGraph merged = src.relabeled_copy({{"z", "x"}});
  EXPECT_EQ(merged.nodes(), (Names{"x", "y"}));
  EXPECT_EQ(merged.predecessors("y"), (Names{"x"}));
  EXPECT_EQ(src.nodes(), (Names{"x", "y", "z"}));
}

// Readers written in C++ may leave plain values under np_tensor; the table gets
// what NumPy's asarray would make of them.
TEST(Optimizer, PopulateTensorsConvertsPlainValues) {
  auto g = std::make_shared<LayerGraph>();
  g->add_node("i", {{"op", "constant"}, {"np_tensor", IntList{1, 2, 3}}});
  g->add_node("r", {{"op", "constant"}, {"np_tensor", RealList{0.5}}});
  g->add_node("x", {{"op", "external"}});
  g->add_node("b", {{"np_tensor", true}});
  g->add_node("s", {{"np_tensor", 7}});
  Optimizer o(ImportResult{g, {"x"}, {"i"}});
  EXPECT_EQ(o.tensors->keys(), (Names{"i", "r", "b", "s"}));
  EXPECT_EQ(o.tensors->at("i").dtype(), DType::Int64);
  EXPECT_EQ(o.tensors->at("i").shape(), (Shape{3}));
  EXPECT_EQ(o.tensors->at("r").dtype(), DType::Float64);
  EXPECT_EQ(o.tensors->at("b").dtype(), DType::Bool);
  EXPECT_EQ(o.tensors->at("s").shape(), Shape{});
  for (LayerGraph::Node* n : g->node_list()) EXPECT_FALSE(n->attrs.contains("np_tensor"));
  EXPECT_EQ(g->attrs("i").op(), "constant");

  auto bad = std::make_shared<LayerGraph>();
  bad->add_node("first", {{"np_tensor", 1.0}});
  bad->add_node("n", {{"np_tensor", None{}}});
  EXPECT_THROW((void)Optimizer(ImportResult{bad, {}, {}}), TypeError);
  EXPECT_FALSE(bad->attrs("first").contains("np_tensor"));
}

// The dump reads one console line per layer shown and stops at end of input.
TEST(Optimizer, PrintNetworkReadsOneLinePerLayerShown) {
  Optimizer o;
  o.graph->add_node("w", {{"op", "constant"}});
  o.graph->add_node("x", {{"op", "external"}});
  o.graph->add_edge("w", "y");
  o.graph->attrs("y").set("op", "add");
  std::string out;
  int lines = 0, available = 0;
  console::set_writer([&](std::string_view t) { out += t; });
  console::set_reader([&]() -> std::optional<std::string> {
    if (available == 0) return std::nullopt;
    --available;
    ++lines;
    return std::string();
  });
  available = 10;
  o.print_network(false, true);
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(out.rfind("x\n", 0), 0u);
  EXPECT_EQ(out.find("w\n"), std::string::npos);
  EXPECT_NE(out.find("\n\n\n"), std::string::npos);
  available = 1;
  EXPECT_THROW(o.print_network(), EOFError);
  console::set_writer([](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stdout); });
  console::set_reader([]() -> std::optional<std::string> { return std::nullopt; });
}

// Random edits of the kind passes make while walking (a node bypassed: its
// consumers move to its producer's producer, or lose the edge altogether), each
// followed by the rest of the walk: what is left must always be the tail of a
// fresh topological_sort, and what came before only nodes already walked.
TEST(TopologicalWalk, FollowsLocalEditsLikeAFreshSort) {
  for (unsigned seed = 0; seed < 60; ++seed) {
    std::mt19937 rng(seed);
    const int n = 20 + static_cast<int>(seed);
    std::vector<std::pair<int, int>> edges;
    for (int v = 1; v < n; ++v)
      for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) edges.emplace_back(static_cast<int>(rng() % v), v);
    std::shuffle(edges.begin(), edges.end(), rng);
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    LayerGraph g;
    for (int i : order) g.add_node("n" + std::to_string(i));
    for (auto [u, v] : edges) g.add_edge("n" + std::to_string(u), "n" + std::to_string(v));

    TopologicalWalk walk(g);
    std::set<std::string> seen;
    for (int edits = 0; edits < 8; ++edits) {
      for (int steps = static_cast<int>(rng() % 6); steps > 0 && walk.current(); --steps) {
        seen.insert(walk.current()->name);
        walk.advance();
      }
      LayerGraph::Node* f = walk.current();
      if (!f || f->succ.empty() || f->pred.empty()) continue;
      LayerGraph::Node* s = f->succ[rng() % f->succ.size()];
      LayerGraph::Node* p = f->pred.front();
      std::vector<LayerGraph::Node*> touched{p};
      touched.insert(touched.end(), f->pred.begin(), f->pred.end());
      touched.insert(touched.end(), s->pred.begin(), s->pred.end());
      walk.rewind(touched);
      const std::vector<std::string> consumers = g.successors(s->name);
      const bool drop = rng() % 5 == 0;  // consumers keep no edge: may make new sources
      for (const auto& c : consumers)
        if (!drop) g.add_edge(p->name, c);
      walk.forget(s);
      g.remove_node(s->name);
      for (const auto& c : consumers) walk.recount(g.find(c));

      const Names fresh = g.topological_sort();
      ASSERT_NE(walk.current(), nullptr);
      auto at = std::find(fresh.begin(), fresh.end(), walk.current()->name);
      ASSERT_NE(at, fresh.end());
      for (auto it = fresh.begin(); it != at; ++it) EXPECT_TRUE(seen.count(*it)) << "seed " << seed << " " << *it;
      TopologicalWalk probe = walk;
      Names rest;
      for (; probe.current(); probe.advance()) rest.push_back(probe.current()->name);
      EXPECT_EQ(rest, Names(at, fresh.end())) << "seed " << seed << " edit " << edits;
    }
  }
}

// A scan that rechecks passed nodes visits them in node order before going on,
// also after removals made the graph close its holes (which renumbers slots),
// and a removed cursor hands over to the node after it.
TEST(NodeScan, RevisitsPassedNodesInOrderAcrossCompaction) {
  LayerGraph g;
  for (int i = 0; i < 300; ++i) g.add_node("n" + std::to_string(i));
  Names visited;
  bool edited = false;
  NodeScan scan(g);
  while (LayerGraph::Node* n = scan.current()) {
    visited.push_back(n->name);
    if (n->name == "n200" && !edited) {
      edited = true;
      scan.recheck(g.find("n10"));
      scan.recheck(g.find("n5"));
      scan.recheck(g.find("n250"));  // not passed yet: no extra visit
      scan.recheck(g.find("n30"));   // removed below before its visit
      for (int i = 20; i < 190; ++i) {
        scan.forget(g.find("n" + std::to_string(i)));
        g.remove_node("n" + std::to_string(i));
      }
      continue;  // matched: n200 is looked at again
    }
    if (n->name == "n260") {
      scan.forget(n);
      g.remove_node("n260");
      continue;
    }
    scan.advance();
  }
  Names expected;
  for (int i = 0; i <= 200; ++i) expected.push_back("n" + std::to_string(i));
  for (const char* again : {"n5", "n10", "n200"}) expected.push_back(again);
  for (int i = 201; i < 300; ++i) expected.push_back("n" + std::to_string(i));
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(g.number_of_nodes(), 300u - 170u - 1u);
}

// The name index under many additions and removals (its deletion moves later
// entries back into the gap): every name stays findable until removed, and a
// removed node's place leaves nothing to the node that takes it.
TEST(LayerGraph, NameIndexSurvivesChurn) {
  // A small set of names keeps the table small, so probe runs often wrap
  // around its end; a large one makes it grow.
  for (int names : {60, 3000}) {
    std::mt19937 rng(7);
    LayerGraph g;
    std::set<std::string> alive;
    for (int step = 0; step < 20000; ++step) {
      std::string name = "n" + std::to_string(rng() % names);
      if (rng() % 4 == 0 && alive.count(name)) {
        g.remove_node(name);
        alive.erase(name);
      } else if (alive.count(name)) {
        g.add_node(name);
      } else {
        // A new node (often in the place of a removed one) has only its own
        // record and no edges.
        std::string op = "s" + std::to_string(step);
        g.add_node(name, Attributes{{"op", op}});
        ASSERT_EQ(g.attrs(name).size(), 1u);
        ASSERT_EQ(g.attrs(name).op(), op);
        ASSERT_TRUE(g.successors(name).empty() && g.predecessors(name).empty());
        if (!alive.empty()) g.add_edge(*alive.begin(), name);
        alive.insert(name);
      }
      if (step % 97 == 0) {
        ASSERT_EQ(g.number_of_nodes(), alive.size());
        for (int i = 0; i < names; ++i) {
          std::string probe = "n" + std::to_string(i);
          ASSERT_EQ(g.has_node(probe), alive.count(probe) == 1) << probe;
        }
      }
    }
  }
}

// Removing several out-edges at once leaves what removing them one by one
// would: the other successors in order, the consumers' other producers in order.
TEST(LayerGraph, RemoveEdgesAtOnceMatchesOneByOne) {
  auto make = [] {
    LayerGraph g;
    for (const char* v : {"a", "b", "c", "d", "e"}) g.add_edge("u", v);
    g.add_edge("p", "b");
    g.add_edge("u", "x");
    g.remove_edge("u", "x");  // x stays, without the edge
    return g;
  };
  LayerGraph one = make(), all = make();
  for (const char* v : {"d", "b"}) one.remove_edge("u", v);
  all.remove_edges(all.find("u"), {all.find("d"), all.find("b"), all.find("x"), all.find("b")});
  EXPECT_EQ(all.successors("u"), (Names{"a", "c", "e"}));
  EXPECT_EQ(all.edges(), one.edges());
  for (const char* v : {"a", "b", "c", "d", "e", "x"}) EXPECT_EQ(all.predecessors(v), one.predecessors(v)) << v;
}

TEST(LayerGraph, HandOverConsumersKeepsEachConsumersInputOrder) {
  LayerGraph g;
  for (const char* n : {"k", "copy", "x", "p", "q", "r"}) g.add_node(n);
  g.add_edge("k", "r");     // r already reads k
  g.add_edge("copy", "p");  // p reads the copy first, then x
  g.add_edge("x", "p");
  g.add_edge("x", "q");  // q reads x first, then the copy
  g.add_edge("copy", "q");
  g.add_edge("copy", "r");
  g.hand_over_consumers(g.find("copy"), g.find("k"));
  EXPECT_EQ(g.successors("copy"), Names{});
  EXPECT_EQ(g.successors("k"), (Names{"r", "p", "q"}));
  EXPECT_EQ(g.predecessors("p"), (Names{"k", "x"}));
  EXPECT_EQ(g.predecessors("q"), (Names{"x", "k"}));
  EXPECT_EQ(g.predecessors("r"), Names{"k"});
  EXPECT_EQ(g.number_of_edges(), 5u);
}
