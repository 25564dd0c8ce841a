#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph.h"

using namespace ovm;
using Names = std::vector<std::string>;

// A caller that looked a record up keeps reading it while a hold lasts, even
// when the node is removed meanwhile; its place is reused only afterwards.
TEST(LayerGraph, RemovedRecordStaysReadableWhileHeld) {
  LayerGraph g;
  g.add_node("dims", {{"output_shape", IntList{3}}});
  g.add_edge("dims", "fill");
  const Attributes* held = nullptr;
  {
    LayerGraph::RecordHold hold(g);
    held = &g.attrs("dims");
    g.remove_node("dims");
    g.add_node("later", {{"op", "constant"}});  // takes no removed node's place
    EXPECT_FALSE(g.has_node("dims"));
    EXPECT_EQ(held->at("output_shape").as_ints(), (IntList{3}));
    // a removed node's name can be added again, as a node of its own
    g.add_edge("dims", "fill");
    EXPECT_TRUE(g.attrs("dims").empty());
    EXPECT_EQ(held->at("output_shape").as_ints(), (IntList{3}));
  }
  EXPECT_EQ(g.nodes(), (Names{"fill", "later", "dims"}));
  EXPECT_EQ(g.predecessors("fill"), (Names{"dims"}));
}
