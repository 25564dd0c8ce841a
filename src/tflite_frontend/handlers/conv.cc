// Convolution, depthwise convolution, transposed convolution, pooling and fully
// connected operators, and the space-to-batch form of dilated convolutions.
//
// Filters stay in the stored layout ([O, H, W, I], depthwise [1, H, W, C*M]);
// the clean-up transposes constant ones. Window lists are NHWC four-entry lists.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bounded_alloc.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "tflite_frontend/handlers/frame.h"
#include "tflite_frontend/handlers/quant.h"
#include "tflite_frontend/importer.h"
#include "tflite_frontend/tables.h"
#include "core/text.h"

namespace ovm::tflite_frontend {

namespace {

// Extents, strides, windows and dilations above this are malformed: TFLite
// stores them as 32-bit integers, and keeping them there keeps the window
// arithmetic far from int64 overflow.
constexpr int64_t kMaxExtent = std::numeric_limits<int32_t>::max();

// One operator being imported, in the handler frame, with the reads of the
// window operators' operands.
class OpContext : public OperatorFrame {
 public:
  OpContext(TFLiteImporter& reader, const tflite::Operator& op)
      : OperatorFrame(reader, op, OperatorLabel::Output), out(output_index()), name(reader.tensor_name(out)) {}

  // The `output_shape` of a layer, required to have `rank` entries.
  Shape shape_of(const std::string& layer, size_t rank, std::string_view role) const {
    const Value* v = record(layer).find(keys::output_shape);
    if (!v || !v->is<IntList>()) refuse(std::string(role) + " '" + shown_name(layer) + "' has no output shape");
    const IntList& shape = v->as_ints();
    if (rank && shape.size() != rank)
      refuse(std::string(role) + " '" + shown_name(layer) + "' has shape " + shape_str(shape) + ", not " +
          std::to_string(rank) +
           " dimensions");
    return shape;
  }

  // The builtin options table of the expected kind; the union's type tag is
  // checked so no field is read from a table of another kind.
  template <typename T>
  const T& options(const T* table, std::string_view table_name) const {
    if (!table) refuse("the operator has no " + std::string(table_name));
    return *table;
  }

  // A fused activation code through activation_map; other codes warn and give
  // "linear".
  std::string activation(tflite::ActivationFunctionType code) const {
    int c = static_cast<int>(code);
    if (auto a = activation_name(c)) return std::string(*a);
    console::print(format_message(fuse_act_warning_message, std::to_string(c)));
    return "linear";
  }

  // Adds the layer with an edge from each input in order, then maps the output.
  void add_layer(const Attributes& rec, std::initializer_list<std::string_view> inputs) const {
    add_output_layer(out, name, rec, {}, std::nullopt, std::vector<std::string>(inputs.begin(), inputs.end()));
  }

  // A data input whose value is known would need the operator evaluated, which
  // the reader does not do.
  void note_constant_input(const std::string& data_layer) const {
    if (reader.nxgraph->has_node(data_layer) && record(data_layer).contains(keys::np_tensor)) report_not_implemented();
  }

  // An integer constant read from input `pos`, with its values and shape.
  std::pair<std::vector<int64_t>, Shape> int_constant(size_t pos, std::string_view role) const {
    const std::string layer = input_layer(pos);
    const Value* v = record(layer).find(keys::np_tensor);
    if (!v || !v->is<Tensor>()) refuse("the " + std::string(role) + " must be a constant");
    const Tensor& t = v->as_tensor();
    return {int_values(t, "the " + std::string(role)), t.shape()};
  }

  int32_t out = 0;
  std::string name;
};

void check_positive(const OpContext& ctx, int64_t v, std::string_view what) {
  if (v < 1 || v > kMaxExtent) ctx.refuse(std::string(what) + " " + std::to_string(v) + " is out of range");
}

// The padding option of a window operator: SAME or VALID, nothing else.
void check_padding(const OpContext& ctx, tflite::Padding padding) {
  if (padding != tflite::Padding::SAME && padding != tflite::Padding::VALID)
    ctx.refuse("padding " + std::to_string(static_cast<int>(padding)) + " is neither SAME (0) nor VALID (1)");
}

// A layer whose output could not be held in one tensor is refused at its shape
// step, before any memory plan describes it.
void check_output_size(const OpContext& ctx, DType datatype, const Shape& shape) {
  if (exceeds_model_tensor_bound(datatype, shape))
    ctx.refuse("the output of shape " + shape_str(shape) + " would be larger than the 2 GiB one tensor can hold");
}

// Padding and output extent of one spatial axis.
struct AxisWindow {
  int64_t out = 0, head = 0, tail = 0;
};

// SAME: out = ceil(in / s); the padding that reaches it, never negative, with an
// odd unit at the end.
AxisWindow same_axis(int64_t in, int64_t window, int64_t stride) {
  AxisWindow w;
  w.out = (in + stride - 1) / stride;
  int64_t total = (w.out - 1) * stride + window - in;
  if (total > 0) {
    w.head = total / 2;
    w.tail = (total + 1) / 2;
  }
  return w;
}

// VALID: out = trunc((in - window) / s) + 1 (toward zero, as the window rule
// states; C++ division truncates the same way).
AxisWindow valid_axis(const OpContext& ctx, int64_t in, int64_t window, int64_t stride) {
  AxisWindow w;
  w.out = (in - window) / stride + 1;
  if (w.out < 1)
    ctx.refuse("the window (extent " + std::to_string(window) + ") does not fit the input (extent " +
             std::to_string(in) + ")");
  return w;
}

IntList nhwc(int64_t h, int64_t w, int64_t fill) { return IntList{fill, h, w, fill}; }

// --- operators of the model, found by tensor ------------------------------------------

const flatbuffers::Vector<flatbuffers::Offset<tflite::Operator>>* operators(const TFLiteImporter& reader) {
  return reader.subgraph().operators();
}

// The operator whose outputs hold `tensor`, or nullptr.
const tflite::Operator* producer_of(const TFLiteImporter& reader, int32_t tensor) {
  if (const auto* ops = operators(reader))
    for (const tflite::Operator* o : *ops)
      if (o->outputs())
        for (int32_t t : *o->outputs())
          if (t == tensor) return o;
  return nullptr;
}

// The first BATCH_TO_SPACE_ND whose data input is `tensor`, or nullptr.
const tflite::Operator* batch_to_space_reading(const TFLiteImporter& reader, int32_t tensor) {
  if (const auto* ops = operators(reader))
    for (const tflite::Operator* o : *ops)
      if (o->inputs() && o->inputs()->size() > 0 && o->inputs()->Get(0) == tensor &&
          reader.op_name(*o) == "BATCH_TO_SPACE_ND")
        return o;
  return nullptr;
}

// True when an operator after `current` reads `tensor`.
bool read_later(const TFLiteImporter& reader, const tflite::Operator& current, int32_t tensor) {
  const auto* ops = operators(reader);
  if (!ops) return false;
  bool after = false;
  for (const tflite::Operator* o : *ops) {
    if (o == &current) {
      after = true;
      continue;
    }
    if (after && o->inputs())
      for (int32_t t : *o->inputs())
        if (t == tensor) return true;
  }
  return false;
}

// A [2, 2] integer constant (paddings or crops of the two spatial axes) at
// input `pos`, as {{before, after} per axis}.
std::vector<std::pair<int64_t, int64_t>> spatial_pairs(const OpContext& ctx, size_t pos, std::string_view role) {
  auto [values, shape] = ctx.int_constant(pos, role);
  if (shape != Shape{2, 2}) ctx.refuse("the " + std::string(role) + " have shape " + shape_str(shape) + ", not [2, 2]");
  for (int64_t v : values)
    if (v < 0 || v > kMaxExtent) ctx.refuse("the " + std::string(role) + " hold " + std::to_string(v));
  return {{values[0], values[1]}, {values[2], values[3]}};
}

// A convolution reads a space-to-batch marker while its data layer is one (or
// was one that a convolution already consumed and removed).
bool reads_marker(const TFLiteImporter& reader, const tflite::Operator& conv) {
  if (!conv.inputs() || conv.inputs()->size() == 0) return false;
  int32_t data = conv.inputs()->Get(0);
  if (data < 0 || !reader.tensor_map.contains(data)) return false;
  const std::string& layer = reader.tensor_map.at(data);
  if (const LayerGraph::Node* node = reader.nxgraph->find(layer)) return node->attrs.op() == "space_to_batch";
  // Gone from the graph: a marker that an earlier reader of it removed.
  const tflite::Operator* producer = producer_of(reader, data);
  return producer && reader.op_name(*producer) == "SPACE_TO_BATCH_ND";
}

// The crops that the batch-to-space step after a dilated convolution applies:
// those of the first BATCH_TO_SPACE_ND reading the convolution's output, or none.
std::vector<std::pair<int64_t, int64_t>> crops_after(TFLiteImporter& reader, const tflite::Operator& conv) {
  int32_t out = conv.outputs()->Get(0);
  if (const tflite::Operator* b2s = batch_to_space_reading(reader, out)) {
    OpContext ctx(reader, *b2s);
    return spatial_pairs(ctx, 2, "crops");
  }
  return {{0, 0}, {0, 0}};
}

// --- convolution ----------------------------------------------------------------------

// What the two option tables of a convolution share.
struct ConvOptions {
  tflite::Padding padding;
  int64_t stride_h, stride_w, dilation_h, dilation_w;
  tflite::ActivationFunctionType activation;
  int64_t depth_multiplier = 1;
};

ConvOptions conv_options(const OpContext& ctx, bool depthwise) {
  if (depthwise) {
    const auto& o = ctx.options(ctx.op.builtin_options_as_DepthwiseConv2DOptions(), "DepthwiseConv2DOptions");
    return {o.padding(),  o.stride_h(), o.stride_w(), o.dilation_h_factor(), o.dilation_w_factor(),
            o.fused_activation_function(), o.depth_multiplier()};
  }
  const auto& o = ctx.options(ctx.op.builtin_options_as_Conv2DOptions(), "Conv2DOptions");
  return {o.padding(), o.stride_h(), o.stride_w(), o.dilation_h_factor(), o.dilation_w_factor(),
          o.fused_activation_function()};
}

// The operands of a convolution. The data layer may be a space-to-batch marker:
// the convolution then reads the marker's input and takes the block shape as
// dilation.
struct ConvOperands {
  std::string data_layer;
  bool marker = false;
  std::string input_name;
  Shape input_shape;
  std::string filt_name;
  Shape filter;
  std::string bias_name;  // empty: no bias
};

ConvOperands conv_operands(const OpContext& ctx) {
  ConvOperands c;
  c.data_layer = ctx.input_layer(0);
  const Attributes& data = ctx.record(c.data_layer);
  c.marker = data.op() == "space_to_batch";
  c.input_name = c.marker ? std::string(data.str(keys::input)) : c.data_layer;
  if (c.marker && !ctx.reader.nxgraph->has_node(c.input_name))
    ctx.refuse("the space-to-batch input '" + shown_name(c.input_name) + "' is gone");
  c.input_shape = ctx.shape_of(c.data_layer, 4, "the data input");
  c.filt_name = ctx.input_layer(1);
  c.filter = ctx.shape_of(c.filt_name, 4, "the filter");
  // An absent bias (-1, or no third input) gives a convolution without bias.
  if (ctx.has_input(2)) c.bias_name = ctx.input_layer(2);
  return c;
}

// The group count: a depthwise convolution has one group per depth multiplier's
// worth of output channels; a filter reading fewer channels than the input holds
// is a grouped convolution, and any other mismatch cannot be computed at all.
int64_t conv_groups(const OpContext& ctx, const ConvOperands& c, int64_t out_channels, const ConvOptions& o,
                    bool depthwise) {
  const int64_t channels = c.input_shape[3];
  check_positive(ctx, channels, "input channel count");
  check_positive(ctx, out_channels, "output channel count");
  if (depthwise) {
    const int64_t mult = o.depth_multiplier;
    if (mult <= 0 || out_channels % mult != 0)
      ctx.refuse("Improper depth multipler for input channels                     " + std::to_string(channels) +
                 ", output channels " + std::to_string(out_channels) + " and depth multiplier " +
                 std::to_string(mult));
    return out_channels / mult;
  }
  const int64_t filter_channels = c.filter[3];
  if (filter_channels <= 0 || channels == filter_channels) return 1;
  if (channels % filter_channels != 0)
    ctx.refuse("the filter reads " + std::to_string(filter_channels) + " channels of an input with " +
             std::to_string(channels));
  return channels / filter_channels;
}

// The window of the two spatial axes: extents, dilations, strides, and the
// padding and output extent each axis gets.
struct ConvWindow {
  int64_t window[2];
  int64_t dilation[2];
  int64_t stride[2];
  AxisWindow axis[2];

  int64_t effective(const OpContext& ctx, int i) const {
    const int64_t extent = (window[i] - 1) * dilation[i] + 1;
    check_positive(ctx, extent, "dilated window extent");
    return extent;
  }
};

ConvWindow conv_window(const OpContext& ctx, const ConvOperands& c, const ConvOptions& o) {
  ConvWindow w{{c.filter[1], c.filter[2]}, {o.dilation_h, o.dilation_w}, {o.stride_h, o.stride_w}, {}};
  for (int i = 0; i < 2; ++i) {
    check_positive(ctx, c.input_shape[1 + i], "input extent");
    check_positive(ctx, w.window[i], "window extent");
    check_positive(ctx, w.stride[i], "stride");
    check_positive(ctx, w.dilation[i], "dilation");
  }
  return w;
}

void plain_padding(const OpContext& ctx, const ConvOperands& c, tflite::Padding padding, ConvWindow& w) {
  for (int i = 0; i < 2; ++i) {
    const int64_t effective = w.effective(ctx, i);
    w.axis[i] = padding == tflite::Padding::SAME ? same_axis(c.input_shape[1 + i], effective, w.stride[i])
                                                 : valid_axis(ctx, c.input_shape[1 + i], effective, w.stride[i]);
  }
}

// SPACE_TO_BATCH_ND (block b, paddings) -> convolution -> BATCH_TO_SPACE_ND
// (crops) is one convolution dilated by b over the unblocked input, padded by
// the paddings less the crops, plus the inner convolution's own SAME padding
// scaled by b.
void dilated_padding(const OpContext& ctx, const ConvOperands& c, tflite::Padding padding, ConvWindow& w) {
  TFLiteImporter& reader = ctx.reader;
  const Value* block_v = ctx.record(c.data_layer).find("dilation");
  if (!block_v || !block_v->is<IntList>() || block_v->as_ints().size() != 2)
    ctx.refuse("the space-to-batch block shape needs two entries");
  const IntList block = block_v->as_ints();
  if (w.stride[0] != 1 || w.stride[1] != 1) ctx.refuse("a convolution between space-to-batch steps needs stride 1");
  const tflite::Operator* s2b = producer_of(reader, ctx.input_index(0));
  if (!s2b || reader.op_name(*s2b) != "SPACE_TO_BATCH_ND")
    ctx.refuse("reads a space-to-batch value through another operator");
  auto paddings = spatial_pairs(OpContext(reader, *s2b), 2, "paddings");
  auto crops = crops_after(reader, ctx.op);
  for (int i = 0; i < 2; ++i) {
    check_positive(ctx, block[i], "block extent");
    const int64_t b = block[i], in = c.input_shape[1 + i];
    if ((in + paddings[i].first + paddings[i].second) % b != 0)
      ctx.refuse("the padded extent " + std::to_string(in + paddings[i].first + paddings[i].second) +
               " is not a multiple of the block extent " + std::to_string(b));
    int64_t inner_head = 0, inner_tail = 0;
    if (padding == tflite::Padding::SAME) {
      const int64_t inner_total = (w.window[i] - 1) * w.dilation[i];
      inner_head = inner_total / 2;
      inner_tail = inner_total - inner_head;
    }
    w.dilation[i] *= b;
    check_positive(ctx, w.dilation[i], "dilation");
    const int64_t effective = w.effective(ctx, i);
    AxisWindow& axis = w.axis[i];
    axis.head = paddings[i].first - crops[i].first + inner_head * b;
    axis.tail = paddings[i].second - crops[i].second + inner_tail * b;
    if (axis.head < 0 || axis.tail < 0) ctx.refuse("the crops exceed the paddings");
    axis.out = in + axis.head + axis.tail - effective + 1;
    if (axis.out < 1) ctx.refuse("the dilated window does not fit the input");
  }
}

Attributes conv_record(const OpContext& ctx, const ConvOperands& c, const ConvWindow& w, int64_t groups,
                       const std::string& activation, DType datatype, const Shape& output_shape) {
  Attributes rec;
  rec.set(keys::op, "conv");
  rec.set(keys::input, c.input_name);
  rec.set(keys::filter, c.filt_name);
  if (!c.bias_name.empty()) rec.set(keys::bias, c.bias_name);
  rec.set("dilation", nhwc(w.dilation[0], w.dilation[1], 1));
  rec.set("stride", nhwc(w.stride[0], w.stride[1], 1));
  rec.set("head", nhwc(w.axis[0].head, w.axis[1].head, 0));
  rec.set("tail", nhwc(w.axis[0].tail, w.axis[1].tail, 0));
  rec.set("groups", groups);
  rec.set("activation", activation);
  rec.set(keys::datatype, datatype);
  rec.set(keys::format, "nhwc");
  rec.set(keys::output_shape, output_shape);
  ctx.reader.copy_quantization(ctx.out, rec);
  return rec;
}

// A constant data input is reported; a space-to-batch marker serves every
// convolution that reads it, and the last one removes it.
void settle_data_input(const OpContext& ctx, const ConvOperands& c) {
  if (!c.marker)
    ctx.note_constant_input(c.data_layer);
  else if (!read_later(ctx.reader, ctx.op, ctx.input_index(0)))
    ctx.reader.nxgraph->remove_node(c.data_layer);
}

void import_CONV(TFLiteImporter& reader, const tflite::Operator& op, bool depthwise = false) {
  OpContext ctx(reader, op);
  const ConvOperands c = conv_operands(ctx);
  const DType datatype = reader.tensor_dtype(ctx.out);
  const ConvOptions o = conv_options(ctx, depthwise);
  Shape output_shape = c.input_shape;
  output_shape[3] = depthwise ? c.filter[3] : c.filter[0];
  const std::string activation = ctx.activation(o.activation);
  const int64_t groups = conv_groups(ctx, c, output_shape[3], o, depthwise);

  ConvWindow w = conv_window(ctx, c, o);
  check_padding(ctx, o.padding);
  if (c.marker)
    dilated_padding(ctx, c, o.padding, w);
  else
    plain_padding(ctx, c, o.padding, w);
  output_shape[1] = w.axis[0].out;
  output_shape[2] = w.axis[1].out;
  check_output_size(ctx, datatype, output_shape);

  const Attributes rec = conv_record(ctx, c, w, groups, activation, datatype, output_shape);
  if (c.bias_name.empty())
    ctx.add_layer(rec, {c.input_name, c.filt_name});
  else
    ctx.add_layer(rec, {c.input_name, c.filt_name, c.bias_name});
  settle_data_input(ctx, c);
}

void import_CONV_2D(TFLiteImporter& reader, const tflite::Operator& op) { import_CONV(reader, op); }
void import_DEPTHWISE_CONV_2D(TFLiteImporter& reader, const tflite::Operator& op) { import_CONV(reader, op, true); }

// --- space-to-batch pattern -------------------------------------------------------------

void import_SPACE_TO_BATCH_ND(TFLiteImporter& reader, const tflite::Operator& op) {
  OpContext ctx(reader, op);
  const std::string input = ctx.input_layer(0);
  const Attributes& in = ctx.record(input);
  const Value* shape = in.find(keys::output_shape);
  if (!shape || !shape->is<IntList>()) ctx.refuse("the data input '" + shown_name(input) + "' has no output shape");
  const Value* dtype = in.find(keys::datatype);
  auto [block, block_shape] = ctx.int_constant(1, "block shape");

  Attributes rec;
  rec.set(keys::op, "space_to_batch");
  rec.set(keys::input, input);
  rec.set("dilation", IntList(block.begin(), block.end()));
  rec.set(keys::datatype, dtype ? *dtype : Value(DType::Float32));
  rec.set(keys::output_shape, shape->as_ints());
  ctx.add_layer(rec, {input});
}

void import_BATCH_TO_SPACE_ND(TFLiteImporter& reader, const tflite::Operator& op) {
  OpContext ctx(reader, op);
  const int32_t data = ctx.input_index(0);
  const std::string layer = ctx.input_layer(0);
  // A dilated convolution took the crops of its batch-to-space step already; any
  // other cropping would be lost, so it is refused rather than imported wrong.
  auto crops = spatial_pairs(ctx, 2, "crops");
  std::vector<std::pair<int64_t, int64_t>> taken = {{0, 0}, {0, 0}};
  const tflite::Operator* producer = producer_of(reader, data);
  if (producer && (reader.op_name(*producer) == "CONV_2D" || reader.op_name(*producer) == "DEPTHWISE_CONV_2D") &&
      reads_marker(reader, *producer))
    taken = crops_after(reader, *producer);
  if (crops != taken) ctx.refuse("crops that no dilated convolution before it absorbs cannot be imported");

  reader.tensor_map.set(ctx.out, layer);
  // A model output produced here is listed under the layer that stands for it.
  for (std::string& n : reader.output_names)
    if (n == ctx.name) n = layer;
}

// --- pooling ------------------------------------------------------------------------------

void import_pool(TFLiteImporter& reader, const tflite::Operator& op, std::string_view kind) {
  OpContext ctx(reader, op);
  const std::string input = ctx.input_layer(0);
  Shape input_shape = ctx.shape_of(input, 4, "the data input");
  DType datatype = reader.tensor_dtype(ctx.out);
  const auto& o = ctx.options(op.builtin_options_as_Pool2DOptions(), "Pool2DOptions");
  std::string activation = ctx.activation(o.fused_activation_function());

  const int64_t size[2] = {o.filter_height(), o.filter_width()};
  const int64_t stride[2] = {o.stride_h(), o.stride_w()};
  check_padding(ctx, o.padding());
  AxisWindow axis[2];
  for (int i = 0; i < 2; ++i) {
    check_positive(ctx, input_shape[1 + i], "input extent");
    check_positive(ctx, size[i], "window extent");
    check_positive(ctx, stride[i], "stride");
    axis[i] = o.padding() == tflite::Padding::SAME ? same_axis(input_shape[1 + i], size[i], stride[i])
                                                   : valid_axis(ctx, input_shape[1 + i], size[i], stride[i]);
  }
  Shape output_shape = input_shape;
  output_shape[1] = axis[0].out;
  output_shape[2] = axis[1].out;
  check_output_size(ctx, datatype, output_shape);

  Attributes rec;
  rec.set(keys::op, kind);
  rec.set(keys::input, input);
  rec.set("size", nhwc(size[0], size[1], 1));
  rec.set("stride", nhwc(stride[0], stride[1], 1));
  rec.set("head", nhwc(axis[0].head, axis[1].head, 0));
  rec.set("tail", nhwc(axis[0].tail, axis[1].tail, 0));
  rec.set("activation", activation);
  rec.set(keys::datatype, datatype);
  rec.set(keys::format, "nhwc");
  rec.set(keys::output_shape, output_shape);
  reader.copy_quantization(ctx.out, rec);
  ctx.add_layer(rec, {input});
  ctx.note_constant_input(input);
}

void import_AVERAGE_POOL_2D(TFLiteImporter& reader, const tflite::Operator& op) { import_pool(reader, op, "avg_pool"); }
void import_MAX_POOL_2D(TFLiteImporter& reader, const tflite::Operator& op) { import_pool(reader, op, "max_pool"); }

// --- transposed convolution -------------------------------------------------------------

// floor(t / 2) for any sign of t.
void import_TRANSPOSE_CONV(TFLiteImporter& reader, const tflite::Operator& op) {
  OpContext ctx(reader, op);
  const std::string input = ctx.input_layer(2);
  Shape input_shape = ctx.shape_of(input, 4, "the data input");
  const std::string filt_name = ctx.input_layer(1);
  Shape filter = ctx.shape_of(filt_name, 4, "the filter");
  DType datatype = reader.tensor_dtype(ctx.out);
  const std::string shape_layer = ctx.input_layer(0);
  std::string bias_name;
  if (ctx.has_input(3)) bias_name = ctx.input_layer(3);

  Shape output_shape;
  if (ctx.record(shape_layer).contains(keys::np_tensor)) {
    auto [values, stored] = ctx.int_constant(0, "output shape");
    output_shape.assign(values.begin(), values.end());
  } else {
    console::print(calc_warning_message);
    output_shape = reader.tensor_shape(ctx.out);
  }
  if (output_shape.size() != 4) ctx.refuse("the output shape " + shape_str(output_shape) + " is not NHWC");

  const auto& o = ctx.options(op.builtin_options_as_TransposeConvOptions(), "TransposeConvOptions");
  // The fused activation is honoured: dropping it would change what the model computes.
  std::string activation = ctx.activation(o.fused_activation_function());
  const int64_t stride[2] = {o.stride_h(), o.stride_w()};
  check_padding(ctx, o.padding());
  check_output_size(ctx, datatype, output_shape);
  int64_t head[2] = {0, 0}, tail[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    check_positive(ctx, stride[i], "stride");
    check_positive(ctx, filter[1 + i], "window extent");
    check_positive(ctx, input_shape[1 + i], "input extent");
    check_positive(ctx, output_shape[1 + i], "output extent");
    if (o.padding() == tflite::Padding::SAME) {
      // Stated output extents fix the total cropped. TensorFlow crops the smaller
      // half at the start; a negative total crops nothing there and is kept in the
      // tail, so head + tail reproduces the stated extent.
      const int64_t t = stride[i] * (input_shape[1 + i] - 1) + filter[1 + i] - output_shape[1 + i];
      head[i] = t > 0 ? t / 2 : 0;
      tail[i] = t - head[i];
    }
  }

  Attributes rec;
  rec.set(keys::op, "transpose_conv");
  rec.set(keys::input, input);
  rec.set(keys::filter, filt_name);
  rec.set("dilation", nhwc(1, 1, 1));
  rec.set("stride", nhwc(stride[0], stride[1], 1));
  rec.set("head", nhwc(head[0], head[1], 0));
  rec.set("tail", nhwc(tail[0], tail[1], 0));
  rec.set("activation", activation);
  rec.set(keys::datatype, datatype);
  rec.set(keys::format, "nhwc");
  rec.set(keys::output_shape, output_shape);
  if (!bias_name.empty()) rec.set(keys::bias, bias_name);
  reader.copy_quantization(ctx.out, rec);
  if (bias_name.empty())
    ctx.add_layer(rec, {input, filt_name});
  else
    ctx.add_layer(rec, {input, filt_name, bias_name});
  ctx.note_constant_input(input);
}

// --- fully connected ----------------------------------------------------------------------

// a [rows, in] times the transpose of b [out, in], in their common type, with
// NumPy's matmul accumulation (integers wrap; float16 sums in float). Types
// without such arithmetic give nullopt.
template <typename T, typename Acc>
Tensor matmul_bt_typed(const Tensor& a, const Tensor& b, DType dtype, int64_t rows, int64_t inner, int64_t outs) {
  Tensor r = Tensor::zeros(dtype, {rows, outs});
  const T* pa = a.data_as<T>();
  const T* pb = b.data_as<T>();
  T* pr = r.mutable_data_as<T>();
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = 0; j < outs; ++j) {
      Acc sum = 0;
      for (int64_t k = 0; k < inner; ++k) sum += static_cast<Acc>(pa[i * inner + k]) * static_cast<Acc>(pb[j * inner + k]);
      pr[i * outs + j] = static_cast<T>(sum);
    }
  return r;
}

std::optional<Tensor> matmul_bt(const Tensor& a0, const Tensor& b0, int64_t rows, int64_t inner, int64_t outs) {
  const DType dt = ops::promote_types(a0.dtype(), b0.dtype());
  Tensor a = ops::astype(a0, dt), b = ops::astype(b0, dt);
  switch (dt) {
    case DType::Int8: return matmul_bt_typed<int8_t, uint64_t>(a, b, dt, rows, inner, outs);
    case DType::UInt8: return matmul_bt_typed<uint8_t, uint64_t>(a, b, dt, rows, inner, outs);
    case DType::Int16: return matmul_bt_typed<int16_t, uint64_t>(a, b, dt, rows, inner, outs);
    case DType::UInt16: return matmul_bt_typed<uint16_t, uint64_t>(a, b, dt, rows, inner, outs);
    case DType::Int32: return matmul_bt_typed<int32_t, uint64_t>(a, b, dt, rows, inner, outs);
    case DType::UInt32: return matmul_bt_typed<uint32_t, uint64_t>(a, b, dt, rows, inner, outs);
    case DType::Int64: return matmul_bt_typed<int64_t, uint64_t>(a, b, dt, rows, inner, outs);
    case DType::UInt64: return matmul_bt_typed<uint64_t, uint64_t>(a, b, dt, rows, inner, outs);
    case DType::Float32: return matmul_bt_typed<float, float>(a, b, dt, rows, inner, outs);
    case DType::Float64: return matmul_bt_typed<double, double>(a, b, dt, rows, inner, outs);
    case DType::Float16: {
      Tensor r = matmul_bt_typed<float, float>(ops::astype(a, DType::Float32), ops::astype(b, DType::Float32),
                                               DType::Float32, rows, inner, outs);
      return ops::astype(r, DType::Float16);
    }
    case DType::Bool: {
      Tensor r = Tensor::zeros(dt, {rows, outs});
      const bool* pa = a.data_as<bool>();
      const bool* pb = b.data_as<bool>();
      bool* pr = r.mutable_data_as<bool>();
      for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < outs; ++j)
          for (int64_t k = 0; k < inner && !pr[i * outs + j]; ++k)
            pr[i * outs + j] = pa[i * inner + k] && pb[j * inner + k];
      return r;
    }
    default: return std::nullopt;
  }
}

// The operands of a fully connected operator: the data input is read as rows
// of the weights' input width, the way the runtime reads it, whatever its rank.
struct LinearOperands {
  std::string a, b;
  Shape a_shape;
  int64_t outs = 0, inner = 0, numel = 0;
  int64_t rows() const { return numel / inner; }
};

LinearOperands read_linear_operands(const OpContext& ctx) {
  LinearOperands in;
  in.a = ctx.input_layer(0);
  in.b = ctx.input_layer(1);
  in.a_shape = ctx.shape_of(in.a, 0, "the data input");
  const Shape b_shape = ctx.shape_of(in.b, 2, "the weights");
  in.outs = b_shape[0];
  in.inner = b_shape[1];
  return in;
}

// Missing options mean the defaults: no activation, a two-dimensional result.
const tflite::FullyConnectedOptions* linear_options(const OpContext& ctx) {
  const tflite::FullyConnectedOptions* o = ctx.op.builtin_options_as_FullyConnectedOptions();
  if (o && o->weights_format() != tflite::FullyConnectedOptionsWeightsFormat::DEFAULT)
    ctx.refuse("weights in a shuffled format cannot be read");
  return o;
}

// Checks that the data input divides into rows and counts its elements.
void check_rows(const OpContext& ctx, LinearOperands& in) {
  if (in.a_shape.empty()) ctx.refuse("the data input is a scalar");
  check_positive(ctx, in.outs, "weights output extent");
  check_positive(ctx, in.inner, "weights input extent");
  int64_t numel = 1;
  for (int64_t d : in.a_shape) {
    if (d < 0 || d > kMaxExtent) ctx.refuse("the data input has shape " + shape_str(in.a_shape));
    numel *= d;
    if (numel > std::numeric_limits<int64_t>::max() / kMaxExtent) ctx.refuse("the data input is too large");
  }
  if (numel % in.inner != 0)
    ctx.refuse("the data input " + shape_str(in.a_shape) + " does not divide into rows of " + std::to_string(in.inner));
  in.numel = numel;
}

Shape linear_output_shape(const OpContext& ctx, const LinearOperands& in, bool keep_num_dims) {
  if (!keep_num_dims) return {in.rows(), in.outs};
  if (in.a_shape.back() != in.inner)
    ctx.refuse("the data input " + shape_str(in.a_shape) + " does not end in the weights' input width " +
             std::to_string(in.inner));
  Shape shape(in.a_shape.begin(), in.a_shape.end() - 1);
  shape.push_back(in.outs);
  return shape;
}

// The bias layer: the model's, or (every linear layer gets three inputs) zeros.
std::string linear_bias(const OpContext& ctx, int64_t outs, DType datatype) {
  if (ctx.has_input(2)) return ctx.input_layer(2);
  const std::string name = ctx.name + "_ov_linear_zeros_bias";
  Attributes bias;
  bias.set(keys::op, "constant");
  bias.set(keys::datatype, datatype);
  bias.set(keys::output_shape, IntList{outs});
  bias.set(keys::np_tensor, bounded_zeros(datatype, {outs}, ctx.name));
  if (datatype == DType::Int8 || datatype == DType::Int32 || datatype == DType::UInt8) {
    bias.set("quant_scale", ops::from_reals({1.0}, DType::Float32));
    bias.set("zero_point", ops::from_ints({0}, datatype));
    bias.set("quant_axis", int64_t{0});
  }
  ctx.reader.nxgraph->add_node(name, bias);
  return name;
}

// A constant operand with the quantization it is stored in.
struct Known {
  const Tensor* value = nullptr;
  std::optional<QuantParams> quant;
  bool quantized() const { return quant && dtype_is_integer(value->dtype()); }
  // Its real value: codes dequantized, anything else as float64.
  Tensor real(const std::string& what) const {
    return quantized() ? dequantize(*value, *quant, what) : ops::astype(*value, DType::Float64);
  }
};

std::optional<Known> known_value(const OpContext& ctx, const std::string& layer) {
  const Attributes& rec = ctx.record(layer);
  const Value* v = rec.find(keys::np_tensor);
  if (!v || !v->is<Tensor>()) return std::nullopt;
  return Known{&v->as_tensor(), quant_of(rec, "layer '" + shown_name(layer) + "'")};
}

// The product of quantized operands, or into a quantized output, is computed on
// real values and stored as the output's codes, rounded and saturated, as the
// runtime's kernel produces them.
Tensor real_linear(const OpContext& ctx, const LinearOperands& in, const Known& a, const Known& b,
                   const Known& bias, DType datatype) {
  Tensor product = *matmul_bt(a.real("layer '" + shown_name(in.a) + "'"), b.real("layer '" + shown_name(in.b) +
      "'"), in.rows(), in.inner,
                              in.outs);
  Tensor real = ops::add(product, bias.real("the bias of '" + shown_name(ctx.name) + "'"));
  if (!dtype_is_integer(datatype)) return ops::astype(real, datatype);
  const std::string what = "tensor '" + shown_name(ctx.name) + "'";
  std::optional<QuantParams> q = quant_of(ctx.record(ctx.name), what);
  if (!q) q = QuantParams{ops::full(DType::Float64, {}, 1.0), ops::full(DType::Float64, {}, 0.0), 0};
  return quantize(real, *q, datatype, what);
}

// All three operands known: the value is computed now and the clean-up makes
// the layer a constant (applying its activation then).
void fold_linear(const OpContext& ctx, const LinearOperands& in, const std::string& bias_name,
                 const Shape& output_shape, DType datatype) {
  std::optional<Known> a = known_value(ctx, in.a);
  if (!a) return;
  std::optional<Known> b = known_value(ctx, in.b);
  if (!b) return;
  std::optional<Known> bias = known_value(ctx, bias_name);
  if (!bias) return;
  if (a->value->numel() != in.numel || b->value->shape() != Shape{in.outs, in.inner}) return;
  // A bias that does not broadcast over the rows leaves the layer to run time.
  try {
    if (ops::broadcast_shapes({in.rows(), in.outs}, bias->value->shape()) != Shape{in.rows(), in.outs}) return;
  } catch (const ValueError&) {
    return;
  }
  for (const Known* k : {&*a, &*b, &*bias})
    if (dtype_kind(k->value->dtype()) == DKind::String) return;
  const bool output_quantized = dtype_is_integer(datatype) && ctx.record(ctx.name).contains("quant_scale");
  std::optional<Tensor> value;
  if (a->quantized() || b->quantized() || output_quantized) {
    value = real_linear(ctx, in, *a, *b, *bias, datatype);
  } else {
    // Plain numbers keep NumPy's matmul semantics in their promoted type.
    std::optional<Tensor> product = matmul_bt(*a->value, *b->value, in.rows(), in.inner, in.outs);
    if (!product) return;
    value = ops::add(*product, *bias->value);
  }
  ctx.record(ctx.name).set(keys::np_tensor, ops::reshape(*value, output_shape));
}

void import_FULLY_CONNECTED(TFLiteImporter& reader, const tflite::Operator& op) {
  OpContext ctx(reader, op);
  LinearOperands in = read_linear_operands(ctx);
  const DType datatype = reader.tensor_dtype(ctx.out);
  if (dtype_kind(datatype) == DKind::String) ctx.refuse("the output holds strings");
  const tflite::FullyConnectedOptions* o = linear_options(ctx);
  check_rows(ctx, in);
  const Shape output_shape = linear_output_shape(ctx, in, o && o->keep_num_dims());
  const std::string bias_name = linear_bias(ctx, in.outs, datatype);
  const std::string activation = o ? ctx.activation(o->fused_activation_function()) : std::string("linear");

  Attributes rec;
  rec.set(keys::op, "linear");
  rec.set(keys::A, in.a);
  rec.set(keys::B, in.b);
  rec.set(keys::bias, bias_name);
  rec.set("activation", activation);
  rec.set(keys::datatype, datatype);
  rec.set(keys::output_shape, output_shape);
  reader.copy_quantization(ctx.out, rec);
  ctx.add_layer(rec, {in.a, in.b, bias_name});
  fold_linear(ctx, in, bias_name, output_shape, datatype);
}

const HandlerRegistration registered{
    {"CONV_2D", import_CONV_2D},
    {"DEPTHWISE_CONV_2D", import_DEPTHWISE_CONV_2D},
    {"SPACE_TO_BATCH_ND", import_SPACE_TO_BATCH_ND},
    {"BATCH_TO_SPACE_ND", import_BATCH_TO_SPACE_ND},
    {"AVERAGE_POOL_2D", import_AVERAGE_POOL_2D},
    {"MAX_POOL_2D", import_MAX_POOL_2D},
    {"TRANSPOSE_CONV", import_TRANSPOSE_CONV},
    {"FULLY_CONNECTED", import_FULLY_CONNECTED},
};

}  // namespace

void import_convolution(TFLiteImporter& reader, const tflite::Operator& op, bool depthwise) {
  import_CONV(reader, op, depthwise);
}

}  // namespace ovm::tflite_frontend
