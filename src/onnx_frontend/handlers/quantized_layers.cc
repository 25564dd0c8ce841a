// Quantized operators, part two: QLinearConv, QLinearAveragePool,
// QLinearGlobalAveragePool and QLinearConcat. Layers keep the source NCHW
// order with two-entry window lists, as the float handlers make them; the
// quantization moves onto layers as in quantized.cc. Every check runs before
// the first change to the graph.
#include <cmath>
#include <optional>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "onnx_frontend/handlers/layers.h"
#include "onnx_frontend/handlers/quantized.h"
#include "onnx_frontend/handlers/shape.h"
#include "core/text.h"

namespace ovm::onnx_frontend {

namespace {

using namespace quantized;
using namespace layers;

// Quantization of one value. zero_point_at checks the zero point against the scale, so both
// tensors hold the same number of entries: one for a whole tensor, or one per filter in the conv's
// weights.
struct QParams {
  Tensor scale;
  Tensor zero_point;
};

// Reads the scale first because the zero point's entry count is checked against it; once the scale
// is known to hold one entry, the zero point does too. `datatype` is the element type of the value
// being described, which bounds the zero point, and `what` names that value in the error.
QParams per_tensor_at(ONNXImporter& r, const onnx::NodeProto& node, int scale_pos, int zero_pos,
                      const Value& datatype, const std::string& what) {
  QParams p;
  p.scale = scale_at(r, node, scale_pos);
  if (p.scale.numel() != 1) refuse(r, node, what + " must have one scale");
  p.zero_point = zero_point_at(r, node, zero_pos, p.scale, datatype);
  return p;
}

// --- QLinearConv ---------------------------------------------------------------------------

void import_QLinearConv(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  // The eight required inputs are three triples of value, scale and zero point with the result's
  // value left out: input at 0 to 2, filter at 3 to 5, result scale and zero point at 6 and 7. The
  // positions passed to the readers below follow this layout.
  require_inputs(r, node, 8);
  const std::string& x = node.input(0);
  const std::string& w = node.input(3);
  const Attributes& input = r.nxgraph->attrs(x);
  const Attributes& filter = r.nxgraph->attrs(w);
  const IntList in = nchw_shape(r, node, input, "input");
  const IntList ws = nchw_shape(r, node, filter, "filter");
  Value datatype = input.at(keys::datatype);
  // An omitted bias (empty ninth name) is no bias.
  const std::string* bias = node.input_size() == 9 ? optional_input(r, node, 8) : nullptr;

  IntList dilation{1, 1}, stride{1, 1}, head{0, 0}, tail{0, 0};
  const int64_t group = attr<int64_t>(node, "group", 1);
  const std::string auto_pad = attr<std::string>(node, "auto_pad", "NOTSET");
  // The window lists are checked as they are filled, in node order, so the
  // first malformed one names the error.
  for (const onnx::AttributeProto& a : node.attribute()) {
    const std::string& n = a.name();
    if (n == "dilations") fill_entries(r, node, dilation, a.ints(), "dilations");
    else if (n == "strides") fill_entries(r, node, stride, a.ints(), "strides");
    else if (n == "pads") fill_pads(r, node, head, tail, a.ints());
  }
  require_positive(r, node, dilation, "dilations");
  require_positive(r, node, stride, "strides");
  check_auto_pad(r, node, auto_pad);
  check_kernel_shape(r, node, ws);
  if (group < 1 || group > kMaxExtent) refuse(r, node, "\"group\" must be positive, not " + std::to_string(group));
  // Compared only when both channel counts are known, that is positive. With 2 groups, a filter of
  // 4 channels per group needs an input of 8. The product is taken in 128 bits so that a large
  // group count cannot overflow it.
  if (in[1] > 0 && ws[1] > 0 && __int128(in[1]) != __int128(ws[1]) * group)
    refuse(r, node, "the input has " + std::to_string(in[1]) + " channels, but the filter expects " +
                        std::to_string(ws[1]) + " per group for " + std::to_string(group) + " groups");
  require_channels_first_input(r, node, input, in, "the filter " + int_list_text(ws) + " expects");

  QParams px = per_tensor_at(r, node, 1, 2, datatype, "the input");
  QParams pw;
  pw.scale = scale_at(r, node, 4);
  pw.zero_point = zero_point_at(r, node, 5, pw.scale, filter.at(keys::datatype));
  // Only the filter may have several scales, one per output channel, so they run along axis 0 of
  // its shape. That is also the default axis of `stamp`, which the filter and the bias rely on
  // below.
  check_axis(r, node, pw.scale, ws, 0, "the filter");
  QParams out = per_tensor_at(r, node, 6, 7, datatype, "the result");
  // The bias type is read and checked here, while the graph is still untouched, and kept for the
  // zero tensor written at the end.
  std::optional<DType> bias_type;
  if (bias) {
    const Value& t = r.nxgraph->attrs(*bias).at(keys::datatype);
    if (!t.is<DType>() || !dtype_is_integer(t.as_dtype())) refuse(r, node, "the bias must hold integers");
    bias_type = t.as_dtype();
  }

  // Batch comes from the input and channels from the filter count; the loop fills in the two
  // spatial extents.
  IntList shape{in[0], ws[0], 0, 0};
  const bool same = auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER";
  for (size_t a = 0; a < 2; ++a) {
    const __int128 xe = in[2 + a], s = stride[a];
    // Extent the dilated kernel covers: size 3 with dilation 2 spans (3 - 1) * 2 + 1 = 5. The
    // arithmetic stays in 128 bits until `narrow` brings the result back to 64.
    const __int128 e = (__int128(ws[2 + a]) - 1) * dilation[a] + 1;
    // SAME padding is the total that makes the result ceil(extent / stride). Extent 224, kernel 3
    // and stride 2 give 112 positions, so (112 - 1) * 2 + 3 - 224 = 1 element to split between
    // head and tail. It must be set before the fit check and the shape formula, which then yields
    // (224 + 1 - 3) / 2 + 1 = 112.
    if (same)
      split_same(auto_pad == "SAME_UPPER", narrow(r, node, (ceil_div(xe, s) - 1) * s + e - xe), head[a], tail[a]);
    check_window_fits(r, node, xe, head[a], tail[a], e, a);
    // Truncation toward zero, as C++ division does.
    shape[2 + a] = narrow(r, node, (xe + head[a] + tail[a] - e) / s + 1);
  }
  check_output_size(r, node, datatype, shape);

  Attributes layer{{keys::op, "conv"},       {keys::input, x},        {keys::filter, w},
                   {"dilation", dilation},    {"stride", stride},      {"head", head},
                   {"tail", tail},            {"groups", group},       {keys::datatype, datatype},
                   {keys::format, "nchw"},    {keys::output_shape, shape}};
  // The layer itself carries the result's quantization, while those of input, filter and bias go
  // on the layers that produce them.
  stamp(layer, out.scale, out.zero_point);
  r.nxgraph->add_node(name, layer);
  r.nxgraph->add_edge(x, name);
  r.nxgraph->add_edge(w, name);

  if (bias) {
    std::string bias_name = *bias;
    // A bias another layer already reads gets a copy of its own, so the
    // quantization written here does not change what that layer sees.
    if (r.nxgraph->out_degree(bias_name) > 0) {
      std::string copy;
      // Takes the first free suffix: for a bias "b" with "b_1" already in the graph, the copy is
      // "b_2".
      for (int64_t n = 1;; ++n) {
        copy = bias_name + "_" + std::to_string(n);
        if (!r.nxgraph->has_node(copy)) break;
      }
      Attributes keys = r.nxgraph->attrs(bias_name);
      r.nxgraph->add_node(copy);
      r.nxgraph->attrs(copy).update(keys);
      bias_name = copy;
    }
    // Set only now, because `bias_name` may have become the copy; the attribute and the edge must
    // name the same layer.
    r.nxgraph->attrs(name).set(keys::bias, bias_name);
    r.nxgraph->add_edge(bias_name, name);
    // The 32-bit bias is in units of the product of input and filter scales.
    Tensor bias_scale = ops::mul(px.scale, pw.scale);
    // The one input scale spreads over the filter's entries: 0.5 times {0.1, 0.2} gives {0.05,
    // 0.1}. The zero point is zeros of the bias's own integer type, one for each of those scales.
    stamp(r.nxgraph->attrs(bias_name), bias_scale, Tensor::zeros(*bias_type, {bias_scale.numel()}));
  }
  // `stamp` replaces, so quantization already on the input's or filter's producer gives way to
  // this node's. QLinearConcat below does the opposite and keeps what it finds.
  stamp(r.nxgraph->attrs(x), px.scale, px.zero_point);
  stamp(r.nxgraph->attrs(w), pw.scale, pw.zero_point);
}

// --- pooling -----------------------------------------------------------------------------------

// The quantized pooling layer: the window as the float handlers read it, the
// result's quantization on the layer and the input's on its producer (and on a
// pad layer in front, which holds the same values).
void add_quantized_pool(ONNXImporter& r, const onnx::NodeProto& node, const PoolWindow& w, const QParams& in,
                        const QParams& out) {
  const std::string& x = node.input(0);
  Attributes q;
  stamp(q, out.scale, out.zero_point);
  // The result's quantization goes in with the new layer's attributes. The returned name is that
  // of the pad layer, empty when none was put in front.
  const std::string pad = add_pool_layer(r, node.output(0), x, "avg_pool", w, std::move(q));
  if (!pad.empty()) stamp(r.nxgraph->attrs(pad), in.scale, in.zero_point);
  stamp(r.nxgraph->attrs(x), in.scale, in.zero_point);
}

void import_QLinearAveragePool(ONNXImporter& r, const onnx::NodeProto& node) {
  r.output_name(node, 0);
  require_inputs(r, node, 5);
  const Attributes& input = r.nxgraph->attrs(node.input(0));
  const IntList in = nchw_shape(r, node, input, "input");
  // One type serves both ends: the zero points of the input and of the result are each checked
  // against the input's element type.
  const Value datatype = input.at(keys::datatype);
  const PoolWindow w = read_pool_window(r, node, in);
  QParams pin = per_tensor_at(r, node, 1, 2, datatype, "the input");
  QParams out = per_tensor_at(r, node, 3, 4, datatype, "the result");
  add_quantized_pool(r, node, w, pin, out);
}

void import_QLinearGlobalAveragePool(ONNXImporter& r, const onnx::NodeProto& node) {
  r.output_name(node, 0);
  require_inputs(r, node, 5);
  const Attributes& input = r.nxgraph->attrs(node.input(0));
  const IntList in = nchw_shape(r, node, input, "input");
  const Value datatype = input.at(keys::datatype);
  bool channels_last = false;
  // Read as a list, so a node without the attribute leaves the flag false and any nonzero entry
  // sets it.
  for (int64_t v : attrs<int64_t>(node, "channels_last"))
    if (v != 0) channels_last = true;
  QParams pin = per_tensor_at(r, node, 1, 2, datatype, "the input");
  QParams out = per_tensor_at(r, node, 3, 4, datatype, "the result");

  // Index of the first of the two adjacent spatial axes. The window covers both whole extents, so
  // each shrinks to 1: {1, 512, 7, 7} gives a 7 by 7 window and the shape {1, 512, 1, 1}. Other
  // window fields keep their defaults.
  const size_t first = channels_last ? 1 : 2;
  PoolWindow w;
  w.size = IntList{in[first], in[first + 1]};
  w.shape = in;
  w.shape[first] = w.shape[first + 1] = 1;
  add_quantized_pool(r, node, w, pin, out);
}

// --- QLinearConcat -----------------------------------------------------------------------------

// A constant operand's integers re-expressed in the result's quantization, as
// the operator computes them: dequantize, quantize (half to even), saturate.
Tensor requantize(const Tensor& q, const Tensor& s_in, const Tensor& z_in, const Tensor& s_out,
                  const Tensor& z_out, DType to) {
  // Converted to float before subtracting, since unsigned integers would wrap when a value lies
  // below its zero point. Example: 130 with zero point 128 and scale 0.1 is 0.2; at a result scale
  // of 0.05 that is 4, and a result zero point of 10 makes it 14.
  Tensor real = ops::mul(ops::sub(ops::astype(q, DType::Float32), ops::astype(z_in, DType::Float32)),
                         ops::astype(s_in, DType::Float32));
  // Rounded before the zero point is added, because ties go to even: 2.5 with zero point 1 gives 2
  // + 1 = 3, while rounding 3.5 afterwards would give 4.
  Tensor scaled = ops::rint(ops::div(real, ops::astype(s_out, DType::Float32)));
  Tensor shifted = ops::add(scaled, ops::astype(z_out, DType::Float32));
  // The bounds are those of UInt8 unless `to` is Int8, so the caller must pass one of these two
  // types. Clipping has to precede the cast, which does not saturate by itself.
  double lo = 0, hi = 255;
  if (to == DType::Int8) lo = -128, hi = 127;
  return ops::astype(ops::clip(shifted, lo, hi), to);
}

void import_QLinearConcat(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string name = r.output_name(node, 0);
  const int count = node.input_size();
  // Valid counts are 5, 8, 11 and so on. At least one operand is therefore present, which the uses
  // of `values[0]` and `shapes[0]` below depend on.
  if (count < 5 || (count - 2) % 3 != 0)
    refuse(r, node, "has " + std::to_string(count) + " inputs; it takes the result's scale and zero point, "
                        "then a value, scale and zero point per operand");
  require_inputs(r, node, count);

  StringList values;
  std::vector<IntList> shapes;
  // Each flag holds only if it is true of every operand. Mixed formats leave both layout flags
  // false, and the layer's format becomes "none".
  bool nchw = true, nhwc = true, all_values = true;
  for (int p = 2; p < count; p += 3) {
    values.push_back(node.input(p));
    const Attributes& l = r.nxgraph->attrs(node.input(p));
    shapes.push_back(ONNXImporter::full_shape(l));
    const std::string& f = l.at(keys::format).as_string(keys::format);
    nchw = nchw && f == "nchw";
    nhwc = nhwc && f == "nhwc";
    all_values = all_values && l.contains(keys::np_tensor);
  }
  const Value datatype = r.nxgraph->attrs(values[0]).at(keys::datatype);
  QParams out = per_tensor_at(r, node, 0, 1, datatype, "the result");

  // Parameters of each operand, checked whether or not they are written.
  std::vector<QParams> params;
  // Each zero point is checked against its own operand's type, which may differ from the first
  // operand's type that the result takes.
  for (int p = 2; p < count; p += 3)
    params.push_back(per_tensor_at(r, node, p + 1, p + 2, r.nxgraph->attrs(node.input(p)).at(keys::datatype),
                                   "operand '" + shown_name(node.input(p)) + "'"));

  const std::optional<int64_t> given = attr<int64_t>(node, "axis");
  int64_t axis = given.value_or(0);
  const int64_t rank = static_cast<int64_t>(shapes[0].size());
  // Counts a negative axis from the end: -1 with rank 4 becomes 3. An axis still negative is
  // refused, and the message shows the value as given.
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank)
    refuse(r, node, "axis " + std::to_string(given.value_or(0)) + " is outside the " + std::to_string(rank) +
                        " axes of its first operand");
  IntList joined = shapes[0];
  for (size_t i = 1; i < shapes.size(); ++i) {
    if (static_cast<int64_t>(shapes[i].size()) <= axis)
      refuse(r, node, "operand '" + shown_name(values[i]) + "' has no axis " + std::to_string(axis));
    int64_t& sum = joined[static_cast<size_t>(axis)];
    const int64_t extent = shapes[i][static_cast<size_t>(axis)];
    // Extents add up along the axis, so 8 and 16 channels join to 24. One unknown extent (-1)
    // makes the sum unknown, and it stays so for the operands that follow. The other extents are
    // the first operand's.
    sum = sum == -1 || extent == -1 ? -1 : shape_ops::checked_add(r, node, sum, extent);
  }

  // Stamping writes only what a producer lacks: its own quantization wins.
  for (size_t i = 0; i < values.size(); ++i) {
    Attributes& l = r.nxgraph->attrs(values[i]);
    // Each key is tested by itself, so a producer holding only some of them is completed. An
    // operand listed twice keeps the parameters of its first appearance.
    if (!l.contains("quant_scale")) l.set("quant_scale", params[i].scale);
    if (!l.contains("zero_point")) l.set("zero_point", params[i].zero_point);
    if (!l.contains("quant_axis")) l.set("quant_axis", int64_t{0});
  }

  Attributes layer{{keys::op, "concat"},
                   {keys::values, values},
                   {"axis", axis},
                   {keys::datatype, datatype},
                   {keys::format, nchw ? "nchw" : nhwc ? "nhwc" : "none"},
                   {keys::output_shape, joined}};
  stamp(layer, out.scale, out.zero_point);
  r.nxgraph->add_node(name, layer);
  for (const std::string& v : values) r.nxgraph->add_edge(v, name);
  // Shapes of more than four axes are stored without the leading one, which must be 1 and not the
  // joined axis, since dropping it would otherwise lose data. {1, 3, 8, 8, 2} joined on axis 2 is
  // stored as {3, 8, 8, 2} with axis 1; `base_shape` and `base_axis` keep the full form.
  if (joined.size() > 4) {
    if (joined[0] != 1 || axis == 0)
      shape_ops::five_dim_error(r, node, name);
    Attributes& l = r.nxgraph->attrs(name);
    l.set("base_shape", joined);
    l.set(keys::output_shape, IntList(joined.begin() + 1, joined.end()));
    l.set("base_axis", axis);
    l.set("axis", axis - 1);
  }

  // From here on the joined constant is computed, which needs the value of every operand. The
  // early returns below leave a complete concat layer that merely has no constant attached.
  if (!all_values) return;
  // Each operand's integers are in its own quantization; the joined value is in
  // the result's, so operands quantized otherwise are converted first.
  const DType to = datatype.is<DType>() ? datatype.as_dtype() : DType::UInt8;
  // `requantize` saturates to 8-bit ranges only, so other result types stop here.
  if (to != DType::UInt8 && to != DType::Int8) return;
  std::vector<Tensor> parts;
  for (size_t i = 0; i < values.size(); ++i) {
    const Attributes& l = r.nxgraph->attrs(values[i]);
    Tensor v = shape_ops::value_as(r, node, l.at(keys::np_tensor).as_tensor(keys::np_tensor), shapes[i]);
    if (!dtype_is_integer(v.dtype())) return;
    // Read from the layer and not from `params`: where the producer already had quantization, that
    // is what its integers are in.
    const Tensor& s = l.at("quant_scale").as_tensor("quant_scale");
    const Tensor& z = l.at("zero_point").as_tensor("zero_point");
    if (s.numel() != 1 || z.numel() != 1) return;  // left for the runtime to join
    // The integers can be reused as they are only if scale, zero point and element type all match
    // the result's; a difference in any one changes what a stored integer means.
    const bool same = ops::array_equal(s, out.scale) && ops::to_ints(z) == ops::to_ints(out.zero_point) &&
                      v.dtype() == to;
    parts.push_back(same ? v : requantize(v, s, z, out.scale, out.zero_point, to));
  }
  try {
    // Uses the full `axis`, not the reduced one stored on the layer, because the parts were
    // brought to their full shapes. A ValueError from the join is turned into a refusal that names
    // the node.
    r.nxgraph->attrs(name).set(keys::np_tensor, ops::concatenate(parts, axis));
  } catch (const ValueError& e) {
    refuse(r, node, e.what());
  }
}

// The handlers have internal linkage, so this table, built during static initialization, is what
// connects them to their operator names. A new handler in this namespace needs an entry here.
const HandlerRegistration registered{
    {"QLinearConv", import_QLinearConv},
    {"QLinearAveragePool", import_QLinearAveragePool},
    {"QLinearGlobalAveragePool", import_QLinearGlobalAveragePool},
    {"QLinearConcat", import_QLinearConcat},
};

}  // namespace

}  // namespace ovm::onnx_frontend
