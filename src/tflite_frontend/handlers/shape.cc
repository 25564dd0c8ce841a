// Handlers of the operators that change a tensor's shape or layout (RESHAPE,
// SQUEEZE, EXPAND_DIMS, TRANSPOSE, PAD, PADV2, RESIZE_BILINEAR,
// RESIZE_NEAREST_NEIGHBOR) and of the two whose result is known at conversion
// time (SHAPE, FILL).
//
// Each adds one layer named after its output tensor 0. Parameter inputs (target
// shapes, permutations, axes, paddings, sizes, fill values) are read for their
// values only: the new layer neither names them nor gets an edge from them.
// Everything is read and checked before the graph changes, so a malformed
// operator leaves the graph and the tensor map as they were.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "tflite_frontend/handlers/frame.h"
#include "tflite_frontend/importer.h"
#include "tflite_frontend/tables.h"
#include "core/text.h"

namespace ovm::tflite_frontend {

namespace {

// TFLite stores extents as 32-bit integers; larger ones are malformed, and
// keeping extents there keeps every product of them far from int64 overflow.
constexpr int64_t kMaxExtent = std::numeric_limits<int32_t>::max();
// A FILL value is materialised at import; a model must not be able to ask for
// more memory than this.
constexpr int64_t kMaxFillBytes = int64_t{1} << 28;

std::string ints_str(const std::vector<int64_t>& v) { return shape_str(v); }

// The layer standing for one input of the operator, copied out of the graph:
// adding the new layer may rewrite a record of the same name.
struct Source {
  std::string name;
  std::optional<IntList> shape;
  std::optional<Tensor> value;
};

// One operator being imported, in the handler frame, with the reads of the
// shape handlers' operands.
class ShapeOp : public OperatorFrame {
 public:
  ShapeOp(TFLiteImporter& reader, const tflite::Operator& op)
      : OperatorFrame(reader, op, OperatorLabel::Output), tensor_id(output_index()),
        name(reader.tensor_name(tensor_id)) {}

  // The layer of input `pos`: its name, its extents and its value when it has
  // them. An input whose producer was not imported has no layer (a KeyError, as
  // in every handler).
  Source input(size_t pos) const {
    Source s;
    s.name = input_layer(pos);
    const Attributes& rec = record(s.name);
    if (const Value* v = rec.find(keys::output_shape)) s.shape = v->as_ints("output_shape of layer '" +
        shown_name(s.name) + "'");
    if (const Value* v = rec.find(keys::np_tensor)) s.value = v->as_tensor("np_tensor of layer '" +
        shown_name(s.name) + "'");
    return s;
  }

  // The main input, whose extents the handler works from.
  Source main_input() const {
    Source s = input(0);
    if (!s.shape) refuse("its input layer '" + shown_name(s.name) + "' has no output shape");
    for (int64_t d : *s.shape)
      if (d < -1 || d > kMaxExtent)
        refuse("its input layer '" + shown_name(s.name) + "' has the shape " + ints_str(*s.shape) +
            ", with an invalid extent");
    return s;
  }

  DType datatype() const { return reader.tensor_dtype(tensor_id); }

  // The stored shape of output tensor 0, which stands in for a target that is
  // not known at conversion time.
  std::vector<int64_t> stored_shape() const {
    const auto* shape = reader.tensor(tensor_id).shape();
    if (!shape) refuse("the target shape is not known at conversion time and the output tensor stores no shape");
    return std::vector<int64_t>(shape->begin(), shape->end());
  }

  // Adds the layer with its one edge from the main input, the output's
  // quantization keys and the folded value of a constant input.
  void add(Attributes rec, const std::string& main_input, std::optional<Tensor> folded = std::nullopt) const {
    Attributes quant;
    reader.copy_quantization(tensor_id, quant);
    add_output_layer(tensor_id, name, std::move(rec), quant, std::move(folded), {main_input});
  }

  // Adds a layer whose value is known: no edge, no quantization keys.
  void add_constant(Attributes rec) const { add_output_layer(tensor_id, name, std::move(rec), {}, std::nullopt, {}); }

  void warn_shape_fallback() const { console::print(calc_warning_message); }

  int32_t tensor_id = 0;
  std::string name;
};

int64_t checked_product(const ShapeOp& ctx, int64_t a, int64_t b, std::string_view what) {
  if (b != 0 && a > std::numeric_limits<int64_t>::max() / b) ctx.refuse(std::string(what) + " is too large");
  return a * b;
}

// A constant input rearranged to new extents; the element counts must agree.
Tensor fold_reshape(const ShapeOp& ctx, const Source& in, const IntList& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) ctx.refuse("its constant input cannot take the shape " + ints_str(shape));
    n = checked_product(ctx, n, d, "the output shape");
  }
  if (n != in.value->numel())
    ctx.refuse("its constant input of shape " + shape_str(in.value->shape()) + " cannot take the shape " +
             ints_str(shape));
  return ops::reshape(*in.value, Shape(shape.begin(), shape.end()));
}

// The single element a fill value stands for: the first entry along the first
// axis of its array.
Tensor first_element(const ShapeOp& ctx, const Tensor& value, std::string_view role) {
  if (value.dtype() == DType::String) ctx.refuse("the " + std::string(role) + " holds strings");
  if (value.numel() == 0) ctx.refuse("the " + std::string(role) + " is empty");
  if (value.ndim() > 0 && value.numel() / value.shape()[0] != 1)
    ctx.refuse("the " + std::string(role) + " of shape " + shape_str(value.shape()) + " is not a single value");
  return Tensor::from_bytes(value.dtype(), {}, value.data(), dtype_size(value.dtype()));
}

// --- RESHAPE, SQUEEZE, EXPAND_DIMS ----------------------------------------------------

// The `reshape` layer of the three reshaping handlers (SQUEEZE writes no
// `format`); a constant input is folded to the new extents.
void add_reshape(const ShapeOp& ctx, const Source& in, DType datatype, IntList output_shape, bool with_format) {
  std::optional<Tensor> folded;
  if (in.value) folded = fold_reshape(ctx, in, output_shape);
  Attributes rec;
  rec.set(keys::op, "reshape");
  rec.set(keys::input, in.name);
  rec.set(keys::datatype, datatype);
  if (with_format) rec.set(keys::format, "none");
  rec.set(keys::output_shape, std::move(output_shape));
  ctx.add(std::move(rec), in.name, std::move(folded));
}

// The target before its 0 and -1 entries are resolved: the shape input's value;
// with no shape input, the new_shape of the options, which many models keep
// there; else the output tensor's stored shape.
std::vector<int64_t> reshape_target(const ShapeOp& ctx, const std::optional<Source>& shape_in) {
  if (shape_in && shape_in->value) return ctx.int_values(*shape_in->value, "the target shape");
  if (!shape_in)
    if (const auto* options = ctx.options<tflite::ReshapeOptions>(tflite::BuiltinOptions::ReshapeOptions))
      if (const auto* new_shape = options->new_shape())
        return std::vector<int64_t>(new_shape->begin(), new_shape->end());
  ctx.warn_shape_fallback();
  return ctx.stored_shape();
}

// The target with its special entries resolved: 0 copies the input's extent at
// its position, -1 takes the input's element count over the product of the
// target's positive entries.
IntList resolve_target(const ShapeOp& ctx, const IntList& input_shape, const std::vector<int64_t>& out_shape) {
  int64_t in_vol = 1;
  for (int64_t d : input_shape)
    if (d != -1) in_vol = checked_product(ctx, in_vol, d, "the input's element count");
  int64_t out_vol = 1;
  for (int64_t d : out_shape) {
    if (d < -1 || d > kMaxExtent) ctx.refuse("the target shape " + ints_str(out_shape) + " has an invalid entry");
    if (d > 0) out_vol = checked_product(ctx, out_vol, d, "the target shape's element count");
  }
  // The words of the check, then the operator and the counts that disagree.
  if (in_vol % out_vol != 0)
    throw ValueError("Improper Reshape: " + ctx.label() + ": " + std::to_string(in_vol) +
                     " input elements do not fill the target shape " + ints_str(out_shape));
  const int64_t neg_shape = in_vol / out_vol;

  IntList output_shape(out_shape.size());
  int64_t resolved_vol = 1;
  for (size_t i = 0; i < out_shape.size(); ++i) {
    if (out_shape[i] == 0) {
      if (i >= input_shape.size())
        ctx.refuse("the target shape " + ints_str(out_shape) + " copies axis " + std::to_string(i) +
                 " of an input with " + std::to_string(input_shape.size()) + " axes");
      output_shape[i] = input_shape[i];
    } else if (out_shape[i] == -1) {
      output_shape[i] = neg_shape;
    } else {
      output_shape[i] = out_shape[i];
    }
    if (output_shape[i] != -1)
      resolved_vol = checked_product(ctx, resolved_vol, output_shape[i], "the output's element count");
  }
  // A target whose entries only divide the input's element count (a stale
  // stored shape, several -1 entries, a copied extent beside a -1) would give a
  // layer that drops or invents elements.
  if (resolved_vol != in_vol)
    ctx.refuse("the target shape " + ints_str(out_shape) + " gives " + ints_str(output_shape) +
             ", which does not hold the " + std::to_string(in_vol) + " elements of the input " +
             ints_str(input_shape));
  return output_shape;
}

void import_RESHAPE(TFLiteImporter& r, const tflite::Operator& op) {
  ShapeOp ctx(r, op);
  Source in = ctx.main_input();
  std::optional<Source> shape_in;
  if (ctx.has_input(1)) shape_in = ctx.input(1);
  DType datatype = ctx.datatype();
  std::vector<int64_t> out_shape = reshape_target(ctx, shape_in);
  add_reshape(ctx, in, datatype, resolve_target(ctx, *in.shape, out_shape), true);
}

// The axes a SQUEEZE removes, as its options list them (none listed: every
// axis of extent 1).
std::vector<int32_t> squeeze_dims(const ShapeOp& ctx) {
  const auto* options = ctx.options<tflite::SqueezeOptions>(tflite::BuiltinOptions::SqueezeOptions);
  const auto* dims = options ? options->squeeze_dims() : nullptr;
  if (!dims) return {};
  return std::vector<int32_t>(dims->begin(), dims->end());
}

void import_SQUEEZE(TFLiteImporter& r, const tflite::Operator& op) {
  ShapeOp ctx(r, op);
  Source in = ctx.main_input();
  DType datatype = ctx.datatype();
  std::vector<int32_t> dims = squeeze_dims(ctx);

  const IntList& input_shape = *in.shape;
  const int64_t rank = static_cast<int64_t>(input_shape.size());
  std::vector<bool> removed(input_shape.size(), dims.empty());
  if (dims.empty()) {
    for (size_t i = 0; i < input_shape.size(); ++i) removed[i] = input_shape[i] == 1;
  } else {
    for (int32_t e : dims) {
      int64_t axis = e < 0 ? int64_t{e} + rank : int64_t{e};
      if (axis < 0 || axis >= rank) continue;  // names no axis: removes nothing
      int64_t extent = input_shape[static_cast<size_t>(axis)];
      // Dropping an axis of another extent would drop elements with it.
      if (extent != 1 && extent != -1)
        ctx.refuse("it removes axis " + std::to_string(axis) + " of the input shape " + ints_str(input_shape) +
                 ", whose extent is not 1");
      removed[static_cast<size_t>(axis)] = true;
    }
  }
  IntList output_shape;
  for (size_t i = 0; i < input_shape.size(); ++i)
    if (!removed[i]) output_shape.push_back(input_shape[i]);

  add_reshape(ctx, in, datatype, std::move(output_shape), false);
}

void import_EXPAND_DIMS(TFLiteImporter& r, const tflite::Operator& op) {
  ShapeOp ctx(r, op);
  Source in = ctx.main_input();
  Source axis_in = ctx.input(1);
  DType datatype = ctx.datatype();
  if (!axis_in.value) throw ValueError(format_message("Cannot determine dimension to expand: %s", ctx.name));
  std::vector<int64_t> axis_values = ctx.int_values(*axis_in.value, "the axis");
  if (axis_values.empty()) ctx.refuse("the axis is empty");

  // Inserted the way a list insertion places an index: past the end appends,
  // a position still negative after counting from the end goes in front.
  const IntList& input_shape = *in.shape;
  const int64_t rank = static_cast<int64_t>(input_shape.size());
  int64_t axis = axis_values[0];
  if (axis < 0) axis += rank + 1;
  if (axis < 0) axis = std::max<int64_t>(axis + rank, 0);
  axis = std::min(axis, rank);
  IntList output_shape = input_shape;
  output_shape.insert(output_shape.begin() + axis, 1);

  add_reshape(ctx, in, datatype, std::move(output_shape), true);
}

// --- TRANSPOSE ------------------------------------------------------------------------

void import_TRANSPOSE(TFLiteImporter& r, const tflite::Operator& op) {
  ShapeOp ctx(r, op);
  Source in = ctx.main_input();
  Source perm_in = ctx.input(1);
  DType datatype = ctx.datatype();
  if (!perm_in.value)
    throw ValueError(format_message("Unable to retrieve perm values from                 node %s.", perm_in.name));
  std::vector<int64_t> perms = ctx.int_values(*perm_in.value, "the permutation");

  const IntList& input_shape = *in.shape;
  const size_t rank = input_shape.size();
  if (perms.size() != rank)
    ctx.refuse("the permutation " + ints_str(perms) + " does not name each axis of the input shape " +
             ints_str(input_shape) + " once");
  std::vector<bool> seen(rank, false);
  for (int64_t p : perms) {
    if (p < 0 || p >= static_cast<int64_t>(rank) || seen[static_cast<size_t>(p)])
      ctx.refuse("the permutation " + ints_str(perms) + " does not name each axis of the input shape " +
               ints_str(input_shape) + " once");
    seen[static_cast<size_t>(p)] = true;
  }
  IntList output_shape;
  for (int64_t p : perms) output_shape.push_back(input_shape[static_cast<size_t>(p)]);

  std::optional<Tensor> folded;
  if (in.value) {
    if (in.value->ndim() != static_cast<int64_t>(rank))
      ctx.refuse("its constant input of shape " + shape_str(in.value->shape()) + " does not have the " +
               std::to_string(rank) + " axes of the permutation");
    folded = ops::transpose(*in.value, perms);
  }

  Attributes rec;
  rec.set(keys::op, "transpose");
  rec.set(keys::input, in.name);
  rec.set("axes", IntList(perms.begin(), perms.end()));
  rec.set(keys::datatype, datatype);
  rec.set(keys::output_shape, std::move(output_shape));
  ctx.add(std::move(rec), in.name, std::move(folded));
}

// --- PAD, PADV2 -----------------------------------------------------------------------

// The fill value as a plain number, which is what the writer encodes (an
// integer as int16, a real as float32); in a quantized model it is the stored
// integer code.
Value plain_number(const ShapeOp& ctx, const Tensor& element) {
  switch (dtype_kind(element.dtype())) {
    case DKind::Bool:
    case DKind::Int:
      if (element.dtype() == DType::UInt64 &&
          *element.data_as<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        ctx.refuse("the fill value is out of range");
      return Value(element.get_int(0));
    case DKind::Float: return Value(element.get_double(0));
    default: ctx.refuse("the fill value holds " + std::string(dtype_name(element.dtype())) + " values");
  }
}

void import_pad(TFLiteImporter& r, const tflite::Operator& op, bool with_value) {
  ShapeOp ctx(r, op);
  Source in = ctx.main_input();
  Source pad_in = ctx.input(1);
  if (!pad_in.value) ctx.refuse("the paddings are not known at conversion time");
  DType datatype = ctx.datatype();

  Value value(int64_t{0});
  if (with_value) {
    Source value_in = ctx.input(2);
    if (!value_in.value) ctx.refuse("the fill value is not known at conversion time");
    value = plain_number(ctx, first_element(ctx, *value_in.value, "fill value"));
  }

  const IntList& input_shape = *in.shape;
  const Tensor& paddings = *pad_in.value;
  const Shape expected{static_cast<int64_t>(input_shape.size()), 2};
  if (paddings.shape() != expected)
    ctx.refuse("the paddings have the shape " + shape_str(paddings.shape()) + ", not " + shape_str(expected) +
             " for the input shape " + ints_str(input_shape));
  std::vector<int64_t> amounts = ctx.int_values(paddings, "the paddings");

  IntList head, tail, output_shape;
  for (size_t i = 0; i < input_shape.size(); ++i) {
    const int64_t before = amounts[2 * i], after = amounts[2 * i + 1];
    if (before < -kMaxExtent || before > kMaxExtent || after < -kMaxExtent || after > kMaxExtent)
      ctx.refuse("the paddings of axis " + std::to_string(i) + " are out of range");
    head.push_back(before);
    tail.push_back(after);
    // An unknown extent stays unknown whatever is added to it.
    int64_t extent = input_shape[i] < 0 ? -1 : before + input_shape[i] + after;
    if (input_shape[i] >= 0 && (extent < 0 || extent > kMaxExtent))
      ctx.refuse("the paddings of axis " + std::to_string(i) + " give it the extent " + std::to_string(extent));
    output_shape.push_back(extent);
  }

  Attributes rec;
  rec.set(keys::op, "pad");
  rec.set(keys::input, in.name);
  rec.set("head", std::move(head));
  rec.set("tail", std::move(tail));
  rec.set("value", std::move(value));
  rec.set(keys::datatype, datatype);
  rec.set(keys::output_shape, std::move(output_shape));
  ctx.add(std::move(rec), in.name);
  if (in.value) ctx.report_not_implemented();
}

void import_PAD(TFLiteImporter& r, const tflite::Operator& op) { import_pad(r, op, false); }

void import_PADV2(TFLiteImporter& r, const tflite::Operator& op) { import_pad(r, op, true); }

// --- RESIZE_BILINEAR, RESIZE_NEAREST_NEIGHBOR -----------------------------------------

struct ResizeFlags {
  bool align_corners = false;
  bool half_pixel_centers = false;
};

// An operator without options resizes with both flags clear, as the runtime
// reads it.
template <typename Options>
ResizeFlags resize_flags(const ShapeOp& ctx, tflite::BuiltinOptions expected) {
  const Options* options = ctx.options<Options>(expected);
  if (!options) return {};
  return {options->align_corners(), options->half_pixel_centers()};
}

void import_resize(TFLiteImporter& r, const tflite::Operator& op, int64_t mode) {
  ShapeOp ctx(r, op);
  Source in = ctx.main_input();
  Source size_in = ctx.input(1);
  if (!size_in.value) ctx.refuse("the size is not known at conversion time");
  std::vector<int64_t> size = ctx.int_values(*size_in.value, "the size");
  DType datatype = ctx.datatype();

  const IntList& input_shape = *in.shape;
  if (input_shape.size() != 4) ctx.refuse("its input has the shape " + ints_str(input_shape) + ", not four axes");
  if (size.size() != 2 || size[0] < 1 || size[1] < 1 || size[0] > kMaxExtent || size[1] > kMaxExtent)
    ctx.refuse("the size " + ints_str(size) + " is not a height and a width of at least 1");
  IntList output_shape{input_shape.front(), size[0], size[1], input_shape.back()};

  ResizeFlags flags =
      mode == 1
          ? resize_flags<tflite::ResizeBilinearOptions>(ctx, tflite::BuiltinOptions::ResizeBilinearOptions)
          : resize_flags<tflite::ResizeNearestNeighborOptions>(ctx,
                                                               tflite::BuiltinOptions::ResizeNearestNeighborOptions);

  Attributes rec;
  rec.set(keys::op, "resize");
  rec.set(keys::input, in.name);
  rec.set("mode", mode);
  rec.set("align_corners", flags.align_corners);
  rec.set("half_pixel_centers", flags.half_pixel_centers);
  rec.set(keys::datatype, datatype);
  rec.set(keys::output_shape, std::move(output_shape));
  ctx.add(std::move(rec), in.name);
  if (in.value) ctx.report_not_implemented();
}

void import_RESIZE_BILINEAR(TFLiteImporter& r, const tflite::Operator& op) { import_resize(r, op, 1); }

void import_RESIZE_NEAREST_NEIGHBOR(TFLiteImporter& r, const tflite::Operator& op) { import_resize(r, op, 0); }

// --- SHAPE, FILL ----------------------------------------------------------------------

void import_SHAPE(TFLiteImporter& r, const tflite::Operator& op) {
  ShapeOp ctx(r, op);
  Source in = ctx.input(0);
  if (!in.shape) ctx.refuse("its input layer '" + shown_name(in.name) + "' has no output shape");
  DType datatype = ctx.datatype();
  if (dtype_kind(datatype) == DKind::String) ctx.refuse("its output tensor holds strings");
  const IntList& input_shape = *in.shape;
  Tensor value = ops::astype(ops::from_ints(std::vector<int64_t>(input_shape.begin(), input_shape.end())), datatype);

  Attributes rec;
  rec.set(keys::op, "constant");
  rec.set(keys::datatype, datatype);
  rec.set(keys::output_shape, IntList{static_cast<int64_t>(input_shape.size())});
  rec.set(keys::np_tensor, std::move(value));
  ctx.add_constant(std::move(rec));
}

void import_FILL(TFLiteImporter& r, const tflite::Operator& op) {
  ShapeOp ctx(r, op);
  Source dims_in = ctx.input(0);
  Source fill_in = ctx.input(1);
  DType datatype = ctx.datatype();

  std::vector<int64_t> out_shape;
  if (dims_in.value) {
    out_shape = ctx.int_values(*dims_in.value, "the dims input");
  } else {
    ctx.warn_shape_fallback();
    out_shape = ctx.stored_shape();
  }
  if (!fill_in.value) throw ValueError(format_message("Unable to calculate fill value for node %s.", ctx.name));

  if (dtype_kind(datatype) == DKind::String) ctx.refuse("its output tensor holds strings");
  Tensor fill_value = first_element(ctx, *fill_in.value, "fill value");
  int64_t count = 1;
  for (int64_t d : out_shape) {
    if (d < 0 || d > kMaxExtent) ctx.refuse("the dims " + ints_str(out_shape) + " hold an invalid extent");
    count = checked_product(ctx, count, d, "the filled value");
  }
  if (count > kMaxFillBytes / static_cast<int64_t>(dtype_size(datatype)))
    ctx.refuse("the dims " + ints_str(out_shape) + " ask for " + std::to_string(count) +
             " elements, more than a value computed at conversion time may hold");

  // Cast once, as filling an array of the output type converts its fill value.
  Tensor value =
      ops::broadcast_to(ops::astype(fill_value, datatype), Shape(out_shape.begin(), out_shape.end()));

  Attributes rec;
  rec.set(keys::op, "constant");
  rec.set(keys::datatype, datatype);
  rec.set(keys::output_shape, IntList(out_shape.begin(), out_shape.end()));
  rec.set(keys::np_tensor, std::move(value));
  ctx.add_constant(std::move(rec));
}

const HandlerRegistration registered{
    {"RESHAPE", import_RESHAPE},
    {"SQUEEZE", import_SQUEEZE},
    {"EXPAND_DIMS", import_EXPAND_DIMS},
    {"TRANSPOSE", import_TRANSPOSE},
    {"PAD", import_PAD},
    {"PADV2", import_PADV2},
    {"RESIZE_BILINEAR", import_RESIZE_BILINEAR},
    {"RESIZE_NEAREST_NEIGHBOR", import_RESIZE_NEAREST_NEIGHBOR},
    {"SHAPE", import_SHAPE},
    {"FILL", import_FILL},
};

}  // namespace

}  // namespace ovm::tflite_frontend
