/*
 * Tests, on small hand-built graphs, how layers are tied together and how lookup tables are
 * filled. A layer names its inputs in its attributes while the graph holds edges beside them, so
 * the first tests move both, compare both and check that a step is blamed only for new
 * disagreements. The registry and schedule tests depend on global tables filled before any test
 * body runs. The rest cover cutting a graph down to given outputs or inputs and reading typed
 * attributes from an ONNX node.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/graph.h"
#include "core/registry.h"
#include "core/trim.h"
#include "core/wiring.h"
#include "model_writer/exporter.h"
#include "onnx_frontend/handlers/context.h"
#include "optimizer/schedule.h"

using namespace ovm;
using Names = std::vector<std::string>;

// --- wiring -----------------------------------------------------------------------------

TEST(Wiring, RepointsReferencesOnlyAndReportsAChange) {
  // All five keys hold the same text, so only the key, together with the op, can decide which of
  // them are references.
  Attributes bn{{"op", "batch_normalization"}, {"input", "p"}, {"mean", "p"}, {"epsilon", "p"},
                {"format", "p"}, {"label", "p"}};
  EXPECT_TRUE(refers_to(bn, "p"));
  EXPECT_TRUE(repoint_references(bn, "p", "n"));
  EXPECT_EQ(bn.str("input"), "n");
  EXPECT_EQ(bn.str("mean"), "n");
  EXPECT_EQ(bn.str("epsilon"), "n");
  EXPECT_EQ(bn.str("format"), "p");  // not a reference
  EXPECT_EQ(bn.str("label"), "p");
  // The second call finds nothing to move although `format` and `label` still hold "p", so the
  // result reports changed references and not matching text.
  EXPECT_FALSE(repoint_references(bn, "p", "n"));
  EXPECT_FALSE(refers_to(bn, "p"));

  // `epsilon` is a number on rsqrt; a text there names no layer either.
  Attributes rsqrt{{"op", "rsqrt"}, {"x", "q"}, {"epsilon", "p"}};
  EXPECT_FALSE(refers_to(rsqrt, "p"));
  EXPECT_FALSE(repoint_references(rsqrt, "p", "n"));
  EXPECT_EQ(rsqrt.str("epsilon"), "p");

  // Every entry of `values` moves, in place; other lists of names do not.
  Attributes cat{{"op", "concat"}, {"values", StringList{"p", "q", "p"}}, {"names", StringList{"p"}}};
  EXPECT_TRUE(repoint_references(cat, "p", "n"));
  EXPECT_EQ(cat.at("values").as_strings(), (Names{"n", "q", "n"}));
  EXPECT_EQ(cat.at("names").as_strings(), (Names{"p"}));
  EXPECT_EQ(cat.op(), "concat");
}

TEST(Wiring, RewireMovesEdgesAndReferencesTogether) {
  LayerGraph g;
  g.add_node("p", {{"op", "relu"}});
  g.add_node("n", {{"op", "relu"}});
  g.add_node("add", {{"op", "add"}, {"x", "p"}, {"y", "b"}});
  g.add_node("b", {{"op", "external"}});
  g.add_edge("p", "add");
  g.add_edge("b", "add");
  EXPECT_TRUE(wiring_faults(g).empty());
  rewire_out_edges(g, "p", "n");
  // The moved edge goes to the end of the predecessors: `p`, `b` becomes `b`, `n`. Operand order
  // therefore has to be read from `x` and `y`, not from the edges.
  EXPECT_EQ(g.predecessors("add"), (Names{"b", "n"}));
  EXPECT_EQ(g.attrs("add").str("x"), "n");
  EXPECT_TRUE(wiring_faults(g).empty());
  rewire_out_edges(g, "ghost", "n");  // a missing layer does nothing
  EXPECT_TRUE(wiring_faults(g).empty());
}

TEST(Wiring, FaultsNameBothHalvesOfAMismatch) {
  LayerGraph g;
  g.add_node("a", {{"op", "external"}});
  g.add_node("b", {{"op", "constant"}, {"x", "a"}});  // a folded constant keeps its old reference
  g.add_node("r", {{"op", "relu"}, {"x", "a"}});      // no edge a -> r
  g.add_node("s", {{"op", "relu"}, {"x", "gone"}});   // names no layer of the graph
  g.add_node("t", {{"op", "copy"}, {"input", "s"}, {"target", "a"}});  // no edge joins a target
  g.add_edge("b", "s");  // s does not name b
  g.add_edge("s", "t");
  // Reference faults come before edge faults. The constant's `x`, the unknown name `gone` and the
  // `target` key give none, and `s` -> `t` is matched by `input`.
  EXPECT_EQ(wiring_faults(g), (Names{"layer 'r' names 'a' under 'x' without an edge from it",
                                     "edge 'b' -> 's' has no input reference"}));
}

// No edge is added in this graph, yet the first result is empty: this check looks only at whether
// a named layer exists, while `wiring_faults` compares names with edges.
TEST(Wiring, MissingReferenceNamesTheFirstLayerReadingNothing) {
  LayerGraph g;
  g.add_node("a", {{"op", "external"}});
  g.add_node("c", {{"op", "constant"}, {"x", "folded_away"}});  // sources are not checked
  g.add_node("r", {{"op", "rsqrt"}, {"x", "a"}, {"epsilon", "no_layer"}});  // a number's key on rsqrt
  g.add_node("cat", {{"op", "concat"}, {"values", StringList{"a", "c"}}, {"names", StringList{"ghost"}}});
  EXPECT_EQ(missing_reference(g), "");
  g.add_node("sum", {{"op", "add_n"}, {"values", StringList{"a", "ghost"}}});
  g.add_node("later", {{"op", "relu"}, {"x", "gone"}});
  // `sum` and `later` both read a missing layer, and the one added first is reported. Removing
  // `sum` brings the other to light.
  EXPECT_EQ(missing_reference(g), "layer 'sum' (add_n) reads 'ghost' under 'values'");
  g.remove_node("sum");
  EXPECT_EQ(missing_reference(g), "layer 'later' (relu) reads 'gone' under 'x'");
}

// A check takes the graph's state when it is constructed, before the step's edits, and `done()`
// compares against that. It must therefore be built ahead of the edit it guards.
TEST(Wiring, CheckBlamesAStepOnlyForWhatItBroke) {
  enable_wiring_checks(true);
  LayerGraph g;
  g.add_node("a", {{"op", "external"}});
  g.add_node("r", {{"op", "relu"}, {"x", "gone"}});
  g.add_node("s", {{"op", "relu"}, {"x", "r"}});  // no edge r -> s: the graph came so
  const WiringCheck clean(g, "a step that edits nothing");
  EXPECT_NO_THROW(clean.done());
  const WiringCheck check(g, "a careless step");
  g.attrs("r").set("x", "a");  // a reference without its edge
  try {
    check.done();
    FAIL() << "the fault went unseen";
  } catch (const AssertionError& e) {
    // The whole text is compared, so this also proves that the older fault, `s` naming `r` without
    // an edge, is left out.
    EXPECT_STREQ(e.what(), "the graph's records and edges disagree after a careless step:\n"
                           "  layer 'r' names 'a' under 'x' without an edge from it");
  }
  // The switch is global and would stay on for later tests. With it off, `done()` passes even
  // though the fault is still in the graph.
  enable_wiring_checks(false);
  EXPECT_NO_THROW(check.done());
}

// --- registries -------------------------------------------------------------------------

int one(int) { return 1; }
int two(int) { return 2; }

TEST(Registry, FindsAndListsSorted) {
  Registry<std::string, int (*)(int)> r("test entry");
  r.add("b", &two);
  r.add("a", &one);
  EXPECT_EQ(r.find("a"), &one);
  EXPECT_EQ(r.find(std::string_view("b")), &two);
  EXPECT_EQ(r.find("c"), nullptr);
  EXPECT_EQ(r.keys(), (Names{"a", "b"}));
}

// `add` throws and keeps the first entry, whereas `enrol` ends the process. The death check runs
// its statement in a child process, so the table here is untouched.
TEST(Registry, DuplicateNameFailsNamingIt) {
  Registry<std::string, int (*)(int)> r("test entry");
  r.add("a", &one);
  try {
    r.add("a", &two);
    FAIL() << "a duplicate was taken";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "test entry registered twice: a");
  }
  EXPECT_EQ(r.find("a"), &one);
  EXPECT_DEATH(r.enrol("a", &two), "test entry registered twice: a");
}

// Never called; only its address is needed, with the signature a layer writer must have.
uint32_t no_writer(LayerWriteArgs&) { return 0; }

// A second writer for a kind used to replace the first without a word.
TEST(Registry, SecondWriterForAKindStopsTheLoad) {
  // Both names must already be registered by the linked library. If either were not, its statement
  // would return normally and the death check would fail.
  EXPECT_DEATH(register_layer_writer("conv", &no_writer), "layer writer registered twice: conv");
  EXPECT_DEATH(PassRegistration("relu6_optimization", [](Optimizer&) {}), "pass registered twice: relu6_optimization");
}

// The schedule refers to passes by name, so a renamed or unregistered pass shows up here as a null
// lookup.
TEST(Schedule, EveryStepHasItsPass) {
  for (const ScheduledPass& step : pass_schedule())
    EXPECT_NE(find_pass(step.name), nullptr) << std::string(step.name);
}

// --- trimming ---------------------------------------------------------------------------

TEST(Trim, KeepsWhatTheOutputsReadAndDropsWhatTheInputsRead) {
  // Adding an edge creates its missing end layers, in order of first mention: in, a, b, out, side.
  LayerGraph g;
  g.add_edge("in", "a");
  g.add_edge("a", "b");
  g.add_edge("b", "out");
  g.add_edge("a", "side");
  // Walking back from `b` reaches `a` and `in`; `out` and `side` feed nothing that is kept, so
  // they go.
  EXPECT_TRUE(trim_to_outputs(g, {"b"}));
  EXPECT_EQ(g.nodes(), (Names{"in", "a", "b"}));
  EXPECT_TRUE(trim_to_inputs(g, {"a"}));
  EXPECT_EQ(g.nodes(), (Names{"a", "b"}));
  // A name the graph lacks changes nothing.
  EXPECT_FALSE(trim_to_outputs(g, {"ghost"}));
  EXPECT_FALSE(trim_to_inputs(g, {"a", "ghost"}));
  EXPECT_EQ(g.nodes(), (Names{"a", "b"}));
}

// --- the ONNX handler context ---------------------------------------------------------------

TEST(OnnxHandlerContext, TypedAttributeReadsWithAFallback) {
  onnx::NodeProto node;
  auto* a = node.add_attribute();
  a->set_name("axis");
  a->set_i(1);
  a = node.add_attribute();
  a->set_name("axis");  // the last of a name counts
  a->set_i(2);
  a = node.add_attribute();
  a->set_name("pads");
  for (int64_t p : {0, 1, 0, 1}) a->add_ints(p);
  a = node.add_attribute();
  a->set_name("alpha");
  // 0.5 is exact as a float, so widening it to double still compares equal; a value such as 0.1
  // would not.
  a->set_f(0.5f);
  a = node.add_attribute();
  a->set_name("mode");
  a->set_s("nearest");
  using onnx_frontend::attr;
  EXPECT_EQ(attr<int64_t>(node, "axis", 0), 2);
  EXPECT_EQ(attr<int64_t>(node, "keepdims", 1), 1);
  EXPECT_EQ(attr<IntList>(node, "pads", {}), (IntList{0, 1, 0, 1}));
  EXPECT_EQ(attr<double>(node, "alpha", 1.0), 0.5);
  EXPECT_EQ(attr<std::string>(node, "mode", "linear"), "nearest");
  // Without a fallback the read gives an optional, which lets a caller tell an absent attribute
  // from one holding a default value.
  EXPECT_EQ(attr<std::string>(node, "coordinate_transformation_mode"), std::nullopt);
}
