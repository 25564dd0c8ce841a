// Convolution channel padding: the engine runs convolutions fastest with a
// multiple of 4 output channels, so a convolution with C > 4 channels, C not a
// multiple of 4, is widened with zero channels and a slice behind it cuts the
// result back to C for its consumers.
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/op_catalogue.h"
#include "core/tensor_ops.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/rewrite/support.h"
#include "optimizer/schedule.h"

namespace ovm {

namespace {

using rewrite::int_list;
using rewrite::Node;

// `value` copied into the leading block of a zero array of `shape`, in its own
// element type (a quantized filter must stay quantized).
Tensor zero_padded(const Tensor& value, const Shape& shape) {
  if (value.dtype() == DType::String) throw TypeError("a convolution weight cannot hold strings");
  if (value.ndim() != static_cast<int64_t>(shape.size()))
    throw ValueError("could not broadcast input array from shape " + shape_str(value.shape()) +
                     " into shape " + shape_str(shape));
  for (size_t i = 0; i < shape.size(); ++i)
    if (i + 1 < shape.size() ? value.shape()[i] != shape[i] : value.shape()[i] > shape[i])
      throw ValueError("could not broadcast input array from shape " + shape_str(value.shape()) +
                       " into shape " + shape_str(shape));
  Tensor out = Tensor::zeros(value.dtype(), shape);
  if (value.numel() == 0) return out;
  // Only the last axis grows: copy the old rows one by one.
  const size_t es = dtype_size(value.dtype());
  const int64_t old_last = value.shape().back(), new_last = shape.back();
  const int64_t rows = value.numel() / old_last;
  const auto* src = static_cast<const unsigned char*>(value.data());
  auto* dst = static_cast<unsigned char*>(out.mutable_data());
  for (int64_t r = 0; r < rows; ++r)
    std::memcpy(dst + static_cast<size_t>(r * new_last) * es, src + static_cast<size_t>(r * old_last) * es,
                static_cast<size_t>(old_last) * es);
  return out;
}

int64_t scale_count(const Attributes& a) {
  const Value* v = a.find("quant_scale");
  if (!v) return 0;
  if (v->is<RealList>()) return static_cast<int64_t>(std::get<RealList>(v->variant()).size());
  if (v->is<IntList>()) return static_cast<int64_t>(v->as_ints().size());
  if (v->is<Tensor>()) return v->as_tensor().numel();
  return 1;
}

// A weight constant may be widened only when this convolution alone reads it
// and it has no per-channel parameters that would fall out of step.
bool own_weight(const Optimizer& opt, const Node* conv, const Node* weight) {
  if (rewrite::is_graph_output(opt, weight->name) || scale_count(weight->attrs) > 1) return false;
  for (const Node* c : weight->succ)
    if (c != conv) return false;
  return true;
}

void conv_padding_slice_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  std::vector<std::pair<std::string, Attributes>> slices;
  std::vector<std::pair<std::string, std::string>> edges;
  std::vector<std::string> reserved;

  for (Node* conv : g.node_list()) {
    if (conv->attrs.op() != "conv") continue;
    IntList shape = int_list(conv->attrs, "output_shape");
    if (shape.size() != 4) continue;
    const int64_t channels = shape[3];
    if (channels % 4 == 0 || channels <= 4) continue;
    // Widening the output of a grouped convolution would change its groups;
    // a graph output must keep its extents.
    if (const Value* groups = conv->attrs.find("groups"); groups && groups->as_int("groups") != 1) continue;
    if (rewrite::is_graph_output(opt, conv->name)) continue;

    const std::string filter = conv->attrs.at("filter").as_string("filter");
    Node* filter_node = g.find(filter);
    if (!filter_node) throw KeyError(filter);
    const IntList filter_shape = int_list(filter_node->attrs, "output_shape");
    if (filter_shape.size() != 4 || filter_shape[3] != channels || !own_weight(opt, conv, filter_node)) continue;
    Node* bias_node = nullptr;
    IntList bias_shape;
    if (const Value* b = conv->attrs.find("bias")) {
      const std::string& bias = b->as_string("bias");
      bias_node = g.find(bias);
      if (!bias_node) throw KeyError(bias);
      bias_shape = int_list(bias_node->attrs, "output_shape");
      if (bias_shape.size() != 1 || bias_shape[0] != channels || !own_weight(opt, conv, bias_node)) continue;
    }

    const int64_t widened = channels + (4 - channels % 4);
    IntList new_filter_shape = filter_shape;
    new_filter_shape[3] = widened;
    Tensor new_filter = zero_padded(opt.tensors->at(filter), new_filter_shape);
    Tensor new_bias;
    if (bias_node) new_bias = zero_padded(opt.tensors->at(bias_node->name), {widened});

    opt.tensors->set(filter, std::move(new_filter));
    filter_node->attrs.set("output_shape", new_filter_shape);
    if (bias_node) {
      opt.tensors->set(bias_node->name, std::move(new_bias));
      bias_node->attrs.set("output_shape", IntList{widened});
    }
    const IntList former = shape;
    shape[3] = widened;
    conv->attrs.set("output_shape", shape);

    // The slice follows a pool that is the convolution's only consumer, so
    // the pool works on the widened channels too.
    Node* source = conv;
    IntList slice_shape = former;
    if (Node* pool = rewrite::single_consumer(conv);
        pool && pool->attrs.op().find("pool") != std::string_view::npos && !rewrite::is_graph_output(opt, pool->name)) {
      IntList pool_shape = int_list(pool->attrs, "output_shape");
      if (pool_shape.size() == 4) {
        slice_shape = pool_shape;
        pool_shape[3] = widened;
        pool->attrs.set("output_shape", pool_shape);
        source = pool;
      }
    }

    std::string slice = rewrite::free_name(g, conv->name + "_slice", reserved);
    reserved.push_back(slice);
    slice_shape[3] = channels;
    edges.emplace_back(source->name, slice);
    const std::vector<Node*> consumers = source->succ;
    for (Node* c : consumers) {
      edges.emplace_back(slice, c->name);
      g.remove_edge(source->name, c->name);
      repoint_references(c->attrs, source->name, slice);
    }
    slices.emplace_back(slice, Attributes{{"op", "slice"},
                                          {"input", source->name},
                                          {"axes", IntList{0, 1, 2, 3}},
                                          {"begin", IntList{0, 0, 0, 0}},
                                          {"end", IntList{0, 0, 0, channels}},
                                          {"output_shape", slice_shape}});
  }

  for (const auto& [name, rec] : slices) g.add_node(name, rec);
  for (const auto& [u, v] : edges) g.add_edge(u, v);
}

const PassRegistration reg_pad{"conv_padding_slice_optimization", &conv_padding_slice_optimization};

}  // namespace

}  // namespace ovm
