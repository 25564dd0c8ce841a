// Passes that replace one layer kind by layers the engine runs: leftover batch
// normalizations by a multiplication and an addition, spatial means by a
// whole-window average pooling and a reshape, quantized sigmoids by a float
// computation between a dequantization and a requantization.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/wiring.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/relabel_log.h"
#include "optimizer/passes/rewrite/support.h"
#include "optimizer/schedule.h"
#include "core/text.h"

namespace ovm {

namespace {

using rewrite::int_list;
using rewrite::Node;

// --- batch-normalization removal ---------------------------------------------

struct BatchNormInputs {
  std::string input, mean, variance, scale, offset, epsilon;
};

BatchNormInputs batchnorm_inputs(const Attributes& a) {
  auto ref = [&](const char* key) { return a.at(key).as_string(key); };
  return {ref("input"), ref("mean"), ref("variance"), ref("scale"), ref("offset"), ref("epsilon")};
}

// The folded values are computed now, so every parameter must be a constant;
// all that are not are named at once, with what they are instead.
void require_constant_parameters(const Optimizer& opt, const Node* bn, const BatchNormInputs& in) {
  std::string text;
  const std::pair<const char*, const std::string*> params[] = {
      {keys::mean, &in.mean}, {keys::variance, &in.variance}, {keys::scale, &in.scale}, {keys::offset, &in.offset},
      {keys::epsilon, &in.epsilon}};
  for (const auto& [key, name] : params) {
    if (opt.tensors->find(*name)) continue;
    const Node* p = opt.graph->find(*name);
    std::string what = !p                              ? "has no layer"
                       : p->attrs.op() == "external" ? "is a graph input, not a constant"
                                                       : "is computed inside the model (a " +
                                                             std::string(p->attrs.op()) + " layer), not a constant";
    text += (text.empty() ? "" : "; ") + std::string("its ") + key + " '" + *name + "' " + what;
  }
  if (!text.empty())
    throw ValueError("batch_normalization layer '" + shown_name(bn->name) + "': " + text +
                     "; the parameters must be constants in the model (initializers, or folded to them)");
}

// The scale and offset constants are overwritten with the folded values, so
// they must belong to this normalization alone and must not be among the
// statistics that are removed afterwards; otherwise the layer stays as it is.
bool folds_safely(const Optimizer& opt, const Node* bn, const BatchNormInputs& in) {
  if (in.scale == in.offset) return false;
  for (const std::string* own : {&in.scale, &in.offset}) {
    if (*own == in.mean || *own == in.variance || *own == in.epsilon) return false;
    if (rewrite::is_graph_output(opt, *own)) return false;
    const Node* c = opt.graph->find(*own);
    if (!c) return true;  // the value lookup reports it
    for (const Node* consumer : c->succ)
      if (consumer != bn) return false;
  }
  return true;
}

// The addition of the folded offset that follows a converted normalization.
struct PendingAdd {
  std::string bn, name, offset;
  Value output_shape;
};

// scale * (x - mean) / sqrt(variance + epsilon) + offset == x * factor + new
// offset: the layer becomes the multiplication, the scale constant holds the
// factor and the offset constant the new offset.
void fold_into_mul(Optimizer& opt, Node* n, const BatchNormInputs& in) {
  const Tensor& mean = opt.tensors->at(in.mean);
  const Tensor& variance = opt.tensors->at(in.variance);
  const Tensor& scale = opt.tensors->at(in.scale);
  const Tensor& offset = opt.tensors->at(in.offset);
  const Tensor& epsilon = opt.tensors->at(in.epsilon);
  Tensor factor, new_offset;
  try {
    factor = ops::div(scale, ops::unary(ops::UnaryOp::Sqrt, ops::add(variance, epsilon)));
    new_offset = ops::sub(offset, ops::mul(factor, mean));
  } catch (const ValueError& e) {
    // Parameters whose lengths do not fit together come from a damaged file.
    throw ValueError("batch_normalization layer '" + shown_name(n->name) +
        "': its mean, variance, scale and offset hold " +
                     std::to_string(mean.numel()) + ", " + std::to_string(variance.numel()) + ", " +
                     std::to_string(scale.numel()) + " and " + std::to_string(offset.numel()) +
                     " values, which do not fit together (" + e.what() + ")");
  }

  Attributes& a = n->attrs;
  a.set(keys::op, "mul");
  a.set(keys::x, in.input);
  a.erase(keys::input);
  a.erase(keys::mean);
  a.erase(keys::variance);
  a.set(keys::y, in.scale);
  a.erase(keys::scale);
  a.erase(keys::offset);
  a.erase(keys::epsilon);
  opt.tensors->set(in.scale, std::move(factor));
  opt.tensors->set(in.offset, std::move(new_offset));
}

// The additions go in after the scan; each takes over the multiplication's
// consumers and, where it was one, its place among the graph outputs.
void add_offsets(Optimizer& opt, const std::vector<PendingAdd>& adds) {
  LayerGraph& g = *opt.graph;
  for (const PendingAdd& p : adds) {
    g.add_node(p.name, Attributes{{keys::op, "add"}, {keys::output_shape, p.output_shape}, {keys::x, p.bn}, {keys::y, p.offset}});
    // The addition computes in the normalization's element type, as the multiplication does.
    if (const Value* d = g.attrs(p.bn).find(keys::datatype)) g.attrs(p.name).set(keys::datatype, Value(*d));
    opt.rewire_out_edges(p.bn, p.name);
    g.add_edge(p.bn, p.name);
    g.add_edge(p.offset, p.name);
    // The multiplication no longer reads the offset: its edge goes with the key.
    if (g.has_edge(p.offset, p.bn) && !refers_to(g.attrs(p.bn), p.offset)) g.remove_edge(p.offset, p.bn);
    rewrite::replace_graph_output(opt, p.bn, p.name);
  }
}

// A statistic that some other layer still reads stays, without its edges to
// the converted layers; the others go.
void remove_statistics(Optimizer& opt, const std::vector<std::string>& statistics,
                       const std::unordered_set<const Node*>& converted) {
  LayerGraph& g = *opt.graph;
  std::unordered_set<std::string> done;
  for (const std::string& s : statistics) {
    if (!done.insert(s).second) continue;
    Node* c = g.find(s);
    if (!c) continue;
    std::vector<std::string> stale;
    bool still_read = rewrite::is_graph_output(opt, s);
    for (const Node* consumer : c->succ) {
      if (converted.count(consumer))
        stale.push_back(consumer->name);
      else
        still_read = true;
    }
    if (!still_read) {
      g.remove_node(s);
    } else {
      for (const std::string& consumer : stale) g.remove_edge(s, consumer);
    }
  }
}

void batchnorm_removal_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  std::vector<PendingAdd> adds;
  std::vector<std::string> statistics;
  std::unordered_set<std::string> reserved;
  std::unordered_set<const Node*> converted;
  RelabelLog relabels(opt);

  for (Node* n : g.node_list()) {
    if (n->attrs.op() != "batch_normalization") continue;
    const BatchNormInputs in = batchnorm_inputs(n->attrs);
    // Every value must exist before the layer is judged.
    require_constant_parameters(opt, n, in);
    if (!folds_safely(opt, n, in)) continue;
    const Value output_shape = n->attrs.at(keys::output_shape);
    fold_into_mul(opt, n, in);
    for (const std::string* s : {&in.mean, &in.variance, &in.epsilon}) statistics.push_back(*s);

    std::string add = rewrite::free_name(g, n->name + "_add", reserved);
    reserved.insert(add);
    adds.push_back({n->name, add, in.offset, output_shape});
    relabels.record(n->name, add);
    converted.insert(n);
  }
  add_offsets(opt, adds);
  remove_statistics(opt, statistics, converted);
}

// --- mean reduction to average pooling ---------------------------------------

bool spatial_mean(const Attributes& a) {
  if (a.op() != "mean_reduce") return false;
  const Value* axes = a.find("axes");
  if (!axes || !a.contains(keys::output_shape)) return false;
  return int_list(a, keys::output_shape).size() == 2 && int_list(a, "axes") == IntList{1, 2};
}

void mean_reduce_to_avg_pool_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  struct PendingReshape {
    std::string pool, name;
  };
  std::vector<PendingReshape> reshapes;
  std::unordered_set<std::string> reserved;

  for (Node* n : g.node_list()) {
    if (!spatial_mean(n->attrs)) continue;
    // A graph output must keep its [N, C] result, so it stays a reduction.
    if (n->succ.empty() || rewrite::is_graph_output(opt, n->name)) {
      console::print("WARNING: Unable to change mean_reduce to avg_pool                     for an output layer.");
      continue;
    }
    const std::string& input = n->attrs.at(keys::input).as_string(keys::input);
    const IntList in_shape = int_list(g.attrs(input), keys::output_shape);
    if (in_shape.size() != 4) continue;  // not the NHWC activation the window covers
    const int64_t batch = in_shape[0], height = in_shape[1], width = in_shape[2], channels = in_shape[3];

    Attributes& a = n->attrs;
    a.set(keys::op, "avg_pool");
    a.erase("axes");
    a.set("stride", IntList{1, 1, 1, 1});
    a.set("dilation", IntList{1, 1, 1, 1});
    a.set("size", IntList{1, height, width, 1});
    a.set(keys::output_shape, IntList{batch, 1, 1, channels});

    std::string name = rewrite::free_name(g, n->name + "_ov_avg_reshape", reserved);
    reserved.insert(name);
    reshapes.push_back({n->name, std::move(name)});
  }

  for (const PendingReshape& p : reshapes) {
    const Attributes& pool = g.attrs(p.pool);
    const IntList shape = int_list(pool, keys::output_shape);
    Attributes rec{{keys::op, "reshape"}, {keys::input, p.pool}, {keys::output_shape, IntList{shape[0], shape[3]}}};
    if (const Value* v = pool.find(keys::datatype)) rec.set(keys::datatype, *v);
    if (pool.contains("quant_scale"))
      for (const char* key : {"quant_scale", "zero_point", "quant_axis"})
        if (const Value* v = pool.find(key)) rec.set(key, *v);
    g.add_node(p.name, rec);
    opt.rewire_out_edges(p.pool, p.name);
    g.add_edge(p.pool, p.name);
  }
}

// --- sigmoid expansion -------------------------------------------------------

void expand_sigmoid(Optimizer& opt, Node* sigmoid) {
  LayerGraph& g = *opt.graph;
  const std::string s = sigmoid->name;
  const std::string input = sigmoid->attrs.at(keys::x).as_string(keys::x);
  const Value shape = sigmoid->attrs.at(keys::output_shape);
  const Value f32(DType::Float32);

  std::vector<std::string> names;
  for (const char* suffix : {"_ov_sig_expand_dequant", "_ov_sig_expand_exp", "_ov_sig_expand_one",
                             "_ov_sig_expand_add", "_ov_sig_expand_div"})
    names.push_back(rewrite::free_name(g, s + suffix, names));
  const std::string &dequant = names[0], &exp = names[1], &one = names[2], &sum = names[3], &quotient = names[4];

  g.remove_edge(input, s);
  g.add_node(dequant, Attributes{{keys::op, "dequant"}, {keys::x, input}, {keys::datatype, f32}, {keys::output_shape, shape}});
  g.add_edge(input, dequant);
  g.add_node(exp, Attributes{{keys::op, "exp"}, {keys::x, dequant}, {keys::datatype, f32}, {keys::output_shape, shape}});
  g.add_edge(dequant, exp);
  g.add_node(one, Attributes{{keys::op, "constant"}, {keys::datatype, f32}, {keys::output_shape, IntList{1}}});
  opt.tensors->set(one, ops::from_reals({1.0}, DType::Float32));
  g.add_node(sum, Attributes{{keys::op, "add"}, {keys::x, exp}, {keys::y, one}, {keys::datatype, f32}, {keys::output_shape, shape}});
  g.add_edge(exp, sum);
  g.add_edge(one, sum);
  // exp(v) / (exp(v) + 1) is the logistic function of v.
  g.add_node(quotient,
             Attributes{{keys::op, "div"}, {keys::x, exp}, {keys::y, sum}, {keys::datatype, f32}, {keys::output_shape, shape}});
  g.add_edge(exp, quotient);
  g.add_edge(sum, quotient);
  Attributes& a = g.attrs(s);
  a.set(keys::x, quotient);
  a.set(keys::op, "quant");
  g.add_edge(quotient, s);
}

void sigmoid_expansion_optimization(Optimizer& opt) {
  // An expansion turns its own sigmoid into a quant and appends layers that
  // are no sigmoid, removing none: one scan expands what scans restarted from
  // the first layer after each expansion would, in the same order.
  for (Node* n : opt.graph->node_list())
    if (n->attrs.op() == "sigmoid" && n->attrs.contains("quant_scale")) expand_sigmoid(opt, n);
}

const PassRegistration reg_bn{"batchnorm_removal_optimization", &batchnorm_removal_optimization};
const PassRegistration reg_mean{"mean_reduce_to_avg_pool_optimization", &mean_reduce_to_avg_pool_optimization};
const PassRegistration reg_sigmoid{"sigmoid_expansion_optimization", &sigmoid_expansion_optimization};

}  // namespace

}  // namespace ovm
