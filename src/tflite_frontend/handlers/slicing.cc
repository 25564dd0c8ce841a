// Handlers of the operators that cut tensors apart or join them: CONCATENATION,
// STRIDED_SLICE, SLICE, SPLIT, SPLIT_V, PACK and UNPACK.
//
// Cuts become `slice` layers over every axis of the data input, joins `concat`
// layers; axes an operator drops or adds are expressed with `reshape` layers.
// Parameter inputs (begins, ends, sizes, axes) are read for their values only:
// no layer names them or gets an edge from them. Each handler reads and checks
// everything (operands, parameters, element types, folded values) before the
// graph changes, so a malformed operator leaves the graph and the tensor map as
// they were. Constant data is folded as the runtime computes it: cuts copy the
// stored elements, joins bring every part to the output's quantization.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// TFLite stores extents as 32-bit integers; keeping extents there keeps every
// sum and product of them far from int64 overflow.
constexpr int64_t kMaxExtent = std::numeric_limits<int32_t>::max();

constexpr std::string_view kUnequalSplit = "Cannot split node into equal segments.";
constexpr std::string_view kBadBegin = "The begin node does not have a valid shape";
constexpr std::string_view kBadEnd = "The end node does not have a valid shape";

// What a handler reads of the layer producing one of its inputs. Copies: the
// layers a handler adds may rewrite a record of the same name.
struct Source {
  int32_t index = 0;
  std::string name;
  IntList shape;
  std::optional<Tensor> value;
  std::optional<DType> datatype;
  Attributes quant;  // quant_scale, zero_point, quant_axis as the layer has them
};

// One output tensor: its layer name, element type and quantization keys.
struct Output {
  int32_t index = 0;
  std::string name;
  DType dtype = DType::Float32;
  Attributes quant;
};

// One operator being imported, in the handler frame, with the reads of the
// cutting and joining handlers' operands.
class Frame : public OperatorFrame {
 public:
  Frame(TFLiteImporter& reader, const tflite::Operator& op)
      : OperatorFrame(reader, op, OperatorLabel::PositionAndOutput) {}

  // The layer of input `pos`. An input whose producer was not imported has no
  // layer: a KeyError, as for every handler.
  Source input(size_t pos) const {
    Source s;
    s.index = input_index(pos);
    s.name = input_layer(pos);
    const Attributes& rec = record(s.name);
    const std::string what = "layer '" + shown_name(s.name) + "'";
    if (const Value* v = rec.find(keys::output_shape)) s.shape = v->as_ints("output_shape of " + what);
    if (const Value* v = rec.find(keys::np_tensor)) s.value = v->as_tensor("np_tensor of " + what);
    if (const Value* v = rec.find(keys::datatype)) s.datatype = v->as_dtype("datatype of " + what);
    for (std::string_view key : {"quant_scale", "zero_point", "quant_axis"})
      if (const Value* v = rec.find(key)) s.quant.set(key, *v);
    return s;
  }

  // An input whose extents the handler works from. Cuts need every extent
  // known; joins can carry an unknown one (-1) along.
  Source data_input(size_t pos, bool unknown_ok = false) const {
    Source s = input(pos);
    if (!reader.nxgraph->attrs(s.name).contains(keys::output_shape))
      refuse("its input layer '" + shown_name(s.name) + "' has no output shape");
    for (int64_t d : s.shape)
      if (d < (unknown_ok ? -1 : 0) || d > kMaxExtent)
        refuse("its input layer '" + shown_name(s.name) + "' has the shape " + shape_str(s.shape) +
             ", with an extent that is not known or not valid");
    if (s.value && s.value->shape() != s.shape)
      refuse("the value of its input layer '" + shown_name(s.name) + "' has the shape " + shape_str(s.value->shape()) +
           ", not the layer's " + shape_str(s.shape));
    return s;
  }

  // The value of a parameter input, which must be known at conversion time.
  const Tensor& value_of(const Source& s, std::string_view role) const {
    if (!s.value)
      refuse_key("its " + std::string(role) + " input '" + shown_name(s.name) +
                 "' has no value known at conversion time (np_tensor)");
    return *s.value;
  }

  // The integers of a parameter value, flattened in row-major order.
  std::vector<int64_t> ints_of(const Tensor& value, std::string_view role) const {
    return int_values(value, "its " + std::string(role));
  }

  // A single integer (an axis): a scalar, or a one-element array.
  int64_t single_int(const Source& s, std::string_view role) const {
    std::vector<int64_t> v = ints_of(value_of(s, role), role);
    if (v.size() != 1) refuse("its " + std::string(role) + " holds " + std::to_string(v.size()) + " values, not one");
    return v[0];
  }

  Output output(size_t pos) const {
    Output out;
    out.index = output_index(pos);
    out.name = reader.tensor_name(out.index);
    out.dtype = reader.tensor_dtype(out.index);
    reader.copy_quantization(out.index, out.quant);
    return out;
  }

  std::vector<Output> outputs() const {
    if (output_count() == 0) refuse("it lists no output");
    std::vector<Output> outs;
    for (size_t k = 0; k < output_count(); ++k) outs.push_back(output(k));
    return outs;
  }

  // An axis counted from the end when negative (once), which must then name one
  // of `rank` positions.
  int64_t axis_in(int64_t axis, int64_t rank, std::string_view what) const {
    int64_t a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= rank)
      refuse("its axis " + std::to_string(axis) + " is outside the " + std::to_string(rank) + " axes of " +
           std::string(what));
    return a;
  }

  // A helper layer's name: `base`, or a variant of it when a layer has it already.
  std::string helper_name(const std::string& base) const { return reader.nxgraph->unique_name(base); }
};

IntList iota(int64_t n) {
  IntList v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}


// A cut with step 1 on every axis: positions begin[d] up to end[d].
Tensor range_copy(const Tensor& t, const IntList& begin, const IntList& end) {
  IntList count(begin.size());
  for (size_t d = 0; d < begin.size(); ++d) count[d] = end[d] - begin[d];
  return ops::strided_slice(t, begin, IntList(begin.size(), 1), count);
}

// --- quantization of joined parts ---------------------------------------------------

struct QuantPair {
  std::vector<double> scale;
  std::vector<int64_t> zero;
};

std::optional<QuantPair> quant_pair(const Attributes& rec) {
  const Value* scale = rec.find("quant_scale");
  const Value* zero = rec.find("zero_point");
  if (!scale || !zero || !scale->is<Tensor>() || !zero->is<Tensor>()) return std::nullopt;
  QuantPair q{ops::to_reals(scale->as_tensor()), ops::to_ints(zero->as_tensor())};
  if (q.scale.empty()) return std::nullopt;
  return q;
}

std::pair<int64_t, int64_t> code_range(DType t) {
  switch (t) {
    case DType::Int8: return {-128, 127};
    case DType::UInt8: return {0, 255};
    case DType::Int16: return {-32768, 32767};
    case DType::UInt16: return {0, 65535};
    case DType::Int32: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    default: return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  }
}

// A constant part as the joined output holds it. Quantized parts whose
// parameters differ from the output's are rescaled as the runtime rescales them;
// a part that cannot be rescaled that way (per-channel parameters that differ)
// gives nothing, and the join is left to the runtime.
std::optional<Tensor> part_as_output(const Source& in, const Output& out) {
  const Tensor& v = *in.value;
  std::optional<QuantPair> qi = quant_pair(in.quant);
  std::optional<QuantPair> qo = quant_pair(out.quant);
  if (!qi || !qo || !dtype_is_integer(v.dtype()) || !dtype_is_integer(out.dtype)) return v;
  if (qi->scale == qo->scale && qi->zero == qo->zero) return v;
  if (qi->scale.size() != 1 || qi->zero.size() != 1 || qo->scale.size() != 1 || qo->zero.size() != 1)
    return std::nullopt;
  const float s_in = static_cast<float>(qi->scale[0]);
  const float s_out = static_cast<float>(qo->scale[0]);
  if (!(s_in > 0) || !(s_out > 0) || !std::isfinite(s_in) || !std::isfinite(s_out)) return std::nullopt;
  const float scale = s_in * (1.0f / s_out);
  const float bias = -static_cast<float>(qi->zero[0]) * scale;
  auto [lo, hi] = code_range(v.dtype());
  std::vector<int64_t> codes = ops::to_ints(v);
  for (int64_t& c : codes) {
    double q = std::round(static_cast<double>(static_cast<float>(c) * scale + bias)) + static_cast<double>(qo->zero[0]);
    c = static_cast<int64_t>(std::clamp(q, static_cast<double>(lo), static_cast<double>(hi)));
  }
  return ops::reshape(ops::from_ints(codes, v.dtype()), v.shape());
}

// The joined value of constant parts along `axis`, each first given `shapes[i]`
// (its own shape, or that shape with an axis of extent 1 inserted); nothing
// when a part is not constant or cannot be brought to the output's codes.
std::optional<Tensor> fold_join(const Frame& f, const std::vector<Source>& ins, const std::vector<IntList>& shapes,
                                int64_t axis, const Output& out, const IntList& output_shape) {
  std::vector<Tensor> parts;
  for (size_t i = 0; i < ins.size(); ++i) {
    if (!ins[i].value) return std::nullopt;
    if (ins[i].value->shape() != ins[i].shape)
      f.refuse("the value of its input layer '" + shown_name(ins[i].name) + "' has the shape " +
             shape_str(ins[i].value->shape()) + ", not the layer's " + shape_str(ins[i].shape));
    std::optional<Tensor> part = part_as_output(ins[i], out);
    if (!part) return std::nullopt;
    parts.push_back(ops::reshape(*part, Shape(shapes[i].begin(), shapes[i].end())));
  }
  Tensor joined;
  try {
    joined = ops::concatenate(parts, axis);
  } catch (const ValueError& e) {
    f.refuse(std::string("its constant inputs cannot be joined: ") + e.what());
  }
  if (joined.shape() != output_shape)
    f.refuse("its constant inputs join to the shape " + shape_str(joined.shape()) + ", not " + shape_str(output_shape));
  return joined;
}

// --- CONCATENATION ------------------------------------------------------------------

void import_CONCATENATION(TFLiteImporter& r, const tflite::Operator& op) {
  Frame f(r, op);
  Output out = f.output(0);
  if (f.input_count() == 0) f.refuse("it lists no input");
  std::vector<Source> ins;
  StringList values;
  for (size_t i = 0; i < f.input_count(); ++i) {
    ins.push_back(f.data_input(i, true));
    values.push_back(ins.back().name);
  }
  const auto* options = f.options<tflite::ConcatenationOptions>(tflite::BuiltinOptions::ConcatenationOptions);
  const int code = options ? static_cast<int>(options->fused_activation_function()) : 0;
  std::string activation = "linear";
  if (auto name = activation_name(code))
    activation = std::string(*name);
  else
    console::print(format_message(fuse_act_warning_message, std::to_string(code)));

  const IntList& first = ins[0].shape;
  const int64_t rank = static_cast<int64_t>(first.size());
  const int64_t axis = f.axis_in(options ? options->axis() : 0, rank, "its inputs");
  IntList output_shape = first;
  for (size_t i = 1; i < ins.size(); ++i) {
    const IntList& s = ins[i].shape;
    bool fits = static_cast<int64_t>(s.size()) == rank;
    for (int64_t d = 0; fits && d < rank; ++d)
      fits = d == axis || s[static_cast<size_t>(d)] == first[static_cast<size_t>(d)];
    if (!fits)
      f.refuse("its input '" + shown_name(ins[i].name) + "' of shape " + shape_str(s) + " cannot be joined on axis " +
             std::to_string(axis) + " to its input '" + shown_name(ins[0].name) + "' of shape " + shape_str(first));
    int64_t& joined = output_shape[static_cast<size_t>(axis)];
    const int64_t extent = s[static_cast<size_t>(axis)];
    joined = joined < 0 || extent < 0 ? -1 : joined + extent;
  }
  if (output_shape[static_cast<size_t>(axis)] > kMaxExtent) f.refuse("the joined extent is too large");

  std::vector<IntList> shapes;
  for (const Source& s : ins) shapes.push_back(s.shape);
  // The fused activation is left to the clean-up, which applies it to a folded
  // value when it turns the layer into a constant.
  std::optional<Tensor> folded = fold_join(f, ins, shapes, axis, out, output_shape);

  Attributes rec;
  rec.set(keys::op, "concat");
  rec.set(keys::values, values);
  rec.set("axis", axis);
  rec.set("activation", activation);
  rec.set(keys::datatype, out.dtype);
  rec.set(keys::output_shape, std::move(output_shape));
  rec.update(out.quant);
  if (folded) rec.set(keys::np_tensor, std::move(*folded));
  f.add_layer(out.name, rec, values);
  r.tensor_map.set(out.index, out.name);
}

// --- STRIDED_SLICE, SLICE --------------------------------------------------------------

// A position list with one entry per axis of the data input.
std::vector<int64_t> per_axis(const Frame& f, const Tensor& value, size_t rank, std::string_view role,
                              std::string_view bad_shape) {
  if (value.ndim() != 1 || static_cast<size_t>(value.shape()[0]) != rank) {
    // The words of the check stay, followed by the operator and what it was given.
    if (!bad_shape.empty())
      throw AssertionError(std::string(bad_shape) + ": " + f.label() + ": its " + std::string(role) + " has shape " +
                           shape_str(value.shape()) + ", not one value for each of the data's " +
                           std::to_string(rank) + " axes");
    f.refuse("its " + std::string(role) + " of shape " + shape_str(value.shape()) + " does not hold one value per axis");
  }
  return f.ints_of(value, role);
}

// The `slice` layer of a cut, and the `reshape` layer that drops its shrunk
// axes when it has any; the folded value goes to the layer that stands for the
// output tensor.
struct Cut {
  IntList begin, end, strides, output_shape;
  bool with_strides = false;
  std::optional<IntList> reshaped;  // the output's shape without the shrunk axes
};

void add_cut(const Frame& f, const Source& data, const Output& out, Cut cut) {
  std::optional<Tensor> folded;
  if (data.value) {
    IntList step = cut.with_strides ? cut.strides : IntList(cut.begin.size(), 1);
    folded = ops::strided_slice(*data.value, cut.begin, step, cut.output_shape);
    if (cut.reshaped) folded = ops::reshape(*folded, Shape(cut.reshaped->begin(), cut.reshaped->end()));
  }
  const int64_t rank = static_cast<int64_t>(data.shape.size());
  const std::string slice_name = cut.reshaped ? f.helper_name(out.name + "_ov_slice") : out.name;

  Attributes rec;
  rec.set(keys::op, "slice");
  rec.set(keys::input, data.name);
  rec.set("axes", iota(rank));
  rec.set("begin", std::move(cut.begin));
  rec.set("end", std::move(cut.end));
  if (cut.with_strides) rec.set("strides", std::move(cut.strides));
  rec.set(keys::datatype, out.dtype);
  rec.set(keys::output_shape, std::move(cut.output_shape));
  rec.update(out.quant);
  if (folded && !cut.reshaped) rec.set(keys::np_tensor, std::move(*folded));
  f.add_layer(slice_name, rec, {data.name});

  if (cut.reshaped) {
    Attributes shaped;
    shaped.set(keys::op, "reshape");
    shaped.set(keys::input, slice_name);
    shaped.set(keys::datatype, out.dtype);
    shaped.set(keys::format, "none");
    shaped.set(keys::output_shape, std::move(*cut.reshaped));
    shaped.update(out.quant);
    if (folded) shaped.set(keys::np_tensor, std::move(*folded));
    f.add_layer(out.name, shaped, {slice_name});
  }
  f.reader.tensor_map.set(out.index, out.name);
}

void import_STRIDED_SLICE(TFLiteImporter& r, const tflite::Operator& op) {
  Frame f(r, op);
  Output out = f.output(0);
  Source data = f.data_input(0);
  Source begin_in = f.input(1);
  Source end_in = f.input(2);
  Source strides_in = f.input(3);
  const Tensor& strides_value = f.value_of(strides_in, "strides");
  const Tensor& begin_value = f.value_of(begin_in, "begin");
  const Tensor& end_value = f.value_of(end_in, "end");

  const IntList& shape = data.shape;
  const size_t rank = shape.size();
  std::vector<int64_t> begins = per_axis(f, begin_value, rank, "begin", kBadBegin);
  std::vector<int64_t> ends = per_axis(f, end_value, rank, "end", kBadEnd);
  std::vector<int64_t> strides = per_axis(f, strides_value, rank, "strides", "");

  const auto* options = f.options<tflite::StridedSliceOptions>(tflite::BuiltinOptions::StridedSliceOptions);
  // Bit i of a mask stands for axis i; bits past the data's axes mean nothing.
  const uint32_t used_bits = rank >= 32 ? ~uint32_t{0} : (uint32_t{1} << rank) - 1;
  auto mask = [&](int32_t bits) { return static_cast<uint32_t>(bits) & used_bits; };
  auto bit = [](uint32_t bits, size_t i) { return i < 32 && ((bits >> i) & 1u) != 0; };
  const uint32_t begin_mask = options ? mask(options->begin_mask()) : 0;
  const uint32_t end_mask = options ? mask(options->end_mask()) : 0;
  const uint32_t shrink_mask = options ? mask(options->shrink_axis_mask()) : 0;
  // Axes inserted or expanded from an ellipsis would change the rank the
  // positions refer to; the converter spells those out before it writes a model.
  if (options && mask(options->ellipsis_mask()) != 0) f.refuse("its ellipsis mask is not supported");
  if (options && mask(options->new_axis_mask()) != 0) f.refuse("its new-axis mask is not supported");
  if (options && options->offset()) f.refuse("ends given as offsets from the begins are not supported");

  Cut cut;
  cut.with_strides = true;
  IntList kept;
  for (size_t i = 0; i < rank; ++i) {
    const int64_t n = shape[i];
    const int64_t stride = strides[i];
    const std::string axis = "axis " + std::to_string(i);
    if (stride == 0) f.refuse("its stride on " + axis + " is 0");
    // A walk backwards has no begin and end the slice layer can hold.
    if (stride < 0) f.refuse("its stride on " + axis + " is negative, which is not supported");
    if (stride > kMaxExtent) f.refuse("its stride on " + axis + " is out of range");
    int64_t b, e, extent;
    if (bit(shrink_mask, i)) {
      b = begins[i] < 0 ? begins[i] + n : begins[i];
      if (b < 0 || b >= n)
        f.refuse("it takes position " + std::to_string(begins[i]) + " of " + axis + ", whose extent is " +
               std::to_string(n));
      e = b + 1;
      extent = 1;
    } else {
      // Positions past either end of the axis stop at it, as the runtime's do.
      b = bit(begin_mask, i) ? 0 : std::clamp(begins[i] < 0 ? begins[i] + n : begins[i], int64_t{0}, n);
      e = bit(end_mask, i) ? n : std::clamp(ends[i] < 0 ? ends[i] + n : ends[i], int64_t{0}, n);
      e = std::max(e, b);
      extent = (e - b + stride - 1) / stride;
      kept.push_back(extent);
    }
    cut.begin.push_back(b);
    cut.end.push_back(e);
    cut.strides.push_back(stride);
    cut.output_shape.push_back(extent);
  }
  if (shrink_mask != 0) cut.reshaped = std::move(kept);
  add_cut(f, data, out, std::move(cut));
}

void import_SLICE(TFLiteImporter& r, const tflite::Operator& op) {
  Frame f(r, op);
  Output out = f.output(0);
  Source data = f.data_input(0);
  Source begin_in = f.input(1);
  Source size_in = f.input(2);
  const Tensor& begin_value = f.value_of(begin_in, "begin");
  const Tensor& size_value = f.value_of(size_in, "size");

  const IntList& shape = data.shape;
  const size_t rank = shape.size();
  std::vector<int64_t> begins = per_axis(f, begin_value, rank, "begin", kBadBegin);
  std::vector<int64_t> sizes = per_axis(f, size_value, rank, "size", kBadEnd);

  Cut cut;
  for (size_t i = 0; i < rank; ++i) {
    const int64_t n = shape[i];
    const std::string axis = "axis " + std::to_string(i);
    const int64_t b = begins[i] < 0 ? begins[i] + n : begins[i];
    if (b < 0 || b > n)
      f.refuse("its begin " + std::to_string(begins[i]) + " lies outside " + axis + ", whose extent is " +
             std::to_string(n));
    // A negative size takes the rest of the axis.
    if (sizes[i] >= 0 && sizes[i] > n - b)
      f.refuse("its size " + std::to_string(sizes[i]) + " from position " + std::to_string(b) + " runs past " + axis +
             ", whose extent is " + std::to_string(n));
    const int64_t e = sizes[i] < 0 ? n : b + sizes[i];
    cut.begin.push_back(b);
    cut.end.push_back(e);
    cut.output_shape.push_back(e - b);
  }
  add_cut(f, data, out, std::move(cut));
}

// --- SPLIT, SPLIT_V ---------------------------------------------------------------------

// One `slice` layer per output, output k keeping positions starts[k] up to
// starts[k] + sizes[k] of `axis`.
void add_parts(const Frame& f, const Source& data, const std::vector<Output>& outs, int64_t axis,
               const std::vector<int64_t>& sizes) {
  const size_t rank = data.shape.size();
  const size_t a = static_cast<size_t>(axis);
  std::vector<Cut> cuts;
  std::vector<std::optional<Tensor>> folded;
  int64_t start = 0;
  for (size_t k = 0; k < outs.size(); ++k) {
    Cut cut;
    cut.begin.assign(rank, 0);
    cut.begin[a] = start;
    cut.end = data.shape;
    cut.end[a] = start + sizes[k];
    cut.output_shape = data.shape;
    cut.output_shape[a] = sizes[k];
    start += sizes[k];
    folded.push_back(data.value ? std::optional<Tensor>(range_copy(*data.value, cut.begin, cut.end)) : std::nullopt);
    cuts.push_back(std::move(cut));
  }
  for (size_t k = 0; k < outs.size(); ++k) {
    Attributes rec;
    rec.set(keys::op, "slice");
    rec.set(keys::input, data.name);
    rec.set("axes", iota(static_cast<int64_t>(rank)));
    rec.set("begin", std::move(cuts[k].begin));
    rec.set("end", std::move(cuts[k].end));
    rec.set(keys::datatype, outs[k].dtype);
    rec.set(keys::output_shape, std::move(cuts[k].output_shape));
    rec.update(outs[k].quant);
    if (folded[k]) rec.set(keys::np_tensor, std::move(*folded[k]));
    f.add_layer(outs[k].name, rec, {data.name});
    f.reader.tensor_map.set(outs[k].index, outs[k].name);
  }
}

void import_SPLIT(TFLiteImporter& r, const tflite::Operator& op) {
  Frame f(r, op);
  Source axis_in = f.input(0);
  Source data = f.data_input(1);
  const int64_t axis_value = f.single_int(axis_in, "axis");
  std::vector<Output> outs = f.outputs();
  const int64_t rank = static_cast<int64_t>(data.shape.size());
  const int64_t axis = f.axis_in(axis_value, rank, "its data input");
  const int64_t n = static_cast<int64_t>(outs.size());
  const int64_t extent = data.shape[static_cast<size_t>(axis)];
  if (extent % n != 0) f.refuse(std::string(kUnequalSplit));
  add_parts(f, data, outs, axis, std::vector<int64_t>(outs.size(), extent / n));
}

void import_SPLIT_V(TFLiteImporter& r, const tflite::Operator& op) {
  Frame f(r, op);
  Source data = f.data_input(0);
  Source sizes_in = f.input(1);
  Source axis_in = f.input(2);
  const Tensor& sizes_value = f.value_of(sizes_in, "size list");
  if (sizes_value.ndim() > 1) f.refuse("its size list has the shape " + shape_str(sizes_value.shape()));
  std::vector<int64_t> sizes = f.ints_of(sizes_value, "size list");
  const int64_t axis_value = f.single_int(axis_in, "axis");
  std::vector<Output> outs = f.outputs();
  if (outs.size() > sizes.size())
    f.refuse("it has " + std::to_string(outs.size()) + " outputs but " + std::to_string(sizes.size()) + " sizes");

  const int64_t rank = static_cast<int64_t>(data.shape.size());
  const int64_t axis = f.axis_in(axis_value, rank, "its data input");
  const int64_t extent = data.shape[static_cast<size_t>(axis)];
  // One size may be -1, standing for what the others leave of the axis; the
  // sizes may leave a rest that no output takes, never run past the axis.
  std::optional<size_t> inferred;
  int64_t taken = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    if (sizes[k] == -1 && !inferred) {
      inferred = k;
      continue;
    }
    if (sizes[k] < 0 || sizes[k] > extent - taken)
      f.refuse("its sizes " + shape_str(sizes) + " do not fit axis " + std::to_string(axis) + " of extent " +
             std::to_string(extent));
    taken += sizes[k];
  }
  if (inferred) sizes[*inferred] = extent - taken;
  sizes.resize(outs.size());
  add_parts(f, data, outs, axis, sizes);
}

// --- PACK, UNPACK ------------------------------------------------------------------------

// A tensor the model stores as a single value (no extents): the reader holds
// such constants with the shape [1].
bool stored_as_scalar(const TFLiteImporter& r, int32_t index) {
  const auto* shape = r.tensor(index).shape();
  return !shape || shape->size() == 0;
}

void import_PACK(TFLiteImporter& r, const tflite::Operator& op) {
  Frame f(r, op);
  Output out = f.output(0);
  const size_t n = f.input_count();
  if (n == 0) f.refuse("it lists no input");
  if (static_cast<int64_t>(n) > kMaxExtent) f.refuse("it packs too many values");
  std::vector<Source> ins;
  // Single values: tensors without extents, which the reader holds as [1] when
  // they are stored constants. Packed, they become a list of them.
  std::vector<IntList> bases;
  bool all_listed = true;
  for (size_t k = 0; k < n; ++k) {
    ins.push_back(f.data_input(k, true));
    const Source& s = ins.back();
    const bool listed = s.shape == IntList{1} && stored_as_scalar(r, s.index);
    all_listed = all_listed && listed;
    bases.push_back(listed ? IntList{} : s.shape);
  }
  for (size_t k = 1; k < n; ++k)
    if (bases[k] != bases[0])
      f.refuse("its input '" + shown_name(ins[k].name) + "' has the shape " + shape_str(ins[k].shape) +
          ", not the shape " +
             shape_str(ins[0].shape) + " of its input '" + shown_name(ins[0].name) + "'");
  const auto* options = f.options<tflite::PackOptions>(tflite::BuiltinOptions::PackOptions);
  const int64_t axis_read = options ? options->axis() : 0;

  // Single values held as [1] are joined as they are; everything else first
  // gains the packed axis through a reshape layer.
  const bool single_val = all_listed;
  const IntList& first = bases[0];
  int64_t axis = axis_read;
  IntList output_shape, reshape_shape;
  std::vector<IntList> part_shapes;
  if (single_val) {
    f.axis_in(axis_read, 1, "its single values");
    output_shape = {static_cast<int64_t>(n)};
    part_shapes.assign(n, IntList{1});
  } else {
    const int64_t rank = static_cast<int64_t>(first.size());
    axis = f.axis_in(axis_read, rank + 1, "its packed output");
    output_shape = first;
    output_shape.insert(output_shape.begin() + axis, static_cast<int64_t>(n));
    reshape_shape = first;
    reshape_shape.insert(reshape_shape.begin() + axis, 1);
    part_shapes.assign(n, reshape_shape);
  }
  std::optional<Tensor> folded = fold_join(f, ins, part_shapes, axis, out, output_shape);
  if (!single_val)
    for (const Source& s : ins)
      if (!s.datatype) f.refuse("its input layer '" + shown_name(s.name) + "' has no datatype");

  StringList values;
  for (const Source& s : ins) values.push_back(s.name);
  if (!single_val) {
    // One reshape layer per distinct input, inserting the packed axis.
    std::vector<std::string> done;
    for (const Source& s : ins) {
      if (std::find(done.begin(), done.end(), s.name) != done.end()) continue;
      done.push_back(s.name);
      const std::string name = f.helper_name(s.name + "_ov_pack_reshape");
      Attributes rec;
      rec.set(keys::op, "reshape");
      rec.set(keys::input, s.name);
      rec.set(keys::datatype, *s.datatype);
      rec.set(keys::output_shape, reshape_shape);
      if (s.quant.contains("quant_scale"))
        for (const auto& [key, value] : s.quant)
          rec.set(key, value.is<Tensor>() ? Value(value.as_tensor().copy()) : value);
      f.add_layer(name, rec, {s.name});
      std::replace(values.begin(), values.end(), s.name, name);
    }
  }

  Attributes rec;
  rec.set(keys::op, "concat");
  rec.set(keys::values, values);
  rec.set("axis", axis);
  rec.set("activation", "linear");
  rec.set(keys::datatype, out.dtype);
  rec.set(keys::output_shape, std::move(output_shape));
  rec.update(out.quant);
  if (folded) rec.set(keys::np_tensor, std::move(*folded));
  f.add_layer(out.name, rec, values);
  r.tensor_map.set(out.index, out.name);
}

void import_UNPACK(TFLiteImporter& r, const tflite::Operator& op) {
  Frame f(r, op);
  Source data = f.data_input(0);
  const auto* options = f.options<tflite::UnpackOptions>(tflite::BuiltinOptions::UnpackOptions);
  std::vector<Output> outs = f.outputs();
  const int64_t rank = static_cast<int64_t>(data.shape.size());
  const int64_t axis = f.axis_in(options ? options->axis() : 0, rank, "its input");
  const size_t a = static_cast<size_t>(axis);
  const int64_t n = static_cast<int64_t>(outs.size());
  const int64_t extent = data.shape[a];
  if (extent % n != 0) f.refuse(std::string(kUnequalSplit));
  // Each output drops the unpacked axis, so each must take one position of it.
  if (extent != n)
    f.refuse("it unpacks axis " + std::to_string(axis) + " of extent " + std::to_string(extent) + " into " +
           std::to_string(n) + " outputs");

  IntList slice_shape = data.shape;
  slice_shape[a] = 1;
  IntList output_shape = data.shape;
  output_shape.erase(output_shape.begin() + axis);
  std::vector<std::optional<Tensor>> folded;
  for (int64_t k = 0; k < n; ++k) {
    IntList begin(static_cast<size_t>(rank), 0), end = data.shape;
    begin[a] = k;
    end[a] = k + 1;
    folded.push_back(data.value ? std::optional<Tensor>(ops::reshape(range_copy(*data.value, begin, end),
                                                                    Shape(output_shape.begin(), output_shape.end())))
                                : std::nullopt);
  }

  for (int64_t k = 0; k < n; ++k) {
    const Output& o = outs[static_cast<size_t>(k)];
    IntList begin(static_cast<size_t>(rank), 0), end = data.shape;
    begin[a] = k;
    end[a] = k + 1;
    const std::string slice_name = f.helper_name(o.name + "_ov_slice");
    Attributes slice;
    slice.set(keys::op, "slice");
    slice.set(keys::input, data.name);
    slice.set("axes", iota(rank));
    slice.set("begin", std::move(begin));
    slice.set("end", std::move(end));
    slice.set(keys::datatype, o.dtype);
    slice.set(keys::output_shape, slice_shape);
    slice.update(o.quant);
    f.add_layer(slice_name, slice, {data.name});

    Attributes shaped;
    shaped.set(keys::op, "reshape");
    shaped.set(keys::input, slice_name);
    shaped.set(keys::datatype, o.dtype);
    shaped.set(keys::format, "none");
    shaped.set(keys::output_shape, output_shape);
    shaped.update(o.quant);
    if (folded[static_cast<size_t>(k)]) shaped.set(keys::np_tensor, std::move(*folded[static_cast<size_t>(k)]));
    f.add_layer(o.name, shaped, {slice_name});
    r.tensor_map.set(o.index, o.name);
  }
}

const HandlerRegistration registered{
    {"CONCATENATION", import_CONCATENATION},
    {"STRIDED_SLICE", import_STRIDED_SLICE},
    {"SLICE", import_SLICE},
    {"SPLIT", import_SPLIT},
    {"SPLIT_V", import_SPLIT_V},
    {"PACK", import_PACK},
    {"UNPACK", import_UNPACK},
};

}  // namespace

}  // namespace ovm::tflite_frontend
