// Weighted and window layers: Conv, ConvTranspose, AveragePool, MaxPool,
// GlobalAveragePool, BatchNormalization, Gemm, MatMul. Layers stay in the source
// NCHW order with two-entry window lists; the clean-up converts them later.
// Every check runs before the first change to the graph, so a refused node
// leaves the graph as it was.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/errors.h"
#include "core/keys.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/handlers/layers.h"
#include "onnx_frontend/handlers/shape.h"
#include "onnx_frontend/importer.h"
#include "core/text.h"

namespace ovm::onnx_frontend {

namespace {

using namespace layers;

// Attributes of one convolution node, starting from the values ONNX assumes when an attribute is
// absent. Entry 0 of each list belongs to the first spatial axis and entry 1 to the second. With
// SAME padding the handlers overwrite head and tail per axis, so these two are final only after
// that step.
struct ConvParams {
  IntList dilation{1, 1};
  IntList stride{1, 1};
  IntList head{0, 0};
  IntList tail{0, 0};
  IntList output_padding{0, 0};
  int64_t group = 1;
  std::string auto_pad = "NOTSET";
  bool explicit_output_shape = false;
};

// Fills the parameters in two passes: scalars by name first, then the lists in one walk over the
// attributes. Only range checks that need no shape happen here; the handlers compare the result
// with the input and filter extents.
ConvParams read_conv_params(const ONNXImporter& r, const onnx::NodeProto& node) {
  ConvParams p;
  p.group = attr<int64_t>(node, "group", p.group);
  p.auto_pad = attr<std::string>(node, "auto_pad", p.auto_pad);
  // Only the presence of a non-empty list is kept. The transposed convolution refuses the node on
  // it, while the plain convolution does not read it.
  p.explicit_output_shape = !attr<IntList>(node, "output_shape", {}).empty();
  // The window lists are checked as they are filled, in node order, so the
  // first malformed one names the error.
  for (const onnx::AttributeProto& a : node.attribute()) {
    const std::string& name = a.name();
    if (name == "dilations") fill_entries(r, node, p.dilation, a.ints(), "dilations");
    else if (name == "strides") fill_entries(r, node, p.stride, a.ints(), "strides");
    else if (name == "pads") fill_pads(r, node, p.head, p.tail, a.ints());
    else if (name == "output_padding") fill_entries(r, node, p.output_padding, a.ints(), "output_padding");
  }
  // Strides later serve as divisors and dilations scale the kernel extent, so neither may be zero
  // or negative by the time the shape loops run. Output padding is not checked here because its
  // limit depends on the end padding of each axis.
  require_positive(r, node, p.dilation, "dilations");
  require_positive(r, node, p.stride, "strides");
  check_auto_pad(r, node, p.auto_pad);
  // The plain convolution takes a remainder by the group count and both kinds multiply by it, so
  // zero must be ruled out before either handler goes on.
  if (p.group < 1 || p.group > kMaxExtent)
    refuse(r, node, "\"group\" must be positive, not " + std::to_string(p.group));
  return p;
}

// True when the padding is derived from the extents instead of read from the "pads" attribute.
bool same_padding(const ConvParams& p) { return p.auto_pad == "SAME_UPPER" || p.auto_pad == "SAME_LOWER"; }

// The model input a layer's value is computed from, or nullptr when none is:
// only a value computed from initializers alone can become a constant. A layer
// whose value was computed at import ends the search.
const LayerGraph::Node* input_behind(const LayerGraph& g, const std::string& layer) {
  // Depth-first walk up the predecessors with an explicit stack, so a long chain of layers cannot
  // exhaust the call stack. When several model inputs feed the layer, the first one met is
  // returned, which need not be the nearest.
  std::vector<const LayerGraph::Node*> todo{g.find(layer)};
  std::unordered_set<const LayerGraph::Node*> seen;
  while (!todo.empty()) {
    const LayerGraph::Node* n = todo.back();
    todo.pop_back();
    // Three cases end a branch: a name the graph does not know, a node already visited through
    // another path, and a node that carries its value. The seen set also keeps shared subgraphs
    // from being walked again and again.
    if (!n || !seen.insert(n).second || n->attrs.contains(keys::np_tensor)) continue;
    if (n->attrs.op() == "external") return n;
    todo.insert(todo.end(), n->pred.begin(), n->pred.end());
  }
  return nullptr;
}

// The checks and lookups both convolution kinds share; returns the bias name.
const std::string* conv_operands(ONNXImporter& r, const onnx::NodeProto& node, IntList& in, IntList& w,
                                 Value& datatype) {
  // The returned name is dropped here; add_conv_layer takes it from the node once all checks have
  // passed.
  r.output_name(node, 0);
  // Neither reference outlives this function: the shapes and the datatype are copied into the
  // caller's variables, so the handlers can add layers without depending on them.
  const Attributes& input = r.nxgraph->attrs(r.input_name(node, 0));
  const Attributes& filter = r.nxgraph->attrs(r.input_name(node, 1));
  // The filter is reordered when the model is converted, which a value the
  // model computes from its inputs at run time cannot be.
  if (!filter.contains(keys::np_tensor))
    if (const LayerGraph::Node* source = input_behind(*r.nxgraph, node.input(1)))
      refuse(r, node,
             "its filter '" + shown_name(node.input(1)) + "' " +
                 (source->name == node.input(1) ? r.not_constant(node.input(1))
                                                : "is computed from the model input '" + shown_name(source->name) +
                                                      "', not a constant; it must be an initializer"));
  in = nchw_shape(r, node, input, "input");
  // Both shapes are indexed 0 to 3 by the callers, so four entries are a precondition for
  // everything after this call.
  w = nchw_shape(r, node, filter, "filter");
  datatype = input.at(keys::datatype);
  // ONNX allows at most three inputs; the bias counts only in that form.
  return node.input_size() == 3 ? optional_input(r, node, 2) : nullptr;
}

// The only place where the convolution handlers change the graph. Callers must have finished their
// checks and settled head, tail and shape, since the values are stored as given.
void add_conv_layer(ONNXImporter& r, const onnx::NodeProto& node, const char* op, const ConvParams& p,
                    const Value& datatype, IntList shape, const std::string* bias) {
  // The name belongs to the node and not to the graph, so it stays valid while layers and edges
  // are added.
  const std::string& name = node.output(0);
  r.nxgraph->add_node(name, Attributes{{keys::op, op},
                                       {keys::input, node.input(0)},
                                       {keys::filter, node.input(1)},
                                       {"dilation", p.dilation},
                                       {"stride", p.stride},
                                       {"head", p.head},
                                       {"tail", p.tail},
                                       {"groups", p.group},
                                       {keys::datatype, datatype},
                                       {keys::format, "nchw"},
                                       {keys::output_shape, std::move(shape)}});
  // Each operand is recorded twice, as an attribute holding its name and as an edge. The two must
  // agree, because graph walks such as input_behind follow the edges and never read the
  // attributes.
  r.nxgraph->add_edge(node.input(0), name);
  r.nxgraph->add_edge(node.input(1), name);
  // Without a bias the key is left out altogether instead of being set to an empty name.
  if (bias) {
    r.nxgraph->attrs(name).set(keys::bias, *bias);
    r.nxgraph->add_edge(*bias, name);
  }
}

// Reads the filter as [output channels, input channels per group, height, width]. The order is
// operands, attributes, channel checks, then one pass per spatial axis that settles the padding
// and the output extent together.
void import_Conv(ONNXImporter& r, const onnx::NodeProto& node) {
  IntList in, w;
  Value datatype;
  const std::string* bias = conv_operands(r, node, in, w, datatype);
  ConvParams p = read_conv_params(r, node);
  check_kernel_shape(r, node, w);
  // With 2 groups and a filter of shape [16, 4, 3, 3] the input must have 8 channels. An extent
  // that is zero or open skips the comparison. The product is formed in 128 bits so that large
  // values cannot wrap into a false match.
  if (in[1] > 0 && w[1] > 0 && __int128(in[1]) != __int128(w[1]) * p.group)
    refuse(r, node,
           "the input has " + std::to_string(in[1]) + " channels, but the filter expects " +
               std::to_string(w[1]) + " per group for " +
               std::to_string(p.group) + " groups");
  if (w[0] > 0 && w[0] % p.group != 0)
    refuse(r, node, "the filter's " + std::to_string(w[0]) + " output channels do not split into " +
                        std::to_string(p.group) + " groups");
  require_channels_first_input(r, node, r.nxgraph->attrs(node.input(0)), in,
                               "the filter " + int_list_text(w) + " expects");

  // Batch size comes from the input and the channel count from the filter; the two zeros are
  // replaced in the loop.
  IntList shape{in[0], w[0], 0, 0};
  for (size_t a = 0; a < 2; ++a) {
    const __int128 x = in[2 + a], s = p.stride[a];
    // Extent the dilated kernel covers: 3 taps with dilation 2 reach over (3 - 1) * 2 + 1 = 5
    // positions.
    const __int128 kd = (__int128(w[2 + a]) - 1) * p.dilation[a] + 1;
    if (same_padding(p)) {
      // SAME fixes the output at the input extent divided by the stride, rounded up, and derives
      // the padding from it. For x = 7, stride 2 and kernel 3 the output is 4 and the total
      // padding is 3 * 2 + 3 - 7 = 2. The formula below then gives (7 + 2 - 3) / 2 + 1 = 4 again.
      const __int128 out = ceil_div(x, s);
      split_same(p.auto_pad == "SAME_UPPER", narrow(r, node, (out - 1) * s + kd - x), p.head[a], p.tail[a]);
    }
    // Must follow the SAME step, since it needs the final padding. It also has to come before the
    // division, which would round a slightly negative span to zero and report an extent of 1.
    check_window_fits(r, node, x, p.head[a], p.tail[a], kd, a);
    // Truncation toward zero, as C++ division does.
    shape[2 + a] = narrow(r, node, (x + p.head[a] + p.tail[a] - kd) / s + 1);
  }
  check_output_size(r, node, datatype, shape);
  add_conv_layer(r, node, "conv", p, datatype, std::move(shape), bias);
}

// Here the filter is read as [input channels, output channels per group, height, width], the
// reverse of the plain convolution. That is why the channel check uses w[0] and the output
// channels come from w[1] times the group count.
void import_ConvTranspose(ONNXImporter& r, const onnx::NodeProto& node) {
  IntList in, w;
  Value datatype;
  const std::string* bias = conv_operands(r, node, in, w, datatype);
  ConvParams p = read_conv_params(r, node);
  check_kernel_shape(r, node, w);
  if (p.explicit_output_shape)
    refuse(r, node, "an explicit \"output_shape\" attribute is not supported; give \"pads\" instead");
  if (in[1] > 0 && w[0] > 0 && in[1] != w[0])
    refuse(r, node,
           "the input has " + std::to_string(in[1]) + " channels, but the weights expect " + std::to_string(w[0]));
  require_channels_first_input(r, node, r.nxgraph->attrs(node.input(0)), in,
                               "the filter " + int_list_text(w) + " expects");

  // The weights hold the output channels of one group.
  IntList shape{in[0], narrow(r, node, __int128(w[1]) * p.group), 0, 0};
  for (size_t a = 0; a < 2; ++a) {
    const __int128 x = in[2 + a], s = p.stride[a];
    // Extent one input position spreads over in the output, dilation included.
    const __int128 e = (__int128(w[2 + a]) - 1) * p.dilation[a] + 1;
    // Removing e - s positions leaves exactly x * s. For x = 4, stride 2 and kernel 4 the total
    // padding is 2, and 2 * 3 + 4 - 2 = 8.
    if (same_padding(p)) split_same(p.auto_pad == "SAME_UPPER", narrow(r, node, e - s), p.head[a], p.tail[a]);
    // Extra output rows at the end are the rows the end padding would crop.
    if (p.output_padding[a] != 0) {
      // The layer has no output padding of its own, so it can only be taken out of the end
      // padding. A larger value would make the tail negative.
      if (p.output_padding[a] < 0 || p.output_padding[a] > p.tail[a])
        refuse(r, node,
               "\"output_padding\" " + std::to_string(p.output_padding[a]) +
                   " cannot be expressed: it must lie between 0 and the end padding " +
                   std::to_string(p.tail[a]));
      // With x = 4, stride 2, kernel 3, padding 1 and 1 and output padding 1, the tail drops to 0
      // and the extent becomes 2 * 3 + 3 - 1 - 0 = 8. This has to precede the shape line, which
      // reads the reduced tail.
      p.tail[a] -= p.output_padding[a];
    }
    shape[2 + a] = narrow(r, node, s * (x - 1) + e - p.head[a] - p.tail[a]);
    // The error applies only to an input extent known to be above zero; an empty or open input
    // does not raise it.
    if (x > 0 && shape[2 + a] < 1)
      refuse(r, node, "the padding " + std::to_string(p.head[a]) + " and " + std::to_string(p.tail[a]) +
                          " along spatial axis " + std::to_string(a) +
                          " crops the whole output, so its extent would be below 1; check \"pads\"");
  }
  check_output_size(r, node, datatype, shape);
  add_conv_layer(r, node, "transpose_conv", p, datatype, std::move(shape), bias);
}

// --- pooling --------------------------------------------------------------------------

void import_pool(ONNXImporter& r, const onnx::NodeProto& node, const char* op) {
  // Shared by both pooling operators, which differ only in the layer kind passed in.
  // read_pool_window does the attribute and extent checks and leaves the graph alone;
  // add_pool_layer then makes the changes.
  const std::string& name = r.output_name(node, 0);
  const std::string& x = r.input_name(node, 0);
  const PoolWindow w = read_pool_window(r, node, nchw_shape(r, node, r.nxgraph->attrs(x), "input"));
  add_pool_layer(r, name, x, op, w);
}

void import_AveragePool(ONNXImporter& r, const onnx::NodeProto& node) { import_pool(r, node, "avg_pool"); }
void import_MaxPool(ONNXImporter& r, const onnx::NodeProto& node) { import_pool(r, node, "max_pool"); }

// Expressed as an ordinary average pool whose window covers the whole spatial area. With stride 1
// and no padding it fits in exactly one position, so an input [N, C, 7, 7] gives [N, C, 1, 1].
void import_GlobalAveragePool(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  const std::string& x = r.input_name(node, 0);
  const Attributes& input = r.nxgraph->attrs(x);
  IntList in = nchw_shape(r, node, input, "input");
  // Datatype, format and shape are copied out before the graph grows, so nothing after add_node
  // depends on the input reference.
  Value datatype = input.at(keys::datatype);
  Value format = input.at(keys::format);
  IntList shape{in[0], in[1], 1, 1};
  r.nxgraph->add_node(name, Attributes{{keys::op, "avg_pool"},
                                       {keys::input, x},
                                       {"size", IntList{in[2], in[3]}},
                                       {"stride", IntList{1, 1}},
                                       {"head", IntList{0, 0}},
                                       {"tail", IntList{0, 0}},
                                       {keys::datatype, datatype},
                                       {keys::format, format},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(x, name);
}

// --- batch normalization ------------------------------------------------------------

void import_BatchNormalization(ONNXImporter& r, const onnx::NodeProto& node) {
  // All five operands are resolved and checked first. Replacement parameters for three axes are
  // then prepared in memory, and only after that are the epsilon constant, the replacements and
  // the layer itself added.
  const std::string& name = r.output_name(node, 0);
  // The order matches the ONNX input order, so one index serves for the node input, the attribute
  // key and the word used in error messages.
  static const char* const kKeys[] = {keys::input, keys::scale, keys::offset, keys::mean, keys::variance};
  for (int i = 0; i < 5; ++i) {
    const std::string& in = r.input_name(node, i);
    if (in.empty()) refuse(r, node, std::string("the ") + kKeys[i] + " input is missing");
    r.nxgraph->attrs(in);  // every operand must be a layer
  }
  const Attributes& input = r.nxgraph->attrs(node.input(0));
  Value datatype = input.at(keys::datatype);
  Value format = input.at(keys::format);
  IntList shape = input.at(keys::output_shape).as_ints(keys::output_shape);

  // The parameters are per-channel vectors along axis 1. The layers after this
  // reader apply them along the last axis, which the channels are after the
  // NHWC conversion of four axes and already are with two; with three they
  // are given trailing unit axes so that they broadcast along axis 1.
  const IntList full = ONNXImporter::full_shape(input);
  if (full.size() < 2 || full.size() > 4 || full.size() != shape.size())
    refuse(r, node,
           "the input has " + std::to_string(full.size()) +
               " dimensions; batch normalization is supported on inputs of 2, 3 or 4 dimensions");
  require_channels_first_input(r, node, input, shape, "the per-channel parameters expect");
  // Holds the reshaped parameters until the checks are over. Entry k belongs to node input k + 1,
  // and the list stays empty for inputs of two or four axes.
  std::vector<std::pair<std::string, Tensor>> along_axis_1;
  if (shape.size() == 3) {
    for (int i = 1; i < 5; ++i) {
      const Tensor& value = r.constant_input(node, i, kKeys[i]);
      // A negative channel extent is open, so there is nothing to compare the number of values
      // with.
      if (shape[1] >= 0 && value.numel() != shape[1])
        refuse(r, node,
               std::string("the ") + kKeys[i] + " '" + shown_name(node.input(i)) + "' holds " +
                   std::to_string(value.numel()) +
                   " values for the " + std::to_string(shape[1]) + " channels of the input " + int_list_text(shape));
      // Shape [C, 1] lines up with the last two axes of [N, C, L]. A plain [C] would line up with
      // L instead.
      along_axis_1.emplace_back(name + "_bn_" + kKeys[i] + "_ov", value.reshaped({value.numel(), 1}));
    }
  }

  float epsilon = attr<float>(node, "epsilon", 1e-05f);

  const std::string eps_name = name + "_bn_epsilon_ov";
  // The layer refers to epsilon by layer name, like its other parameters, so the number is stored
  // as a one-element constant.
  r.nxgraph->add_node(eps_name, Attributes{{keys::op, "constant"},
                                           {keys::datatype, DType::Float32},
                                           {keys::format, "none"},
                                           {keys::output_shape, IntList{1}},
                                           {keys::np_tensor, Tensor::from_bytes(DType::Float32, {1}, &epsilon, 4)}});
  // Starts with the node's own inputs; the loop below redirects entries 1 to 4 when reshaped
  // copies exist. Attributes and edges are both built from this array, which keeps them in step.
  std::string sources[5];
  for (int i = 0; i < 5; ++i) sources[i] = node.input(i);
  for (size_t k = 0; k < along_axis_1.size(); ++k) {
    auto& [param, value] = along_axis_1[k];
    // The copy keeps the datatype recorded for the original parameter. The original layer is left
    // unchanged, as other nodes may use it too.
    const Value param_type = r.nxgraph->attrs(node.input(static_cast<int>(k) + 1)).at(keys::datatype);
    r.nxgraph->add_node(param, constant_layer(param_type, std::move(value)));
    sources[k + 1] = param;
  }
  Attributes layer{{keys::op, "batch_normalization"}};
  for (int i = 0; i < 5; ++i) layer.set(kKeys[i], sources[i]);
  layer.set(keys::epsilon, eps_name);
  layer.set(keys::datatype, datatype);
  layer.set(keys::format, format);
  layer.set(keys::output_shape, shape);
  r.nxgraph->add_node(name, layer);
  for (int i = 0; i < 5; ++i) r.nxgraph->add_edge(sources[i], name);
  r.nxgraph->add_edge(eps_name, name);
}

// --- matrix products ------------------------------------------------------------------

void import_Gemm(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  const std::string& a_name = r.input_name(node, 0);
  const std::string& b_name = r.input_name(node, 1);
  const Attributes& A = r.nxgraph->attrs(a_name);
  const Attributes& B = r.nxgraph->attrs(b_name);
  IntList a_shape = A.at(keys::output_shape).as_ints(keys::output_shape);
  IntList b_shape = B.at(keys::output_shape).as_ints(keys::output_shape);
  // A null bias means the term is absent, which also makes beta irrelevant below.
  const std::string* bias = node.input_size() == 3 ? optional_input(r, node, 2) : nullptr;
  Value datatype = A.at(keys::datatype);

  const bool trans_a = attr<int64_t>(node, "transA", 0) != 0, trans_b = attr<int64_t>(node, "transB", 0) != 0;
  const float alpha = attr<float>(node, "alpha", 1.0f), beta = attr<float>(node, "beta", 1.0f);
  if (a_shape.size() != 2 || b_shape.size() != 2 || ONNXImporter::full_shape(A).size() != 2 ||
      ONNXImporter::full_shape(B).size() != 2)
    refuse(r, node, "Gemm operands must be two-dimensional");
  // The fully connected layers read A as [M, K] and have no scale factors; such
  // nodes would be imported with wrong values.
  if (trans_a) refuse(r, node, "\"transA\" is not supported");
  if (alpha != 1.0f) refuse(r, node, "\"alpha\" other than 1 is not supported");
  if (bias && beta != 1.0f) refuse(r, node, "\"beta\" other than 1 is not supported");
  // With transB, B is stored as [N, K], so the extent that must match A's columns is its second
  // one.
  const int64_t k_a = a_shape[1], k_b = trans_b ? b_shape[1] : b_shape[0];
  if (k_a > 0 && k_b > 0 && k_a != k_b)
    refuse(r, node, "A has " + std::to_string(k_a) + " columns but B has " + std::to_string(k_b) + " rows");

  // A of [2, 3] gives [2, 4] both with B of [3, 4] and with transB and B of [4, 3]. The layer kind
  // tells the two weight layouts apart: "linear" for [N, K] and "dense" for [K, N].
  IntList shape{a_shape[0], trans_b ? b_shape[0] : b_shape[1]};
  r.nxgraph->add_node(name, Attributes{{keys::op, trans_b ? "linear" : "dense"},
                                       {keys::A, a_name},
                                       {keys::B, b_name},
                                       {"transposeA", trans_a},
                                       {"transposeB", trans_b},
                                       {keys::datatype, datatype},
                                       {keys::format, "none"},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(a_name, name);
  r.nxgraph->add_edge(b_name, name);
  if (bias) {
    r.nxgraph->attrs(name).set(keys::bias, *bias);
    r.nxgraph->add_edge(*bias, name);
  }
}

// Computes the result shape from the shapes as held in the graph. Where an operand carries a
// "base_shape", it repeats the computation on the full shapes to decide whether the result needs
// one as well.
void import_MatMul(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  const std::string& a_name = r.input_name(node, 0);
  const std::string& b_name = r.input_name(node, 1);
  const Attributes& A = r.nxgraph->attrs(a_name);
  const Attributes& B = r.nxgraph->attrs(b_name);
  Value datatype = A.at(keys::datatype);
  IntList shape = matmul_shape(r, node, A.at(keys::output_shape).as_ints(keys::output_shape),
                               B.at(keys::output_shape).as_ints(keys::output_shape));
  // An operand held without its leading 1 (more than four extents) gives a
  // product of the same form; one that would lose the model's leading 1 is
  // refused, as the product of the held shapes then states other extents.
  std::optional<IntList> base;
  // Example: A is [1, 2, 3, 4, 5] in the model but held as [2, 3, 4, 5], and B is [5, 6]. The full
  // product [1, 2, 3, 4, 6] without its leading 1 equals the held product [2, 3, 4, 6], so the
  // full form is remembered. If the two disagree, the operand carrying "base_shape" is passed on
  // for refusal, A before B.
  if (A.contains("base_shape") || B.contains("base_shape")) {
    const IntList full = matmul_shape(r, node, ONNXImporter::full_shape(A), ONNXImporter::full_shape(B));
    if (full.size() > 4 && full[0] == 1 && IntList(full.begin() + 1, full.end()) == shape)
      base = full;
    else if (A.contains("base_shape"))
      shape_ops::require_whole_input(r, node, A, 0);
    else
      shape_ops::require_whole_input(r, node, B, 1);
  }

  r.nxgraph->add_node(name, Attributes{{keys::op, "matmul"},
                                       {keys::A, a_name},
                                       {keys::B, b_name},
                                       {"transposeA", false},
                                       {"transposeB", false},
                                       {keys::datatype, datatype},
                                       {keys::format, "none"},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(a_name, name);
  r.nxgraph->add_edge(b_name, name);
  // Set only after the layer exists, so that later readers of this result can recover the model's
  // own shape.
  if (base) r.nxgraph->attrs(name).set("base_shape", *base);
}

// A namespace-scope object, so the table is built during static initialization, before any handler
// is looked up by operator name.
const HandlerRegistration registered{
    {"Conv", import_Conv},
    {"ConvTranspose", import_ConvTranspose},
    {"AveragePool", import_AveragePool},
    {"MaxPool", import_MaxPool},
    {"GlobalAveragePool", import_GlobalAveragePool},
    {"BatchNormalization", import_BatchNormalization},
    {"Gemm", import_Gemm},
    {"MatMul", import_MatMul},
};

}  // namespace

namespace layers {

namespace {

// Merges one pair of batch extents, where -1 stands for an open extent. 4 with 1 gives 4, -1 with
// 1 stays -1, and -1 with 5 gives 5 because the known extent is taken as the result. Two different
// known extents, such as 3 and 4, are refused; refuse must not return, as no value follows it.
int64_t broadcast_extent(const ONNXImporter& r, const onnx::NodeProto& node, int64_t a, int64_t b) {
  if (a == b || b == 1) return a;
  if (a == 1) return b;
  if (a == -1) return b;
  if (b == -1) return a;
  refuse(r, node, "the batch extents " + std::to_string(a) + " and " + std::to_string(b) + " do not broadcast");
}

}  // namespace

// Follows the NumPy matmul rules. The operands are taken by value because they are padded in
// place: a vector becomes a one-row or one-column matrix, and that added axis is left out of the
// result.
IntList matmul_shape(const ONNXImporter& r, const onnx::NodeProto& node, IntList a, IntList b) {
  if (a.empty() || b.empty()) refuse(r, node, "MatMul operands need at least one dimension");
  const bool a_vec = a.size() == 1, b_vec = b.size() == 1;
  if (a_vec) a.insert(a.begin(), 1);
  if (b_vec) b.push_back(1);
  // Inner extents: the columns of A against the rows of B. They are compared only when both are
  // above zero, so open extents pass.
  const int64_t k_a = a.back(), k_b = b[b.size() - 2];
  if (k_a > 0 && k_b > 0 && k_a != k_b)
    refuse(r, node, "A has " + std::to_string(k_a) + " columns but B has " + std::to_string(k_b) + " rows");
  // Batch axes are aligned from the right by putting ones in front. [5, 1] and [7] become [5, 1]
  // and [1, 7], which broadcast to [5, 7].
  IntList batch_a(a.begin(), a.end() - 2), batch_b(b.begin(), b.end() - 2);
  while (batch_a.size() < batch_b.size()) batch_a.insert(batch_a.begin(), 1);
  while (batch_b.size() < batch_a.size()) batch_b.insert(batch_b.begin(), 1);
  IntList shape;
  for (size_t i = 0; i < batch_a.size(); ++i) shape.push_back(broadcast_extent(r, node, batch_a[i], batch_b[i]));
  // A of [3] with B of [2, 3, 4] gives [2, 4], and two vectors give an empty shape, a scalar.
  if (!a_vec) shape.push_back(a[a.size() - 2]);
  if (!b_vec) shape.push_back(b.back());
  return shape;
}

// Resolves the padding, the output shape and the padding-count flag without touching the graph.
// The input shape must have four entries in NCHW order.
PoolWindow read_pool_window(const ONNXImporter& r, const onnx::NodeProto& node, const IntList& in) {
  PoolWindow w;
  IntList dilation{1, 1};
  const std::string auto_pad = attr<std::string>(node, "auto_pad", "NOTSET");
  const int64_t ceil_mode = attr<int64_t>(node, "ceil_mode", 0);
  // An absent attribute leaves the default of PoolWindow in force.
  if (std::optional<int64_t> v = attr<int64_t>(node, "count_include_pad")) w.count_include_pad = *v != 0;
  // The window lists are checked as they are filled, in node order, so the
  // first malformed one (or a channels-last node) names the error.
  for (const onnx::AttributeProto& a : node.attribute()) {
    const std::string& n = a.name();
    if (n == "kernel_shape") fill_entries(r, node, w.size, a.ints(), "kernel_shape");
    else if (n == "strides") fill_entries(r, node, w.stride, a.ints(), "strides");
    else if (n == "pads") fill_pads(r, node, w.head, w.tail, a.ints());
    else if (n == "dilations") fill_entries(r, node, dilation, a.ints(), "dilations");
    else if (n == "channels_last" && a.i() != 0) refuse(r, node, "\"channels_last\" input is not supported");
  }
  require_positive(r, node, w.size, "kernel_shape");
  require_positive(r, node, w.stride, "strides");
  // Dilations are read only to be ruled out, which is why PoolWindow does not receive them.
  if (dilation != IntList{1, 1}) refuse(r, node, "pooling with \"dilations\" other than 1 is not supported");
  const bool same = auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER";
  check_auto_pad(r, node, auto_pad);
  // VALID means no padding, so it overrides any explicit "pads" list.
  if (auto_pad == "VALID") w.head = w.tail = IntList{0, 0};

  w.shape = in;
  for (size_t k = 0; k < 2; ++k) {
    if (in[2 + k] < 0) {
      // SAME padding is computed from the input extent, so an open one leaves nothing to derive it
      // from.
      if (same) refuse(r, node, "\"auto_pad\" " + auto_pad + " needs the input's spatial extents");
      continue;  // an extent the model leaves open stays open
    }
    const __int128 x = in[2 + k];
    if (same) {
      // Clears any explicit pads, so that the derived split starts from zero.
      w.head[k] = w.tail[k] = 0;
      // For x = 5, stride 2 and window 3 the output is 3 and the total padding is 2 * 2 + 3 - 5 =
      // 2.
      const __int128 out = ceil_div(x, w.stride[k]);
      split_same(auto_pad == "SAME_UPPER", narrow(r, node, (out - 1) * w.stride[k] + w.size[k] - x), w.head[k],
                 w.tail[k]);
    }
    const __int128 span = x + w.head[k] + w.tail[k] - w.size[k];
    // Rounding down matters for a negative span. With span -1 and stride 2 the extent becomes 0
    // and is refused below, whereas truncation would give 1. For ceiling mode, x = 5 with window 2
    // and stride 2 has span 3, so 2 rounded down but 3 rounded up, and the node is refused; x = 4
    // gives 2 either way.
    const __int128 extent = floor_div(span, w.stride[k]) + 1;
    // The layer has no ceiling mode and no empty output.
    if (ceil_mode != 0 && ceil_div(span, w.stride[k]) + 1 != extent)
      refuse(r, node, "\"ceil_mode\" that changes the output extent is not supported");
    if (extent < 1) refuse(r, node, "the pooling window is larger than the padded input");
    w.shape[2 + k] = narrow(r, node, extent);
  }
  const Value& datatype = r.nxgraph->attrs(node.input(0)).at(keys::datatype);
  check_output_size(r, node, datatype, w.shape);
  // Counting the padding can create a separate padded tensor in add_pool_layer. It may be larger
  // than the pooled output, so its size is checked here while refusing is still possible without
  // side effects.
  if (w.count_include_pad) {
    IntList padded = in;
    for (size_t k = 0; k < 2; ++k)
      if (padded[2 + k] >= 0) padded[2 + k] += w.head[k] + w.tail[k];
    check_output_size(r, node, datatype, padded);
  }
  return w;
}

// Adds the pool layer, preceded by an explicit zero-padding layer when padded positions count
// towards the average. Returns the name of that padding layer, or an empty string when none was
// needed.
std::string add_pool_layer(ONNXImporter& r, const std::string& name, const std::string& x, const char* op,
                           const PoolWindow& w, Attributes extra) {
  const Attributes& input = r.nxgraph->attrs(x);
  const Value datatype = input.at(keys::datatype);
  const Value format = input.at(keys::format);
  const bool padded = w.head != IntList{0, 0} || w.tail != IntList{0, 0};
  std::string pad;
  if (w.count_include_pad && padded) {
    // The plain suffix is preferred, and a unique name is requested only if a layer with that name
    // already exists.
    pad = r.nxgraph->has_node(name + "_pad_ov") ? r.nxgraph->unique_name(name + "_pad_ov") : name + "_pad_ov";
    IntList shape = input.at(keys::output_shape).as_ints(keys::output_shape);
    for (size_t k = 0; k < 2; ++k)
      if (shape[2 + k] >= 0) shape[2 + k] += w.head[k] + w.tail[k];
    // The pad lists have one entry per NCHW axis, so batch and channels get zeros. The shape was
    // computed before this call, while the input's attributes were still at hand.
    r.nxgraph->add_node(pad, Attributes{{keys::op, "pad"},
                                        {keys::input, x},
                                        {"head", IntList{0, 0, w.head[0], w.head[1]}},
                                        {"tail", IntList{0, 0, w.tail[0], w.tail[1]}},
                                        {"value", 0.0},
                                        {keys::datatype, datatype},
                                        {keys::format, format},
                                        {keys::output_shape, shape}});
    r.nxgraph->add_edge(x, pad);
  }
  Attributes layer{{keys::op, op}, {keys::input, pad.empty() ? x : pad}, {"size", w.size}, {"stride", w.stride}};
  // Padded positions that count are real zeros in the pad layer's output.
  if (pad.empty()) {
    // Window padding is set only when the input was not padded beforehand; setting it in both
    // places would pad twice.
    layer.set("head", w.head);
    layer.set("tail", w.tail);
  }
  layer.set(keys::datatype, datatype);
  layer.set(keys::format, format);
  layer.set(keys::output_shape, w.shape);
  // Applied last, so an entry in extra replaces a value set above under the same key.
  for (const auto& [key, value] : extra) layer.set(key, value);
  r.nxgraph->add_node(name, std::move(layer));
  r.nxgraph->add_edge(pad.empty() ? x : pad, name);
  return pad;
}

}  // namespace layers

}  // namespace ovm::onnx_frontend
