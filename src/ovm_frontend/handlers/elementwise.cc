// Element-wise layers: the four binary operations, the one-input activations and
// unary math, and softmax.
#include "core/keys.h"
#include "ovm_frontend/importer.h"

namespace ovm::ovm_frontend {
namespace {

// Input 0 becomes x and input 1 becomes y. The order matters for sub and div, where swapping them
// would change the result. Both names are passed twice: as attributes of the record and as the
// producer list.
template <const char* Op>
void import_binary(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  const std::string& x = r.input_name(layer, 0);
  const std::string& y = r.input_name(layer, 1);
  add_layer(r, name, Attributes{{keys::op, Op}, {keys::x, x}, {keys::y, y}, {keys::output_shape, std::move(shape)}}, {x, y});
}

// For layers that need nothing beyond their input: no parameter is read, so Op alone tells these
// records apart.
template <const char* Op>
void import_unary(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  const std::string& x = r.input_name(layer, 0);
  add_layer(r, name, Attributes{{keys::op, Op}, {keys::x, x}, {keys::output_shape, std::move(shape)}}, {x});
}

void import_rsqrt(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  const std::string& x = r.input_name(layer, 0);
  const fmt::Tensor& p = r.param(layer, 0);
  // Rejects both an absent vector and an empty one, so that reading element 0 below stays in
  // range.
  if (!p.data_f32() || p.data_f32()->size() == 0) r.refuse(layer, "has an epsilon parameter without float32 data");
  // Widening float to double is exact and keeps float32 rounding: a stored 0.001f becomes about
  // 0.00100000005, not 0.001.
  double epsilon = p.data_f32()->Get(0);
  add_layer(r, name, Attributes{{keys::op, "rsqrt"}, {keys::x, x}, {keys::epsilon, epsilon}, {keys::output_shape, std::move(shape)}},
            {x});
}

void import_softmax(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  const std::string& x = r.input_name(layer, 0);
  // The axes are the extents of parameter 0, not its data: a parameter of shape [1] means axis 1.
  IntList axes = r.param_shape(layer, r.param(layer, 0));
  add_layer(r, name,
            Attributes{{keys::op, "softmax"}, {keys::x, x}, {"axes", std::move(axes)}, {keys::output_shape, std::move(shape)}},
            {x});
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char kAdd[] = "add", kSub[] = "sub", kMul[] = "mul", kDiv[] = "div";
constexpr char kAbs[] = "abs", kSqrt[] = "sqrt", kSigmoid[] = "sigmoid", kTanh[] = "tanh", kRelu[] = "relu",
               kRelu6[] = "relu6";

const HandlerRegistration registered{
    {"add", import_binary<kAdd>},         {"sub", import_binary<kSub>},   {"mul", import_binary<kMul>},
    {"div", import_binary<kDiv>},         {"abs", import_unary<kAbs>},    {"sqrt", import_unary<kSqrt>},
    {"rsqrt", import_rsqrt},              {"sigmoid", import_unary<kSigmoid>}, {"tanh", import_unary<kTanh>},
    {"relu", import_unary<kRelu>},        {"relu6", import_unary<kRelu6>}, {"softmax", import_softmax}};

}  // namespace
}  // namespace ovm::ovm_frontend
