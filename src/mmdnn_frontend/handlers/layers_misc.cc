// Matrix products, max pooling with argmax and TensorFlow constants.
#include <algorithm>
#include <cstring>

#include "core/console.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/text.h"
#include "mmdnn_frontend/dispatch.h"
#include "mmdnn_frontend/handlers/layers.h"

namespace ovm::mmdnn_frontend {

namespace {

using namespace layers;


// A transposed A is only recorded as a flag, whereas a transposed constant B may be rewritten in
// the graph and its flag cleared. The shape check and the new layer both use the flags as they
// stand after that step.
void import_MatMul(MMdnnImporter& r, const IRNode& n) {
  const std::string name = n.name();
  Attributes& node_a = r.get_node_from_graph(n, 0);
  const std::string a_name = r.gen_name(r.get_dnn_node_input(n, 0));
  Attributes& node_b = r.get_node_from_graph(n, 1);
  const std::string b_name = r.gen_name(r.get_dnn_node_input(n, 1));
  const bool tr_a = attr_b(n, "transpose_a");
  // Not const: it turns false once the constant itself holds the transposed values, which keeps B
  // from being transposed twice.
  bool tr_b = attr_b(n, "transpose_b");

  // A constant B is turned once into the orientation it is multiplied in. It is
  // left alone when this node ran before (its layer already takes the turned
  // constant) or when other layers read the constant as it is.
  if (tr_b && node_b.op() == "constant") {
    // The node still asks for a transposed B, so an existing matmul layer on the same constant
    // with transposeB false shows that the constant was turned earlier. If that earlier run had
    // left the constant alone, its layer would say true.
    bool done = false;
    if (r.nxgraph->has_node(name)) {
      const Attributes& mine = r.nxgraph->attrs(name);
      const Value* b = mine.find(keys::B);
      const Value* t = mine.find("transposeB");
      done = mine.op() == "matmul" && b && b->is_string() && b->as_string() == b_name && t && t->is_bool() &&
             !t->as_bool();
    }
    bool shared = false;
    // An edge to this very node, left by an earlier run, does not count as sharing.
    for (const auto& s : r.nxgraph->successors(b_name)) shared |= s != name;
    if (done) {
      tr_b = false;
    } else if (!shared) {
      // A reference into node_b, so the turned copy must be complete before set replaces the
      // tensor it points to.
      const Tensor& value = node_b.at(keys::np_tensor).as_tensor(keys::np_tensor);
      if (value.ndim() != 2) throw ValueError("axes don't match array");
      Tensor turned = ops::transpose(value, {1, 0});
      IntList extents = turned.shape();
      node_b.set(keys::np_tensor, std::move(turned));
      // The tensor and both shape entries change together, because the check below reads
      // output_shape. A stored [10, 64] becomes [64, 10] and then fits an A of [32, 64].
      node_b.set(keys::output_shape, extents);
      node_b.set("shape", extents);
      tr_b = false;
    }
  }

  // Read only now, so that a B turned above shows its new extents.
  const IntList a = output_shape_of(node_a, a_name);
  const IntList b = output_shape_of(node_b, b_name);
  bool ok = a.size() > 1 && b.size() > 1;
  // The inner extent is A's second and B's first, or the other one of each where the flag is set.
  // The rank test before it keeps these indexes within the lists.
  if (ok) ok = a[tr_a ? 0 : 1] == b[tr_b ? 1 : 0];
  if (!ok) {
    console::print("node_a shape" + int_list_text(a) + " node_b shape" + int_list_text(b));
    console::print(tr_a ? "True" : "False");
    // This throws, so the code below can rely on matching shapes of at least two extents.
    shape_failure(r, name, {a_name, b_name}, "Inner dimensions of the matrix product do not match");
  }
  IntList as = a, bs = b;
  // Reversing the extents gives the shape after the transpose. A of [64, 32] with transposeA and B
  // of [64, 10] become [32, 64] and [64, 10]; dropping A's last extent and adding B's from index 1
  // gives [32, 10].
  if (tr_a) std::reverse(as.begin(), as.end());
  if (tr_b) std::reverse(bs.begin(), bs.end());
  IntList out(as.begin(), as.end() - 1);
  for (size_t i = as.size() - 1; i < bs.size(); ++i) out.push_back(bs[i]);
  r.nxgraph->add_node(name, Attributes{{keys::op, "matmul"},
                                       {keys::A, a_name},
                                       {keys::B, b_name},
                                       {"transposeA", tr_a},
                                       {"transposeB", tr_b},
                                       {keys::output_shape, out}});
  r.nxgraph->add_edge(a_name, name);
  r.nxgraph->add_edge(b_name, name);
}

// Output extents and (before, after) paddings of the spatial axes, with the
// SAME and VALID rules of TensorFlow's pooling.
std::pair<IntList, std::vector<std::pair<int64_t, int64_t>>> calc_hw_shape(const IntList& in, const IntList& size,
                                                                            const IntList& dilation,
                                                                            const IntList& stride,
                                                                            const std::string& padding) {
  if (in.size() != 2 || size.size() != 2 || dilation.size() != 2 || stride.size() != 2)
    throw ValueError("pooling window, dilation and stride need a height and a width entry");
  IntList out;
  std::vector<std::pair<int64_t, int64_t>> pads;
  for (size_t i = 0; i < 2; ++i) {
    // The upper limits on size and dilation keep their product below 2^62, so the window computed
    // next cannot overflow. A stride below 1 has to be refused because both padding modes divide
    // by it.
    if (size[i] < 1 || dilation[i] < 1 || stride[i] < 1 || in[i] < 0 || size[i] > (int64_t{1} << 31) ||
        dilation[i] > (int64_t{1} << 31))
      throw ValueError("pooling window, dilation and stride must be positive");
    // The span covered by a dilated window: 3 entries with dilation 2 cover 5 positions.
    const int64_t window = (size[i] - 1) * dilation[i] + 1;
    if (padding == "SAME") {
      // ceil(in / stride) and the padding that reaches it, without the
      // overflow of in + stride - 1 for extents near the 64-bit limit.
      const int64_t o = in[i] / stride[i] + (in[i] % stride[i] != 0);
      // For 8 inputs, window 3 and stride 2, o is 4 and total is (6 - 8) + 3 = 1. The result is
      // held at 0 because a window shorter than the stride can make it negative.
      const int64_t total = std::max<int64_t>(((o - 1) * stride[i] - in[i]) + window, 0);
      out.push_back(o);
      // An odd total puts the extra element after the data, so 1 splits into (0, 1) and 2 into (1,
      // 1).
      pads.emplace_back(total / 2, total - total / 2);
    } else if (padding == "VALID") {
      // 8 inputs with window 3 and stride 2 give 5 / 2 + 1 = 3. The test for a window that does
      // not fit is needed because integer division rounds toward zero: 2 inputs would give -1 / 2
      // + 1 = 1 instead of 0.
      out.push_back(in[i] >= window ? (in[i] - window) / stride[i] + 1 : 0);
      pads.emplace_back(0, 0);
    } else {
      throw ValueError("Unknown padding mode " + padding);
    }
  }
  return {out, pads};
}

void import_MaxPoolWithArgmax(MMdnnImporter& r, const IRNode& n) {
  const std::string name = n.name();
  const std::string padding = attr_s(n, "padding");
  const Attributes& in_rec = r.get_node_from_graph(n, 0);
  const std::string input = r.gen_name(r.get_dnn_node_input(n, 0));
  const IntList size = attr_ints(n, "ksize");
  const IntList stride = attr_ints(n, "strides");
  const IntList& in_shape = output_shape_of(in_rec, input);
  if (in_shape.size() != 4) {
    console::print("Input to AvgPool is not 4D");
    shape_failure(r, name, {input}, "Input to AvgPool is not 4D");
  }
  // Must precede calc_hw_shape: four entries in each list make the slices below exactly two long,
  // and positive strides can be divided by.
  check_pool_window(name, "ksize", size, stride);
  const IntList shape = in_shape;
  // Axes 1 and 2 are pooled, while axes 0 and 3 keep their extents. An input of [1, 8, 8, 3] with
  // ksize [1, 3, 3, 1], strides [1, 2, 2, 1] and SAME gives [1, 4, 4, 3].
  auto [hw, pads] = calc_hw_shape(slice(shape, 1, 3), slice(size, 1, 3), {1, 1}, slice(stride, 1, 3), padding);
  IntList out{shape[0]};
  out.insert(out.end(), hw.begin(), hw.end());
  out.push_back(shape[3]);
  // head and tail hold one entry for each of the four axes, with 0 for the two that are not
  // pooled. In the example above they are [0, 0, 0, 0] and [0, 1, 1, 0].
  IntList head{0}, tail{0};
  for (const auto& [before, after] : pads) {
    head.push_back(before);
    tail.push_back(after);
  }
  head.push_back(0);
  tail.push_back(0);
  // The values are the max pool; the argmax output has no layer of its own.
  r.nxgraph->add_node(name, Attributes{{keys::op, "max_pool"},
                                       {keys::input, input},
                                       {"size", size},
                                       {"stride", stride},
                                       {"dilation", IntList{1, 1, 1, 1}},
                                       {"head", head},
                                       {"tail", tail},
                                       {keys::output_shape, out}});
  r.nxgraph->add_edge(input, name);
}

// --- constants ---------------------------------------------------------------------------

constexpr int kFloatCode = 1, kInt32Code = 3;

// The values come either as raw bytes, decoded by get_numpy_from_tf_tensor, or as a typed list
// read here. Raw bytes win when both are present.
void import_Const(MMdnnImporter& r, const IRNode& n) {
  const std::string name = r.gen_name(n.name());
  // A constant imported on demand is reached again by the dispatch; decoding it
  // anew would undo what its consumers did to it (a turned matrix, a state
  // marked variable), so the first import stands.
  if (r.nxgraph->has_node(name) && r.nxgraph->attrs(name).contains(keys::np_tensor)) return;
  // Static so that t can bind to a lasting object, without a copy, when the node has no tensor
  // under "value".
  static const mmdnn_ir::LiteralTensor kEmpty;
  auto it = n.attr().find("value");
  const mmdnn_ir::LiteralTensor& t =
      it != n.attr().end() && it->second.value_case() == mmdnn_ir::AttrValue::kTensor ? it->second.tensor() : kEmpty;
  const int code = static_cast<int>(t.dtype());
  const IntList extents = MMdnnImporter::tensor_shape_to_list(t.tensor_shape());
  const DType dtype = code == kFloatCode ? DType::Float32 : DType::Int32;
  Tensor value;
  if (!t.tensor_content().empty()) {
    value = r.get_numpy_from_tf_tensor(t).array;
  } else {
    size_t n_values;
    if (code == kInt32Code) {
      n_values = static_cast<size_t>(t.int_val_size());
    } else if (code == kFloatCode) {
      n_values = static_cast<size_t>(t.float_val_size());
    } else {
      throw ValueError("Type " + std::to_string(code) + " is not currently supported");
    }
    // With no first value to spread there is nothing to fill from, so a message is printed and no
    // layer is added, whatever the extents say.
    if (n_values == 0) {
      console::print("empty const: " + name);
      return;
    }
    // Target and source indexes are separate so that one helper serves both the element-by-element
    // copy and the fill from value 0.
    auto put = [&](Tensor& dst, size_t i, size_t from) {
      if (dtype == DType::Float32)
        dst.mutable_data_as<float>()[i] = t.float_val(static_cast<int>(from));
      else
        dst.mutable_data_as<int32_t>()[i] = t.int_val(static_cast<int>(from));
    };
    bool fill = false;
    int64_t e = 1;
    for (int64_t d : extents) {
      if (d < 0) throw ValueError("negative dimensions are not allowed");
      // Tested before the multiplication, so e can neither overflow nor ask for more than 2^26
      // elements. This matters for the fill, where a single stored value may stand for a very
      // large shape.
      if (d != 0 && e > (int64_t{1} << 26) / d) throw ValueError("constant " + name + " is too large");
      e *= d;
    }
    // Extents [2, 3] with six values are copied one by one; with one value, or four, the first
    // fills all six places.
    fill = static_cast<int64_t>(n_values) != e;
    if (!fill) {
      // A scalar has no extents and e stays 1, so its tensor is stored as [1], while the layer's
      // shape entries below remain the empty list.
      value = Tensor::zeros(dtype, extents.empty() ? Shape{1} : extents);
      for (size_t i = 0; i < n_values; ++i) put(value, i, i);
    } else {
      // The first value stands for every element when the count does not fit.
      value = Tensor::zeros(dtype, extents);
      for (int64_t i = 0; i < e; ++i) put(value, static_cast<size_t>(i), 0);
    }
  }
  r.nxgraph->add_node(name, Attributes{{keys::op, "constant"},
                                       {keys::np_tensor, value},
                                       {"shape", extents},
                                       {"dtype", dtype},
                                       {keys::output_shape, extents}});
}

const HandlerRegistration reg{
    {"MatMul", import_MatMul},
    {"MaxPoolWithArgmax", import_MaxPoolWithArgmax},
    {"Const", import_Const},
};

}  // namespace

// Both element types take 4 bytes, which is why the size checks divide by 4. A shape without
// extents is refused here, unlike in the typed-list route of import_Const.
MMdnnImporter::DecodedTensor MMdnnImporter::get_numpy_from_tf_tensor(const mmdnn_ir::LiteralTensor& t) const {
  const DType dtype = static_cast<int>(t.dtype()) == kFloatCode ? DType::Float32 : DType::Int32;
  const IntList extents = tensor_shape_to_list(t.tensor_shape());
  if (extents.empty()) throw AssertionError("tf_shape is None!");
  const std::string& bytes = t.tensor_content();
  // Extents are checked against the bytes actually present, so no forged
  // shape drives an allocation.
  int64_t count = 1;
  for (int64_t d : extents) {
    if (d < 0) throw ValueError("cannot reshape array of size " + std::to_string(bytes.size() / 4) + " into shape " + int_list_text(extents));
    // The division guards the product against overflow, and -1 marks a shape that needs more
    // elements than there are bytes. It can never equal the element count, so the comparison after
    // the loop throws. For [2, 3] with 24 bytes count runs 1, 2, 6 and matches 24 / 4.
    if (d != 0 && count > static_cast<int64_t>(bytes.size()) / d) count = -1;
    if (count < 0) break;
    count *= d;
  }
  // Needed before the comparison below, whose division drops a remainder: 25 bytes would otherwise
  // pass as six elements.
  if (bytes.size() % 4 != 0) throw ValueError("buffer size must be a multiple of element size");
  if (count != static_cast<int64_t>(bytes.size() / 4))
    throw ValueError("cannot reshape array of size " + std::to_string(bytes.size() / 4) + " into shape " +
                     int_list_text(extents));
  return {Tensor::from_bytes(dtype, extents, bytes.data(), bytes.size()), dtype, extents};
}

}  // namespace ovm::mmdnn_frontend
