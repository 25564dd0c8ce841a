// Zero biases: every convolution and matrix layer without a bias gets an
// explicit one, so later folds and the writer can always reach it by name.
#include <set>
#include <string>
#include <vector>

#include "core/bounded_alloc.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/quantization/quant_common.h"
#include "optimizer/schedule.h"
#include "core/text.h"

namespace ovm {
namespace {

struct PendingBias {
  std::string bias_name;
  int64_t channels;
  std::string layer;
  DType dtype;
};

struct BiasKinds {
  std::string_view kind_a, kind_b;      // the layer kinds served
  std::string_view input_key, weight_key;  // where the two scales come from
};

bool qualifies(const Attributes& a, const BiasKinds& kinds) {
  std::string_view op = a.op();
  if (op != kinds.kind_a && op != kinds.kind_b) return false;
  const Value* bias = a.find(keys::bias);
  return !bias || !bias->is_string();
}

void add_zero_biases(Optimizer& opt, const BiasKinds& kinds) {
  LayerGraph& g = *opt.graph;
  std::vector<PendingBias> add_nodes;
  std::set<std::string, std::less<>> planned;

  for (LayerGraph::Node* n : g.node_list()) {
    if (!qualifies(n->attrs, kinds)) continue;
    std::vector<int64_t> shape = quant::extents(n->attrs.at(keys::output_shape), keys::output_shape);
    if (shape.empty())
      throw IndexError(std::string(n->attrs.op()) + " layer '" + shown_name(n->name) +
                       "' states an empty output shape, so it has no output channels for a bias");
    const DType dtype = quant::layer_dtype(n->attrs);
    // The bias has one entry per output channel, which the model names: refuse
    // a count no model can hold before any layer gains a bias.
    if (shape.back() >= 0) check_model_tensor(quant::is_8bit(dtype) ? DType::Int32 : dtype, {shape.back()}, n->name);
    // A taken name (a layer of the model, or one planned in this scan) gets
    // the first free numbered suffix instead of merging into that layer.
    std::string base = n->name + "_zero_bias", name = base;
    for (int i = 1; g.has_node(name) || planned.count(name); ++i) name = base + "_" + std::to_string(i);
    planned.insert(name);
    add_nodes.push_back({name, shape.back(), n->name, dtype});
    n->attrs.set(keys::bias, name);
  }

  for (const PendingBias& rec : add_nodes) {
    // The words of the check, then the layer whose output channels are negative.
    if (rec.channels < 0)
      throw ValueError("negative dimensions are not allowed: layer " + shown_name(rec.layer) + " states " +
                       std::to_string(rec.channels) + " output channels, for which no zero bias can be made");
    Attributes bias{{keys::op, Value("constant")},
                    {"shape", Value(IntList{rec.channels})},
                    {keys::output_shape, Value(IntList{rec.channels})},
                    {keys::datatype, Value(rec.dtype)}};
    g.add_node(rec.bias_name, bias);
    g.add_edge(rec.bias_name, rec.layer);
    if (quant::is_8bit(rec.dtype)) {
      Tensor scale = quant::bias_scale(g, rec.layer, kinds.input_key, kinds.weight_key);
      Attributes& b = g.attrs(rec.bias_name);
      b.set("quant_scale", scale);
      b.set("zero_point", Tensor::zeros(DType::Int32, {scale.numel()}));
      b.set("quant_axis", int64_t{0});
      opt.tensors->set(rec.bias_name, Tensor::zeros(DType::Int32, {rec.channels}));
    } else {
      opt.tensors->set(rec.bias_name, Tensor::zeros(rec.dtype, {rec.channels}));
    }
  }
}

void conv_add_zero_bias(Optimizer& opt) {
  add_zero_biases(opt, {"conv", "transpose_conv", "input", "filter"});
}

void matmul_add_zero_bias(Optimizer& opt) { add_zero_biases(opt, {"dense", "linear", "A", "B"}); }

const PassRegistration reg_conv_add_zero_bias{"conv_add_zero_bias", &conv_add_zero_bias};
const PassRegistration reg_matmul_add_zero_bias{"matmul_add_zero_bias", &matmul_add_zero_bias};

}  // namespace
}  // namespace ovm
