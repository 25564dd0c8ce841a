#include "optimizer/optimizer.h"

#include <algorithm>

#include "core/console.h"
#include "core/host.h"
#include "core/op_catalogue.h"
#include "core/tensor_ops.h"
#include "optimizer/schedule.h"

namespace ovm {

Optimizer::Optimizer()
    : graph(std::make_shared<LayerGraph>()), tensors(std::make_shared<TensorTable>()) {}

Optimizer::Optimizer(ImportResult imported)
    : graph(imported.graph ? std::move(imported.graph) : std::make_shared<LayerGraph>()),
      tensors(std::make_shared<TensorTable>()),
      orig_inputs(std::move(imported.inputs)),
      orig_outputs(std::move(imported.outputs)) {
  populate_tensors();
}

void rewire_out_edges(LayerGraph& graph, std::string_view previous_node, std::string_view new_node) {
  LayerGraph::Node* prev = graph.find(previous_node);
  if (!prev) return;
  const std::string prev_name(previous_node), new_name(new_node);
  // The consumer list is taken once: the loop adds and removes edges.
  const std::vector<LayerGraph::Node*> consumers = prev->succ;
  for (LayerGraph::Node* c : consumers) {
    graph.add_edge(new_name, c->name);
    std::string_view op = c->attrs.op();
    for (auto& [key, value] : c->attrs) {
      if (key == "values" && value.is<StringList>()) {
        StringList list = value.as_strings();
        for (auto& entry : list)
          if (entry == prev_name) entry = new_name;
        value = std::move(list);
      } else if (value.is_string() && value.as_string() == prev_name &&
                 holds_reference(op, key, value)) {
        // Only input references move: a layer named like an activation or a
        // layout tag must not change `activation` or `format`.
        value = new_name;
      }
    }
    graph.remove_edge(prev_name, c->name);
  }
}

void Optimizer::rewire_out_edges(std::string_view previous_node, std::string_view new_node) {
  ovm::rewire_out_edges(*graph, previous_node, new_node);
}

Tensor value_as_array(const Value& v) {
  struct Visitor {
    Tensor operator()(const None&) { throw TypeError("cannot convert None to an array"); }
    Tensor operator()(bool b) { return Tensor::scalar(DType::Bool, b ? 1 : 0); }
    Tensor operator()(int64_t i) { return ops::scalar_int(i); }
    Tensor operator()(double d) { return ops::scalar_real(d); }
    Tensor operator()(const std::string& s) { return Tensor::strings({}, {s}); }
    Tensor operator()(const IntList& l) { return ops::from_ints(l); }
    Tensor operator()(const RealList& l) { return ops::from_reals(l); }
    Tensor operator()(const StringList& l) {
      return Tensor::strings({static_cast<int64_t>(l.size())}, l);
    }
    Tensor operator()(const Tensor& t) { return t; }
    Tensor operator()(DType) { throw TypeError("cannot convert an element type to an array"); }
    Tensor operator()(const RecordList&) { throw TypeError("cannot convert a list of records to an array"); }
  };
  return std::visit(Visitor{}, v.variant());
}

void Optimizer::optimize() {
  if (optimized) return;
  optimize_network();
  optimized = true;
}

void Optimizer::optimize_network() { run_schedule(*this); }

bool Optimizer::skips(std::string_view key) const {
  for (const auto& k : skip_optimizations)
    if (k == key) return true;
  return false;
}

void Optimizer::populate_tensors() {
  for (LayerGraph::Node* n : graph->node_list()) {
    const Value* v = n->attrs.find("np_tensor");
    if (!v) continue;
    tensors->set(n->name, value_as_array(*v));
    n->attrs.erase("np_tensor");
  }
}

void Optimizer::print_network(bool print_constants, bool print_tensors) const {
  for (LayerGraph::Node* n : graph->topological_nodes()) {
    if (!print_constants) {
      const Value& op = n->attrs.at("op");  // a layer without op is a KeyError here
      if (op.is_string() && op.as_string() == "constant") continue;
    }
    console::print(n->name);
    console::print(host().format_record(n->attrs));
    if (print_tensors) {
      if (const Tensor* t = tensors->find(n->name)) console::print(host().format_tensor(*t));
    }
    console::print("\n");
    if (!console::read_line()) throw EOFError("EOF when reading a line");
  }
}

}  // namespace ovm
