// The record of operators a reader could not convert, and the error text it
// gives for results they left without a layer.
#include <gtest/gtest.h>

#include "core/unsupported_ops.h"

namespace ovm {
namespace {

const std::string kPrefix = "the model uses operators this converter does not support: ";

TEST(UnsupportedOps, NamesEveryUnsupportedTypeOnceInModelOrder) {
  UnsupportedOps ops;
  ops.add("MIRROR_PAD", {"x"}, {"p"});
  ops.add("CUSTOM (Foo)", {"x"}, {"f"});
  ops.add("MIRROR_PAD", {"f"}, {"q"});
  // Reported after the failing operator, without results of its own.
  ops.add("SELECT_V2", {}, {});
  EXPECT_EQ(ops.all_labels(), (std::vector<std::string>{"MIRROR_PAD", "CUSTOM (Foo)", "SELECT_V2"}));
  // Behind `p` stands only the first, but the error names all of them.
  EXPECT_EQ(ops.causes({"p"}), std::vector<std::string>{"MIRROR_PAD"});
  EXPECT_EQ(ops.explain({"p"}), kPrefix + "MIRROR_PAD, CUSTOM (Foo), SELECT_V2");
}

TEST(UnsupportedOps, FollowsUnsupportedProducersBackAndIgnoresOtherResults) {
  UnsupportedOps ops;
  ops.add("Erf", {"c"}, {"e"});
  ops.add("HardSigmoid", {"e"}, {"h"});
  EXPECT_EQ(ops.causes({"h"}), (std::vector<std::string>{"Erf", "HardSigmoid"}));
  // A missing result no recorded operator left so has no explanation here.
  EXPECT_EQ(ops.explain({"elsewhere"}), std::nullopt);
  EXPECT_EQ(ops.explain({}), std::nullopt);
}

TEST(UnsupportedOps, UnconvertedOperatorsGiveTheirCauses) {
  UnsupportedOps ops;
  ops.add_unconverted("Slice node 's': its starts are no constant", {"x", "st"}, {"s"});
  EXPECT_EQ(ops.explain({"s"}), "Slice node 's': its starts are no constant");
  EXPECT_TRUE(ops.all_labels().empty());
  // Behind an unsupported operator: the operator types first, then the causes.
  ops.add("Erf", {"s"}, {"e"});
  EXPECT_EQ(ops.explain({"e"}), kPrefix + "Erf; Slice node 's': its starts are no constant");
}

TEST(UnsupportedOps, ACycleOfUnsupportedOperatorsEnds) {
  UnsupportedOps ops;
  ops.add("A", {"b"}, {"a"});
  ops.add("B", {"a"}, {"b"});
  EXPECT_EQ(ops.causes({"a"}), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace ovm
