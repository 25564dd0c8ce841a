// Source layers: model inputs, literal constants and stored variables.
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "core/keys.h"
#include "core/tensor_ops.h"
#include "nnef_frontend/dispatch.h"
#include "core/text.h"

namespace ovm::nnef_frontend {

namespace {

IntList shape_attrib(const Operation& op) {
  // An empty list passes as the shape of a scalar. A list with a real in it, such as [2, 3.0], is
  // stored as reals and is refused here.
  Value v = op.required_attrib("shape").to_value("shape");
  if (!v.is<IntList>()) throw TypeError(op.name + " shape must be a list of integers");
  return v.as_ints();
}

int64_t checked_numel(const IntList& shape, const std::string& what) {
  int64_t n = 1;
  for (int64_t e : shape) {
    if (e < 0) throw ValueError(what + " has a negative extent: " + int_list_text(shape));
    // Dividing the limit avoids an overflow that multiplying first could cause. For {2^20, 2^21},
    // n is 2^20 and the limit 2^40 / 2^21 is 2^19, so the shape is refused. A zero extent skips
    // the division and makes the count 0; an empty shape counts 1.
    if (e != 0 && n > (int64_t{1} << 40) / e) throw ValueError(what + " is too large: " + int_list_text(shape));
    n *= e;
  }
  return n;
}

// The element type of an NNEF type name.
DType nnef_type(const std::string& name) {
  if (name == "integer") return DType::Int32;
  if (name == "logical") return DType::Bool;
  if (name == "scalar") return DType::Float32;
  throw AssertionError("Unknown nnef dtype: " + name);
}

std::mt19937_64& generator() {
  // One generator serves the whole process and is seeded once from the system, so the made-up
  // weights differ from run to run.
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

Tensor random_tensor(const std::string& dtype, const IntList& shape, const std::string& name) {
  DType t = nnef_type(dtype);
  // The count is checked before the tensor is allocated, so an oversized shape is refused without
  // asking for the memory.
  const int64_t n = checked_numel(shape, "variable " + shown_name(name));
  Tensor out = Tensor::zeros(t, shape);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  switch (t) {
    case DType::Int32: {
      // Both bounds are included, so the draws run from 0 to 254.
      std::uniform_int_distribution<int32_t> draw(0, 254);
      auto* p = out.mutable_data_as<int32_t>();
      for (int64_t k = 0; k < n; ++k) p[k] = draw(generator());
      break;
    }
    case DType::Bool: {
      auto* p = out.mutable_data_as<bool>();
      for (int64_t k = 0; k < n; ++k) p[k] = static_cast<float>(unit(generator())) > 0.5f;
      break;
    }
    // nnef_type gives Int32, Bool or Float32, so this branch handles Float32.
    default: {
      auto* p = out.mutable_data_as<float>();
      // float32 rounding may reach 1.0 from just below it; stay in [0, 1).
      for (int64_t k = 0; k < n; ++k) p[k] = std::min(static_cast<float>(unit(generator())), 0x1.fffffep-1f);
      break;
    }
  }
  return out;
}

// 64-bit element types narrowed to their 32-bit kin.
DType narrowed(DType t) {
  switch (t) {
    case DType::Float64: return DType::Float32;
    case DType::Int64: return DType::Int32;
    case DType::UInt64: return DType::UInt32;
    default: return t;
  }
}

// The stored file of a variable's label, for messages.
std::string stored_file(const NNEFImporter& r, const Value& label) {
  // A label of conv1/filter names conv1/filter.dat inside the model directory; a label that is not
  // a string shows as "?.dat" so the message can still be built.
  const std::string file = (label.is_string() ? label.as_string() : std::string("?")) + ".dat";
  return r.model_path.empty() ? file : (std::filesystem::path(r.model_path) / file).string();
}

void import_external(NNEFImporter& r, const Operation& op) {
  IntList shape = shape_attrib(op);
  r.add_layer(op.output("output"), Attributes{{keys::op, "external"}, {"shape", shape}, {keys::output_shape, shape}}, {});
}

void import_constant(NNEFImporter& r, const Operation& op) {
  const std::string& name = op.output("output");
  IntList shape = shape_attrib(op);
  const Arg& value = op.required_attrib("value");
  // A lone value is treated as a list of one, so both ways of writing it share the code below.
  std::vector<Arg> items = value.kind == Arg::Kind::List ? value.items : std::vector<Arg>{value};
  const int64_t n = checked_numel(shape, "constant " + name);
  // One value fills the whole shape; otherwise the counts must agree, so {2,3} takes 1 or 6
  // values.
  if (items.size() != 1 && static_cast<int64_t>(items.size()) != n)
    throw ValueError("constant " + name + " lists " + std::to_string(items.size()) + " values for the shape " +
                     int_list_text(shape));
  std::vector<double> reals;
  // This also checks the items for the integer case: text among the values throws before any
  // tensor is built.
  for (const Arg& a : items) reals.push_back(a.number("constant value"));
  Tensor t = Tensor::zeros(DType::Float64, shape);
  auto* p = t.mutable_data_as<double>();
  for (int64_t k = 0; k < n; ++k) p[k] = reals.size() == 1 ? reals[0] : reals[static_cast<size_t>(k)];
  // Integers take the exact route: a double would round large int32 values.
  DType type = nnef_type(op.dtype.empty() ? "scalar" : op.dtype);
  // A constant without a dtype is a scalar and takes the other branch. Here an integer item is
  // read straight from its field, and a real one loses its fraction, so 2.7 becomes 2.
  if (type == DType::Int32) {
    Tensor ints = Tensor::zeros(DType::Int32, shape);
    auto* q = ints.mutable_data_as<int32_t>();
    for (int64_t k = 0; k < n; ++k) {
      const Arg& a = items.size() == 1 ? items[0] : items[static_cast<size_t>(k)];
      q[k] = static_cast<int32_t>(a.kind == Arg::Kind::Int ? a.i : static_cast<int64_t>(a.number("constant value")));
    }
    t = ints;
  } else {
    t = ops::astype(t, type);
  }
  r.add_layer(name, Attributes{{keys::op, "constant"}, {"shape", shape}, {keys::np_tensor, t}, {keys::output_shape, shape}}, {});
}

void import_variable(NNEFImporter& r, const Operation& op) {
  const std::string& name = op.output("output");
  Value label = op.required_attrib("label").to_value("label");
  IntList shape = shape_attrib(op);
  auto it = r.graph.tensors.find(name);
  // The entry is needed even without weights, because the type of the random values comes from it.
  if (it == r.graph.tensors.end()) throw KeyError("'" + shown_name(name) + "'");
  Tensor data;
  if (r.with_weights) {
    if (!it->second.data) throw ValueError("variable " + shown_name(name) + " has no stored data");
    data = *it->second.data;
    // The stored file is untrusted: its extents must be the declared ones.
    if (data.shape() != shape)
      throw ValueError("variable " + shown_name(name) + " stores a tensor of shape " + int_list_text(data.shape()) +
                       " but declares " + int_list_text(shape));
    // Half precision widens exactly; logical values have no type the file holds.
    if (data.dtype() == DType::Bool)
      throw ValueError("variable " + shown_name(name) + " (file " + stored_file(r, label) +
                       ") holds logical values, which the converter does not read; store it as scalar");
    // Stored data ends up at 32 bits or less: Float16 widens to Float32, Float64 and Int64 narrow,
    // and smaller integers stay as they are.
    DType t = data.dtype() == DType::Float16 ? DType::Float32 : narrowed(data.dtype());
    if (t != data.dtype()) data = ops::astype(data, t);
  } else {
    data = random_tensor(it->second.dtype, shape, name);
  }
  // A scalar becomes a one-element tensor of shape {1}. This has to follow the comparison with the
  // stored shape, which uses the shape as declared.
  if (shape.empty()) {
    shape = {1};
    data = data.reshaped({1});
  }
  // np_dtype is taken from data after the conversion, so it matches the tensor stored beside it.
  r.add_layer(name,
              Attributes{{keys::op, "constant"},
                         {"label", label},
                         {"shape", shape},
                         {"np_dtype", data.dtype()},
                         {keys::np_tensor, data},
                         {keys::output_shape, shape}},
              {});
}

// The object exists for its constructor, which enters these handlers in the table before dispatch
// looks them up.
const HandlerRegistration registered{
    {"external", import_external}, {"constant", import_constant}, {"variable", import_variable}};

}  // namespace

}  // namespace ovm::nnef_frontend
