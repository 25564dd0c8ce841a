// A pad in front of a layer that pads its input itself adds its amounts into that
// layer's `head` and `tail` and leaves the graph.
#include <cmath>
#include <string>

#include "core/keys.h"
#include "core/wiring.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/folding/fold_util.h"
#include "optimizer/schedule.h"

namespace ovm {
namespace {

using folding::Node;

double fill_value(const Attributes& a) {
  const Value* v = a.find("value");
  if (!v || v->is_none()) return 0.0;
  if (v->is_number() || v->is_bool()) return v->as_real();
  Tensor t = value_as_array(*v);
  return t.numel() == 1 && t.dtype() != DType::String ? t.get_double(0) : std::nan("");
}

// Whether the consumer's own padding can stand for the pad: amounts for the same
// axes, the same fill (layers pad with zeros; a pad with its own value), and none
// on the batch or channel axes, which windowed layers do not pad. A transposed
// convolution's amounts crop its output and are no input padding.
bool can_absorb(const Attributes& pad, const Attributes& c, const std::vector<int64_t>& ph,
                const std::vector<int64_t>& pt, const std::vector<int64_t>& ch,
                const std::vector<int64_t>& ct) {
  if (ch.size() != ph.size() || ct.size() != pt.size() || ph.size() != pt.size() || ph.empty()) return false;
  std::string_view op = c.op();
  // A pool's own padding does not act as zeros: max ignores it and the average
  // leaves it out of the count. Padding zeros into a pool changes its result.
  if (op == "transpose_conv" || op == "max_pool" || op == "avg_pool") return false;
  const double fill = fill_value(pad);
  if (op == "pad") return fill == fill_value(c);
  if (fill != 0.0) return false;
  return ph.front() == 0 && pt.front() == 0 && ph.back() == 0 && pt.back() == 0;
}

void fold_padding_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  std::vector<std::string> removal;
  for (Node* p : g.node_list()) {
    const Attributes& pa = p->attrs;
    if (pa.op() != "pad") continue;
    Node* c = folding::only_consumer(p);
    if (!c) continue;
    Attributes& ca = c->attrs;
    if (!ca.contains("head") || !ca.contains("tail")) continue;
    // Only the padding of the consumer's data input folds: a filter or bias
    // that reads the pad too reads the padded tensor.
    if (ca.str(keys::input) != p->name || refers_to_besides(ca, p->name, keys::input)) continue;
    auto ph = folding::int_list(pa.at("head")), pt = folding::int_list(pa.at("tail"));
    auto ch = folding::int_list(ca.at("head")), ct = folding::int_list(ca.at("tail"));
    if (!ph || !pt || !ch || !ct || !can_absorb(pa, ca, *ph, *pt, *ch, *ct)) continue;
    const std::string input = pa.at(keys::input).as_string(keys::input);
    if (!g.has_node(input) || folding::is_output(opt, p->name)) continue;

    for (size_t i = 0; i < ch->size(); ++i) (*ch)[i] += (*ph)[i];
    for (size_t i = 0; i < ct->size(); ++i) (*ct)[i] += (*pt)[i];
    ca.set("head", IntList(*ch));
    ca.set("tail", IntList(*ct));
    removal.push_back(p->name);
    opt.rewire_out_edges(p->name, input);
  }
  g.remove_nodes_from(removal);
}

const PassRegistration reg_fold_pad{"fold_padding_optimization", &fold_padding_optimization};

}  // namespace
}  // namespace ovm
