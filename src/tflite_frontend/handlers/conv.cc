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

#include "core/console.h"
#include "core/errors.h"
#include "core/tensor_ops.h"
#include "tflite_frontend/importer.h"
#include "tflite_frontend/tables.h"

namespace ovm::tflite_frontend {

namespace {

// Extents, strides, windows and dilations above this are malformed: TFLite
// stores them as 32-bit integers, and keeping them there keeps the window
// arithmetic far from int64 overflow.
constexpr int64_t kMaxExtent = std::numeric_limits<int32_t>::max();

// One operator being imported: its name for messages, operand lookups, and the
// step that adds its layer.
class OpContext {
 public:
  OpContext(TFLiteImporter& reader, const tflite::Operator& op) : reader(reader), op(op), kind(reader.op_name(op)) {
    if (!op.outputs() || op.outputs()->size() == 0) throw ValueError(kind + " operator without an output");
    out = op.outputs()->Get(0);
    name = reader.tensor_name(out);
  }

  [[noreturn]] void fail(const std::string& what) const { throw ValueError(kind + " '" + name + "': " + what); }

  size_t input_count() const { return op.inputs() ? op.inputs()->size() : 0; }

  // Tensor index at input position `pos`; a missing position is malformed.
  int32_t input_index(size_t pos) const {
    if (pos >= input_count())
      fail("the operator has " + std::to_string(input_count()) + " inputs, position " + std::to_string(pos) +
           " is needed");
    return op.inputs()->Get(static_cast<flatbuffers::uoffset_t>(pos));
  }

  // True when the optional input at `pos` is present (listed and not -1).
  bool has_input(size_t pos) const { return pos < input_count() && input_index(pos) >= 0; }

  // The layer standing for input `pos` (a copy: adding layers may move the
  // map's entries). A tensor without a layer (its producer was not imported) is
  // a KeyError, as for every handler.
  std::string input_layer(size_t pos) const {
    int32_t index = input_index(pos);
    if (index < 0) fail("input " + std::to_string(pos) + " is required but marked absent");
    if (!reader.tensor_map.contains(index))
      throw KeyError(kind + " '" + name + "': input tensor " + std::to_string(index) + " ('" +
                     reader.tensor_name(index) + "') has no layer");
    return reader.tensor_map.at(index);
  }

  Attributes& record(const std::string& layer) const { return reader.nxgraph->attrs(layer); }

  // The `output_shape` of a layer, required to have `rank` entries.
  Shape shape_of(const std::string& layer, size_t rank, std::string_view role) const {
    const Value* v = record(layer).find("output_shape");
    if (!v || !v->is<IntList>()) fail(std::string(role) + " '" + layer + "' has no output shape");
    const IntList& shape = v->as_ints();
    if (rank && shape.size() != rank)
      fail(std::string(role) + " '" + layer + "' has shape " + shape_str(shape) + ", not " + std::to_string(rank) +
           " dimensions");
    return shape;
  }

  // The builtin options table of the expected kind; the union's type tag is
  // checked so no field is read from a table of another kind.
  template <typename T>
  const T& options(const T* table, std::string_view table_name) const {
    if (!table) fail("the operator has no " + std::string(table_name));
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
    reader.nxgraph->add_node(name, rec);
    for (std::string_view in : inputs) reader.nxgraph->add_edge(in, name);
    reader.tensor_map.set(out, name);
  }

  // A data input whose value is known would need the operator evaluated, which
  // the reader does not do.
  void note_constant_input(const std::string& data_layer) const {
    if (reader.nxgraph->has_node(data_layer) && record(data_layer).contains("np_tensor"))
      console::print(format_message(calc_not_implemented_message, kind));
  }

  // An integer constant read from input `pos`, with its values and shape.
  std::pair<std::vector<int64_t>, Shape> int_constant(size_t pos, std::string_view role) const {
    const std::string layer = input_layer(pos);
    const Value* v = record(layer).find("np_tensor");
    if (!v || !v->is<Tensor>()) fail("the " + std::string(role) + " must be a constant");
    const Tensor& t = v->as_tensor();
    if (!dtype_is_integer(t.dtype()))
      fail("the " + std::string(role) + " holds " + std::string(dtype_name(t.dtype())) + " values, not integers");
    return {ops::to_ints(t), t.shape()};
  }

  TFLiteImporter& reader;
  const tflite::Operator& op;
  const std::string& kind;
  int32_t out = 0;
  std::string name;
};

void check_positive(const OpContext& ctx, int64_t v, std::string_view what) {
  if (v < 1 || v > kMaxExtent) ctx.fail(std::string(what) + " " + std::to_string(v) + " is out of range");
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
    ctx.fail("the window (extent " + std::to_string(window) + ") does not fit the input (extent " +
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
  if (shape != Shape{2, 2}) ctx.fail("the " + std::string(role) + " have shape " + shape_str(shape) + ", not [2, 2]");
  for (int64_t v : values)
    if (v < 0 || v > kMaxExtent) ctx.fail("the " + std::string(role) + " hold " + std::to_string(v));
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

void import_CONV(TFLiteImporter& reader, const tflite::Operator& op, bool depthwise = false) {
  OpContext ctx(reader, op);

  // The data layer may be a space-to-batch marker: the convolution then reads
  // the marker's input and takes the block shape as dilation.
  const std::string data_layer = ctx.input_layer(0);
  const Attributes& data = ctx.record(data_layer);
  const bool marker = data.op() == "space_to_batch";
  std::string input_name = marker ? std::string(data.str("input")) : data_layer;
  if (marker && !reader.nxgraph->has_node(input_name)) ctx.fail("the space-to-batch input '" + input_name + "' is gone");

  Shape input_shape = ctx.shape_of(data_layer, 4, "the data input");
  const std::string filt_name = ctx.input_layer(1);
  Shape filter = ctx.shape_of(filt_name, 4, "the filter");
  // An absent bias (-1, or no third input) gives a convolution without bias.
  std::string bias_name;
  if (ctx.has_input(2)) bias_name = ctx.input_layer(2);

  DType datatype = reader.tensor_dtype(ctx.out);
  ConvOptions o = conv_options(ctx, depthwise);
  Shape output_shape = input_shape;
  output_shape[3] = depthwise ? filter[3] : filter[0];
  std::string activation = ctx.activation(o.activation);

  int64_t groups = 1;
  const int64_t channels = input_shape[3];
  check_positive(ctx, channels, "input channel count");
  check_positive(ctx, output_shape[3], "output channel count");
  if (depthwise) {
    const int64_t out_ch = output_shape[3], mult = o.depth_multiplier;
    if (mult <= 0 || out_ch % mult != 0)
      throw ValueError("Improper depth multipler for input channels                     " +
                       std::to_string(channels) + ", output channels " + std::to_string(out_ch) +
                       " and depth multiplier " + std::to_string(mult));
    groups = out_ch / mult;
  } else if (filter[3] > 0 && channels != filter[3]) {
    // A filter reading fewer channels than the input holds is a grouped
    // convolution; anything else cannot be computed at all.
    if (channels % filter[3] != 0)
      ctx.fail("the filter reads " + std::to_string(filter[3]) + " channels of an input with " +
               std::to_string(channels));
    groups = channels / filter[3];
  }

  const int64_t window[2] = {filter[1], filter[2]};
  int64_t dilation[2] = {o.dilation_h, o.dilation_w};
  const int64_t stride[2] = {o.stride_h, o.stride_w};
  for (int i = 0; i < 2; ++i) {
    check_positive(ctx, input_shape[1 + i], "input extent");
    check_positive(ctx, window[i], "window extent");
    check_positive(ctx, stride[i], "stride");
    check_positive(ctx, dilation[i], "dilation");
  }

  auto effective_window = [&](int i) {
    const int64_t extent = (window[i] - 1) * dilation[i] + 1;
    check_positive(ctx, extent, "dilated window extent");
    return extent;
  };

  AxisWindow axis[2];
  if (marker) {
    // SPACE_TO_BATCH_ND (block b, paddings) -> convolution -> BATCH_TO_SPACE_ND
    // (crops) is one convolution dilated by b over the unblocked input, padded
    // by the paddings less the crops, plus the inner convolution's own SAME
    // padding scaled by b.
    const Value* block_v = data.find("dilation");
    if (!block_v || !block_v->is<IntList>() || block_v->as_ints().size() != 2)
      ctx.fail("the space-to-batch block shape needs two entries");
    const IntList& block = block_v->as_ints();
    if (stride[0] != 1 || stride[1] != 1) ctx.fail("a convolution between space-to-batch steps needs stride 1");
    const tflite::Operator* s2b = producer_of(reader, ctx.input_index(0));
    if (!s2b || reader.op_name(*s2b) != "SPACE_TO_BATCH_ND")
      ctx.fail("reads a space-to-batch value through another operator");
    auto paddings = spatial_pairs(OpContext(reader, *s2b), 2, "paddings");
    auto crops = crops_after(reader, op);
    for (int i = 0; i < 2; ++i) {
      check_positive(ctx, block[i], "block extent");
      const int64_t b = block[i], in = input_shape[1 + i];
      if ((in + paddings[i].first + paddings[i].second) % b != 0)
        ctx.fail("the padded extent " + std::to_string(in + paddings[i].first + paddings[i].second) +
                 " is not a multiple of the block extent " + std::to_string(b));
      int64_t inner_head = 0, inner_tail = 0;
      if (o.padding == tflite::Padding::SAME) {
        const int64_t inner_total = (window[i] - 1) * dilation[i];
        inner_head = inner_total / 2;
        inner_tail = inner_total - inner_head;
      }
      dilation[i] *= b;
      check_positive(ctx, dilation[i], "dilation");
      const int64_t effective = effective_window(i);
      axis[i].head = paddings[i].first - crops[i].first + inner_head * b;
      axis[i].tail = paddings[i].second - crops[i].second + inner_tail * b;
      if (axis[i].head < 0 || axis[i].tail < 0) ctx.fail("the crops exceed the paddings");
      axis[i].out = in + axis[i].head + axis[i].tail - effective + 1;
      if (axis[i].out < 1) ctx.fail("the dilated window does not fit the input");
    }
  } else {
    for (int i = 0; i < 2; ++i) {
      const int64_t effective = effective_window(i);
      axis[i] = o.padding == tflite::Padding::SAME ? same_axis(input_shape[1 + i], effective, stride[i])
                                                   : valid_axis(ctx, input_shape[1 + i], effective, stride[i]);
    }
  }
  output_shape[1] = axis[0].out;
  output_shape[2] = axis[1].out;

  Attributes rec;
  rec.set("op", "conv");
  rec.set("input", input_name);
  rec.set("filter", filt_name);
  if (!bias_name.empty()) rec.set("bias", bias_name);
  rec.set("dilation", nhwc(dilation[0], dilation[1], 1));
  rec.set("stride", nhwc(stride[0], stride[1], 1));
  rec.set("head", nhwc(axis[0].head, axis[1].head, 0));
  rec.set("tail", nhwc(axis[0].tail, axis[1].tail, 0));
  rec.set("groups", groups);
  rec.set("activation", activation);
  rec.set("datatype", datatype);
  rec.set("format", "nhwc");
  rec.set("output_shape", output_shape);
  reader.copy_quantization(ctx.out, rec);
  if (bias_name.empty())
    ctx.add_layer(rec, {input_name, filt_name});
  else
    ctx.add_layer(rec, {input_name, filt_name, bias_name});

  if (!marker) {
    ctx.note_constant_input(data_layer);
  } else if (!read_later(reader, op, ctx.input_index(0))) {
    // The marker serves every convolution that reads it; the last one removes it.
    reader.nxgraph->remove_node(data_layer);
  }
}

void import_CONV_2D(TFLiteImporter& reader, const tflite::Operator& op) { import_CONV(reader, op); }
void import_DEPTHWISE_CONV_2D(TFLiteImporter& reader, const tflite::Operator& op) { import_CONV(reader, op, true); }

// --- space-to-batch pattern -------------------------------------------------------------

void import_SPACE_TO_BATCH_ND(TFLiteImporter& reader, const tflite::Operator& op) {
  OpContext ctx(reader, op);
  const std::string input = ctx.input_layer(0);
  const Attributes& in = ctx.record(input);
  const Value* shape = in.find("output_shape");
  if (!shape || !shape->is<IntList>()) ctx.fail("the data input '" + input + "' has no output shape");
  const Value* dtype = in.find("datatype");
  auto [block, block_shape] = ctx.int_constant(1, "block shape");

  Attributes rec;
  rec.set("op", "space_to_batch");
  rec.set("input", input);
  rec.set("dilation", IntList(block.begin(), block.end()));
  rec.set("datatype", dtype ? *dtype : Value(DType::Float32));
  rec.set("output_shape", shape->as_ints());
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
  if (crops != taken) ctx.fail("crops that no dilated convolution before it absorbs cannot be imported");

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

  Attributes rec;
  rec.set("op", kind);
  rec.set("input", input);
  rec.set("size", nhwc(size[0], size[1], 1));
  rec.set("stride", nhwc(stride[0], stride[1], 1));
  rec.set("head", nhwc(axis[0].head, axis[1].head, 0));
  rec.set("tail", nhwc(axis[0].tail, axis[1].tail, 0));
  rec.set("activation", activation);
  rec.set("datatype", datatype);
  rec.set("format", "nhwc");
  rec.set("output_shape", output_shape);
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
  if (ctx.record(shape_layer).contains("np_tensor")) {
    auto [values, stored] = ctx.int_constant(0, "output shape");
    output_shape.assign(values.begin(), values.end());
  } else {
    console::print(calc_warning_message);
    output_shape = reader.tensor_shape(ctx.out);
  }
  if (output_shape.size() != 4) ctx.fail("the output shape " + shape_str(output_shape) + " is not NHWC");

  const auto& o = ctx.options(op.builtin_options_as_TransposeConvOptions(), "TransposeConvOptions");
  // The fused activation is honoured: dropping it would change what the model computes.
  std::string activation = ctx.activation(o.fused_activation_function());
  const int64_t stride[2] = {o.stride_h(), o.stride_w()};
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
  rec.set("op", "transpose_conv");
  rec.set("input", input);
  rec.set("filter", filt_name);
  rec.set("dilation", nhwc(1, 1, 1));
  rec.set("stride", nhwc(stride[0], stride[1], 1));
  rec.set("head", nhwc(head[0], head[1], 0));
  rec.set("tail", nhwc(tail[0], tail[1], 0));
  rec.set("activation", activation);
  rec.set("datatype", datatype);
  rec.set("format", "nhwc");
  rec.set("output_shape", output_shape);
  if (!bias_name.empty()) rec.set("bias", bias_name);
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

void import_FULLY_CONNECTED(TFLiteImporter& reader, const tflite::Operator& op) {
  OpContext ctx(reader, op);
  const std::string a_name = ctx.input_layer(0);
  const std::string b_name = ctx.input_layer(1);
  Shape a_shape = ctx.shape_of(a_name, 0, "the data input");
  Shape b_shape = ctx.shape_of(b_name, 2, "the weights");
  DType datatype = reader.tensor_dtype(ctx.out);
  if (dtype_kind(datatype) == DKind::String) ctx.fail("the output holds strings");
  // Missing options mean the defaults: no activation, a two-dimensional result.
  const tflite::FullyConnectedOptions* o = op.builtin_options_as_FullyConnectedOptions();
  if (o && o->weights_format() != tflite::FullyConnectedOptionsWeightsFormat::DEFAULT)
    ctx.fail("weights in a shuffled format cannot be read");
  const bool keep_num_dims = o && o->keep_num_dims();

  // The data input is read as rows of the weights' input width, the way the
  // runtime reads it, whatever its rank.
  if (a_shape.empty()) ctx.fail("the data input is a scalar");
  const int64_t outs = b_shape[0], inner = b_shape[1];
  check_positive(ctx, outs, "weights output extent");
  check_positive(ctx, inner, "weights input extent");
  int64_t numel = 1;
  for (int64_t d : a_shape) {
    if (d < 0 || d > kMaxExtent) ctx.fail("the data input has shape " + shape_str(a_shape));
    numel *= d;
    if (numel > std::numeric_limits<int64_t>::max() / kMaxExtent) ctx.fail("the data input is too large");
  }
  if (numel % inner != 0)
    ctx.fail("the data input " + shape_str(a_shape) + " does not divide into rows of " + std::to_string(inner));
  Shape output_shape;
  if (keep_num_dims) {
    if (a_shape.back() != inner)
      ctx.fail("the data input " + shape_str(a_shape) + " does not end in the weights' input width " +
               std::to_string(inner));
    output_shape.assign(a_shape.begin(), a_shape.end() - 1);
    output_shape.push_back(outs);
  } else {
    output_shape = {numel / inner, outs};
  }

  std::string bias_name;
  if (ctx.has_input(2)) {
    bias_name = ctx.input_layer(2);
  } else {
    // Every linear layer gets three inputs: a missing bias becomes zeros.
    bias_name = ctx.name + "_ov_linear_zeros_bias";
    Attributes bias;
    bias.set("op", "constant");
    bias.set("datatype", datatype);
    bias.set("output_shape", IntList{outs});
    bias.set("np_tensor", Tensor::zeros(datatype, {outs}));
    if (datatype == DType::Int8 || datatype == DType::Int32 || datatype == DType::UInt8) {
      bias.set("quant_scale", ops::from_reals({1.0}, DType::Float32));
      bias.set("zero_point", ops::from_ints({0}, datatype));
      bias.set("quant_axis", int64_t{0});
    }
    reader.nxgraph->add_node(bias_name, bias);
  }
  std::string activation = o ? ctx.activation(o->fused_activation_function()) : std::string("linear");

  Attributes rec;
  rec.set("op", "linear");
  rec.set("A", a_name);
  rec.set("B", b_name);
  rec.set("bias", bias_name);
  rec.set("activation", activation);
  rec.set("datatype", datatype);
  rec.set("output_shape", output_shape);
  reader.copy_quantization(ctx.out, rec);
  ctx.add_layer(rec, {a_name, b_name, bias_name});

  // All three operands known: the value is computed now and the clean-up makes
  // the layer a constant.
  const Value* a = ctx.record(a_name).find("np_tensor");
  if (!a || !a->is<Tensor>()) return;
  const Value* b = ctx.record(b_name).find("np_tensor");
  if (!b || !b->is<Tensor>()) return;
  const Value* bias = ctx.record(bias_name).find("np_tensor");
  if (!bias || !bias->is<Tensor>()) return;
  const Tensor &av = a->as_tensor(), &bv = b->as_tensor(), &biasv = bias->as_tensor();
  if (av.numel() != numel || bv.shape() != Shape{outs, inner}) return;
  // A bias that does not broadcast over the rows leaves the layer to run time.
  try {
    if (ops::broadcast_shapes({numel / inner, outs}, biasv.shape()) != Shape{numel / inner, outs}) return;
  } catch (const ValueError&) {
    return;
  }
  std::optional<Tensor> product = matmul_bt(av, bv, numel / inner, inner, outs);
  if (!product) return;
  Tensor value = ops::add(*product, biasv);
  ctx.record(ctx.name).set("np_tensor", ops::reshape(value, output_shape));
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

}  // namespace ovm::tflite_frontend
