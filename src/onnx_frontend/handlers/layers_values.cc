// Value and activation layers: Constant, ConstantOfShape, Cast, Clip, Softmax,
// LeakyRelu, the custom TFL_HARD_SWISH, Identity and Mod. Values known at
// conversion time are computed here and kept under `np_tensor`.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/handlers/layers.h"
#include "onnx_frontend/importer.h"
#include "core/text.h"

namespace ovm::onnx_frontend {

namespace {

using namespace layers;

// Filling memory at conversion time past this many elements is no constant a
// model needs; refuse rather than exhaust memory.
constexpr int64_t kMaxFillElements = int64_t{1} << 26;

// A layer of its input's shape is held as its input is: without the leading 1
// of more than four extents, which `base_shape` keeps for the layers after it.
void keep_held_form(const Attributes& input, Attributes& layer) {
  if (const Value* base = input.find("base_shape")) layer.set("base_shape", *base);
}

Tensor float_scalar(float v) { return Tensor::from_bytes(DType::Float32, {1}, &v, sizeof v); }

void import_Constant(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  const onnx::TensorProto* tensor = nullptr;
  for (const onnx::TensorProto* t : attrs<const onnx::TensorProto*>(node, "value")) {
    // Each one is decoded, so a bad earlier value is still refused.
    r.tensor_value(*t, "the value of Constant '" + shown_name(name) + "'");
    tensor = t;
  }
  if (!tensor) refuse(r, node, "a Constant needs a tensor attribute \"value\"");
  DType dtype = onnx_type_at(tensor->data_type(), r.node_label(node) + ": its \"value\"");
  // A copy: the node need not live as long as the model (a node handed in on
  // its own is parsed into a temporary), so a view into it could dangle.
  Tensor value = r.tensor_value(*tensor, "the value of Constant '" + shown_name(name) + "'").copy();
  r.nxgraph->add_node(name, constant_layer(dtype, value.shape(), value));
}

void import_ConstantOfShape(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  const Attributes& input = r.input_layer(node, 0);
  const Value* given = input.find(keys::np_tensor);
  if (!given)
    throw ValueError("Unable to import ConstantOfShape, cannot determine shape. The shape '" +
        shown_name(node.input(0)) + "' " +
                     r.not_constant(node.input(0)));
  const Tensor& extents = given->as_tensor(keys::np_tensor);
  if (!dtype_is_integer(extents.dtype()) || extents.ndim() > 1)
    refuse(r, node, "the shape input must be a one-dimensional integer tensor");

  // ONNX's default fill is a float32 zero.
  DType dtype = DType::Float32;
  Tensor fill = Tensor::zeros(DType::Float32, {1});
  // Each one is decoded, so a bad earlier value is still refused.
  for (const onnx::TensorProto* t : attrs<const onnx::TensorProto*>(node, "value")) {
    dtype = onnx_type_at(t->data_type(), r.node_label(node) + ": its \"value\"");
    fill = r.tensor_value(*t, "the value of ConstantOfShape '" + shown_name(name) + "'");
  }
  if (fill.numel() != 1) refuse(r, node, "\"value\" must hold exactly one element");
  if (dtype == DType::String) refuse(r, node, "a string fill is not supported");

  IntList shape = ops::to_ints(extents);
  int64_t count = 1;
  for (int64_t& d : shape) {
    if (d == -1) d = r.batch;
    if (d < 0) refuse(r, node, "the shape " + shape_str(ops::to_ints(extents)) + " has a negative extent");
    if (d > 0 && count > kMaxFillElements / d) refuse(r, node, "the filled constant would be too large");
    count *= d;
  }
  Tensor value = ops::broadcast_to(fill.reshaped({}), shape);
  r.nxgraph->add_node(name, constant_layer(dtype, shape, value));
}

void import_Cast(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  const std::string& x = r.input_name(node, 0);
  const Attributes& input = r.nxgraph->attrs(x);
  Value datatype = input.at(keys::datatype);
  IntList shape = input.at(keys::output_shape).as_ints(keys::output_shape);
  // Each "to" is looked up, so an unknown earlier type is still refused.
  for (int64_t to : attrs<int64_t>(node, "to"))
    datatype = onnx_type_at(to, r.node_label(node) + ": its \"to\" type");

  std::optional<Tensor> folded;
  if (const Value* v = input.find(keys::np_tensor)) {
    const Tensor& t = v->as_tensor(keys::np_tensor);
    const DType to = datatype.as_dtype(keys::datatype);
    if ((t.dtype() == DType::String) != (to == DType::String))
      refuse(r, node, "a value cannot be cast between " + std::string(dtype_name(t.dtype())) + " and " +
                          std::string(dtype_name(to)));
    folded = ops::astype(t, to);
  }
  r.nxgraph->add_node(name, Attributes{{keys::op, "cast"},
                                       {keys::x, x},
                                       {keys::datatype, datatype},
                                       {keys::format, "none"},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(x, name);
  keep_held_form(input, r.nxgraph->attrs(name));
  if (folded) r.nxgraph->attrs(name).set(keys::np_tensor, *folded);
}

void import_Clip(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  const std::string& x = r.input_name(node, 0);
  const Attributes& input = r.nxgraph->attrs(x);
  Value datatype = input.at(keys::datatype);
  Value format = input.at(keys::format);
  IntList shape = input.at(keys::output_shape).as_ints(keys::output_shape);

  // A bound that is not given is infinite; it becomes a constant of its own so
  // that `min` and `max` always name layers.
  std::optional<float> lo, hi;
  std::string min_name = name + "_ov_min", max_name = name + "_ov_max";
  bool make_min = true, make_max = true;
  if (node.input_size() == 1) {
    lo = attr<float>(node, "min");
    hi = attr<float>(node, "max");
    if (!lo) console::print("WARNING: attribute min not detected. Using default values of negative infinity.");
    if (!hi) console::print("WARNING: attribute max not detected. Using default values of positive infinity.");
  } else {
    if (const std::string* given = optional_input(r, node, 1)) {
      min_name = *given;
      make_min = false;
    }
    if (const std::string* given = optional_input(r, node, 2)) {
      max_name = *given;
      make_max = false;
    }
  }
  const float inf = std::numeric_limits<float>::infinity();
  if (make_min)
    r.nxgraph->add_node(min_name, constant_layer(DType::Float32, IntList{1}, float_scalar(lo.value_or(-inf))));
  if (make_max)
    r.nxgraph->add_node(max_name, constant_layer(DType::Float32, IntList{1}, float_scalar(hi.value_or(inf))));
  r.nxgraph->add_node(name, Attributes{{keys::op, "clip"},
                                       {keys::input, x},
                                       {"min", min_name},
                                       {"max", max_name},
                                       {keys::datatype, datatype},
                                       {keys::format, format},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(x, name);
  r.nxgraph->add_edge(min_name, name);
  r.nxgraph->add_edge(max_name, name);
  keep_held_form(input, r.nxgraph->attrs(name));
}

// --- activations --------------------------------------------------------------------------

void import_Softmax(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  const std::string& x = r.input_name(node, 0);
  const Attributes& input = r.nxgraph->attrs(x);
  Value datatype = input.at(keys::datatype);
  Value format = input.at(keys::format);
  // The axis counts on the whole shape; an input held without its leading 1
  // (more than four extents) gives a layer of the same form.
  IntList shape = ONNXImporter::full_shape(input);
  const int64_t rank = static_cast<int64_t>(shape.size());
  // Before operator set 13 the input is seen as a matrix whose rows start at
  // `axis` (default 1): the softmax runs over every axis from there on. From 13
  // on it runs over `axis` alone (default -1).
  const bool flattens = r.opset_version().value_or(13) < 13;
  int64_t axis = attr<int64_t>(node, "axis", flattens ? 1 : -1);
  if (axis < -rank || axis >= rank)
    refuse(r, node, "\"axis\" " + std::to_string(axis) + " is outside a " + std::to_string(rank) +
                        "-dimensional input");
  if (axis < 0) axis += rank;
  IntList axes{axis};
  if (flattens)
    for (int64_t k = axis + 1; k < rank; ++k) axes.push_back(k);
  r.nxgraph->add_node(name, Attributes{{keys::op, "softmax"},
                                       {keys::x, x},
                                       {"axes", axes},
                                       {keys::datatype, datatype},
                                       {keys::format, format},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(x, name);
  if (input.contains("base_shape")) {
    if (axis == 0)
      refuse(r, node, "\"axis\" 0 is the leading extent 1 of a " + std::to_string(rank) +
                          "-dimensional input, which the reader holds without it; trim the model before this node");
    r.apply_five_dim_rule(name);
    for (int64_t& a : axes) --a;
    r.nxgraph->attrs(name).set("axes", axes);
  }
}

void import_LeakyRelu(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  const std::string& x = r.input_name(node, 0);
  const Attributes& input = r.nxgraph->attrs(x);
  Value datatype = input.at(keys::datatype);
  Value format = input.at(keys::format);
  IntList shape = input.at(keys::output_shape).as_ints(keys::output_shape);
  const double alpha = attr<double>(node, "alpha", 0.01);
  r.nxgraph->add_node(name, Attributes{{keys::op, "leaky_relu"},
                                       {keys::x, x},
                                       {"alpha", alpha},
                                       {keys::datatype, datatype},
                                       {keys::format, format},
                                       {keys::output_shape, shape}});
  r.nxgraph->add_edge(x, name);
  keep_held_form(input, r.nxgraph->attrs(name));
}

// x * relu6(x + 3) / 6: float32 inputs as a chain of primitive layers, other
// element types as one hard swish layer.
void import_TFL_HARD_SWISH(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  const std::string& x = r.input_name(node, 0);
  const Attributes& input = r.nxgraph->attrs(x);
  IntList shape = input.at(keys::output_shape).as_ints(keys::output_shape);
  Value datatype = input.at(keys::datatype);
  Value format = input.at(keys::format);
  LayerGraph& g = *r.nxgraph;
  if (datatype.as_dtype(keys::datatype) != DType::Float32) {
    g.add_node(name, Attributes{{keys::op, "swish"},
                                {keys::x, x},
                                {"hard", 1},
                                {"beta", 1},
                                {keys::datatype, datatype},
                                {keys::format, format},
                                {keys::output_shape, shape}});
    g.add_edge(x, name);
    return;
  }
  auto constant = [&](const std::string& layer, float v) {
    g.add_node(layer, Attributes{{keys::op, "constant"},
                                 {keys::output_shape, IntList{1}},
                                 {keys::datatype, datatype},
                                 {keys::format, "none"},
                                 {keys::np_tensor, float_scalar(v)}});
  };
  auto compute = [&](const std::string& layer, const char* op, const std::string& a, const std::string* b) {
    Attributes attrs{{keys::op, op}, {keys::x, a}};
    if (b) attrs.set(keys::y, *b);
    attrs.set(keys::output_shape, shape);
    attrs.set(keys::format, format);
    attrs.set(keys::datatype, datatype);
    g.add_node(layer, attrs);
    g.add_edge(a, layer);
    if (b) g.add_edge(*b, layer);
  };
  const std::string three = name + "_ov_3", plus3 = name + "_ov_plus_3", relu6 = name + "_ov_relu6",
                    six = name + "_ov_6", div6 = name + "_ov_div6";
  constant(three, 3.0f);
  compute(plus3, "add", x, &three);
  compute(relu6, "relu6", plus3, nullptr);
  constant(six, 6.0f);
  compute(div6, "div", relu6, &six);
  compute(name, "mul", x, &div6);
}

// --- Identity and Mod ----------------------------------------------------------------------

void import_Identity(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  const std::string& x = r.input_name(node, 0);
  const Attributes& input = r.nxgraph->attrs(x);
  if (name == x) refuse(r, node, "the output has the input's name");

  // A duplicate of a model input would be an input the reader does not list,
  // and the original could be pruned away; a shape-keeping reshape of the input
  // reads the same values and keeps the input in use.
  if (input.op() == "external") {
    r.nxgraph->add_node(name, Attributes{{keys::op, "reshape"},
                                         {keys::input, x},
                                         {keys::datatype, input.at(keys::datatype)},
                                         {keys::format, input.at(keys::format)},
                                         {keys::output_shape, input.at(keys::output_shape)}});
    r.nxgraph->add_edge(x, name);
    keep_held_form(input, r.nxgraph->attrs(name));
    return;
  }

  // Lists are values already; arrays are handles and are copied so that the
  // two layers never share storage.
  Attributes copy;
  for (const auto& [key, value] : input)
    copy.set(key, value.is<Tensor>() ? Value(value.as_tensor().copy()) : value);
  std::vector<std::string> producers = r.nxgraph->predecessors(x);
  r.nxgraph->add_node(name, copy);
  for (const std::string& p : producers) r.nxgraph->add_edge(p, name);
}

void import_Mod(ONNXImporter& r, const onnx::NodeProto& node) {
  const std::string& name = r.output_name(node, 0);
  r.input_name(node, 1);
  const Tensor& a = r.constant_input(node, 0, "A");
  const Tensor& b = r.constant_input(node, 1, "B");
  const bool fmod = attr<int64_t>(node, "fmod", 0) != 0;
  auto numeric = [](DType t) { return dtype_is_integer(t) || dtype_is_float(t) || t == DType::Bool; };
  if (!numeric(a.dtype()) || !numeric(b.dtype())) refuse(r, node, "Mod needs real-valued inputs");

  Shape out_shape = ops::broadcast_shapes(a.shape(), b.shape());
  if (shape_numel(out_shape) > kMaxFillElements) refuse(r, node, "the folded value would be too large");
  Tensor da = ops::broadcast_to(a, out_shape), db = ops::broadcast_to(b, out_shape);
  // The remainder keeps the operands' element type (ONNX gives both the same one).
  const DType type = ops::promote_types(a.dtype(), b.dtype());
  const bool integral = !dtype_is_float(type);
  const int64_t n = shape_numel(out_shape);
  std::vector<int64_t> ints;
  std::vector<double> reals;
  if (integral)
    ints.resize(static_cast<size_t>(n));
  else
    reals.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (type == DType::UInt64) {
      // Read through int64, which wraps; the unsigned values come back exactly.
      const auto p = static_cast<uint64_t>(da.get_int(i)), q = static_cast<uint64_t>(db.get_int(i));
      if (q == 0) refuse(r, node, "division by zero");
      ints[i] = static_cast<int64_t>(p % q);
    } else if (integral) {
      const int64_t p = da.get_int(i), q = db.get_int(i);
      if (q == 0) refuse(r, node, "division by zero");
      if (q == -1) {  // INT64_MIN % -1 would overflow
        ints[i] = 0;
        continue;
      }
      int64_t m = p % q;
      // Floored modulo takes the divisor's sign; fmod keeps the dividend's.
      if (!fmod && m != 0 && ((m < 0) != (q < 0))) m += q;
      ints[i] = m;
    } else {
      const double p = da.get_double(i), q = db.get_double(i);
      double m = std::fmod(p, q);
      // As NumPy's mod: a zero remainder takes the divisor's sign too.
      if (!fmod) m = m != 0 && ((m < 0) != (q < 0)) ? m + q : m == 0 ? std::copysign(0.0, q) : m;
      reals[i] = m;
    }
  }
  // An operand without axes folds to a one-element list, as shapes are held.
  if (out_shape.empty()) out_shape = {1};
  Tensor value = (integral ? ops::from_ints(ints, type) : ops::from_reals(reals, type)).reshaped(out_shape);
  r.nxgraph->add_node(name, constant_layer(type, out_shape, value));
}

const HandlerRegistration registered{
    {"Constant", import_Constant},
    {"ConstantOfShape", import_ConstantOfShape},
    {"Cast", import_Cast},
    {"Clip", import_Clip},
    {"Softmax", import_Softmax},
    {"LeakyRelu", import_LeakyRelu},
    {"TFL_HARD_SWISH", import_TFL_HARD_SWISH},
    {"Identity", import_Identity},
    {"Mod", import_Mod},
};

}  // namespace

}  // namespace ovm::onnx_frontend
