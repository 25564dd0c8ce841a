// Pooling and exponential layers that sit between a dequantize and a quantize
// layer run on the quantized data itself; the float detour drops out.
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/keys.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/quantization/quant_common.h"
#include "optimizer/schedule.h"

namespace ovm {
namespace {

using quant::copied;

// The layer a dequantize layer reads; it must exist, or the new edge would
// conjure up an empty layer of that name.
std::string dequant_source(const LayerGraph& g, const std::string& dequant) {
  std::string source = g.attrs(dequant).at(keys::x).as_string(keys::x);
  if (!g.has_node(source)) throw KeyError(source);
  return source;
}

// Gives `to` the output quantization of `from`, with arrays of its own.
void take_quantization(Attributes& to, const Attributes& from) {
  Value scale = copied(from.at("quant_scale"));
  Value zero = copied(from.at("zero_point"));
  Value axis = from.at("quant_axis");
  Value type = from.at(keys::datatype);
  to.set("quant_scale", std::move(scale));
  to.set("zero_point", std::move(zero));
  to.set("quant_axis", std::move(axis));
  to.set(keys::datatype, std::move(type));
}

// A dequantize layer that lost its last consumer goes, unless it is itself a
// model output; then only its edge to the rewritten layer goes.
void release_dequant(Optimizer& opt, const std::string& dequant, const std::string& consumer,
                     std::vector<std::string>* removal) {
  LayerGraph& g = *opt.graph;
  if (g.out_degree(dequant) == 1 && !quant::contains(opt.orig_outputs, dequant)) {
    if (removal) {
      removal->push_back(dequant);
    } else {
      g.remove_node(dequant);
    }
  } else {
    g.remove_edge(dequant, consumer);
  }
}

// ---------------------------------------------------------------- pooling

struct PoolMatch {
  std::string pool, front, back;  // P, F (D or R1), C (Q or R2)
  std::string dequant, quant;     // D, Q
  bool front_reshape = false, back_reshape = false;
};

bool match_pool(const LayerGraph& g, const LayerGraph::Node* p, PoolMatch& m) {
  const std::string& front = p->attrs.at(keys::input).as_string(keys::input);
  const LayerGraph::Node* F = g.find(front);
  if (!F) throw KeyError(front);
  const size_t n = F->succ.size();
  if (p->succ.size() != 1) return false;
  const LayerGraph::Node* C = p->succ.front();
  std::string_view fop = F->attrs.op(), cop = C->attrs.op();
  if (fop != "dequant" && fop != "reshape") return false;
  if (cop != "quant" && cop != "reshape") return false;
  m = PoolMatch{p->name, F->name, C->name, F->name, C->name};
  if (fop == "reshape") {
    const std::string& d = F->attrs.at(keys::input).as_string(keys::input);
    const LayerGraph::Node* D = g.find(d);
    if (!D) throw KeyError(d);
    if (D->attrs.op() != "dequant" || n != 1) return false;
    m.front_reshape = true;
    m.dequant = d;
  }
  if (cop == "reshape") {
    if (C->succ.size() != 1 || C->succ.front()->attrs.op() != "quant") return false;
    m.back_reshape = true;
    m.quant = C->succ.front()->name;
  }
  return true;
}

void quantize_pool(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  std::vector<std::string> removal;
  for (LayerGraph::Node* node : g.node_list()) {
    std::string_view op = node->attrs.op();
    if (op != "max_pool" && op != "avg_pool") continue;
    PoolMatch m;
    if (!match_pool(g, node, m)) continue;

    const std::string source = dequant_source(g, m.dequant);
    // Back side: the pooling layer (and a reshape behind it) take Q's output form.
    Attributes& P = g.attrs(m.pool);
    const Attributes& Q = g.attrs(m.quant);
    take_quantization(P, Q);
    std::string taker = m.pool;
    if (m.back_reshape) {
      take_quantization(g.attrs(m.back), Q);
      taker = m.back;
    }
    opt.rewire_out_edges(m.quant, taker);
    removal.push_back(m.quant);
    quant::replace_first(opt.orig_outputs, m.quant, taker);

    // Front side: read what the dequantize layer read.
    if (!m.front_reshape) {
      P.set(keys::input, source);
      g.add_edge(source, m.pool);
      release_dequant(opt, m.dequant, m.pool, &removal);
    } else {
      Attributes& R1 = g.attrs(m.front);
      R1.set(keys::input, source);
      take_quantization(R1, g.attrs(m.dequant));
      g.add_edge(source, m.front);
      release_dequant(opt, m.dequant, m.front, &removal);
    }
  }
  g.remove_nodes_from(removal);
}

// ---------------------------------------------------------------- exponential

bool match_exp(const LayerGraph& g, const LayerGraph::Node* e, std::string& dequant, std::string& quant) {
  if (e->attrs.op() != "exp") return false;
  if (quant::layer_dtype(e->attrs) != DType::Float32) return false;
  const std::string& x = e->attrs.at(keys::x).as_string(keys::x);
  const LayerGraph::Node* D = g.find(x);
  if (!D) throw KeyError(x);
  if (D->attrs.op() != "dequant") return false;
  if (e->succ.size() != 1) return false;
  if (e->succ.front()->attrs.op() != "quant") return false;
  dequant = x;
  quant = e->succ.front()->name;
  return true;
}

void quantize_dequant_ops_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  NodeScan scan(g);
  while (LayerGraph::Node* node = scan.current()) {
    std::string dequant, quant;
    if (!match_exp(g, node, dequant, quant)) {
      scan.advance();
      continue;
    }
    const std::string exp = node->name;
    const std::string source = dequant_source(g, dequant);
    Attributes& E = node->attrs;
    const Attributes& Q = g.attrs(quant);
    E.set(keys::datatype, Q.at(keys::datatype));
    E.set("quant_scale", copied(Q.at("quant_scale")));
    E.set("zero_point", copied(Q.at("zero_point")));
    E.set("quant_axis", Q.at("quant_axis"));
    E.set(keys::x, source);
    g.add_edge(source, exp);
    release_dequant(opt, dequant, exp, nullptr);
    opt.rewire_out_edges(quant, exp);
    // The layers that fed the quantize layer lose a consumer and may match now,
    // as may the source, which gained one.
    LayerGraph::Node* q = g.find(quant);
    std::vector<LayerGraph::Node*> touched;
    if (q) {
      touched = q->pred;
      scan.forget(q);
    }
    touched.push_back(g.find(source));
    std::erase_if(touched, [&](const LayerGraph::Node* n) { return !n || n == q; });
    g.remove_node(quant);
    quant::replace_first(opt.orig_outputs, quant, exp);
    for (LayerGraph::Node* n : touched) scan.recheck(n);
  }
}

const PassRegistration reg_quantize_pool{"quantize_pool", &quantize_pool};
const PassRegistration reg_quantize_dequant_ops{"quantize_dequant_ops_optimization",
                                                &quantize_dequant_ops_optimization};

}  // namespace
}  // namespace ovm
