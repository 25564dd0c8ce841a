// Sliding-window and weighted-layer handlers: convolution and box filters,
// pooling, sampling, separable convolution and deconvolution, batch
// normalization, linear and matmul. Shapes are NCHW while these run; head and
// tail are written in NHWC positions because the layout pass leaves them alone.
#include "nnef_frontend/handlers/window.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "core/bounded_alloc.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "nnef_frontend/dispatch.h"
#include "core/text.h"

namespace ovm::nnef_frontend {

namespace {

// --- checked arithmetic: extents come from the model and are untrusted ------------

[[noreturn]] void overflow() { throw ValueError("window arithmetic overflows the range of extents"); }
int64_t add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) overflow();
  return r;
}
int64_t sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) overflow();
  return r;
}
int64_t mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) overflow();
  return r;
}
// Division rounding toward minus infinity; `b` is positive.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(sub(0, a), b); }

// Arrays this reader makes itself (box filters, literal biases) stay modest.
constexpr int64_t kMaxMadeElements = int64_t{1} << 26;

const Arg* find_input(const Operation& op, std::string_view key) {
  for (const auto& [k, v] : op.inputs)
    if (k == key) return &v;
  return nullptr;
}

IntList int_list(const Arg& a, std::string_view what) {
  Value v = a.to_value(what);
  if (!v.is<IntList>()) throw TypeError(std::string(what) + " must be a list of integers, not " + a.repr());
  return v.as_ints();
}

PaddingPairs padding_pairs(const Arg& a) {
  if (a.kind != Arg::Kind::List) throw TypeError("padding must be a list of pairs, not " + a.repr());
  PaddingPairs out;
  for (const Arg& p : a.items) {
    if (p.kind != Arg::Kind::List || p.items.size() != 2 || p.items[0].kind != Arg::Kind::Int ||
        p.items[1].kind != Arg::Kind::Int)
      throw TypeError("padding must be a list of integer pairs, not " + a.repr());
    out.emplace_back(p.items[0].i, p.items[1].i);
  }
  return out;
}

// An int64 array of shape [n, 2]: the pairs as the model gives them.
Tensor padding_value(const PaddingPairs& pairs) {
  Tensor t = Tensor::zeros(DType::Int64, {static_cast<int64_t>(pairs.size()), 2});
  auto* p = t.mutable_data_as<int64_t>();
  for (size_t k = 0; k < pairs.size(); ++k) p[2 * k] = pairs[k].first, p[2 * k + 1] = pairs[k].second;
  return t;
}

bool is_zero_bias(const Arg& b) { return b.kind == Arg::Kind::None || (b.is_number() && b.number("bias") == 0.0); }

// How many operations of the parsed graph read `tensor`: a layer that several
// operations read must not be rewritten for one of them.
size_t count_readers(const NNEFImporter& r, const std::string& tensor) {
  size_t n = 0;
  for (const Operation& o : r.graph.operations)
    for (const auto& [key, a] : o.inputs) {
      if (a.is_identifier() && a.s == tensor) ++n;
      for (const Arg& item : a.items)
        if (item.is_identifier() && item.s == tensor) ++n;
    }
  return n;
}

bool is_graph_output(const NNEFImporter& r, const std::string& name) {
  return std::find(r.graph.outputs.begin(), r.graph.outputs.end(), name) != r.graph.outputs.end();
}

void require_positive(const IntList& l, const char* what, const std::string& node_name) {
  for (int64_t e : l)
    if (e <= 0) throw ValueError(std::string(what) + " of layer " + shown_name(node_name) + " must be positive: " +
        int_list_text(l));
}

// The `bias` value of a weighted layer, and the layer its edge comes from. A
// literal other than zero becomes a constant of `channels` entries, since the
// writer and the passes read a bias from a layer.
std::pair<Value, std::optional<std::string>> bias_reference(NNEFImporter& r, const Arg& bias, const std::string& out,
                                                            int64_t channels) {
  if (is_zero_bias(bias)) return {Value(0.0), std::nullopt};
  if (bias.is_identifier()) {
    r.nxgraph->attrs(bias.s);  // a name that is no layer stops here
    return {Value(bias.s), bias.s};
  }
  const double v = bias.number("bias");
  if (channels <= 0 || channels > kMaxMadeElements)
    throw ValueError("cannot make a bias of " + std::to_string(channels) + " channels for " + out);
  Tensor t = Tensor::zeros(DType::Float64, {channels});
  std::fill_n(t.mutable_data_as<double>(), channels, v);
  const std::string name = out + "_bias";
  r.nxgraph->add_node(name, Attributes{{keys::op, "constant"},
                                       {"shape", IntList{channels}},
                                       {keys::output_shape, IntList{channels}},
                                       {keys::np_tensor, std::move(t)},
                                       {"np_dtype", DType::Float32}});
  return {Value(name), name};
}

// Output extents of axes `first`.. of `shape`, in place, with the padding pairs
// of axes 2 and 3. Window list j belongs to axis j + first; `kernel` is indexed
// by axis. Automatic padding (no pairs) keeps ceil(n / s) and puts an odd unit after.
void window_extents(IntList& shape, const IntList& kernel, const IntList& stride, const IntList& dilation,
                    const PaddingPairs& padding, size_t first, std::pair<int64_t, int64_t> pads[2]) {
  pads[0] = pads[1] = {0, 0};
  for (size_t i = first; i < shape.size(); ++i) {
    const size_t j = i - first;
    const int64_t n = shape[i], s = stride[j], d = dilation[j];
    const int64_t fd = add(mul(sub(kernel[i], 1), d), 1);
    const bool spatial = i == 2 || i == 3;
    if (padding.empty()) {
      const int64_t out = ceil_div(n, s);
      shape[i] = out;
      if (spatial) {
        const int64_t t = sub(add(mul(out - 1, s), fd), n);
        pads[i - 2] = t > 0 ? std::pair{floor_div(t, 2), t - floor_div(t, 2)} : std::pair<int64_t, int64_t>{0, 0};
      }
    } else {
      const auto [before, after] = padding[j];
      shape[i] = add(floor_div(sub(add(add(n, before), after), fd), s), 1);
      if (spatial) pads[i - 2] = padding[j];
    }
  }
}

// What window_extents gave, checked: no negative padding, no output extent below
// 1, and no output larger than one tensor can hold. `what` names the operation.
void check_window_output(const PaddingPairs& padding, const IntList& out, size_t first, const std::string& what) {
  for (const auto& [before, after] : padding)
    if (before < 0 || after < 0)
      throw ValueError("padding of " + what + " must not be negative: (" + std::to_string(before) + ", " +
                       std::to_string(after) + ")");
  for (size_t i = first; i < out.size(); ++i)
    if (out[i] < 1)
      throw ValueError("the output extent " + std::to_string(out[i]) + " of " + what + " along axis " +
                       std::to_string(i) +
                       " is below 1: the window does not fit the padded input; check size, padding, stride and "
                       "dilation");
  if (exceeds_model_tensor_bound(DType::Float32, out))
    throw ValueError(what + " gives an output of shape " + int_list_text(out) +
                     ", larger than the 2 GiB one tensor can hold; check padding and stride");
}

// All-ones (or, normalized, averaging) filter of the box's size. Extents of 0 or
// less give an empty array; the window check then refuses the size. Over several
// channels the box sums each channel apart: a depthwise filter of one window per
// channel, [channels, 1, height, width].
void add_box_filter(NNEFImporter& r, const std::string& name, const IntList& size, bool normalize,
                    int64_t channels = 1) {
  IntList extents = size;
  if (channels > 1 && extents.size() == 4) extents[0] = channels;
  Shape s;
  for (int64_t e : extents) s.push_back(std::max<int64_t>(e, 0));
  int64_t n = 1;
  if (std::find(s.begin(), s.end(), 0) != s.end()) n = 0;
  for (size_t k = 0; n > 0 && k < s.size(); ++k) {
    if (s[k] > kMaxMadeElements / n) throw ValueError("box size " + int_list_text(size) + " is too large");
    n *= s[k];
  }
  const double window = static_cast<double>(channels > 1 ? n / channels : n);
  Tensor t = Tensor::zeros(DType::Float64, s);
  if (n > 0) std::fill_n(t.mutable_data_as<double>(), n, normalize ? 1.0 / window : 1.0);
  r.nxgraph->add_node(name, Attributes{{keys::op, "constant"},
                                       {"label", name},
                                       {"shape", extents},
                                       {keys::output_shape, extents},
                                       {keys::np_tensor, std::move(t)},
                                       {"np_dtype", DType::Float32}});
}

IntList four(int64_t a, int64_t b, int64_t c, int64_t d) { return IntList{a, b, c, d}; }

// A zero `pad` layer in front of a window layer, with its edge. head and tail are
// NHWC while the shape is still NCHW: the spatial indices cross.
void add_zero_pad(NNEFImporter& r, const std::string& name, const std::string& input_name, const IntList& in,
                  const IntList& head, const IntList& tail) {
  IntList grown = in;
  grown[2] = add(grown[2], add(head[1], tail[1]));
  grown[3] = add(grown[3], add(head[2], tail[2]));
  r.nxgraph->add_node(name, Attributes{{keys::op, "pad"},
                                       {keys::input, input_name},
                                       {"head", head},
                                       {"tail", tail},
                                       {"value", int64_t{0}},
                                       {keys::output_shape, grown}});
  r.nxgraph->add_edge(input_name, name);
}

// A window layer of the file pads with zeros or leaves its padding out; NNEF's
// borders 'replicate', 'reflect' and 'reflect-even' fill it with copies of the
// input, which no layer here makes. `what` names the operation and its layer,
// `allowed` the borders that can be converted.
[[noreturn]] void refuse_border(const std::string& what, const std::string& border, const std::string& allowed,
                                const std::string& where = "") {
  throw ValueError(what + ": border '" + shown_name(border) + "' with padding cannot be converted" + where +
      "; only " + allowed +
                   " can");
}

// Whether a max over windows padded by a border that copies input elements is
// the max over the input elements alone: where each window holds the element
// every padded position in it copies. 'replicate' copies the edge element, which
// a window larger than the padding on that side holds; 'reflect' copies the
// element as far inside the edge as the position is outside it, which a window
// larger than twice the padding holds (and which exists where the padding is
// smaller than the input).
bool copies_in_window(const std::string& border, const IntList& in, const IntList& size, const IntList& head,
                      const IntList& tail) {
  const bool reflect = border == "reflect";
  if (!reflect && border != "replicate") return false;
  for (size_t k = 0; k < 2; ++k) {
    const int64_t pad = std::max(head[k + 1], tail[k + 1]), window = size[k + 2], extent = in[k + 2];
    if (reflect ? window <= 2 * pad || pad >= extent : window <= pad) return false;
  }
  return true;
}

// --- handlers -------------------------------------------------------------------

void import_conv_op(NNEFImporter& r, const Operation& op) { import_conv(r, op, false); }
void import_box(NNEFImporter& r, const Operation& op) { import_conv(r, op, true); }
void import_avg_pool(NNEFImporter& r, const Operation& op) { import_pool(r, op, "avg_pool"); }
void import_max_pool(NNEFImporter& r, const Operation& op) { import_pool(r, op, "max_pool"); }

void import_sample(NNEFImporter& r, const Operation& op) {
  const std::string node_name = op.output("output");
  const std::string& input_name = r.input_name(op, "input");
  const IntList in = NNEFImporter::output_shape_of(r.nxgraph->attrs(input_name));
  const IntList size = int_list(op.required_attrib("size"), "size");
  const int64_t rank = static_cast<int64_t>(in.size());
  WindowAttribs w = get_sliding_window_attribs(op, rank);
  sliding_window_error_check(r, in, w.padding.size(), w.stride.size(), w.dilation.size(), node_name, input_name);
  // Padding goes to a 2-D pad layer in NHWC positions: only 4-D inputs fit.
  if (rank != 4 || size.size() != in.size())
    throw ValueError("sample " + node_name + " needs a 4-D input and one window extent per axis, not input " +
                     int_list_text(in) + " and size " + int_list_text(size));
  require_positive(w.stride, "stride", node_name);
  require_positive(w.dilation, "dilation", node_name);
  require_positive(size, "size", node_name);

  IntList out = in;
  std::pair<int64_t, int64_t> pads[2];
  window_extents(out, size, w.stride, w.dilation, w.padding, 0, pads);
  check_window_output(w.padding, out, 0, "sample " + node_name);
  std::string source = input_name;
  const bool padded = pads[0] != std::pair<int64_t, int64_t>{0, 0} || pads[1] != std::pair<int64_t, int64_t>{0, 0};
  // The pad layer fills with zeros: the 'constant' border, and 'ignore', whose
  // padding an index of argmax_pool does not point into.
  if (padded && w.border != "constant" && w.border != "ignore")
    refuse_border("sample " + node_name, w.border, "'constant' (zeros) and 'ignore'");
  if (padded) {
    source = node_name + "_pad";
    add_zero_pad(r, source, input_name, in, four(0, pads[0].first, pads[1].first, 0),
                 four(0, pads[0].second, pads[1].second, 0));
  }
  r.nxgraph->add_node(node_name, Attributes{{keys::op, "sample"},
                                            {keys::input, source},
                                            {"size", size},
                                            {"border", w.border},
                                            {"stride", w.stride},
                                            {"dilation", w.dilation},
                                            {keys::output_shape, out}});
  r.nxgraph->add_edge(source, node_name);
}

// The layer of a separable convolution or deconvolution, with its edges (and the
// bias constant's, when the bias is one).
void add_separable_layer(NNEFImporter& r, const char* kind, const std::string& node_name,
                         const std::string& input_name, const std::string& plane_name,
                         const std::string& point_name, const WindowAttribs& w, const IntList& out) {
  auto [bias, bias_layer] = bias_reference(r, w.bias, node_name, out[1]);
  r.nxgraph->add_node(node_name, Attributes{{keys::op, kind},
                                            {keys::input, input_name},
                                            {keys::plane_filter, plane_name},
                                            {keys::point_filter, point_name},
                                            {keys::bias, bias},
                                            {"border", w.border},
                                            {"padding", padding_value(w.padding)},
                                            {"stride", w.stride},
                                            {"dilation", w.dilation},
                                            {"groups", w.groups},
                                            {keys::output_shape, out}});
  for (const std::string& ref : {input_name, plane_name, point_name}) r.nxgraph->add_edge(ref, node_name);
  if (bias_layer) r.nxgraph->add_edge(*bias_layer, node_name);
}

void import_separable_conv(NNEFImporter& r, const Operation& op) {
  const std::string node_name = op.output("output");
  const std::string& input_name = r.input_name(op, "input");
  const IntList in = NNEFImporter::output_shape_of(r.nxgraph->attrs(input_name));
  const std::string& plane_name = r.input_name(op, "plane_filter");
  r.fold_constant(plane_name);
  r.fold_constant(r.input_name(op, "point_filter"));
  const IntList plane = NNEFImporter::output_shape_of(r.nxgraph->attrs(plane_name));
  const std::string& point_name = r.input_name(op, "point_filter");
  const IntList point = NNEFImporter::output_shape_of(r.nxgraph->attrs(point_name));
  const int64_t rank = static_cast<int64_t>(in.size());
  WindowAttribs w = get_sliding_window_attribs(op, rank - 2);
  sliding_window_error_check(r, in, w.padding.size(), w.stride.size(), w.dilation.size(), node_name, input_name,
                             &plane);
  if (rank < 2 || plane.size() != in.size() || point.empty())
    throw ValueError("separable_conv " + node_name + " needs filters of the input's rank and a point filter, not " +
                     int_list_text(plane) + " and " + int_list_text(point));
  require_positive(w.stride, "stride", node_name);
  require_positive(w.dilation, "dilation", node_name);

  IntList out = in;
  out[1] = point[0];
  for (int64_t i = 2; i < rank; ++i) {
    const size_t j = static_cast<size_t>(i - 2);
    if (w.padding.empty()) {
      out[i] = ceil_div(in[i], w.stride[j]);
    } else {
      const int64_t fd = add(mul(sub(plane[i], 1), w.dilation[j]), 1);
      const int64_t t = add(w.padding[j].first, w.padding[j].second);
      out[i] = add(floor_div(sub(add(in[i], t), fd), w.stride[j]), 1);
    }
  }
  add_separable_layer(r, "separable_conv", node_name, input_name, plane_name, point_name, w, out);
}

void import_separable_deconv(NNEFImporter& r, const Operation& op) {
  const std::string node_name = op.output("output");
  const std::string& input_name = r.input_name(op, "input");
  const IntList in = NNEFImporter::output_shape_of(r.nxgraph->attrs(input_name));
  const std::string& plane_name = r.input_name(op, "plane_filter");
  r.fold_constant(plane_name);
  r.fold_constant(r.input_name(op, "point_filter"));
  const IntList plane = NNEFImporter::output_shape_of(r.nxgraph->attrs(plane_name));
  const std::string& point_name = r.input_name(op, "point_filter");
  const IntList point = NNEFImporter::output_shape_of(r.nxgraph->attrs(point_name));
  const int64_t rank = static_cast<int64_t>(in.size());
  WindowAttribs w = get_sliding_window_attribs(op, rank - 2);
  sliding_window_error_check(r, in, w.padding.size(), w.stride.size(), w.dilation.size(), node_name, input_name,
                             &plane);
  if (rank < 2 || plane.size() != in.size() || point.size() < 2)
    throw ValueError("separable_deconv " + node_name + " needs filters of the input's rank and a point filter, not " +
                     int_list_text(plane) + " and " + int_list_text(point));
  require_positive(w.stride, "stride", node_name);
  require_positive(w.dilation, "dilation", node_name);

  // A transposed window: each input step becomes `stride` output steps. The
  // model's own output_shape, when it gives one, settles the spatial extents.
  IntList given;
  if (const Arg* a = op.attrib("output_shape")) given = int_list(*a, "output_shape");
  // The point filter of a transposed convolution is [in, out, 1, 1]: its second
  // extent, times the groups, is the output channel count.
  IntList out = in;
  out[1] = w.groups > 1 ? mul(point[1], w.groups) : point[1];
  for (int64_t i = 2; i < rank; ++i) {
    const size_t j = static_cast<size_t>(i - 2);
    if (given.size() == in.size()) {
      out[i] = given[i];
    } else if (w.padding.empty()) {
      out[i] = mul(in[i], w.stride[j]);
    } else {
      const int64_t fd = add(mul(sub(plane[i], 1), w.dilation[j]), 1);
      out[i] = sub(add(mul(sub(in[i], 1), w.stride[j]), fd), add(w.padding[j].first, w.padding[j].second));
    }
    if (out[i] <= 0)
      throw ValueError("separable_deconv " + node_name + " gives the output extents " + int_list_text(out));
  }
  add_separable_layer(r, "separable_deconv", node_name, input_name, plane_name, point_name, w, out);
}

void import_batch_normalization(NNEFImporter& r, const Operation& op) {
  const std::string node_name = op.output("output");
  const std::string& input_name = r.input_name(op, "input");
  const IntList shape = NNEFImporter::output_shape_of(r.nxgraph->attrs(input_name));
  // The written layer normalizes the last axis of its input: NNEF's channel axis
  // (axis 1) is last only for a 2-D input or a 4-D one put in NHWC order.
  if (shape.size() != 2 && shape.size() != 4)
    throw ValueError("batch_normalization " + node_name + " normalizes axis 1 of the " +
                     std::to_string(shape.size()) + "-D input " + shown_name(input_name) + " " + int_list_text(shape) +
                     "; only 2-D and 4-D inputs can be converted, where the channel axis is written last");
  std::vector<std::string> params;
  for (const char* p : {keys::mean, keys::variance, keys::offset, keys::scale}) {
    // The passes read each parameter from a layer: a literal is refused here.
    params.push_back(r.input_name(op, p));
    r.nxgraph->attrs(params.back());
  }
  const Arg& eps = op.required_attrib("epsilon");
  Tensor t;
  if (eps.kind == Arg::Kind::Int) {
    t = Tensor::zeros(DType::Int64, {1});
    t.mutable_data_as<int64_t>()[0] = eps.i;
  } else {
    t = Tensor::zeros(DType::Float64, {1});
    t.mutable_data_as<double>()[0] = eps.number("epsilon");
  }
  const std::string eps_name = node_name + "_eps";
  r.nxgraph->add_node(eps_name, Attributes{{keys::op, "constant"},
                                           {"shape", IntList{1}},
                                           {"dtype", DType::Float32},
                                           {keys::np_tensor, std::move(t)},
                                           {keys::output_shape, IntList{1}}});
  r.add_layer(node_name,
              Attributes{{keys::op, "batch_normalization"},
                         {keys::input, input_name},
                         {keys::mean, params[0]},
                         {keys::variance, params[1]},
                         {keys::offset, params[2]},
                         {keys::scale, params[3]},
                         {keys::epsilon, eps_name},
                         {keys::output_shape, shape}},
              {input_name, params[0], params[1], params[2], params[3], eps_name});
}

void import_linear(NNEFImporter& r, const Operation& op) {
  const std::string node_name = op.output("output");
  const std::string& a = r.input_name(op, "input");
  const IntList a_shape = NNEFImporter::output_shape_of(r.nxgraph->attrs(a));
  const std::string& b = r.input_name(op, "filter");
  r.fold_constant(b);
  const IntList b_shape = NNEFImporter::output_shape_of(r.nxgraph->attrs(b));
  if (a_shape.empty() || b_shape.empty())
    throw ValueError("linear " + node_name + " needs operands with extents, not " + int_list_text(a_shape) + " and " +
                     int_list_text(b_shape));
  const Arg* given = find_input(op, "bias");
  auto [bias, bias_layer] = bias_reference(r, given ? *given : Arg::real(0.0), node_name, b_shape[0]);
  std::vector<std::string> refs{a, b};
  if (bias_layer) refs.push_back(*bias_layer);
  r.add_layer(node_name,
              Attributes{{keys::op, "linear"}, {keys::A, a}, {keys::B, b}, {keys::bias, bias},
                         {keys::output_shape, IntList{a_shape[0], b_shape[0]}}},
              refs);
}

// Operands of rank 3 and more multiply as a batch of matrices over their last two
// axes, the leading ones broadcast.
IntList batched_product_shape(const std::string& node_name, const IntList& a, const IntList& b, bool ta, bool tb) {
  if (a.size() != b.size())
    throw ValueError("matmul " + node_name + " multiplies operands of different ranks, " + int_list_text(a) + " and " +
                     int_list_text(b) + "; NNEF's matmul needs one rank");
  const size_t n = a.size();
  IntList out;
  for (size_t k = 0; k + 2 < n; ++k) {
    if (a[k] != b[k] && a[k] != 1 && b[k] != 1)
      throw ValueError("matmul " + node_name + ": the batch extents of " + int_list_text(a) + " and " +
                       int_list_text(b) + " do not broadcast along axis " + std::to_string(k));
    out.push_back(a[k] == 1 ? b[k] : a[k]);
  }
  const int64_t inner_a = ta ? a[n - 2] : a[n - 1], inner_b = tb ? b[n - 1] : b[n - 2];
  if (inner_a != inner_b)
    throw ValueError("matmul " + node_name + ": the inner extents of " + int_list_text(a) + " and " + int_list_text(b) +
                     " do not agree (" + std::to_string(inner_a) + " and " + std::to_string(inner_b) + ")");
  out.push_back(ta ? a[n - 1] : a[n - 2]);
  out.push_back(tb ? b[n - 2] : b[n - 1]);
  return out;
}

void import_matmul(NNEFImporter& r, const Operation& op) {
  const std::string node_name = op.output("C");
  const std::string& a = r.input_name(op, "A");
  const IntList a_shape = NNEFImporter::output_shape_of(r.nxgraph->attrs(a));
  const std::string& b = r.input_name(op, "B");
  r.fold_constant(b);
  Attributes& b_rec = r.nxgraph->attrs(b);
  IntList b_shape = NNEFImporter::output_shape_of(b_rec);
  auto flag = [&](const char* key) {
    const Arg* v = op.attrib(key);
    return v && v->kind != Arg::Kind::None && v->number(key) != 0.0;
  };
  const bool ta = flag("transposeA");
  bool tb = flag("transposeB");
  if (a_shape.empty() || b_shape.empty())
    throw ValueError("matmul " + node_name + " needs operands with extents, not " + int_list_text(a_shape) + " and " +
                     int_list_text(b_shape));
  const bool batched = a_shape.size() > 2 || b_shape.size() > 2;
  // The layout pass puts 4-D data in channels-last order, which moves the axes a
  // product multiplies over; only a channels-first reading keeps them.
  if (batched && r.nnef_format != "nchw" && (a_shape.size() == 4 || b_shape.size() == 4))
    throw ValueError("matmul " + node_name + " multiplies the last two axes of 4-D operands " + int_list_text(a_shape) +
                     " and " + int_list_text(b_shape) + ", which the channels-last reading reorders; " +
                     kChannelsFirstHint);
  IntList out;
  if (batched) out = batched_product_shape(node_name, a_shape, b_shape, ta, tb);
  else out = IntList{ta ? a_shape.back() : a_shape.front(), tb ? b_shape.front() : b_shape.back()};

  // A constant B read by this product alone takes the transposition of its last
  // two axes into its array; one that other operations read keeps its layout and
  // the flag stays.
  if (tb && b_rec.op() == "constant" && r.nxgraph->out_degree(b) == 0 && count_readers(r, b) <= 1) {
    const Tensor& w = b_rec.at(keys::np_tensor).as_tensor(keys::np_tensor);
    if (w.ndim() < 2 || w.shape() != b_shape)
      throw ValueError("matmul operand " + b + " of shape " + int_list_text(b_shape) + " holds an array of shape " +
                       int_list_text(w.shape()) + "; only a matrix can be transposed");
    IntList perm;
    for (size_t k = 0; k < b_shape.size(); ++k) perm.push_back(static_cast<int64_t>(k));
    std::swap(perm[perm.size() - 1], perm[perm.size() - 2]);
    Tensor transposed = ops::transpose(w, perm);
    std::swap(b_shape[b_shape.size() - 1], b_shape[b_shape.size() - 2]);
    b_rec.set(keys::np_tensor, std::move(transposed));
    b_rec.set(keys::output_shape, b_shape);
    b_rec.set("shape", b_shape);
    tb = false;
  }

  bool ok = batched || (a_shape.size() >= 2 && b_shape.size() >= 2);
  if (ok && !batched) ok = a_shape[ta ? 0 : 1] == b_shape[tb ? 1 : 0];
  if (!ok) {
    r.nxgraph->add_node(node_name);
    r.nxgraph->add_edge(a, node_name);
    r.nxgraph->add_edge(b, node_name);
    throw ShapeCheckError(r.nxgraph, node_name,
                          "matmul " + node_name + ": the operands " + int_list_text(a_shape) + " and " +
                              int_list_text(b_shape) + " are no matrices with agreeing inner extents");
  }
  r.add_layer(node_name,
              Attributes{{keys::op, "matmul"}, {keys::A, a}, {keys::B, b}, {"transposeA", ta}, {"transposeB", tb},
                         {keys::output_shape, out}},
              {a, b});
}

const HandlerRegistration registered{{"conv", import_conv_op},
                                     {"box", import_box},
                                     {"avg_pool", import_avg_pool},
                                     {"max_pool", import_max_pool},
                                     {"sample", import_sample},
                                     {"separable_conv", import_separable_conv},
                                     {"separable_deconv", import_separable_deconv},
                                     {"batch_normalization", import_batch_normalization},
                                     {"linear", import_linear},
                                     {"matmul", import_matmul}};

}  // namespace

// --- shared window attributes and checks ---------------------------------------------

WindowAttribs get_sliding_window_attribs(const Operation& op, int64_t length) {
  WindowAttribs w;
  const Arg* bias = find_input(op, "bias");
  w.bias = bias && !is_zero_bias(*bias) ? *bias : Arg::real(0.0);
  if (const Arg* a = op.attrib("border")) {
    if (a->kind != Arg::Kind::String && a->kind != Arg::Kind::Identifier)
      throw TypeError("border must be text, not " + a->repr());
    w.border = a->s;
  }
  const IntList ones(static_cast<size_t>(std::max<int64_t>(length, 0)), 1);
  const Arg* d = op.attrib("dilation");
  w.dilation = d ? int_list(*d, "dilation") : IntList{};
  if (w.dilation.empty()) w.dilation = ones;
  if (const Arg* g = op.attrib("groups")) {
    if (g->kind != Arg::Kind::Int) throw TypeError("groups must be an integer, not " + g->repr());
    w.groups = g->i;
  }
  if (const Arg* n = op.attrib("normalize")) w.normalize = n->number("normalize") != 0.0;
  if (const Arg* p = op.attrib("padding")) w.padding = padding_pairs(*p);
  const Arg* s = op.attrib("stride");
  w.stride = s ? int_list(*s, "stride") : IntList{};
  if (w.stride.empty()) w.stride = ones;
  return w;
}

void sliding_window_error_check(NNEFImporter& r, const IntList& output_shape, size_t padding_len,
                                size_t stride_len, size_t dilation_len, const std::string& node_name,
                                const std::string& input_name, const IntList* conv_filter) {
  size_t length = output_shape.size();
  const char* failure = nullptr;
  if (conv_filter && !conv_filter->empty()) {
    length = output_shape.size() >= 2 ? output_shape.size() - 2 : 0;
    if (conv_filter->size() != output_shape.size())
      failure = "Conv filter rank does not match input rank";
    else if (std::any_of(conv_filter->begin(), conv_filter->end(), [](int64_t e) { return e <= 0; }))
      failure = "Dimensions of filter must be strictly positive";
  }
  if (!failure && padding_len != 0 && padding_len != length)
    failure = "Length of padding does not equal rank of input and is not zero";
  if (!failure && stride_len != 0 && stride_len != length)
    failure = "Length of stride does not equal rank of input and is not zero";
  if (!failure && dilation_len != 0 && dilation_len != length)
    failure = "Length of dilation does not equal rank of input and is not zero";
  if (!failure) return;
  r.nxgraph->add_node(node_name);
  r.nxgraph->add_edge(input_name, node_name);
  throw ShapeCheckError(r.nxgraph, node_name, failure);
}

void sample_error_check(NNEFImporter& r, const IntList& output_shape, const IntList& input_shape,
                        const std::string& node_name, const std::string& input_name) {
  const char* failure = nullptr;
  if (output_shape.size() != input_shape.size())
    failure = "rank of output does not match rank of input";
  else if (output_shape.size() < 2 || output_shape[0] != input_shape[0] || output_shape[1] != input_shape[1])
    failure = "batch and/or channel dimensions of input and output do not match";
  if (!failure) return;
  r.nxgraph->add_node(node_name);
  r.nxgraph->add_edge(input_name, node_name);
  throw ShapeCheckError(r.nxgraph, node_name, failure);
}

void import_conv(NNEFImporter& r, const Operation& op, bool is_box) {
  const std::string node_name = op.output("output");
  std::string input_name = r.input_name(op, "input");
  IntList shape = NNEFImporter::output_shape_of(r.nxgraph->attrs(input_name));
  std::string filter_name;
  IntList conv_filter;
  int64_t box_channels = 1;
  if (is_box) {
    conv_filter = int_list(op.required_attrib("size"), "size");
    filter_name = node_name + "_filter";
    // The written convolution slides over the image alone: a box that spans or
    // steps over the batch or channel axis has no such form.
    if (conv_filter.size() == 4 && shape.size() == 4 && (conv_filter[0] != 1 || conv_filter[1] != 1) &&
        conv_filter[0] > 0 && conv_filter[1] > 0)
      throw ValueError("box " + node_name + ": a window of size " + int_list_text(conv_filter) +
                       " spans the batch or channel axis; only windows of extent 1 there can be converted");
    const Arg* normalize = op.attrib("normalize");
    box_channels = conv_filter.size() == 4 && shape.size() == 4 ? shape[1] : 1;
    add_box_filter(r, filter_name, conv_filter, normalize && normalize->number("normalize") != 0.0, box_channels);
    if (box_channels > 1) conv_filter[0] = box_channels;
  } else {
    filter_name = r.input_name(op, "filter");
    r.fold_constant(filter_name);
    conv_filter = NNEFImporter::output_shape_of(r.nxgraph->attrs(filter_name));
  }

  // An NHWC-to-NCHW transpose in front is dropped: the layout pass makes the
  // whole graph NHWC, so the convolution reads the transpose's input directly.
  // Another reader of the transpose keeps it. In a channels-first model such a
  // transpose moves real axes and stays.
  if (r.nnef_format != "nchw") {
    const Attributes& in = r.nxgraph->attrs(input_name);
    const Value* axes = in.find("axes");
    if (in.op() == "transpose" && axes && axes->is<IntList>() && axes->as_ints() == IntList{0, 3, 1, 2}) {
      const std::string source = in.at(keys::input).as_string(keys::input);
      r.nxgraph->attrs(source);
      const bool shared =
          r.nxgraph->out_degree(input_name) > 0 || count_readers(r, input_name) > 1 || is_graph_output(r, input_name);
      if (!shared) r.nxgraph->remove_node(input_name);
      input_name = source;
    }
  }

  const int64_t rank = static_cast<int64_t>(shape.size());
  WindowAttribs w = get_sliding_window_attribs(op, rank - 2);
  if (is_box) {
    // A box gives one window entry per input axis; the batch and channel
    // entries are dropped when they leave those axes alone.
    if (static_cast<int64_t>(w.padding.size()) == rank && rank >= 2) {
      if (w.padding[0] != std::pair<int64_t, int64_t>{0, 0} || w.padding[1] != std::pair<int64_t, int64_t>{0, 0})
        throw ValueError("box " + node_name + " pads the batch or channel axis; only the image axes can be padded");
      w.padding.erase(w.padding.begin(), w.padding.begin() + 2);
    }
    for (auto [l, what] : {std::pair{&w.stride, "stride"}, std::pair{&w.dilation, "dilation"}})
      if (static_cast<int64_t>(l->size()) == rank && rank >= 2) {
        if ((*l)[0] != 1 || (*l)[1] != 1)
          throw ValueError("box " + node_name + ": a " + what + " of " + int_list_text(*l) +
                           " moves over the batch or channel axis; only the image axes can have one other than 1");
        l->erase(l->begin(), l->begin() + 2);
      }
    // Several channels are summed apart, as a depthwise convolution does.
    if (box_channels > 1) w.groups = 0;
  }
  sliding_window_error_check(r, shape, w.padding.size(), w.stride.size(), w.dilation.size(), node_name, input_name,
                             &conv_filter);
  // head and tail carry exactly two spatial axes.
  if (rank != 4 || conv_filter.size() != 4)
    throw ValueError((is_box ? "box " : "conv ") + node_name + " needs a 4-D input and filter, not " +
                     int_list_text(shape) + " and " + int_list_text(conv_filter));
  require_positive(w.stride, "stride", node_name);
  require_positive(w.dilation, "dilation", node_name);

  if (!is_box) shape[1] = conv_filter[0];
  std::pair<int64_t, int64_t> pads[2];
  window_extents(shape, conv_filter, w.stride, w.dilation, w.padding, 2, pads);
  check_window_output(w.padding, shape, 2, (is_box ? "box " : "conv ") + node_name);
  // The written convolution pads with zeros: NNEF's 'constant' border, and
  // 'ignore' wherever the padding adds nothing (a sum, not an average). A border
  // that fills or counts its padding otherwise would compute something else.
  const bool padded = pads[0] != std::pair<int64_t, int64_t>{0, 0} || pads[1] != std::pair<int64_t, int64_t>{0, 0};
  if (padded && w.border != "constant" && !(w.border == "ignore" && !w.normalize)) {
    if (is_box)
      refuse_border("box " + node_name, w.border, "'constant' (zeros counted) and, unnormalized, 'ignore'",
                    w.normalize ? " in a normalized box" : "");
    refuse_border("conv " + node_name, w.border, "'constant' and 'ignore' (zeros, which add nothing to the sum)");
  }

  // The filter keeps its own taps and the layer its dilation: the written
  // convolution spaces the taps itself.
  auto [bias, bias_layer] = bias_reference(r, w.bias, node_name, shape[1]);
  std::vector<std::string> refs{input_name, filter_name};
  if (bias_layer) refs.push_back(*bias_layer);
  r.add_layer(node_name,
              Attributes{{keys::op, "conv"},
                         {keys::input, input_name},
                         {keys::filter, filter_name},
                         {keys::bias, bias},
                         {"border", w.border},
                         {"stride", w.stride},
                         {"dilation", w.dilation},
                         {"head", four(0, pads[0].first, pads[1].first, 0)},
                         {"tail", four(0, pads[0].second, pads[1].second, 0)},
                         {"groups", w.groups},
                         {keys::output_shape, shape}},
              refs);
}

void import_pool(NNEFImporter& r, const Operation& op, const std::string& op_name) {
  const std::string node_name = op.output("output");
  const std::string& input_name = r.input_name(op, "input");
  const IntList in = NNEFImporter::output_shape_of(r.nxgraph->attrs(input_name));
  const IntList size = int_list(op.required_attrib("size"), "size");
  const int64_t rank = static_cast<int64_t>(in.size());
  WindowAttribs w = get_sliding_window_attribs(op, rank);
  sliding_window_error_check(r, in, w.padding.size(), w.stride.size(), w.dilation.size(), node_name, input_name);
  // The pooling layer is two-dimensional: head and tail carry axes 2 and 3.
  if (rank != 4 || size.size() != in.size())
    throw ValueError(op_name + " " + node_name + " needs a 4-D input and one window extent per axis, not input " +
                     int_list_text(in) + " and size " + int_list_text(size));
  require_positive(w.stride, "stride", node_name);
  require_positive(w.dilation, "dilation", node_name);
  // The written pooling layer has no dilation: it would read a smaller window.
  if (std::any_of(w.dilation.begin(), w.dilation.end(), [](int64_t d) { return d != 1; }))
    throw ValueError(op_name + " " + node_name + ": a dilation other than 1 (" + int_list_text(w.dilation) +
                     ") cannot be converted; the pooling layer reads its window without gaps");
  require_positive(size, "size", node_name);

  IntList out = in;
  std::pair<int64_t, int64_t> pads[2];
  window_extents(out, size, w.stride, w.dilation, w.padding, 0, pads);
  check_window_output(w.padding, out, 0, op_name + " " + node_name);
  IntList head = four(0, pads[0].first, pads[1].first, 0);
  IntList tail = four(0, pads[0].second, pads[1].second, 0);
  std::string source = input_name;
  const bool padded = head != four(0, 0, 0, 0) || tail != four(0, 0, 0, 0);
  if (padded && w.border != "ignore" && !(op_name == "max_pool" && copies_in_window(w.border, in, size, head, tail))) {
    // The written pool leaves its padding out, of the average's count and of the
    // max alike, where NNEF's "constant" border takes zeros into both. Those
    // zeros come from a pad layer in front.
    if (w.border != "constant") {
      if (op_name == "avg_pool")
        refuse_border(op_name + " " + node_name, w.border,
                      "'constant' (zeros counted) and 'ignore' (padding left out of the average)");
      const bool copies = w.border == "replicate" || w.border == "reflect";
      refuse_border(op_name + " " + node_name, w.border,
                    "'constant' (zeros taking part in the max), 'ignore' (padding left out of the max), 'replicate' "
                    "with a window larger than the padding on each side and 'reflect' with a window larger than "
                    "twice the padding on each side and padding smaller than the input",
                    copies ? " with the window " + int_list_text({size[2], size[3]}) + ", the padding [(" +
                                 std::to_string(head[1]) + ", " + std::to_string(tail[1]) + "), (" +
                                 std::to_string(head[2]) + ", " + std::to_string(tail[2]) + ")] and the input " +
                                 int_list_text(in)
                           : std::string());
    }
    source = r.nxgraph->unique_name(node_name + "_pad");
    add_zero_pad(r, source, input_name, in, head, tail);
    head = tail = four(0, 0, 0, 0);
  }
  r.add_layer(node_name,
              Attributes{{keys::op, op_name},
                         {keys::input, source},
                         {"size", size},
                         {"border", w.border},
                         {"stride", w.stride},
                         {"dilation", w.dilation},
                         {"head", head},
                         {"tail", tail},
                         {keys::output_shape, out}},
              {source});
}

}  // namespace ovm::nnef_frontend
