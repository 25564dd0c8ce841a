// Layers whose inputs are all constants are evaluated at conversion time: rsqrt,
// add, sub, mul and reshape of constants become constants, until nothing more folds.
#include <algorithm>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <utility>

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

struct ScanLists {
  std::vector<std::string> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
};

Node* input_layer(LayerGraph& g, const Attributes& a, std::string_view key) {
  const std::string& name = a.at(key).as_string(key);
  Node* n = g.find(name);
  if (!n) throw KeyError(name);
  return n;
}

// An input that fed only the folded layer goes; otherwise only its edge does. A
// graph output stays a layer whatever it feeds.
void dispose(const Optimizer& opt, ScanLists& lists, const Node* input, const Node* folded) {
  if (input->succ.size() == 1 && !folding::is_output(opt, input->name))
    lists.nodes.push_back(input->name);
  else
    lists.edges.emplace_back(input->name, folded->name);
}

// Arithmetic on the stored integers of quantized constants would mix scales.
bool any_quantized(std::initializer_list<const Node*> layers) {
  for (const Node* n : layers)
    if (folding::is_quantized(n->attrs)) return true;
  return false;
}

bool fold_rsqrt(Optimizer& opt, ScanLists& lists, Node* n) {
  Attributes& a = n->attrs;
  Node* x = input_layer(*opt.graph, a, "x");
  if (x->attrs.op() != "constant" || any_quantized({n, x})) return false;
  Tensor root = ops::unary(ops::UnaryOp::Sqrt, opt.tensors->at(x->name));
  opt.tensors->set(n->name, ops::div(ops::scalar_int(1), root));
  a.set(keys::output_shape, x->attrs.at(keys::output_shape));
  a.set(keys::op, "constant");
  dispose(opt, lists, x, n);
  return true;
}

// A fused activation applied to a folded value in its own element type; nullopt
// when it cannot be (an unknown activation, or tanh and sigmoid of integers),
// which leaves the layer to run.
std::optional<Tensor> with_activation(const Attributes& a, Tensor value) {
  const Value* act = a.find("activation");
  if (!act || act->is_none()) return value;
  if (!act->is_string()) return std::nullopt;
  const std::string& name = act->as_string();
  const double inf = std::numeric_limits<double>::infinity();
  if (name == "linear") return value;
  if (name == "relu") return ops::clip(value, 0.0, inf);
  if (name == "relu6") return ops::clip(value, 0.0, 6.0);
  if (!dtype_is_float(value.dtype())) return std::nullopt;
  if (name == "tanh") return ops::unary(ops::UnaryOp::Tanh, value);
  if (name == "sigmoid") {
    Tensor e = ops::unary(ops::UnaryOp::Exp, ops::unary(ops::UnaryOp::Neg, value));
    return ops::astype(ops::div(ops::scalar_int(1), ops::add(ops::scalar_int(1), e)), value.dtype());
  }
  return std::nullopt;
}

bool fold_binary(Optimizer& opt, ScanLists& lists, Node* n, ops::BinaryOp op) {
  Attributes& a = n->attrs;
  Node* x = input_layer(*opt.graph, a, "x");
  Node* y = input_layer(*opt.graph, a, "y");
  if (x->attrs.op() != "constant" || y->attrs.op() != "constant" || any_quantized({n, x, y}))
    return false;
  const Tensor& xv = opt.tensors->at(x->name);
  const Tensor& yv = opt.tensors->at(y->name);
  const int64_t nx = xv.numel(), ny = yv.numel();
  // The fused activation is part of the layer's result: the constant holds it
  // applied (the key stays, as every key of a folded layer does).
  std::optional<Tensor> computed = with_activation(a, ops::binary(op, xv, yv));
  if (!computed) return false;
  Tensor value = std::move(*computed);
  const int64_t nv = value.numel();
  Value shape = nx > ny ? x->attrs.at(keys::output_shape) : y->attrs.at(keys::output_shape);
  // Neither operand has the broadcast shape ([3, 1] with [1, 4]): the layer takes
  // the shape of its value.
  if (nv > std::max(nx, ny)) shape = IntList(value.shape());
  opt.tensors->set(n->name, std::move(value));
  a.set(keys::output_shape, std::move(shape));
  a.set(keys::op, "constant");
  dispose(opt, lists, x, n);
  dispose(opt, lists, y, n);
  return true;
}

bool fold_reshape(Optimizer& opt, ScanLists& lists, Node* n) {
  Attributes& a = n->attrs;
  Node* in = input_layer(*opt.graph, a, "input");
  if (in->attrs.op() != "constant") return false;
  auto shape = folding::int_list(a.at(keys::output_shape));
  if (!shape) throw TypeError("output_shape of " + n->name + " is not a list of integers");
  const Tensor& value = opt.tensors->at(in->name);
  Tensor reshaped;
  try {
    reshaped = ops::reshape(value, *shape);
  } catch (const ValueError& e) {
    throw ValueError("reshape layer '" + shown_name(n->name) + "': the values of its constant input '" +
        shown_name(in->name) +
                     "' do not fill the output shape it states (" + e.what() + ")");
  }
  opt.tensors->set(n->name, std::move(reshaped));
  a.set(keys::op, "constant");
  dispose(opt, lists, in, n);
  return true;
}

bool try_fold(Optimizer& opt, ScanLists& lists, Node* n) {
  std::string_view op = n->attrs.op();
  if (op == "rsqrt") return fold_rsqrt(opt, lists, n);
  if (op == "add") return fold_binary(opt, lists, n, ops::BinaryOp::Add);
  if (op == "mul") return fold_binary(opt, lists, n, ops::BinaryOp::Mul);
  if (op == "sub") return fold_binary(opt, lists, n, ops::BinaryOp::Sub);
  if (op == "reshape") return fold_reshape(opt, lists, n);
  return false;
}

struct LaterFirst {
  bool operator()(const Node* a, const Node* b) const { return a->slot > b->slot; }
};

// Scans repeat while something folds, each in node order with the removals
// after it, as a scan of every layer would. Only a layer whose input folded
// after the layer was passed can fold in a later scan, so a scan looks at the
// first scan's layers, then only at those: the consumers of a fold that lie
// ahead join the running scan, the ones behind it the next.
void const_unary_binary_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  std::vector<Node*> scan = g.node_list();
  while (!scan.empty()) {
    ScanLists lists;
    std::vector<std::string> behind;
    std::priority_queue<Node*, std::vector<Node*>, LaterFirst> ahead;
    size_t i = 0;
    const Node* last = nullptr;
    while (i < scan.size() || !ahead.empty()) {
      Node* n;
      if (ahead.empty() || (i < scan.size() && scan[i]->slot < ahead.top()->slot)) {
        n = scan[i++];
      } else {
        n = ahead.top();
        ahead.pop();
      }
      if (last && n->slot <= last->slot) continue;  // reached twice
      last = n;
      if (!try_fold(opt, lists, n)) continue;
      for (Node* consumer : n->succ) {
        if (consumer->slot > n->slot)
          ahead.push(consumer);
        else
          behind.push_back(consumer->name);
      }
    }
    g.remove_nodes_from(lists.nodes);
    for (const auto& [u, v] : lists.edges)
      if (g.has_edge(u, v)) g.remove_edge(u, v);

    scan.clear();
    for (const std::string& name : behind)
      if (Node* n = g.find(name)) scan.push_back(n);
    std::sort(scan.begin(), scan.end(), [](const Node* a, const Node* b) { return a->slot < b->slot; });
  }
}

const PassRegistration reg_const_combine{"const_unary_binary_optimization",
                                         &const_unary_binary_optimization};

}  // namespace
}  // namespace ovm
