// Convolutions that share a filter or bias constant get copies of their own, so
// that later folds can change one convolution's weights without touching another's.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/folding/fold_util.h"
#include "optimizer/schedule.h"

namespace ovm {
namespace {

using folding::Node;

enum class Role { Filter, Bias };

// Values of attributes are copied so that no two layers share one array.
Value independent(const Value& v) {
  if (v.is<Tensor>()) return v.as_tensor().copy();
  return v;
}

// The name of the shared-candidate layer of a convolution, or empty.
std::string weight_name(const Attributes& conv, Role role) {
  if (role == Role::Filter) return conv.at(keys::filter).as_string(keys::filter);
  const Value* b = conv.find(keys::bias);
  if (!b || folding::equals_number(*b, 0.0)) return {};
  return b->as_string("bias");
}

// Stored integers of a bias re-expressed under another scale, so the copy stands
// for the same real numbers as the shared bias.
Tensor requantize(const Tensor& q, const Tensor& zero, const Tensor& old_scale, const Tensor& new_scale) {
  Tensor real = ops::mul(ops::sub(ops::astype(q, DType::Float64), ops::astype(zero, DType::Float64)),
                         ops::astype(old_scale, DType::Float64));
  Tensor back = ops::add(ops::rint(ops::div(real, ops::astype(new_scale, DType::Float64))),
                         ops::astype(zero, DType::Float64));
  return ops::astype(back, q.dtype());
}

void split_shared(Optimizer& opt, Role role) {
  LayerGraph& g = *opt.graph;
  TensorTable& t = *opt.tensors;
  const char* key = role == Role::Filter ? "filter" : "bias";

  std::vector<std::string> shared;  // in order of first use
  std::unordered_set<std::string> seen;
  for (Node* n : g.node_list()) {
    if (n->attrs.op() != "conv") continue;
    std::string name = weight_name(n->attrs, role);
    if (name.empty()) continue;
    if (g.out_degree(name) != 1 && seen.insert(name).second) shared.push_back(name);
  }

  for (const std::string& s_name : shared) {
    Node* s = g.find(s_name);
    // A filter or bias that is no constant (a graph input of a damaged file) has
    // no value to copy; the layers that read it refuse it by name.
    if (!s || !t.find(s_name)) continue;
    const std::vector<Node*> consumers = s->succ;
    // Only convolutions are split; a shared layer with another reader ends the pass.
    for (Node* c : consumers)
      if (c->attrs.op() != "conv") return;
    const Attributes& sa = s->attrs;
    const bool quantized = sa.contains("quant_scale") && sa.contains("zero_point");
    int64_t counter = 0;
    // The edges from the shared layer to the consumers given a copy go in one
    // step after the loop (also when it fails part way), as removing them one
    // by one would shift the long successor list once per consumer.
    std::vector<Node*> handed;
    auto drop_handed_edges = [&] {
      g.remove_edges(s, handed);
      handed.clear();
    };
    try {
      for (Node* c : consumers) {
        if (counter == 0) {
          counter = 1;
          continue;
        }
        std::string copy_name = s_name + "_copy" + std::to_string(counter);
        while (g.has_node(copy_name)) copy_name = s_name + "_copy" + std::to_string(++counter);

        // Everything the copy needs is read before the graph changes.
        const Tensor& value = t.at(s_name);
        Attributes rec;
        rec.set(keys::op, "constant");
        rec.set(keys::output_shape, IntList(value.shape()));
        if (const Value* out = sa.find(keys::output_shape)) rec.set(keys::output_shape, independent(*out));
        rec.set(keys::datatype, sa.contains(keys::datatype) ? sa.at(keys::datatype) : Value(DType::Float32));
        Tensor copied = value.copy();
        if (quantized) {
          Value scale = independent(sa.at("quant_scale"));
          if (role == Role::Bias) {
            Tensor in_scale = value_as_array(g.attrs(c->attrs.at(keys::input).as_string(keys::input)).at("quant_scale"));
            Tensor f_scale = value_as_array(g.attrs(c->attrs.at(keys::filter).as_string(keys::filter)).at("quant_scale"));
            Tensor product = ops::mul(in_scale.copy(), f_scale.copy());
            Tensor old_scale = value_as_array(sa.at("quant_scale"));
            Tensor zero = value_as_array(sa.at("zero_point"));
            // The shared integers mean other numbers under another scale.
            const Shape both = ops::broadcast_shapes(old_scale.shape(), product.shape());
            if (!ops::array_equal(ops::broadcast_to(old_scale, both), ops::broadcast_to(product, both)))
              copied = requantize(copied, zero, old_scale, product);
            scale = product;
          }
          rec.set("quant_scale", std::move(scale));
          rec.set("zero_point", independent(sa.at("zero_point")));
          rec.set("quant_axis", sa.at("quant_axis"));
        }
        g.add_node(copy_name, rec);
        c->attrs.set(key, copy_name);
        t.set(copy_name, std::move(copied));
        g.add_edge(copy_name, c->name);
        handed.push_back(c);
        ++counter;
      }
    } catch (...) {
      drop_handed_edges();
      throw;
    }
    drop_handed_edges();
  }
}

void shared_filter_split_optimization(Optimizer& opt) { split_shared(opt, Role::Filter); }
void shared_bias_split_optimization(Optimizer& opt) { split_shared(opt, Role::Bias); }

const PassRegistration reg_filter_split{"shared_filter_split_optimization", &shared_filter_split_optimization};
const PassRegistration reg_bias_split{"shared_bias_split_optimization", &shared_bias_split_optimization};

}  // namespace
}  // namespace ovm
