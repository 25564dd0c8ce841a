// Layers without inputs: model inputs, constants and variables.
#include "core/keys.h"
#include "ovm_frontend/importer.h"

namespace ovm::ovm_frontend {
namespace {

void import_external(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  // `shape` and `output_shape` start out equal; the record keeps each as a list.
  add_layer(r, name, Attributes{{keys::op, "external"}, {"shape", shape}, {keys::output_shape, shape}}, {});
}

// A flat view of a vector of the image: the values are not copied.
template <typename T>
Tensor view_of(const OVMImporter& r, DType dtype, const flatbuffers::Vector<T>* v) {
  return Tensor::view(dtype, {static_cast<int64_t>(v->size())}, v->data(), r.image().owner);
}

// The stored values of a constant or variable, flat, in stored order. Float32
// data is the usual case; weights stored as integers keep their element type
// rather than coming back empty.
std::pair<Tensor, DType> stored_values(const OVMImporter& r, const fmt::Layer& layer) {
  const fmt::Tensor& t = r.param(layer, 0);
  if (t.data_f32()) return {view_of(r, DType::Float32, t.data_f32()), DType::Float32};
  if (t.data_i8()) return {view_of(r, DType::Int8, t.data_i8()), DType::Int8};
  if (t.data_raw()) return {view_of(r, DType::UInt8, t.data_raw()), DType::UInt8};
  if (t.data_i16()) return {view_of(r, DType::Int16, t.data_i16()), DType::Int16};
  if (t.data_i32()) return {view_of(r, DType::Int32, t.data_i32()), DType::Int32};
  r.refuse(layer, "has a value parameter without numeric data");
}

// Whether `shape` holds exactly `count` elements (a damaged shape may hold
// negative or huge extents).
bool fills(const IntList& shape, int64_t count) {
  bool has_zero = false;
  for (int64_t d : shape) {
    if (d < 0) return false;
    has_zero = has_zero || d == 0;
  }
  if (has_zero || count == 0) return has_zero && count == 0;
  int64_t n = 1;
  for (int64_t d : shape) {
    if (n > count / d) return false;
    n *= d;
  }
  return n == count;
}

template <const char* Op>
void import_stored(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  auto [values, dtype] = stored_values(r, layer);
  // The values take the layer's shape when they fill it: passes that read weights
  // by axis (filters, matrices) need it. Otherwise they stay as stored, flat.
  if (fills(shape, values.numel())) values = values.reshaped(shape);
  add_layer(r, name,
            Attributes{{keys::op, Op}, {"shape", shape}, {keys::np_tensor, std::move(values)}, {keys::output_shape, shape},
                       {"dtype", dtype}},
            {});
}

constexpr char kConstant[] = "constant";
constexpr char kVariable[] = "variable";

const HandlerRegistration registered{{"external", import_external},
                                     {"constant", import_stored<kConstant>},
                                     {"variable", import_stored<kVariable>}};

}  // namespace
}  // namespace ovm::ovm_frontend
