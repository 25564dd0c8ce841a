// GRU: one forward, single-direction GRU node unrolled over its time steps into
// primitive layers (slice, reshape, dense, add, sub, mul, sigmoid, tanh, concat),
// so no recurrent layer reaches the optimizer or the writer.
//
// Every generated layer is named after the node's Y_h output plus a suffix (and
// the step index for per-step layers); the two output layers carry the node's
// output names. All checks run before the first change to the graph, so a
// refused node leaves the graph as it was.
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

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

// Every step adds 23 layers; a longer sequence is no model this unrolled form
// can serve, and the bound keeps a declared extent from exhausting memory.
constexpr int64_t kMaxSteps = 8192;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

struct GruAttributes {
  int64_t hidden_size = -1;  // -1: not given
  int64_t linear_before_reset = 0;
};

// Only the forward GRU with sigmoid gates, a tanh candidate, no clipping and the
// [seq, batch, input] layout is expanded; anything else would compute other
// values, so it is refused instead of being expanded wrongly.
GruAttributes read_attributes(const ONNXImporter& r, const onnx::NodeProto& node) {
  GruAttributes g;
  g.linear_before_reset = attr<int64_t>(node, "linear_before_reset", 0);
  // The checks run in node order, so the first attribute the expansion cannot
  // honour names the error.
  for (const onnx::AttributeProto& a : node.attribute()) {
    const std::string& n = a.name();
    if (n == "hidden_size") {
      g.hidden_size = a.i();
      if (g.hidden_size < 1) refuse(r, node, "\"hidden_size\" must be positive, not " + std::to_string(a.i()));
    } else if (n == "direction") {
      if (a.s() != "forward")
        refuse(r, node, "direction \"" + a.s() + "\" is not supported; only \"forward\" GRUs are expanded");
    } else if (n == "activations") {
      if (a.strings_size() != 2 || !same_word(a.strings(0), "Sigmoid") || !same_word(a.strings(1), "Tanh"))
        refuse(r, node, "only the activations Sigmoid and Tanh are supported");
    } else if (n == "clip") {
      refuse(r, node, "\"clip\" is not supported");
    } else if (n == "layout") {
      if (a.i() != 0) refuse(r, node, "\"layout\" " + std::to_string(a.i()) + " is not supported; only 0");
    }
    // activation_alpha and activation_beta do not affect Sigmoid and Tanh.
  }
  return g;
}

// A required, non-empty input name.
const std::string& required_input(const ONNXImporter& r, const onnx::NodeProto& node, int i, const char* what) {
  if (i >= node.input_size() || node.input(i).empty())
    refuse(r, node, std::string("input ") + std::to_string(i) + " (" + what + ") is required");
  return node.input(i);
}

// The value of a weight input, which must come from a layer holding one.
const Tensor& weight_value(ONNXImporter& r, const onnx::NodeProto& node, const std::string& name, const char* what) {
  const Value* v = r.nxgraph->attrs(name).find(keys::np_tensor);
  if (!v || !v->is<Tensor>()) refuse(r, node, std::string(what) + " ('" + shown_name(name) + "') " +
      r.not_constant(name));
  const Tensor& t = v->as_tensor();
  if (!dtype_is_float(t.dtype()))
    refuse(r, node, std::string(what) + " must hold floating-point values, not " + std::string(dtype_name(t.dtype())));
  return t;
}

std::string shape_text(const Shape& s) { return shape_str(s); }

// Rows [begin, end) of the [rows, cols] matrix under the leading direction axis,
// transposed to [cols, end - begin]: the [in, out] `B` operand of a dense layer.
Tensor gate_block(const Tensor& t, int64_t begin, int64_t end) {
  const int64_t cols = t.shape()[2];
  const size_t row_bytes = static_cast<size_t>(cols) * dtype_size(t.dtype());
  const auto* base = static_cast<const unsigned char*>(t.data());
  Tensor rows = Tensor::from_bytes(t.dtype(), {end - begin, cols}, base + static_cast<size_t>(begin) * row_bytes,
                                   static_cast<size_t>(end - begin) * row_bytes);
  return ops::transpose(rows, {1, 0});
}

// Entries [begin, end) of the [1, 6H] bias.
Tensor bias_piece(const Tensor& t, int64_t begin, int64_t end) {
  const size_t size = dtype_size(t.dtype());
  const auto* base = static_cast<const unsigned char*>(t.data());
  return Tensor::from_bytes(t.dtype(), {end - begin}, base + static_cast<size_t>(begin) * size,
                            static_cast<size_t>(end - begin) * size);
}

// A layer of the expansion: `op`, its operands, then datatype, format, shape.
Attributes layer(const char* op, std::initializer_list<Attributes::Entry> operands, const Value& datatype,
                 IntList shape) {
  Attributes a{{keys::op, op}};
  for (const auto& [k, v] : operands) a.set(k, v);
  a.set(keys::datatype, datatype);
  a.set(keys::format, "none");
  a.set(keys::output_shape, std::move(shape));
  return a;
}

const char* const kStepSuffixes[] = {
    "_ov_gru_inp_slice_", "_ov_gru_inp_reshape_", "_ov_gru_zt1_", "_ov_gru_zt2_", "_ov_gru_zt3_",
    "_ov_gru_zt4_",       "_ov_gru_zt_",          "_ov_gru_rt1_", "_ov_gru_rt2_", "_ov_gru_rt3_",
    "_ov_gru_rt4_",       "_ov_gru_rt_",          "_ov_gru_ht1_", "_ov_gru_ht2_", "_ov_gru_ht3_",
    "_ov_gru_ht4_",       "_ov_gru_ht5_",         "_ov_gru_ht6_", "_ov_gru_ht_",  "_ov_gru_Ht1_",
    "_ov_gru_Ht2_",       "_ov_gru_Ht3_",         "_ov_gru_Ht_"};

const char* const kSharedSuffixes[] = {"_ov_gru_ones", "_ov_gru_init_h", "_ov_wz", "_ov_wr", "_ov_wh", "_ov_rz",
                                       "_ov_rr",       "_ov_rh",         "_ov_bz", "_ov_br", "_ov_bwh", "_ov_brh"};

// One GRU node as the expansion reads it. Values are copies: the expansion adds
// layers to the graph that holds the records they come from.
struct Gru {
  std::string concat_name;  // Y; empty when not wanted
  std::string name;         // Y_h
  std::string input_name, h_name;
  IntList input_shape, h_shape;
  Value datatype, w_datatype, r_datatype, b_datatype;
  Tensor W, R, B;
  GruAttributes attrs;
  int64_t H = 0, I = 0, seq_len = 0, batch_size = 0, rows = 0;

  bool with_y() const { return !concat_name.empty(); }
};

// Outputs, inputs and attributes.
Gru read_gru(ONNXImporter& r, const onnx::NodeProto& node) {
  Gru gru;
  gru.concat_name = r.output_name(node, 0);
  gru.name = r.output_name(node, 1);
  if (gru.name.empty()) refuse(r, node, "output 1 (Y_h) is required");
  if (node.output_size() > 2) refuse(r, node, "has " + std::to_string(node.output_size()) + " outputs; at most 2");
  if (gru.concat_name == gru.name) refuse(r, node, "outputs Y and Y_h must differ");
  if (node.input_size() > 6) refuse(r, node, "has " + std::to_string(node.input_size()) + " inputs; at most 6");

  gru.input_name = required_input(r, node, 0, "X");
  const Attributes& x_layer = r.nxgraph->attrs(gru.input_name);
  gru.input_shape = x_layer.at(keys::output_shape).as_ints(keys::output_shape);
  gru.datatype = x_layer.at(keys::datatype);

  const Attributes& w_layer = r.nxgraph->attrs(required_input(r, node, 1, "W"));
  const Attributes& r_layer = r.nxgraph->attrs(required_input(r, node, 2, "R"));
  const Attributes& b_layer = r.nxgraph->attrs(required_input(r, node, 3, "B"));
  gru.h_name = required_input(r, node, 5, "initial_h");
  gru.h_shape = r.nxgraph->attrs(gru.h_name).at(keys::output_shape).as_ints(keys::output_shape);

  gru.W = weight_value(r, node, node.input(1), "W");
  gru.R = weight_value(r, node, node.input(2), "R");
  gru.B = weight_value(r, node, node.input(3), "B");
  gru.w_datatype = w_layer.at(keys::datatype);
  gru.b_datatype = b_layer.at(keys::datatype);
  gru.attrs = read_attributes(r, node);
  gru.r_datatype = r_layer.at(keys::datatype);
  return gru;
}

// W [1, 3H, I], R [1, 3H, H], B [1, 6H], one element type.
void check_weights(const ONNXImporter& r, const onnx::NodeProto& node, Gru& gru) {
  const Tensor &W = gru.W, &R = gru.R, &B = gru.B;
  if (R.ndim() != 3 || R.shape()[0] != 1 || R.shape()[2] < 1 || R.shape()[1] != 3 * R.shape()[2])
    refuse(r, node, "R must have the shape [1, 3*hidden, hidden], not " + shape_text(R.shape()));
  const int64_t H = gru.H = R.shape()[2];
  if (gru.attrs.hidden_size != -1 && gru.attrs.hidden_size != H)
    refuse(r, node, "\"hidden_size\" " + std::to_string(gru.attrs.hidden_size) + " does not match R " +
                        shape_text(R.shape()));
  if (W.ndim() != 3 || W.shape()[0] != 1 || W.shape()[1] != 3 * H || W.shape()[2] < 1)
    refuse(r, node, "W must have the shape [1, " + std::to_string(3 * H) + ", input], not " + shape_text(W.shape()));
  gru.I = W.shape()[2];
  if (B.shape() != Shape{1, 6 * H})
    refuse(r, node, "B must have the shape [1, " + std::to_string(6 * H) + "], not " + shape_text(B.shape()));
  if (W.dtype() != R.dtype() || W.dtype() != B.dtype())
    refuse(r, node, "W, R and B must have one element type");
}

// X [T, N, I] and initial_h [1, N, H]; the sequence and batch extents.
void check_sequence(ONNXImporter& r, const onnx::NodeProto& node, Gru& gru) {
  const IntList& input_shape = gru.input_shape;
  if (input_shape.size() != 3)
    refuse(r, node, "X must have three dimensions [sequence, batch, input], not " + shape_text(input_shape));
  const int64_t seq_len = gru.seq_len = input_shape[0];
  const int64_t batch_size = gru.batch_size = input_shape[1];
  // The steps are unrolled, so their number must be known: an open one comes
  // from an input the default shape can fill.
  if (seq_len == -1)
    if (std::string hint = r.open_extent_hint(gru.input_name); !hint.empty())
      refuse(r, node, "the sequence length is open" + hint);
  if (seq_len < 1 || seq_len > kMaxSteps)
    refuse(r, node, "the sequence length " + std::to_string(seq_len) + " is not supported; it must be known and " +
                        "between 1 and " + std::to_string(kMaxSteps));
  if (batch_size != -1 && (batch_size < 1 || batch_size > kMaxExtent))
    refuse(r, node, "the batch size " + std::to_string(batch_size) + " is out of range");
  if (input_shape[2] != -1 && input_shape[2] != gru.I)
    refuse(r, node, "X has input width " + std::to_string(input_shape[2]) + ", but W expects " +
                        std::to_string(gru.I));

  const IntList& h_shape = gru.h_shape;
  if (h_shape.size() != 3 || h_shape[0] != 1 || h_shape[2] != gru.H || (h_shape[1] != -1 && h_shape[1] < 1) ||
      (h_shape[1] != -1 && batch_size != -1 && h_shape[1] != batch_size))
    refuse(r, node, "initial_h must have the shape [1, batch, " + std::to_string(gru.H) + "], not " +
                        shape_text(h_shape));
}

// A sequence_lens constant that stops any sequence early would need masking
// the expansion does not do; lengths known to be full are harmless.
void check_sequence_lens(const ONNXImporter& r, const onnx::NodeProto& node, const Gru& gru) {
  if (node.input_size() <= 4 || node.input(4).empty()) return;
  const LayerGraph::Node* lens = r.nxgraph->find(node.input(4));
  const Value* v = lens ? lens->attrs.find(keys::np_tensor) : nullptr;
  if (!v || !v->is<Tensor>()) return;
  const Tensor& t = v->as_tensor();
  if (!dtype_is_integer(t.dtype())) refuse(r, node, "sequence_lens must hold integers");
  for (int64_t k = 0; k < t.numel(); ++k)
    if (t.get_int(k) != gru.seq_len)
      refuse(r, node, "sequence_lens other than the full sequence length " + std::to_string(gru.seq_len) +
                          " is not supported");
}

// Every name the expansion adds must be new: an existing layer of that name
// would be overwritten in place.
void claim_names(const ONNXImporter& r, const onnx::NodeProto& node, const Gru& gru) {
  std::unordered_set<std::string> fresh;
  auto claim = [&](const std::string& n) {
    if (r.nxgraph->has_node(n) || !fresh.insert(n).second)
      refuse(r, node, "the layer name '" + shown_name(n) + "' of the expansion is already taken");
  };
  for (const char* s : kSharedSuffixes) claim(gru.name + s);
  for (int64_t i = 0; i < gru.seq_len; ++i)
    for (const char* s : kStepSuffixes) claim(gru.name + s + std::to_string(i));
  claim(gru.name);
  if (gru.with_y()) {
    if (gru.seq_len > 1) claim(gru.concat_name + "_ov_gru_concat");
    claim(gru.concat_name);
  }
}

// The layers every step reads: a row of ones, the initial state as [N, H], and
// the weights and biases of the three gates.
struct Shared {
  std::string ones, init_h, w_z, w_r, w_h, r_z, r_r, r_h, b_z, b_r, b_wh, b_rh;
};

Shared add_shared_layers(LayerGraph& g, const Gru& gru) {
  const std::string& name = gru.name;
  const int64_t H = gru.H;
  const Shared s{name + "_ov_gru_ones", name + "_ov_gru_init_h", name + "_ov_wz", name + "_ov_wr",
                 name + "_ov_wh",       name + "_ov_rz",         name + "_ov_rr", name + "_ov_rh",
                 name + "_ov_bz",       name + "_ov_br",         name + "_ov_bwh", name + "_ov_brh"};
  // One row of ones stands for every row of the [N, H] update gate in 1 - z.
  g.add_node(s.ones, constant_layer(gru.datatype, ops::full(DType::Float32, {1, H}, 1.0)));
  g.add_node(s.init_h, layer("reshape", {{keys::input, gru.h_name}}, gru.datatype,
                             {gru.h_shape[0] * gru.h_shape[1], gru.h_shape[2]}));
  g.add_edge(gru.h_name, s.init_h);

  g.add_node(s.w_z, constant_layer(gru.w_datatype, gate_block(gru.W, 0, H)));
  g.add_node(s.w_r, constant_layer(gru.w_datatype, gate_block(gru.W, H, 2 * H)));
  g.add_node(s.w_h, constant_layer(gru.w_datatype, gate_block(gru.W, 2 * H, 3 * H)));
  g.add_node(s.r_z, constant_layer(gru.r_datatype, gate_block(gru.R, 0, H)));
  g.add_node(s.r_r, constant_layer(gru.r_datatype, gate_block(gru.R, H, 2 * H)));
  g.add_node(s.r_h, constant_layer(gru.r_datatype, gate_block(gru.R, 2 * H, 3 * H)));
  // z and r add both biases at the same place; h's recurrent bias sits inside
  // the candidate chain, so its two biases stay apart.
  const Tensor& B = gru.B;
  g.add_node(s.b_z, constant_layer(gru.b_datatype, ops::add(bias_piece(B, 0, H), bias_piece(B, 3 * H, 4 * H))));
  g.add_node(s.b_r, constant_layer(gru.b_datatype, ops::add(bias_piece(B, H, 2 * H), bias_piece(B, 4 * H, 5 * H))));
  g.add_node(s.b_wh, constant_layer(gru.w_datatype, bias_piece(B, 2 * H, 3 * H)));
  g.add_node(s.b_rh, constant_layer(gru.w_datatype, bias_piece(B, 5 * H, 6 * H)));
  return s;
}

// The layers of one time step i, each named after Y_h, its suffix and i.
class Step {
 public:
  Step(LayerGraph& g, const Gru& gru, const Shared& shared, int64_t i)
      : g_(g), gru_(gru), s_(shared), i_(i), state_shape_{gru.batch_size, gru.H} {}

  // The new state [N, H] from the state before, `prev`.
  std::string add(const std::string& prev) {
    const std::string x = input_row();
    const std::string z = gate("z", x, prev, s_.w_z, s_.r_z, s_.b_z);
    const std::string r = gate("r", x, prev, s_.w_r, s_.r_r, s_.b_r);
    const std::string h = candidate(x, prev, r);
    return new_state(prev, z, h);
  }

 private:
  std::string step(const std::string& suffix) const { return gru_.name + suffix + std::to_string(i_); }

  void add_layer(const std::string& name, const Attributes& record, std::initializer_list<std::string> inputs) {
    g_.add_node(name, record);
    for (const std::string& in : inputs) g_.add_edge(in, name);
  }

  Attributes state_layer(const char* op, std::initializer_list<Attributes::Entry> operands) const {
    return layer(op, operands, gru_.datatype, state_shape_);
  }

  // Row i of X as [N, I].
  std::string input_row() {
    const int64_t N = gru_.batch_size, I = gru_.I;
    const std::string slice_name = step("_ov_gru_inp_slice_");
    const std::string reshape_name = step("_ov_gru_inp_reshape_");
    add_layer(slice_name,
              layer("slice",
                    {{keys::input, gru_.input_name},
                     {"axes", IntList{0, 1, 2}},
                     {"begin", IntList{i_, 0, 0}},
                     {"end", IntList{i_ + 1, N, I}},
                     {"strides", IntList{1, 1, 1}}},
                    gru_.datatype, {1, N, I}),
              {gru_.input_name});
    add_layer(reshape_name, layer("reshape", {{keys::input, slice_name}}, gru_.datatype, {N, I}), {slice_name});
    return reshape_name;
  }

  // Gate g = sigmoid(x·W + h·R + b), for the update gate z and the reset gate r.
  std::string gate(const std::string& letter, const std::string& x, const std::string& prev, const std::string& w,
                   const std::string& r, const std::string& b) {
    const std::string base = "_ov_gru_" + letter + "t";
    const std::string t1 = step(base + "1_"), t2 = step(base + "2_"), t3 = step(base + "3_"),
                      t4 = step(base + "4_"), t = step(base + "_");
    add_layer(t1, state_layer("dense", {{keys::A, x}, {keys::B, w}}), {x, w});
    add_layer(t2, state_layer("dense", {{keys::A, prev}, {keys::B, r}}), {prev, r});
    add_layer(t3, state_layer("add", {{keys::x, t1}, {keys::y, t2}}), {t1, t2});
    add_layer(t4, state_layer("add", {{keys::x, t3}, {keys::y, b}}), {t3, b});
    add_layer(t, state_layer("sigmoid", {{keys::x, t4}}), {t4});
    return t;
  }

  // Candidate h~ = tanh(x·Wh + (reset applied to the recurrent term) + bwh). The
  // reset gate applies to the state before (default) or after (linear before
  // reset) the recurrent product.
  std::string candidate(const std::string& x, const std::string& prev, const std::string& rt) {
    const std::string ht1 = step("_ov_gru_ht1_"), ht2 = step("_ov_gru_ht2_"), ht3 = step("_ov_gru_ht3_"),
                      ht4 = step("_ov_gru_ht4_"), ht5 = step("_ov_gru_ht5_"), ht6 = step("_ov_gru_ht6_"),
                      ht = step("_ov_gru_ht_");
    add_layer(ht1, state_layer("dense", {{keys::A, x}, {keys::B, s_.w_h}}), {x, s_.w_h});
    if (gru_.attrs.linear_before_reset != 0) {
      add_layer(ht2, state_layer("dense", {{keys::A, prev}, {keys::B, s_.r_h}}), {prev, s_.r_h});
      add_layer(ht3, state_layer("add", {{keys::x, ht2}, {keys::y, s_.b_rh}}), {ht2, s_.b_rh});
      add_layer(ht4, state_layer("mul", {{keys::x, rt}, {keys::y, ht3}}), {rt, ht3});
    } else {
      add_layer(ht2, state_layer("mul", {{keys::x, rt}, {keys::y, prev}}), {rt, prev});
      add_layer(ht3, state_layer("dense", {{keys::A, ht2}, {keys::B, s_.r_h}}), {ht2, s_.r_h});
      add_layer(ht4, state_layer("add", {{keys::x, ht3}, {keys::y, s_.b_rh}}), {ht3, s_.b_rh});
    }
    add_layer(ht5, state_layer("add", {{keys::x, ht1}, {keys::y, ht4}}), {ht1, ht4});
    add_layer(ht6, state_layer("add", {{keys::x, ht5}, {keys::y, s_.b_wh}}), {ht5, s_.b_wh});
    add_layer(ht, state_layer("tanh", {{keys::x, ht6}}), {ht6});
    return ht;
  }

  // New state (1 - z)·h~ + z·h.
  std::string new_state(const std::string& prev, const std::string& zt, const std::string& ht) {
    const std::string big1 = step("_ov_gru_Ht1_"), big2 = step("_ov_gru_Ht2_"), big3 = step("_ov_gru_Ht3_"),
                      big = step("_ov_gru_Ht_");
    add_layer(big1, state_layer("sub", {{keys::x, s_.ones}, {keys::y, zt}}), {s_.ones, zt});
    add_layer(big2, state_layer("mul", {{keys::x, big1}, {keys::y, ht}}), {big1, ht});
    add_layer(big3, state_layer("mul", {{keys::x, zt}, {keys::y, prev}}), {zt, prev});
    add_layer(big, state_layer("add", {{keys::x, big2}, {keys::y, big3}}), {big2, big3});
    return big;
  }

  LayerGraph& g_;
  const Gru& gru_;
  const Shared& s_;
  int64_t i_;
  IntList state_shape_;
};

// Y_h [1, N, H] from the last state; Y [T, 1, N, H] from all of them.
void add_outputs(LayerGraph& g, const Gru& gru, const std::vector<std::string>& states) {
  const int64_t N = gru.batch_size, H = gru.H;
  const std::string& last = states.back();
  g.add_node(gru.name, layer("reshape", {{keys::input, last}}, gru.datatype, {1, N, H}));
  g.add_edge(last, gru.name);
  if (!gru.with_y()) return;
  const int64_t steps = static_cast<int64_t>(states.size());
  std::string source = last;
  if (steps > 1) {
    source = gru.concat_name + "_ov_gru_concat";
    StringList values(states.begin(), states.end());
    g.add_node(source, layer("concat", {{keys::values, values}, {"axis", int64_t{0}}}, gru.datatype, {gru.rows, H}));
    for (const std::string& v : values) g.add_edge(v, source);
  }
  g.add_node(gru.concat_name, layer("reshape", {{keys::input, source}}, gru.datatype, {steps, 1, N, H}));
  g.add_edge(source, gru.concat_name);
}

void import_GRU(ONNXImporter& r, const onnx::NodeProto& node) {
  Gru gru = read_gru(r, node);
  check_weights(r, node, gru);
  check_sequence(r, node, gru);
  check_sequence_lens(r, node, gru);
  // The states [N, H] of all steps stack into [T·N, H]; an open batch becomes
  // the reader's batch, as it does everywhere else once the import ends.
  gru.rows = narrow(r, node, __int128(gru.seq_len) * (gru.batch_size == -1 ? r.batch : gru.batch_size));
  claim_names(r, node, gru);

  LayerGraph& g = *r.nxgraph;
  const Shared shared = add_shared_layers(g, gru);
  std::vector<std::string> states;
  states.reserve(static_cast<size_t>(gru.seq_len));
  std::string state = shared.init_h;
  for (int64_t i = 0; i < gru.seq_len; ++i) states.push_back(state = Step(g, gru, shared, i).add(state));
  add_outputs(g, gru, states);
}

const HandlerRegistration registered{{"GRU", import_GRU}};

}  // namespace

}  // namespace ovm::onnx_frontend
