/*
 * Turns attribute values and tensors into the tensor and layer tables of the model, written
 * through one shared BetterBuilder. A loose value is first sorted into a TensorData kind, and
 * export_tensor then picks the shape, the element type and the data field from that kind. Layers
 * take the same route, with quantization vectors and scalars prepared by helpers. Results travel
 * as plain 32-bit buffer offsets, where 0 stands for an absent part. Strings and vectors must be
 * complete before the table that points to them is opened, which fixes the order of the steps in
 * both table writers.
 */
#include "model_writer/encoding.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"

namespace ovm {

namespace {

using StringOffset = flatbuffers::Offset<flatbuffers::String>;
// Wrapping a raw offset in one of these types checks nothing, so T must match the element type the
// vector was written with.
template <typename T>
using VectorOffset = flatbuffers::Offset<flatbuffers::Vector<T>>;

// Rounding to float32 precision is accepted, but a finite value that turns infinite is not: 1e39
// throws, since float32 ends near 3.4e38. An infinity or NaN in the input passes through.
float checked_float32(double v) {
  float f = static_cast<float>(v);
  if (std::isinf(f) && !std::isinf(v)) throw FieldRangeError("bad number " + std::to_string(v) + " for type float32");
  return f;
}

// A vector of fixed-width elements given in natural order, copied as one block.
template <typename T>
uint32_t block_vector(BetterBuilder& b, const std::vector<T>& values) {
  // The element size doubles as the alignment, so int16 data is aligned to 2 bytes and float data
  // to 4.
  return b.CreateBlockVector(values.data(), values.size(), sizeof(T), sizeof(T));
}

// The list is converted in full before the caller writes the vector, so a bad element cannot leave
// half a vector behind. Both limits are inclusive: 32767 passes, 32768 throws.
std::vector<int16_t> int16_values(const std::vector<int64_t>& values) {
  std::vector<int16_t> out;
  out.reserve(values.size());
  for (int64_t v : values) {
    if (v < -32768 || v > 32767) throw FieldRangeError("bad number " + std::to_string(v) + " for type int16");
    out.push_back(static_cast<int16_t>(v));
  }
  return out;
}

std::vector<float> float32_values(const std::vector<double>& values) {
  std::vector<float> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(checked_float32(v));
  return out;
}

std::vector<int64_t> tensor_ints(const Tensor& t) {
  std::vector<int64_t> out(static_cast<size_t>(t.numel()));
  for (int64_t i = 0; i < t.numel(); ++i) out[static_cast<size_t>(i)] = t.get_int(i);
  return out;
}

std::vector<double> tensor_reals(const Tensor& t) {
  std::vector<double> out(static_cast<size_t>(t.numel()));
  for (int64_t i = 0; i < t.numel(); ++i) out[static_cast<size_t>(i)] = t.get_double(i);
  return out;
}

// The element count of a quantization array; a plain number or a rank-0 array has
// none, as len() of it fails.
void require_sized(const Value& v, std::string_view key) {
  // Callers rely on this check to narrow the kinds: after it, a quantization value is a non-string
  // tensor of rank 1 or more, an integer list or a real list. A plain 0.5 falls through to the
  // last throw.
  if (v.is<Tensor>()) {
    const Tensor& t = v.as_tensor();
    if (t.ndim() == 0 || t.dtype() == DType::String)
      throw TypeError("len() of unsized object (" + std::string(key) + ")");
    return;
  }
  if (v.is<IntList>() || v.is<RealList>()) return;
  throw TypeError("object of type '" + std::string(v.kind_name()) + "' has no len() (" + std::string(key) + ")");
}

std::vector<double> scale_values(const Value& v) {
  if (v.is<Tensor>()) return tensor_reals(v.as_tensor());
  return v.as_reals("quant_scale");
}

// Zero points are wrapped where scales are range-checked: the list entry 4294967295 becomes -1
// instead of throwing.
std::vector<int32_t> zero_values(const Value& v) {
  std::vector<int32_t> out;
  if (v.is<Tensor>()) {
    Tensor z = v.as_tensor();
    if (z.dtype() != DType::Int32) z = ops::astype(z, DType::Int32);
    // The pointer refers to storage held by z, so z has to live until assign has copied the
    // elements.
    const int32_t* p = z.data_as<int32_t>();
    out.assign(p, p + z.numel());
  } else if (v.is<IntList>()) {
    // NumPy's cast of int64 values: the low 32 bits.
    for (int64_t x : v.as_ints()) out.push_back(static_cast<int32_t>(static_cast<uint32_t>(x)));
  } else {
    // After require_sized what is left here is a list of reals, which goes through a temporary
    // tensor so that it gets the same cast as a tensor of reals.
    Tensor z = ops::astype(ops::from_reals(v.as_reals("zero_point")), DType::Int32);
    const int32_t* p = z.data_as<int32_t>();
    out.assign(p, p + z.numel());
  }
  return out;
}

// A dtype is itself a class in Python, hence the fixed text for it; other values show the name of
// their kind.
std::string value_type_repr(const Value& v) {
  if (v.is<DType>()) return "<class 'type'>";
  return "<class '" + std::string(v.kind_name()) + "'>";
}

}  // namespace

int32_t checked_int32(int64_t v, std::string_view what) {
  // Both ends of the range are allowed: 2147483647 passes and 2147483648 throws. The label goes
  // into the message so the user can tell which attribute was wrong.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw FieldRangeError("bad number " + std::to_string(v) + " for type int32 (" + std::string(what) + ")");
  return static_cast<int32_t>(v);
}

// --- tables ------------------------------------------------------------------------

std::optional<NumberType> type_flag(DType t) {
  switch (t) {
    case DType::Int8: return NumberType::Int8;
    case DType::UInt8: return NumberType::Uint8;
    case DType::Int16: return NumberType::Int16;
    case DType::UInt16: return NumberType::Uint16;
    case DType::Int32: return NumberType::Int32;
    case DType::UInt32: return NumberType::Uint32;
    case DType::Int64: return NumberType::Int64;
    case DType::UInt64: return NumberType::Uint64;
    case DType::Float32: return NumberType::Float32;
    case DType::Float64: return NumberType::Float64;
    // Bool and String arrive here. An empty result is no error yet; export_tensor turns it into
    // UnsupportedTensorData.
    default: return std::nullopt;
  }
}

// Covers the same dtypes as type_flag but yields the schema's own enum, which a layer stores as
// its datatype. This set is wider than what export_tensor can store as data: a layer may be marked
// I64, while an Int64 array is refused there.
std::optional<ovmx::Datatype> dtype_flag(DType t) {
  switch (t) {
    case DType::Int8: return ovmx::Datatype::I8;
    case DType::UInt8: return ovmx::Datatype::U8;
    case DType::Int16: return ovmx::Datatype::I16;
    case DType::UInt16: return ovmx::Datatype::U16;
    case DType::Int32: return ovmx::Datatype::I32;
    case DType::UInt32: return ovmx::Datatype::U32;
    case DType::Int64: return ovmx::Datatype::I64;
    case DType::UInt64: return ovmx::Datatype::U64;
    case DType::Float32: return ovmx::Datatype::F32;
    case DType::Float64: return ovmx::Datatype::F64;
    default: return std::nullopt;
  }
}

ovmx::Datatype dtype_flag_or_throw(DType t) {
  if (auto d = dtype_flag(t)) return *d;
  throw KeyError("<class 'numpy." + std::string(dtype_name(t)) + "'>");
}

// --- tensor data -------------------------------------------------------------------

TensorData TensorData::of_array(Tensor t) {
  TensorData d;
  d.kind = Kind::Array;
  d.array = std::move(t);
  d.type_repr = "<class 'numpy.ndarray'>";
  return d;
}

// Sorts a value without judging it: unsupported kinds are only marked, and export_tensor throws
// for them, using the type text recorded here. A bool becomes the integer 0 or 1 and is later
// stored as int16. std::visit needs a matching overload for each alternative of the variant, so a
// new alternative in Value needs a decision here.
TensorData TensorData::from_value(const Value& v) {
  TensorData d;
  d.type_repr = value_type_repr(v);
  struct Visitor {
    TensorData& d;
    void operator()(const None&) { d.kind = Kind::None; }
    void operator()(bool x) { d.kind = Kind::Int; d.int_value = x ? 1 : 0; }
    void operator()(int64_t x) { d.kind = Kind::Int; d.int_value = x; }
    void operator()(double x) { d.kind = Kind::Real; d.real_value = x; }
    void operator()(const std::string& s) { d.kind = Kind::Text; d.text = s; }
    // The list [1, 2] ends up as shape [2] with int16 data, while an empty list ends up as shape
    // [0] with an empty string vector.
    void operator()(const IntList& l) {
      // An empty sequence counts as a sequence of texts.
      d.kind = l.empty() ? Kind::Strings : Kind::Ints;
      d.ints = l;
      d.length = l.size();
    }
    void operator()(const RealList& l) {
      d.kind = l.empty() ? Kind::Strings : Kind::Reals;
      d.reals = l;
      d.length = l.size();
    }
    void operator()(const StringList& l) {
      d.kind = Kind::Strings;
      d.strings = l;
      d.length = l.size();
    }
    // Replaces the whole struct, so the type text set before the visit gives way to the ndarray
    // one.
    void operator()(const Tensor& t) {
      d = TensorData::of_array(t);
    }
    void operator()(DType) { d.kind = Kind::Unsupported; }
    void operator()(const RecordList&) { d.kind = Kind::Unsupported; }
  };
  std::visit(Visitor{d}, v.variant());
  return d;
}

// --- vectors -----------------------------------------------------------------------

uint32_t int32_vector(BetterBuilder& b, const std::vector<int64_t>& values) {
  std::vector<int32_t> v;
  v.reserve(values.size());
  // Dimensions are narrowed before the vector is started, so one that is too large throws with
  // nothing of this vector written.
  for (int64_t x : values) v.push_back(checked_int32(x, "shape"));
  return block_vector(b, v);
}

uint32_t uint32_vector(BetterBuilder& b, const std::vector<uint32_t>& values) { return block_vector(b, values); }

uint32_t offset_vector(BetterBuilder& b, const std::vector<uint32_t>& offsets) {
  // Each element is stored as a distance from its own position, so the offsets cannot be copied as
  // a block. The buffer grows towards lower addresses, so the loop runs from last to first: for
  // {a, b}, b is written first and a lands in front of it as element 0. The strings or tables
  // pointed to must be written beforehand, as nothing else may be built while the vector is open.
  b.StartVector(4, static_cast<int64_t>(offsets.size()), 4);
  for (size_t i = offsets.size(); i > 0; --i) b.PrependUOffsetTRelative(offsets[i - 1]);
  return b.EndVector(static_cast<int64_t>(offsets.size()));
}

std::vector<int64_t> int_list(const Value& v, std::string_view what) {
  if (v.is<IntList>()) return v.as_ints();
  if (v.is<Tensor>()) {
    const Tensor& t = v.as_tensor();
    // A single number or an array of higher rank is refused instead of being wrapped or flattened.
    if (t.ndim() == 1 && (dtype_is_integer(t.dtype()) || t.dtype() == DType::Bool)) return tensor_ints(t);
  }
  throw TypeError(std::string(what) + " must be a list of integers, not " + std::string(v.kind_name()));
}

uint32_t output_shape_vector(BetterBuilder& b, const Attributes& node) {
  return int32_vector(b, int_list(node.at(keys::output_shape), keys::output_shape));
}

// --- export_tensor -----------------------------------------------------------------

uint32_t export_tensor(BetterBuilder& b, std::string_view name,
                       const std::optional<std::vector<int64_t>>& shape, const TensorData& data) {
  using Kind = TensorData::Kind;
  // From here to the TensorBuilder, the children are written and remembered by offset. Offsets
  // count the bytes from the buffer's end, so something already written cannot have offset 0,
  // which leaves 0 free to mean "not there".
  uint32_t tensor_name = b.CreateStringChecked(name);
  uint32_t tensor_shape = 0;
  // The caller's shape survives for the None and Array kinds; the others replace it with one
  // derived from the data.
  if (shape) tensor_shape = int32_vector(b, *shape);
  uint32_t tensor_data = 0;
  // The data field: 0 none, else the slot of the field.
  enum class Field { None, Str, Raw, I8, I16, I32, F32 } field = Field::None;

  switch (data.kind) {
    case Kind::None:
      break;
    case Kind::Text: {
      tensor_shape = int32_vector(b, {1});
      uint32_t s = b.CreateStringChecked(data.text);
      tensor_data = offset_vector(b, {s});
      field = Field::Str;
      break;
    }
    case Kind::Int:
      tensor_shape = int32_vector(b, {1});
      // A single integer is held to int16 just like a list: 40000 throws FieldRangeError.
      tensor_data = block_vector(b, int16_values({data.int_value}));
      field = Field::I16;
      break;
    case Kind::Real:
      tensor_shape = int32_vector(b, {1});
      tensor_data = block_vector(b, float32_values({data.real_value}));
      field = Field::F32;
      break;
    case Kind::Array: {
      const Tensor& a = data.array;
      std::optional<NumberType> flag = type_flag(a.dtype());
      if (!flag)
        throw UnsupportedTensorData("Numpy NDArray has unsupported type: " + std::string(dtype_name(a.dtype())),
                                    a.dtype(), name);
      // Second filter: Int64 or Float64 arrays have a number type but no data field here, so they
      // throw. Arrays are not converted, so a Float64 array is refused although a list of reals is
      // narrowed to float32.
      switch (*flag) {
        case NumberType::Uint8: field = Field::Raw; break;
        case NumberType::Int8: field = Field::I8; break;
        case NumberType::Int16: field = Field::I16; break;
        case NumberType::Int32: field = Field::I32; break;
        case NumberType::Float32: field = Field::F32; break;
        default: throw UnsupportedTensorData("Tensor data is unsupported: " + data.type_repr, a.dtype(), name);
      }
      if (!shape) tensor_shape = int32_vector(b, a.shape());
      size_t width = dtype_size(a.dtype());
      // Storage is contiguous and row-major: one block copy.
      tensor_data = b.CreateBlockVector(a.data(), static_cast<size_t>(a.numel()), width, width);
      break;
    }
    case Kind::Strings: {
      tensor_shape = int32_vector(b, {static_cast<int64_t>(data.length)});
      std::vector<uint32_t> offsets;
      offsets.reserve(data.strings.size());
      // The strings go in first because the offset vector below needs their final positions.
      for (const auto& s : data.strings) offsets.push_back(b.CreateStringChecked(s));
      tensor_data = offset_vector(b, offsets);
      field = Field::Str;
      break;
    }
    case Kind::Ints:
      tensor_shape = int32_vector(b, {static_cast<int64_t>(data.length)});
      tensor_data = block_vector(b, int16_values(data.ints));
      field = Field::I16;
      break;
    case Kind::Reals:
      tensor_shape = int32_vector(b, {static_cast<int64_t>(data.length)});
      tensor_data = block_vector(b, float32_values(data.reals));
      field = Field::F32;
      break;
    case Kind::BadSequence:
      tensor_shape = int32_vector(b, {static_cast<int64_t>(data.length)});
      throw ValueError("Sequence has inconsistent or unsupported data: " + data.type_repr);
    case Kind::Unsupported:
      throw ValueError("Unsupported data type: " + data.type_repr);
  }

  // The table is open from here on, so only fields may be added until Finish; creating a string or
  // vector now would be a nesting error.
  ovmx::TensorBuilder tb(b);
  tb.add_name(StringOffset(tensor_name));
  if (tensor_shape) tb.add_shape(VectorOffset<int32_t>(tensor_shape));
  // The wrapper in each case must agree with the vector written for that field above. A new data
  // kind needs a change in both switches.
  switch (field) {
    case Field::None: break;
    case Field::Str: tb.add_data_str(VectorOffset<flatbuffers::Offset<flatbuffers::String>>(tensor_data)); break;
    case Field::Raw: tb.add_data_raw(VectorOffset<uint8_t>(tensor_data)); break;
    case Field::I8: tb.add_data_i8(VectorOffset<int8_t>(tensor_data)); break;
    case Field::I16: tb.add_data_i16(VectorOffset<int16_t>(tensor_data)); break;
    case Field::I32: tb.add_data_i32(VectorOffset<int32_t>(tensor_data)); break;
    case Field::F32: tb.add_data_f32(VectorOffset<float>(tensor_data)); break;
  }
  return tb.Finish().o;
}

// Writes a name and a shape but no data field, since the None kind leaves the field unset.
uint32_t export_tensor_shape(BetterBuilder& b, std::string_view name, const std::vector<int64_t>& shape) {
  return export_tensor(b, name, shape, TensorData::none());
}

// With no shape passed, it comes from the data: [3, 4] gives shape [2] in data_i16, and None gives
// a table with just a name.
uint32_t export_tensor_data(BetterBuilder& b, std::string_view name, const Value& data) {
  return export_tensor(b, name, std::nullopt, TensorData::from_value(data));
}

// --- generate_layer ----------------------------------------------------------------

QuantVectors quant_vectors(BetterBuilder& b, const Attributes& node) {
  QuantVectors q;
  const Value* scale = node.find("quant_scale");
  const Value* zero = node.find("zero_point");
  // Scale and zero point count only as a pair; with one of them missing nothing is written and the
  // other is ignored.
  if (!scale || !zero) return q;
  require_sized(*scale, "quant_scale");
  q.scale = block_vector(b, float32_values(scale_values(*scale)));
  require_sized(*zero, "zero_point");
  q.zero = block_vector(b, zero_values(*zero));
  q.present = true;
  return q;
}

uint32_t generate_layer(BetterBuilder& b, const Attributes& node, ovmx::Op op, uint32_t name,
                        uint32_t shape, uint32_t inputs, uint32_t params) {
  // Writes vectors, so it has to run before the LayerBuilder opens its table.
  QuantVectors q = quant_vectors(b, node);
  // Scalar fields are checked before the table opens: nothing is truncated.
  std::optional<int32_t> block, axis;
  std::optional<ovmx::Datatype> datatype;
  // The optionals keep "attribute not given" apart from a given 0, so an absent attribute adds no
  // field.
  if (const Value* v = node.find("block")) block = checked_int32(v->as_int("block"), "block");
  if (const Value* v = node.find(keys::datatype)) datatype = dtype_flag_or_throw(v->as_dtype(keys::datatype));
  if (const Value* v = node.find("quant_axis")) axis = checked_int32(v->as_int("quant_axis"), "quant_axis");

  ovmx::LayerBuilder lb(b);
  lb.add_type(op);
  lb.add_name(StringOffset(name));
  lb.add_shape(VectorOffset<int32_t>(shape));
  // An offset of 0 means the layer has no such list, and the field is left out.
  if (inputs) lb.add_inputs(VectorOffset<uint32_t>(inputs));
  if (params) lb.add_params(VectorOffset<flatbuffers::Offset<ovmx::Tensor>>(params));
  if (block) lb.add_block(*block);
  if (datatype) lb.add_datatype(*datatype);
  if (q.present) {
    lb.add_scale(VectorOffset<float>(q.scale));
    lb.add_zero(VectorOffset<int32_t>(q.zero));
  }
  if (axis) lb.add_axis(*axis);
  return lb.Finish().o;
}

}  // namespace ovm
