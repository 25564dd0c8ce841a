// Element-wise patterns rewritten into layers the writer has: prelu with zero
// slopes to relu, relu clamped at six to relu6, a floor in front of rsqrt to its
// epsilon, and the square to a multiplication.
#include <cmath>
#include <string>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/folding/fold_util.h"
#include "optimizer/schedule.h"
#include "core/text.h"

namespace ovm {
namespace {

using folding::Node;

Node* require_layer(LayerGraph& g, const Attributes& a, std::string_view key) {
  const std::string& name = a.at(key).as_string(key);
  Node* n = g.find(name);
  if (!n) throw KeyError(name);
  return n;
}

// Whether every slope is zero. A quantized slope is zero where it stores the zero
// point.
bool all_zero_slopes(const Attributes& a, const Tensor& v) {
  if (v.dtype() == DType::String) return false;
  double zero = 0.0;
  if (folding::is_quantized(a) && a.contains("zero_point")) {
    std::vector<double> zps = ops::to_reals(value_as_array(a.at("zero_point")));
    bool all_zero_points = true;
    for (double z : zps) all_zero_points &= z == 0.0;
    if (!all_zero_points) {
      if (zps.size() != 1) return false;
      zero = zps[0];
    }
  }
  for (double d : ops::to_reals(v))
    if (d != zero) return false;  // NaN is not zero
  return true;
}

// ---------------------------------------------------------------- prelu -> relu

void prelu_to_relu_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  std::vector<std::string> removal;
  for (Node* p : g.node_list()) {
    Attributes& pa = p->attrs;
    if (pa.op() != "prelu") continue;
    Node* s = require_layer(g, pa, "scales");
    if (s->attrs.op() != "constant") continue;
    // A layer that is both input and slopes keeps its edge for the input.
    if (pa.str(keys::x) == s->name) continue;
    if (!all_zero_slopes(s->attrs, opt.tensors->at(s->name))) continue;
    pa.set(keys::op, "relu");
    g.remove_edge(s->name, p->name);
    if (s->succ.empty() && !folding::is_output(opt, s->name)) removal.push_back(s->name);
    pa.erase(keys::scales);
  }
  g.remove_nodes_from(removal);
}

// ---------------------------------------------------------------- relu6

// The bound of min(relu, bound) is six when its first number stands for 6.0.
bool is_six(const Optimizer& opt, const Node* bound) {
  if (bound->attrs.op() != "constant" || !folding::has_unit_output_shape(bound->attrs)) return false;
  auto v = folding::first_real(bound->attrs, opt.tensors->at(bound->name));
  if (!v) return false;
  if (!folding::is_quantized(bound->attrs)) return *v == 6.0;
  // A quantized bound stands for 6.0 within half a step of its scale.
  double step = value_as_array(bound->attrs.at("quant_scale")).get_double(0);
  return std::fabs(*v - 6.0) <= std::fabs(step) / 2;
}

void relu6_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  folding::Fusion fusion(opt);
  for (Node* r : g.node_list()) {
    if (r->attrs.op() != "relu") continue;
    Node* m = folding::only_consumer(r);
    if (!m || m->attrs.op() != "min") continue;
    const Attributes& ma = m->attrs;
    std::string bound_name;
    if (ma.str(keys::x) == r->name)
      bound_name = ma.at(keys::y).as_string(keys::y);
    else if (ma.str(keys::y) == r->name)
      bound_name = ma.at(keys::x).as_string(keys::x);
    else
      throw ValueError("Node " + shown_name(r->name) + " does not exist as an input to the min node " +
          shown_name(m->name));
    Node* c = g.find(bound_name);
    if (!c) throw KeyError(bound_name);
    if (!is_six(opt, c)) continue;
    // A relu that is a graph output must keep delivering unclamped values.
    if (folding::is_output(opt, r->name)) continue;

    r->attrs.set(keys::op, "relu6");
    if (c->succ.size() == 1 && !folding::is_output(opt, c->name)) fusion.remove(c->name);
    fusion.remove(m->name);
    fusion.record(m->name, r->name);
    fusion.hand_over(m->name, r->name);
  }
  fusion.finish();
}

// ---------------------------------------------------------------- rsqrt epsilon

// A one-element constant operand of a max.
Node* floor_candidate(LayerGraph& g, const Attributes& max, std::string_view key) {
  const Value* v = max.find(key);
  if (!v || !v->is_string()) return nullptr;
  Node* n = g.find(v->as_string());
  if (!n || n->attrs.op() != "constant" || !folding::has_unit_output_shape(n->attrs)) return nullptr;
  return n;
}

void rsqrt_eps_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  std::vector<std::string> removal;
  for (Node* x : g.node_list()) {
    const Attributes& xa = x->attrs;
    if (xa.op() != "max") continue;
    Node* q = folding::only_consumer(x);
    if (!q) continue;
    Node* floor = nullptr;
    std::string kept;
    if (Node* f = floor_candidate(g, xa, "x")) {
      floor = f;
      kept = xa.at(keys::y).as_string(keys::y);
    }
    if (Node* f = floor_candidate(g, xa, "y")) {
      floor = f;
      kept = xa.at(keys::x).as_string(keys::x);
    }
    if (!floor) continue;
    if (q->attrs.op() != "rsqrt") continue;
    // The max must stay where it is a graph output, or where its floor is also the
    // operand that the rsqrt would read.
    if (folding::is_output(opt, x->name) || kept == floor->name) continue;
    Node* k = g.find(kept);
    if (!k) throw KeyError(kept);
    auto eps = folding::first_real(floor->attrs, opt.tensors->at(floor->name));
    if (!eps) continue;

    g.remove_edge(floor->name, x->name);
    if (floor->succ.empty() && !folding::is_output(opt, floor->name)) removal.push_back(floor->name);
    q->attrs.set(keys::epsilon, *eps);
    q->attrs.set(keys::x, kept);
    g.add_edge(kept, q->name);
    removal.push_back(x->name);
  }
  g.remove_nodes_from(removal);
}

// ---------------------------------------------------------------- pow -> mul

void pow_to_mult_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  std::vector<std::string> removal;
  for (Node* p : g.node_list()) {
    Attributes& pa = p->attrs;
    if (pa.op() != "pow") continue;
    const std::string base = pa.at(keys::x).as_string(keys::x);
    Node* e = require_layer(g, pa, "y");
    if (e->attrs.op() != "constant" || !folding::has_unit_output_shape(e->attrs)) continue;
    const Tensor& v = opt.tensors->at(e->name);
    auto exponent = folding::first_real(e->attrs, v);
    if (!exponent || *exponent != 2.0) continue;
    pa.set(keys::op, "mul");
    pa.set(keys::y, base);
    // pow(c, c): the one edge still serves both operands.
    if (base == e->name) continue;
    g.remove_edge(e->name, p->name);
    if (e->succ.empty() && !folding::is_output(opt, e->name)) removal.push_back(e->name);
  }
  g.remove_nodes_from(removal);
}

const PassRegistration reg_prelu{"prelu_to_relu_optimization", &prelu_to_relu_optimization};
const PassRegistration reg_relu6{"relu6_optimization", &relu6_optimization};
const PassRegistration reg_rsqrt_eps{"rsqrt_eps_optimization", &rsqrt_eps_optimization};
const PassRegistration reg_pow{"pow_to_mult_optimization", &pow_to_mult_optimization};

}  // namespace
}  // namespace ovm
