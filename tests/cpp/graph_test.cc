#include <gtest/gtest.h>

#include "core/graph.h"
#include "core/op_catalogue.h"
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
