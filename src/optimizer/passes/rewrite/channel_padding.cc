// Convolution channel padding: the engine runs convolutions fastest with a
// multiple of 4 output channels, so a convolution with C > 4 channels, C not a
// multiple of 4, is widened with zero channels and a slice behind it cuts the
// result back to C for its consumers.
#include <cstring>
#include <optional>
#include <unordered_set>
#include <string>

#include "core/errors.h"
#include "core/keys.h"
#include "core/wiring.h"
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

// A convolution whose output channels can be widened, with its weights.
struct Candidate {
  Node* conv = nullptr;
  IntList shape;  // the convolution's output shape
  int64_t channels = 0;
  Node* filter = nullptr;
  IntList filter_shape;
  Node* bias = nullptr;  // nullptr: no bias
};

// C > 4 channels, C not a multiple of 4, one group, not a graph output, and
// weights of its own. Widening the output of a grouped convolution would change
// its groups; a graph output must keep its extents.
std::optional<Candidate> candidate(const Optimizer& opt, Node* conv) {
  if (conv->attrs.op() != "conv") return std::nullopt;
  Candidate c;
  c.conv = conv;
  c.shape = int_list(conv->attrs, keys::output_shape);
  if (c.shape.size() != 4) return std::nullopt;
  c.channels = c.shape[3];
  if (c.channels % 4 == 0 || c.channels <= 4) return std::nullopt;
  if (const Value* groups = conv->attrs.find("groups"); groups && groups->as_int("groups") != 1) return std::nullopt;
  if (rewrite::is_graph_output(opt, conv->name)) return std::nullopt;

  LayerGraph& g = *opt.graph;
  const std::string filter = conv->attrs.at(keys::filter).as_string(keys::filter);
  c.filter = g.find(filter);
  if (!c.filter) throw KeyError(filter);
  c.filter_shape = int_list(c.filter->attrs, keys::output_shape);
  if (c.filter_shape.size() != 4 || c.filter_shape[3] != c.channels || !own_weight(opt, conv, c.filter))
    return std::nullopt;
  if (const Value* b = conv->attrs.find(keys::bias)) {
    const std::string& bias = b->as_string("bias");
    c.bias = g.find(bias);
    if (!c.bias) throw KeyError(bias);
    const IntList bias_shape = int_list(c.bias->attrs, keys::output_shape);
    if (bias_shape.size() != 1 || bias_shape[0] != c.channels || !own_weight(opt, conv, c.bias)) return std::nullopt;
  }
  return c;
}

// Zero channels appended to the filter, the bias and the convolution's output.
void widen(Optimizer& opt, const Candidate& c, int64_t widened) {
  IntList new_filter_shape = c.filter_shape;
  new_filter_shape[3] = widened;
  Tensor new_filter = zero_padded(opt.tensors->at(c.filter->name), new_filter_shape);
  Tensor new_bias;
  if (c.bias) new_bias = zero_padded(opt.tensors->at(c.bias->name), {widened});

  opt.tensors->set(c.filter->name, std::move(new_filter));
  c.filter->attrs.set(keys::output_shape, new_filter_shape);
  if (c.bias) {
    opt.tensors->set(c.bias->name, std::move(new_bias));
    c.bias->attrs.set(keys::output_shape, IntList{widened});
  }
  IntList shape = c.shape;
  shape[3] = widened;
  c.conv->attrs.set(keys::output_shape, shape);
}

// The layer the slice follows, and the shape the slice's output takes before
// its channels are cut: a pool that is the convolution's only consumer works
// on the widened channels too.
Node* slice_source(const Optimizer& opt, const Candidate& c, int64_t widened, IntList& slice_shape) {
  slice_shape = c.shape;
  Node* pool = rewrite::single_consumer(c.conv);
  if (!pool || pool->attrs.op().find("pool") == std::string_view::npos || rewrite::is_graph_output(opt, pool->name))
    return c.conv;
  IntList pool_shape = int_list(pool->attrs, keys::output_shape);
  if (pool_shape.size() != 4) return c.conv;
  slice_shape = pool_shape;
  pool_shape[3] = widened;
  pool->attrs.set(keys::output_shape, pool_shape);
  return pool;
}

void conv_padding_slice_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  // The slices are added after the scan, so it sees the graph it started with.
  std::vector<std::pair<std::string, Attributes>> slices;
  std::vector<std::pair<std::string, std::string>> edges;
  std::unordered_set<std::string> reserved;

  for (Node* conv : g.node_list()) {
    const std::optional<Candidate> c = candidate(opt, conv);
    if (!c) continue;
    const int64_t widened = c->channels + (4 - c->channels % 4);
    widen(opt, *c, widened);
    IntList slice_shape;
    Node* source = slice_source(opt, *c, widened, slice_shape);

    // The slice cuts the channels back for every consumer of the source.
    std::string slice = rewrite::free_name(g, conv->name + "_slice", reserved);
    reserved.insert(slice);
    slice_shape[3] = c->channels;
    edges.emplace_back(source->name, slice);
    // Not rewire_out_edges: the slice joins the graph only after the scan, and
    // an edge to it now would add it early, without its record.
    const std::vector<Node*> consumers = source->succ;
    for (Node* consumer : consumers) {
      edges.emplace_back(slice, consumer->name);
      g.remove_edge(source->name, consumer->name);
      repoint_references(consumer->attrs, source->name, slice);
    }
    slices.emplace_back(slice, Attributes{{keys::op, "slice"},
                                          {keys::input, source->name},
                                          {"axes", IntList{0, 1, 2, 3}},
                                          {"begin", IntList{0, 0, 0, 0}},
                                          {"end", IntList{0, 0, 0, c->channels}},
                                          {keys::output_shape, slice_shape}});
  }

  for (const auto& [name, rec] : slices) g.add_node(name, rec);
  for (const auto& [u, v] : edges) g.add_edge(u, v);
}

const PassRegistration reg_pad{"conv_padding_slice_optimization", &conv_padding_slice_optimization};

}  // namespace

}  // namespace ovm
