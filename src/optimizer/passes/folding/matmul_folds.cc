// Matrix multiplications become the fully connected layers the writer knows, and
// take in what follows them: a constant addition as their bias, a batch
// normalization (between two reshapes) into their weights.
#include <string>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/folding/fold_util.h"
#include "optimizer/passes/quantization/quant_common.h"
#include "optimizer/schedule.h"
#include "core/text.h"

namespace ovm {
namespace {

using folding::Node;

bool flag_is(const Value* v, double x) { return v && folding::equals_number(*v, x); }

// Output channels of a matrix layer: the last extent of its `output_shape`.
std::optional<int64_t> output_channels(const Attributes& a) {
  const Value* v = a.find(keys::output_shape);
  if (!v) return std::nullopt;
  auto s = folding::int_list(*v);
  if (!s || s->empty()) return std::nullopt;
  return s->back();
}

// A fully connected layer holds a two-axis weight; a product with a batch of
// right-hand matrices has no such form and stays a matrix product.
bool batched_right_operand(const LayerGraph& g, const TensorTable& t, const Attributes& m) {
  const Value* b = m.find(keys::B);
  if (!b || !b->is_string()) return false;
  const std::string& name = b->as_string("B");
  if (const Tensor* value = t.find(name)) return value->ndim() > 2;
  const LayerGraph::Node* node = g.find(name);
  const Value* shape = node ? node->attrs.find(keys::output_shape) : nullptr;
  auto s = shape ? folding::int_list(*shape) : std::nullopt;
  return s && s->size() > 2;
}

// A constant that holds one value per output channel, along its last axis.
bool is_channel_vector(const Tensor& k, int64_t channels) {
  if (k.numel() != channels) return false;
  for (int64_t i = 0; i + 1 < k.ndim(); ++i)
    if (k.shape()[static_cast<size_t>(i)] != 1) return false;
  return true;
}

// ---------------------------------------------------------------- matmul + add

struct PendingBias {
  std::string name;
  std::string consumer;
  Value output_shape;
  Tensor quant_scale;
  Tensor value;
};

void matmul_add_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  TensorTable& t = *opt.tensors;
  folding::Fusion fusion(opt);
  std::vector<PendingBias> pending;
  for (Node* m : g.node_list()) {
    Attributes& ma = m->attrs;
    if (ma.op() != "matmul") continue;
    if (!folding::equals_number(ma.at("transposeA"), 0)) continue;
    if (batched_right_operand(g, t, ma)) continue;
    Node* add = folding::only_consumer(m);
    if (!add) continue;
    ma.set(keys::op, folding::equals_number(ma.at("transposeB"), 1) ? "linear" : "dense");
    const Attributes& aa = add->attrs;
    if (aa.op() != "add") continue;
    std::string k_name;
    if (aa.str(keys::x) == m->name && aa.at(keys::x).is_string())
      k_name = aa.at(keys::y).as_string(keys::y);
    else if (aa.str(keys::y) == m->name && aa.at(keys::y).is_string())
      k_name = aa.at(keys::x).as_string(keys::x);
    else
      throw ValueError("Node " + shown_name(m->name) + " does not exist as an input to the add node " +
          shown_name(add->name));
    Node* k = g.find(k_name);
    if (!k) throw KeyError(k_name);
    if (k->attrs.op() != "constant") continue;

    // A bias must hold one value per output channel, and a bias the layer already
    // has must not be lost.
    if (folding::referenced(g, ma, "bias")) continue;
    const Tensor* kv = t.find(k->name);
    auto channels = output_channels(ma);
    if (!kv || !channels || !is_channel_vector(*kv, *channels)) continue;

    if (folding::is_float32_layer(ma)) {
      // The layer's own values change: not for a layer that is a graph output, and
      // not past an activation fused into the add.
      if (folding::is_output(opt, m->name) || !folding::has_no_activation(aa)) continue;
      ma.set(keys::bias, k->name);
      g.add_edge(k->name, m->name);
      fusion.remove(add->name);
      fusion.hand_over(add->name, m->name);
    } else {
      // Quantized: the add stays and the layer gets an int32 zero bias of its own.
      Tensor scale = quant::bias_scale(g, m->name, keys::A, keys::B);
      PendingBias p;
      p.name = m->name + "_ov_quant_dense_bias";
      p.consumer = m->name;
      p.output_shape = k->attrs.at(keys::output_shape);
      p.quant_scale = std::move(scale);
      p.value = Tensor::zeros(DType::Int32, {kv->numel()});
      pending.push_back(std::move(p));
      ma.set(keys::bias, pending.back().name);
    }
  }
  fusion.delete_removed();
  for (PendingBias& p : pending) {
    Attributes rec;
    rec.set(keys::op, "constant");
    rec.set(keys::datatype, DType::Int32);
    rec.set(keys::format, "none");
    Value shape = p.output_shape;
    if (shape.is<Tensor>()) shape = shape.as_tensor().copy();
    rec.set(keys::output_shape, std::move(shape));
    const int64_t n = p.quant_scale.numel();
    rec.set("quant_scale", p.quant_scale);
    rec.set("zero_point", Tensor::zeros(DType::Int32, {n}));
    rec.set("quant_axis", int64_t{0});
    g.add_node(p.name, rec);
    t.set(p.name, std::move(p.value));
    g.add_edge(p.name, p.consumer);
  }
  fusion.apply_renames();
}

// ---------------------------------------------------------------- batch normalization

struct NewBias {
  std::string name;
  IntList shape;
  std::string consumer;
};

// The normalized data's channels: a factor and an offset that broadcast as
// [C, 1, ...] against the shape `in` apply along one axis; the fold holds when
// that axis has the C values and every other axis past the batch has one.
std::optional<int64_t> channel_vector_length(const std::optional<IntList>& in, const Tensor& factor,
                                             const Tensor& offset) {
  if (!in) return std::nullopt;
  Shape p;
  try {
    p = ops::broadcast_shapes(factor.shape(), offset.shape());
  } catch (const Error&) {
    return std::nullopt;
  }
  if (p.empty() || p.size() >= in->size()) return std::nullopt;
  for (size_t i = 1; i < p.size(); ++i)
    if (p[i] != 1) return std::nullopt;
  const size_t axis = in->size() - p.size();
  for (size_t i = 1; i < in->size(); ++i)
    if ((*in)[i] != (i == axis ? p[0] : 1)) return std::nullopt;
  return p[0];
}

void matmul_batchnorm_folding_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  TensorTable& t = *opt.tensors;
  std::vector<std::string> removal;
  std::vector<NewBias> biases;
  for (Node* m : g.node_list()) {
    const Attributes& ma = m->attrs;
    if (ma.op() != "matmul") continue;
    Node* r1 = folding::only_consumer(m);
    if (!r1 || r1->attrs.op() != "reshape") continue;
    Node* n = folding::only_consumer(r1);
    if (!n || n->attrs.op() != "batch_normalization") continue;
    // Only constant weights and parameters fold.
    const Value* b_ref = ma.find(keys::B);
    Node* w_node = b_ref && b_ref->is_string() ? g.find(b_ref->as_string()) : nullptr;
    if (!w_node || !t.find(w_node->name)) continue;
    const Attributes& na = n->attrs;
    std::vector<Node*> params;
    for (const char* key : {keys::mean, keys::variance, keys::scale, keys::offset, keys::epsilon}) {
      Node* p = folding::referenced(g, na, key);
      if (!p || !t.find(p->name)) break;
      params.push_back(p);
    }
    if (params.size() != 5) continue;
    Node* r2 = folding::only_consumer(n);
    if (!r2 || r2->attrs.op() != "reshape") continue;

    // Sound only where the weights change for this chain alone, the layers that go
    // are no graph outputs, and the add yields what the second reshape yielded.
    if (!folding::is_float32_layer(ma) || !folding::has_no_activation(ma)) continue;
    if (w_node->succ.size() != 1 || folding::is_output(opt, w_node->name)) continue;
    if (folding::is_output(opt, r1->name) || folding::is_output(opt, n->name)) continue;
    const Value* m_shape = ma.find(keys::output_shape);
    const Value* r2_shape = r2->attrs.find(keys::output_shape);
    if (m_shape && r2_shape && folding::int_list(*m_shape) != folding::int_list(*r2_shape)) continue;

    const Tensor& w = t.at(w_node->name);
    const Tensor &mean = t.at(params[0]->name), &variance = t.at(params[1]->name),
                 &scale = t.at(params[2]->name), &offset = t.at(params[3]->name),
                 &eps = t.at(params[4]->name);
    // With transposeB the weight is [out, in]: output channels run along its rows.
    const bool rows = flag_is(ma.find("transposeB"), 1);
    if (rows && w.ndim() != 2) continue;
    Tensor s = ops::unary(ops::UnaryOp::Sqrt, ops::add(variance, eps));
    Tensor d = ops::div(scale, s);
    Tensor b = ops::sub(offset, ops::mul(scale, ops::div(mean, s)));
    // The normalization must scale the product's columns one by one: its
    // channel axis holds them all.
    const Value* bn_in = r1->attrs.find(keys::output_shape);
    const auto channels = bn_in ? channel_vector_length(folding::int_list(*bn_in), d, b) : std::nullopt;
    if (!channels) continue;
    d = ops::reshape(d, {*channels});
    b = ops::reshape(b, {*channels});
    Tensor new_w = folding::scale_along_axis(w, d, rows ? 0 : w.ndim() - 1);

    removal.push_back(r1->name);
    removal.push_back(n->name);
    for (Node* p : params)
      if (p->succ.size() == 1 && !folding::is_output(opt, p->name)) removal.push_back(p->name);

    t.set(w_node->name, std::move(new_w));
    const std::string bias_name = g.unique_name(m->name + "_bias");
    biases.push_back({bias_name, IntList(b.shape()), r2->name});
    t.set(bias_name, std::move(b));

    Attributes& ra = r2->attrs;
    ra.set(keys::op, "add");
    ra.set(keys::x, m->name);
    ra.set(keys::y, bias_name);
    ra.erase("shape");
    ra.erase(keys::input);
    g.add_edge(m->name, r2->name);
  }
  for (const NewBias& nb : biases) {
    g.add_node(nb.name, Attributes{{keys::op, "constant"}, {"shape", nb.shape}, {keys::output_shape, nb.shape}});
    g.add_edge(nb.name, nb.consumer);
  }
  g.remove_nodes_from(removal);
}

const PassRegistration reg_matmul_add{"matmul_add_optimization", &matmul_add_optimization};
const PassRegistration reg_matmul_bn{"matmul_batchnorm_folding_optimization",
                                     &matmul_batchnorm_folding_optimization};

}  // namespace
}  // namespace ovm
