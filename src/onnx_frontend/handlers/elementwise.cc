// Element-wise handlers: Exp, Log, Relu, Sigmoid, Tanh through import_unary and
// Add, Sub, Mul, Div, Pow through import_binary. Neither reads node attributes.
#include "onnx_frontend/handlers/elementwise.h"

#include <algorithm>
#include <optional>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/text.h"
#include "onnx/onnx_pb.h"

namespace ovm::onnx_frontend {

namespace {

// Folding materialises the broadcast sum; past this many elements the `add` is
// left for the runtime to compute rather than filling memory at conversion time.
constexpr int64_t kMaxFoldElements = int64_t{1} << 24;

}  // namespace

// Both shapes are right-aligned and each axis is settled on its own: [2, 3, 1] with [4] is read as
// [2, 3, 1] with [1, 1, 4] and gives [2, 3, 4]. An empty shape acts as a scalar and yields the
// other shape.
IntList calc_binary_shape(const IntList& x, const IntList& y) {
  // NumPy's broadcasting, from the last axis; a missing axis counts as 1 and an
  // unknown extent (-1) takes the other operand's known one.
  const size_t nd = std::max(x.size(), y.size());
  IntList out(nd);
  for (size_t i = 0; i < nd; ++i) {
    // Output axis i maps to operand axis i - (nd - size). The test for a missing leading axis must
    // come first, because the subtraction is unsigned and would wrap to a huge index.
    const int64_t dx = i < nd - x.size() ? 1 : x[i - (nd - x.size())];
    const int64_t dy = i < nd - y.size() ? 1 : y[i - (nd - y.size())];
    // An unknown extent against 1 stays unknown: -1 with 1 leaves through this branch as -1, and 1
    // with -1 through the next one. Only an extent above 1, or 0, replaces the -1, so -1 with 5
    // gives 5.
    if (dx == dy || dy == 1)
      out[i] = dx;
    else if (dx == 1 || dx < 0)
      out[i] = dy;
    else if (dy < 0)
      out[i] = dx;
    else
      throw ValueError("the operands of shapes " + int_list_text(x) + " and " + int_list_text(y) +
                       " do not broadcast: on each axis their extents must be equal or one of them 1");
  }
  return out;
}

// The shape arithmetic knows nothing of the node, so its error is caught here and thrown again
// with the node's label in front.
IntList binary_shape(const ONNXImporter& reader, const onnx::NodeProto& node, const IntList& x, const IntList& y) {
  try {
    return calc_binary_shape(x, y);
  } catch (const ValueError& e) {
    throw ValueError(reader.node_label(node) + ": " + e.what());
  }
}

Value binary_format(const Attributes& x_layer, const Attributes& y_layer, const IntList& x, const IntList& y,
                    const IntList& shape) {
  // This test reads the shape recorded in x's layer, whereas the test below uses the full shapes
  // passed in. When it matches, x's layout wins whatever y carries.
  if (x_layer.at(keys::output_shape).as_ints(keys::output_shape) == shape) return x_layer.at(keys::format);
  // Broadcast on both sides, the result is neither operand's shape: it keeps the
  // layout of the operand that has one.
  const Value& fy = y_layer.at(keys::format);
  // For [4, 1] with [1, 5] the result [4, 5] matches neither operand, so a y tagged "none" gives
  // way to x's layout. If y has a layout of its own, or already has the result's shape, y's tag is
  // used.
  if (x != shape && y != shape && fy.is_string() && fy.as_string() == "none") return x_layer.at(keys::format);
  return fy;
}

void import_unary(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op) {
  const std::string& name = reader.output_name(node, 0);
  const std::string& x = reader.input_name(node, 0);
  const Attributes& input = reader.nxgraph->attrs(x);
  // Datatype, format and shape are copied out before add_node, since `input` refers to a record
  // inside the graph being changed.
  Value datatype = input.at(keys::datatype);
  Value format = input.at(keys::format);
  IntList shape = ONNXImporter::full_shape(input);
  reader.nxgraph->add_node(name, Attributes{{keys::op, std::string(op)},
                                            {keys::x, x},
                                            {keys::datatype, datatype},
                                            {keys::format, format},
                                            {keys::output_shape, shape}});
  reader.nxgraph->add_edge(x, name);
  // The rule is given only the layer's name, so the layer has to be in the graph by now.
  reader.apply_five_dim_rule(name);
}

void import_binary(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op) {
  const std::string& name = reader.output_name(node, 0);
  const std::string& x = reader.input_name(node, 0);
  const Attributes& x_layer = reader.nxgraph->attrs(x);
  IntList x_shape = ONNXImporter::full_shape(x_layer);
  const std::string& y = reader.input_name(node, 1);
  const Attributes& y_layer = reader.nxgraph->attrs(y);
  IntList y_shape = ONNXImporter::full_shape(y_layer);

  // The result takes x's datatype; y's is not compared with it.
  Value datatype = x_layer.at(keys::datatype);
  // Operands that do not broadcast throw here, before add_node, so a refused node adds no layer.
  IntList shape = binary_shape(reader, node, x_shape, y_shape);
  Value format = binary_format(x_layer, y_layer, x_shape, y_shape, shape);
  // Both tensors are set together or not at all, which is why testing sum_x alone is enough later.
  // Holding them here avoids using vx and vy, which point into graph records, after the graph has
  // changed.
  std::optional<Tensor> sum_x, sum_y;
  if (op == "add") {
    const Value* vx = x_layer.find(keys::np_tensor);
    const Value* vy = y_layer.find(keys::np_tensor);
    if (vx && vy) {
      sum_x = vx->as_tensor(keys::np_tensor);
      sum_y = vy->as_tensor(keys::np_tensor);
    }
  }

  reader.nxgraph->add_node(name, Attributes{{keys::op, std::string(op)},
                                            {keys::x, x},
                                            {keys::y, y},
                                            {keys::datatype, datatype},
                                            {keys::format, format},
                                            {keys::output_shape, shape}});
  reader.nxgraph->add_edge(x, name);
  reader.nxgraph->add_edge(y, name);
  reader.apply_five_dim_rule(name);

  if (sum_x) {
    Shape out = ops::broadcast_shapes(sum_x->shape(), sum_y->shape());
    // The size is checked before adding because small operands can broadcast to a large result:
    // [4096, 1] with [1, 4096] gives exactly 16,777,216 elements and is still folded, while [4097,
    // 1] with [1, 4096] is not. The layer stays an "add" either way; folding only attaches the
    // value.
    if (shape_numel(out) <= kMaxFoldElements)
      reader.nxgraph->attrs(name).set(keys::np_tensor, ops::add(*sum_x, *sum_y));
  }
}

namespace {

// The operator handlers call the generic ones by name, so a replacement runs.
void binary(ONNXImporter& r, const onnx::NodeProto& n, std::string_view op) {
  // An unset hook, or one returning false, falls through to the built-in handler; true means the
  // node is already dealt with. Code calling import_binary directly bypasses the hook.
  if (!r.method_override || !r.method_override("import_binary", n, op)) import_binary(r, n, op);
}
void unary(ONNXImporter& r, const onnx::NodeProto& n, std::string_view op) {
  if (!r.method_override || !r.method_override("import_unary", n, op)) import_unary(r, n, op);
}

void import_Add(ONNXImporter& r, const onnx::NodeProto& n) { binary(r, n, "add"); }
void import_Sub(ONNXImporter& r, const onnx::NodeProto& n) { binary(r, n, "sub"); }
void import_Mul(ONNXImporter& r, const onnx::NodeProto& n) { binary(r, n, "mul"); }
void import_Div(ONNXImporter& r, const onnx::NodeProto& n) { binary(r, n, "div"); }
void import_Pow(ONNXImporter& r, const onnx::NodeProto& n) { binary(r, n, "pow"); }
void import_Exp(ONNXImporter& r, const onnx::NodeProto& n) { unary(r, n, "exp"); }
void import_Log(ONNXImporter& r, const onnx::NodeProto& n) { unary(r, n, "log"); }
void import_Relu(ONNXImporter& r, const onnx::NodeProto& n) { unary(r, n, "relu"); }
void import_Sigmoid(ONNXImporter& r, const onnx::NodeProto& n) { unary(r, n, "sigmoid"); }
void import_Tanh(ONNXImporter& r, const onnx::NodeProto& n) { unary(r, n, "tanh"); }

// This namespace-scope object is constructed during static initialisation, so nothing here calls
// it. A new operator needs a handler above and an entry in this table.
const HandlerRegistration registered{
    {"Add", import_Add},   {"Sub", import_Sub},   {"Mul", import_Mul},   {"Div", import_Div},
    {"Pow", import_Pow},   {"Exp", import_Exp},   {"Log", import_Log},   {"Relu", import_Relu},
    {"Sigmoid", import_Sigmoid}, {"Tanh", import_Tanh},
};

}  // namespace

}  // namespace ovm::onnx_frontend
