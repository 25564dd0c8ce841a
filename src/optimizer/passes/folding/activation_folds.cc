// A separate relu, relu6, tanh or sigmoid behind a convolution or a matrix layer
// becomes that layer's fused activation.
#include <string>

#include "optimizer/optimizer.h"
#include "optimizer/passes/folding/fold_util.h"
#include "optimizer/schedule.h"

namespace ovm {
namespace {

using folding::Node;

bool is_foldable_activation(std::string_view op) {
  return op == "relu" || op == "tanh" || op == "sigmoid" || op == "relu6";
}

// The activation layer a candidate can absorb, or null.
Node* match_activation(const Optimizer& opt, Node* cand) {
  Node* act = folding::only_consumer(cand);
  if (!act) return nullptr;
  if (!folding::has_no_activation(cand->attrs)) return nullptr;
  std::string_view act_op = act->attrs.op();
  // Quantized layers run tanh and sigmoid as layers of their own: folded, the
  // activation would be written on the producer's grid, not on its own.
  if (folding::is_8bit_layer(cand->attrs) && (act_op == "tanh" || act_op == "sigmoid")) return nullptr;
  if (!is_foldable_activation(act_op)) return nullptr;
  // A candidate that is itself a graph output must keep delivering its own values.
  if (folding::is_output(opt, cand->name)) return nullptr;
  return act;
}

void fold_activations(Optimizer& opt, bool conv_pass) {
  LayerGraph& g = *opt.graph;
  folding::Fusion fusion(opt);
  for (Node* cand : g.node_list()) {
    std::string_view op = cand->attrs.op();
    if (conv_pass ? op != "conv" : (op != "linear" && op != "dense")) continue;
    Node* act = match_activation(opt, cand);
    if (!act) continue;

    const std::string act_name = act->name;
    cand->attrs.set("activation", std::string(act->attrs.op()));
    fusion.remove(act_name);
    fusion.record(act_name, cand->name);
    fusion.hand_over(act_name, cand->name);
  }
  fusion.finish();
}

void conv_activation_folding_optimization(Optimizer& opt) { fold_activations(opt, true); }
void matmul_activation_folding_optimization(Optimizer& opt) { fold_activations(opt, false); }

const PassRegistration reg_conv_activ{"conv_activation_folding_optimization",
                                      &conv_activation_folding_optimization};
const PassRegistration reg_matmul_activ{"matmul_activation_folding_optimization",
                                        &matmul_activation_folding_optimization};

}  // namespace
}  // namespace ovm
