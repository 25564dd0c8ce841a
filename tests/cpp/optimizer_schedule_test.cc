#include <gtest/gtest.h>

#include "core/graph.h"
#include "optimizer/optimizer.h"
#include "optimizer/schedule.h"

using namespace ovm;

// Without a caller's object the fields are the options, and the schedule runs
// the built passes; the last step leaves every zero point an int32 array.
TEST(Schedule, RunsBuiltPassesWithoutACallersObject) {
  auto g = std::make_shared<LayerGraph>();
  g->add_node("x", {{"op", "external"}, {"output_shape", IntList{1, 2}}, {"zero_point", IntList{3}}});
  Optimizer o(ImportResult{g, {"x"}, {"x"}});
  EXPECT_FALSE(o.call_pass("no_such_pass"));
  o.optimize();
  EXPECT_TRUE(o.optimized);
  const Value& zero = g->attrs("x").at("zero_point");
  ASSERT_TRUE(zero.is<Tensor>());
  EXPECT_EQ(zero.as_tensor().dtype(), DType::Int32);

  // A second optimize() runs nothing.
  g->attrs("x").set("zero_point", IntList{4});
  o.optimize();
  EXPECT_TRUE(g->attrs("x").at("zero_point").is<IntList>());
}
