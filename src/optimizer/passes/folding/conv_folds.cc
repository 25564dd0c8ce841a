// Per-channel arithmetic behind a float convolution joins its weights: a constant
// multiplication scales the filter, a constant addition joins the bias, and a batch
// normalization does both.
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

// The axis of the filter that runs over output channels: [H, W, in, C] for a
// regular convolution, [H, W, C, in/groups] for a grouped or depthwise one.
int64_t output_channel_axis(const Attributes& conv) {
  return folding::equals_number(conv.at("groups"), 1) ? 3 : 2;
}

// The bias layer of a convolution: `bias` naming a layer of the graph.
Node* bias_layer(LayerGraph& g, const Attributes& conv) {
  const Value* b = conv.find(keys::bias);
  if (!b || !b->is_string()) return nullptr;
  return g.find(b->as_string());
}

// A convolution whose output may change with its weights: float, without a fused
// activation (which would have to run after the folded arithmetic), and not a
// graph output of its own (which must keep its values).
bool conv_output_can_change(const Optimizer& opt, const Node* conv) {
  return folding::is_float32_layer(conv->attrs) && folding::has_no_activation(conv->attrs) &&
         !folding::is_output(opt, conv->name);
}

// The constant operand of a binary consumer whose other operand is `producer`.
std::string other_operand(const Attributes& consumer, const std::string& producer) {
  const Value& x = consumer.at(keys::x);
  if (x.is_string() && x.as_string() == producer) return consumer.at(keys::y).as_string(keys::y);
  return x.as_string("x");
}

void drop_if_unused(const Optimizer& opt, folding::Fusion& fusion, const Node* constant) {
  if (constant->succ.size() == 1 && !folding::is_output(opt, constant->name)) fusion.remove(constant->name);
}

// ---------------------------------------------------------------- multiplication

void conv_mul_fold_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  TensorTable& t = *opt.tensors;
  folding::Fusion fusion(opt);
  for (Node* conv : g.node_list()) {
    const Attributes& ca = conv->attrs;
    if (ca.op() != "conv" || !folding::is_float32_layer(ca)) continue;
    Node* mul = folding::only_consumer(conv);
    if (!mul) continue;
    const std::string filter_name = ca.at(keys::filter).as_string(keys::filter);
    if (g.out_degree(filter_name) != 1) continue;
    if (mul->attrs.op() != "mul") continue;
    Node* k = g.find(other_operand(mul->attrs, conv->name));
    if (!k) throw KeyError(other_operand(mul->attrs, conv->name));
    if (k->attrs.op() != "constant") continue;
    auto out_shape = folding::int_list(ca.at(keys::output_shape));
    if (!out_shape || out_shape->size() < 4) continue;
    const Tensor& m = t.at(k->name);
    if (m.ndim() < 1 || m.shape()[0] != (*out_shape)[3]) continue;
    // Only one value per output channel scales the filter; a fused activation on
    // either side, or a convolution that is a graph output, would change values.
    if (m.ndim() != 1 || !conv_output_can_change(opt, conv) || !folding::has_no_activation(mul->attrs))
      continue;
    Node* bias = bias_layer(g, ca);
    const Tensor* bias_value = bias ? t.find(bias->name) : nullptr;
    if (bias && !bias_value) continue;  // a computed bias cannot be scaled here
    const bool bias_is_zero = bias_value && ops::all_equal_to(*bias_value, 0.0);
    if (bias_value && !bias_is_zero && bias->succ.size() != 1) continue;

    // (conv(x) + b) * m = conv_{W*m}(x) + b * m, channel by channel.
    Tensor new_filter = folding::scale_along_axis(t.at(filter_name), m, output_channel_axis(ca));
    std::optional<Tensor> new_bias;
    if (bias_value && !bias_is_zero) new_bias = ops::mul(*bias_value, m);
    t.set(filter_name, std::move(new_filter));
    if (new_bias) t.set(bias->name, std::move(*new_bias));

    drop_if_unused(opt, fusion, k);
    fusion.remove(mul->name);
    fusion.hand_over(mul->name, conv->name);
  }
  fusion.finish();
}

// ---------------------------------------------------------------- bias

void conv_add_bias_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  TensorTable& t = *opt.tensors;
  folding::Fusion fusion(opt);
  for (Node* conv : g.node_list()) {
    const Attributes& ca = conv->attrs;
    if (ca.op() != "conv") continue;
    Node* add = folding::only_consumer(conv);
    if (!add) continue;
    const Value* bias_ref = ca.find(keys::bias);
    if (!bias_ref || folding::equals_number(*bias_ref, 0.0)) continue;
    Node* bias = bias_layer(g, ca);
    if (!bias) throw KeyError(bias_ref->is_string() ? bias_ref->as_string() : "bias");
    if (bias->succ.size() != 1) continue;
    if (!folding::is_float32_layer(ca)) continue;
    if (add->attrs.op() != "add") continue;
    const Attributes& aa = add->attrs;
    std::string k_name;
    if (aa.str(keys::x) == conv->name)
      k_name = aa.at(keys::y).as_string(keys::y);
    else if (aa.str(keys::y) == conv->name)
      k_name = aa.at(keys::x).as_string(keys::x);
    else
      throw ValueError("Node " + shown_name(conv->name) + " does not exist as an input to the add node " +
          shown_name(add->name));
    Node* k = g.find(k_name);
    if (!k) throw KeyError(k_name);
    if (k->attrs.op() != "constant") continue;
    if (!conv_output_can_change(opt, conv) || !folding::has_no_activation(aa)) continue;

    const Tensor& b = t.at(bias->name);
    Tensor sum = ops::add(b, t.at(k->name));
    // The bias holds one value per output channel; a constant that varies over
    // positions is no bias.
    if (sum.numel() != b.numel()) continue;
    t.set(bias->name, std::move(sum));

    drop_if_unused(opt, fusion, k);
    fusion.remove(add->name);
    fusion.record(add->name, conv->name);
    fusion.hand_over(add->name, conv->name);
  }
  fusion.finish();
}

// ---------------------------------------------------------------- batch normalization

void conv_batchnorm_folding_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  TensorTable& t = *opt.tensors;
  folding::Fusion fusion(opt);
  for (Node* conv : g.node_list()) {
    Attributes& ca = conv->attrs;
    if (ca.op() != "conv") continue;
    Node* bn = folding::only_consumer(conv);
    if (!bn) continue;
    auto out_shape = folding::int_list(ca.at(keys::output_shape));
    if (!out_shape || out_shape->size() < 3 || (*out_shape)[1] != (*out_shape)[2]) continue;
    const std::string filter_name = ca.at(keys::filter).as_string(keys::filter);
    if (g.out_degree(filter_name) != 1) continue;
    if (bn->attrs.op() != "batch_normalization") continue;
    if (!conv_output_can_change(opt, conv)) continue;
    Node* bias = bias_layer(g, ca);
    // A bias that other layers read cannot take this convolution's offset.
    if (bias && bias->succ.size() != 1) continue;

    // Everything is read and computed before anything is written, so a failure
    // leaves this convolution as it was.
    // Only constant parameters fold; batchnorm_removal_optimization names the others.
    const Attributes& na = bn->attrs;
    std::vector<const Tensor*> v;
    std::vector<Node*> params;
    for (const char* key : {keys::mean, keys::variance, keys::scale, keys::offset, keys::epsilon}) {
      const Value& ref = na.at(key);
      const Tensor* value = ref.is_string() ? t.find(ref.as_string()) : nullptr;
      if (!value) break;
      v.push_back(value);
      if (Node* p = g.find(ref.as_string())) params.push_back(p);
    }
    if (v.size() != 5) continue;
    const Tensor& w = t.at(filter_name);
    const Tensor &mean = *v[0], &variance = *v[1], &scale = *v[2], &offset = *v[3], &eps = *v[4];
    Tensor s = ops::unary(ops::UnaryOp::Sqrt, ops::add(variance, eps));
    Tensor f = ops::div(scale, s);
    // One factor per output channel of the filter; a damaged file may state another count.
    const int64_t axis = output_channel_axis(ca);
    const int64_t channels = axis < w.ndim() ? w.shape()[axis] : -1;
    if (f.ndim() != 1 || f.shape()[0] != channels)
      throw ValueError("batch_normalization layer '" + shown_name(bn->name) + "': its parameters give " +
                       std::to_string(f.numel()) + " values, one per channel, but the conv layer '" +
                           shown_name(conv->name) +
                       "' before it has a filter of " + std::to_string(channels) +
                       " output channels: make the two agree in the model");
    Tensor new_filter = folding::scale_along_axis(w, f, axis);
    Tensor c = ops::sub(offset, ops::mul(scale, ops::div(mean, s)));
    const Tensor* b = bias ? &t.at(bias->name) : nullptr;
    Tensor new_bias = b ? ops::add(ops::mul(*b, f), c) : c;

    t.set(filter_name, std::move(new_filter));
    if (bias) {
      t.set(bias->name, std::move(new_bias));
    } else {
      // No bias yet: the offset becomes one of its own.
      const std::string name = g.unique_name(conv->name + "_bias");
      const DType dt = new_bias.dtype();
      g.add_node(name, Attributes{{keys::op, "constant"},
                                  {keys::output_shape, IntList(new_bias.shape())},
                                  {keys::datatype, dt}});
      t.set(name, std::move(new_bias));
      ca.set(keys::bias, name);
      g.add_edge(name, conv->name);
    }
    for (Node* p : params)
      if (p->succ.size() == 1 && !folding::is_output(opt, p->name)) fusion.remove(p->name);
    fusion.remove(bn->name);
    fusion.record(bn->name, conv->name);
    fusion.hand_over(bn->name, conv->name);
  }
  fusion.finish();
}

const PassRegistration reg_conv_mul{"conv_mul_fold_optimization", &conv_mul_fold_optimization};
const PassRegistration reg_conv_bias{"conv_add_bias_optimization", &conv_add_bias_optimization};
const PassRegistration reg_conv_bn{"conv_batchnorm_folding_optimization",
                                   &conv_batchnorm_folding_optimization};

}  // namespace
}  // namespace ovm
