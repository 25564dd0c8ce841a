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
#include "core/tensor_ops.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/handlers/layers.h"
#include "onnx_frontend/importer.h"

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
  for (const onnx::AttributeProto& a : node.attribute()) {
    const std::string& n = a.name();
    if (n == "hidden_size") {
      g.hidden_size = a.i();
      if (g.hidden_size < 1) refuse(r, node, "\"hidden_size\" must be positive, not " + std::to_string(a.i()));
    } else if (n == "linear_before_reset") {
      g.linear_before_reset = a.i();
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
const Tensor& weight_value(const ONNXImporter& r, const onnx::NodeProto& node, const Attributes& layer,
                           const char* what) {
  const Value* v = layer.find("np_tensor");
  if (!v || !v->is<Tensor>()) refuse(r, node, std::string(what) + " must be a constant");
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

Attributes constant_layer(const Value& datatype, Tensor value) {
  IntList shape = value.shape();
  return Attributes{{"op", "constant"},
                    {"datatype", datatype},
                    {"format", "none"},
                    {"output_shape", std::move(shape)},
                    {"np_tensor", std::move(value)}};
}

// A layer of the expansion: `op`, its operands, then datatype, format, shape.
Attributes layer(const char* op, std::initializer_list<Attributes::Entry> operands, const Value& datatype,
                 IntList shape) {
  Attributes a{{"op", op}};
  for (const auto& [k, v] : operands) a.set(k, v);
  a.set("datatype", datatype);
  a.set("format", "none");
  a.set("output_shape", std::move(shape));
  return a;
}

struct Names {
  std::string prefix;
  std::string step(const char* suffix, int64_t i) const { return prefix + suffix + std::to_string(i); }
};

const char* const kStepSuffixes[] = {
    "_ov_gru_inp_slice_", "_ov_gru_inp_reshape_", "_ov_gru_zt1_", "_ov_gru_zt2_", "_ov_gru_zt3_",
    "_ov_gru_zt4_",       "_ov_gru_zt_",          "_ov_gru_rt1_", "_ov_gru_rt2_", "_ov_gru_rt3_",
    "_ov_gru_rt4_",       "_ov_gru_rt_",          "_ov_gru_ht1_", "_ov_gru_ht2_", "_ov_gru_ht3_",
    "_ov_gru_ht4_",       "_ov_gru_ht5_",         "_ov_gru_ht6_", "_ov_gru_ht_",  "_ov_gru_Ht1_",
    "_ov_gru_Ht2_",       "_ov_gru_Ht3_",         "_ov_gru_Ht_"};

const char* const kSharedSuffixes[] = {"_ov_gru_ones", "_ov_gru_init_h", "_ov_wz", "_ov_wr", "_ov_wh", "_ov_rz",
                                       "_ov_rr",       "_ov_rh",         "_ov_bz", "_ov_br", "_ov_bwh", "_ov_brh"};

void import_GRU(ONNXImporter& r, const onnx::NodeProto& node) {
  // --- outputs, inputs and attributes ---------------------------------------------------
  const std::string& concat_name = r.output_name(node, 0);
  const std::string& name = r.output_name(node, 1);
  if (name.empty()) refuse(r, node, "output 1 (Y_h) is required");
  if (node.output_size() > 2) refuse(r, node, "has " + std::to_string(node.output_size()) + " outputs; at most 2");
  if (concat_name == name) refuse(r, node, "outputs Y and Y_h must differ");
  if (node.input_size() > 6) refuse(r, node, "has " + std::to_string(node.input_size()) + " inputs; at most 6");

  const std::string& input_name = required_input(r, node, 0, "X");
  const Attributes& x_layer = r.nxgraph->attrs(input_name);
  const IntList input_shape = x_layer.at("output_shape").as_ints("output_shape");
  const Value datatype = x_layer.at("datatype");

  const Attributes& w_layer = r.nxgraph->attrs(required_input(r, node, 1, "W"));
  const Attributes& r_layer = r.nxgraph->attrs(required_input(r, node, 2, "R"));
  const Attributes& b_layer = r.nxgraph->attrs(required_input(r, node, 3, "B"));
  const std::string& h_name = required_input(r, node, 5, "initial_h");
  const Attributes& h_layer = r.nxgraph->attrs(h_name);
  const IntList h_shape = h_layer.at("output_shape").as_ints("output_shape");

  const Tensor& W = weight_value(r, node, w_layer, "W");
  const Tensor& R = weight_value(r, node, r_layer, "R");
  const Tensor& B = weight_value(r, node, b_layer, "B");
  const Value w_datatype = w_layer.at("datatype");
  const Value b_datatype = b_layer.at("datatype");
  GruAttributes attrs = read_attributes(r, node);

  // --- shapes: W [1, 3H, I], R [1, 3H, H], B [1, 6H], X [T, N, I], initial_h [1, N, H]
  if (R.ndim() != 3 || R.shape()[0] != 1 || R.shape()[2] < 1 || R.shape()[1] != 3 * R.shape()[2])
    refuse(r, node, "R must have the shape [1, 3*hidden, hidden], not " + shape_text(R.shape()));
  const int64_t H = R.shape()[2];
  if (attrs.hidden_size != -1 && attrs.hidden_size != H)
    refuse(r, node, "\"hidden_size\" " + std::to_string(attrs.hidden_size) + " does not match R " +
                        shape_text(R.shape()));
  if (W.ndim() != 3 || W.shape()[0] != 1 || W.shape()[1] != 3 * H || W.shape()[2] < 1)
    refuse(r, node, "W must have the shape [1, " + std::to_string(3 * H) + ", input], not " + shape_text(W.shape()));
  const int64_t I = W.shape()[2];
  if (B.shape() != Shape{1, 6 * H})
    refuse(r, node, "B must have the shape [1, " + std::to_string(6 * H) + "], not " + shape_text(B.shape()));
  if (W.dtype() != R.dtype() || W.dtype() != B.dtype())
    refuse(r, node, "W, R and B must have one element type");

  if (input_shape.size() != 3)
    refuse(r, node, "X must have three dimensions [sequence, batch, input], not " + shape_text(input_shape));
  const int64_t seq_len = input_shape[0];
  const int64_t batch_size = input_shape[1];
  if (seq_len < 1 || seq_len > kMaxSteps)
    refuse(r, node, "the sequence length " + std::to_string(seq_len) + " is not supported; it must be known and " +
                        "between 1 and " + std::to_string(kMaxSteps));
  if (batch_size != -1 && (batch_size < 1 || batch_size > kMaxExtent))
    refuse(r, node, "the batch size " + std::to_string(batch_size) + " is out of range");
  if (input_shape[2] != -1 && input_shape[2] != I)
    refuse(r, node, "X has input width " + std::to_string(input_shape[2]) + ", but W expects " + std::to_string(I));

  if (h_shape.size() != 3 || h_shape[0] != 1 || h_shape[2] != H || (h_shape[1] != -1 && h_shape[1] < 1) ||
      (h_shape[1] != -1 && batch_size != -1 && h_shape[1] != batch_size))
    refuse(r, node, "initial_h must have the shape [1, batch, " + std::to_string(H) + "], not " + shape_text(h_shape));

  // A sequence_lens constant that stops any sequence early would need masking
  // the expansion does not do; lengths known to be full are harmless.
  if (node.input_size() > 4 && !node.input(4).empty()) {
    const LayerGraph::Node* lens = r.nxgraph->find(node.input(4));
    const Value* v = lens ? lens->attrs.find("np_tensor") : nullptr;
    if (v && v->is<Tensor>()) {
      const Tensor& t = v->as_tensor();
      if (!dtype_is_integer(t.dtype())) refuse(r, node, "sequence_lens must hold integers");
      for (int64_t k = 0; k < t.numel(); ++k)
        if (t.get_int(k) != seq_len)
          refuse(r, node, "sequence_lens other than the full sequence length " + std::to_string(seq_len) +
                              " is not supported");
    }
  }

  // The states [N, H] of all steps stack into [T·N, H]; an open batch becomes
  // the reader's batch, as it does everywhere else once the import ends.
  const int64_t rows = narrow(r, node, __int128(seq_len) * (batch_size == -1 ? r.batch : batch_size));

  // Every name the expansion adds must be new: an existing layer of that name
  // would be overwritten in place.
  const bool with_y = !concat_name.empty();
  {
    std::unordered_set<std::string> fresh;
    auto claim = [&](const std::string& n) {
      if (r.nxgraph->has_node(n) || !fresh.insert(n).second)
        refuse(r, node, "the layer name '" + n + "' of the expansion is already taken");
    };
    for (const char* s : kSharedSuffixes) claim(name + s);
    for (int64_t i = 0; i < seq_len; ++i)
      for (const char* s : kStepSuffixes) claim(name + s + std::to_string(i));
    claim(name);
    if (with_y) {
      if (seq_len > 1) claim(concat_name + "_ov_gru_concat");
      claim(concat_name);
    }
  }

  // --- shared layers ---------------------------------------------------------------------
  LayerGraph& g = *r.nxgraph;
  const Names n{name};
  const std::string ones_name = name + "_ov_gru_ones";
  const std::string init_h_name = name + "_ov_gru_init_h";
  const std::string w_z_name = name + "_ov_wz", w_r_name = name + "_ov_wr", w_h_name = name + "_ov_wh";
  const std::string r_z_name = name + "_ov_rz", r_r_name = name + "_ov_rr", r_h_name = name + "_ov_rh";
  const std::string b_z_name = name + "_ov_bz", b_r_name = name + "_ov_br";
  const std::string b_wh_name = name + "_ov_bwh", b_rh_name = name + "_ov_brh";

  // One row of ones stands for every row of the [N, H] update gate in 1 - z.
  g.add_node(ones_name, constant_layer(datatype, ops::full(DType::Float32, {1, H}, 1.0)));
  g.add_node(init_h_name, layer("reshape", {{"input", h_name}}, datatype, {h_shape[0] * h_shape[1], h_shape[2]}));
  g.add_edge(h_name, init_h_name);

  g.add_node(w_z_name, constant_layer(w_datatype, gate_block(W, 0, H)));
  g.add_node(w_r_name, constant_layer(w_datatype, gate_block(W, H, 2 * H)));
  g.add_node(w_h_name, constant_layer(w_datatype, gate_block(W, 2 * H, 3 * H)));
  const Value r_datatype = r_layer.at("datatype");
  g.add_node(r_z_name, constant_layer(r_datatype, gate_block(R, 0, H)));
  g.add_node(r_r_name, constant_layer(r_datatype, gate_block(R, H, 2 * H)));
  g.add_node(r_h_name, constant_layer(r_datatype, gate_block(R, 2 * H, 3 * H)));
  // z and r add both biases at the same place; h's recurrent bias sits inside
  // the candidate chain, so its two biases stay apart.
  g.add_node(b_z_name, constant_layer(b_datatype, ops::add(bias_piece(B, 0, H), bias_piece(B, 3 * H, 4 * H))));
  g.add_node(b_r_name, constant_layer(b_datatype, ops::add(bias_piece(B, H, 2 * H), bias_piece(B, 4 * H, 5 * H))));
  g.add_node(b_wh_name, constant_layer(w_datatype, bias_piece(B, 2 * H, 3 * H)));
  g.add_node(b_rh_name, constant_layer(w_datatype, bias_piece(B, 5 * H, 6 * H)));

  // --- time steps ------------------------------------------------------------------------
  auto add = [&](const std::string& layer_name, Attributes record, std::initializer_list<std::string> inputs) {
    g.add_node(layer_name, record);
    for (const std::string& in : inputs) g.add_edge(in, layer_name);
  };
  const IntList state_shape{batch_size, H};
  std::vector<std::string> h_list{init_h_name};
  h_list.reserve(static_cast<size_t>(seq_len) + 1);

  for (int64_t i = 0; i < seq_len; ++i) {
    const std::string prev = h_list.back();
    const std::string slice_name = n.step("_ov_gru_inp_slice_", i);
    const std::string reshape_name = n.step("_ov_gru_inp_reshape_", i);
    add(slice_name,
        layer("slice",
              {{"input", input_name},
               {"axes", IntList{0, 1, 2}},
               {"begin", IntList{i, 0, 0}},
               {"end", IntList{i + 1, batch_size, I}},
               {"strides", IntList{1, 1, 1}}},
              datatype, {1, batch_size, I}),
        {input_name});
    add(reshape_name, layer("reshape", {{"input", slice_name}}, datatype, {batch_size, I}), {slice_name});

    // Update gate z = sigmoid(x·Wz + h·Rz + bz), reset gate r likewise.
    const std::string zt1 = n.step("_ov_gru_zt1_", i), zt2 = n.step("_ov_gru_zt2_", i);
    const std::string zt3 = n.step("_ov_gru_zt3_", i), zt4 = n.step("_ov_gru_zt4_", i), zt = n.step("_ov_gru_zt_", i);
    add(zt1, layer("dense", {{"A", reshape_name}, {"B", w_z_name}}, datatype, state_shape), {reshape_name, w_z_name});
    add(zt2, layer("dense", {{"A", prev}, {"B", r_z_name}}, datatype, state_shape), {prev, r_z_name});
    add(zt3, layer("add", {{"x", zt1}, {"y", zt2}}, datatype, state_shape), {zt1, zt2});
    add(zt4, layer("add", {{"x", zt3}, {"y", b_z_name}}, datatype, state_shape), {zt3, b_z_name});
    add(zt, layer("sigmoid", {{"x", zt4}}, datatype, state_shape), {zt4});

    const std::string rt1 = n.step("_ov_gru_rt1_", i), rt2 = n.step("_ov_gru_rt2_", i);
    const std::string rt3 = n.step("_ov_gru_rt3_", i), rt4 = n.step("_ov_gru_rt4_", i), rt = n.step("_ov_gru_rt_", i);
    add(rt1, layer("dense", {{"A", reshape_name}, {"B", w_r_name}}, datatype, state_shape), {reshape_name, w_r_name});
    add(rt2, layer("dense", {{"A", prev}, {"B", r_r_name}}, datatype, state_shape), {prev, r_r_name});
    add(rt3, layer("add", {{"x", rt1}, {"y", rt2}}, datatype, state_shape), {rt1, rt2});
    add(rt4, layer("add", {{"x", rt3}, {"y", b_r_name}}, datatype, state_shape), {rt3, b_r_name});
    add(rt, layer("sigmoid", {{"x", rt4}}, datatype, state_shape), {rt4});

    const std::string ht1 = n.step("_ov_gru_ht1_", i);
    add(ht1, layer("dense", {{"A", reshape_name}, {"B", w_h_name}}, datatype, state_shape), {reshape_name, w_h_name});

    // Candidate: the reset gate applies to the state before (default) or after
    // (linear before reset) the recurrent product.
    const std::string ht2 = n.step("_ov_gru_ht2_", i), ht3 = n.step("_ov_gru_ht3_", i);
    const std::string ht4 = n.step("_ov_gru_ht4_", i), ht5 = n.step("_ov_gru_ht5_", i);
    const std::string ht6 = n.step("_ov_gru_ht6_", i), ht = n.step("_ov_gru_ht_", i);
    if (attrs.linear_before_reset != 0) {
      add(ht2, layer("dense", {{"A", prev}, {"B", r_h_name}}, datatype, state_shape), {prev, r_h_name});
      add(ht3, layer("add", {{"x", ht2}, {"y", b_rh_name}}, datatype, state_shape), {ht2, b_rh_name});
      add(ht4, layer("mul", {{"x", rt}, {"y", ht3}}, datatype, state_shape), {rt, ht3});
    } else {
      add(ht2, layer("mul", {{"x", rt}, {"y", prev}}, datatype, state_shape), {rt, prev});
      add(ht3, layer("dense", {{"A", ht2}, {"B", r_h_name}}, datatype, state_shape), {ht2, r_h_name});
      add(ht4, layer("add", {{"x", ht3}, {"y", b_rh_name}}, datatype, state_shape), {ht3, b_rh_name});
    }
    add(ht5, layer("add", {{"x", ht1}, {"y", ht4}}, datatype, state_shape), {ht1, ht4});
    add(ht6, layer("add", {{"x", ht5}, {"y", b_wh_name}}, datatype, state_shape), {ht5, b_wh_name});
    add(ht, layer("tanh", {{"x", ht6}}, datatype, state_shape), {ht6});

    // New state (1 - z)·h~ + z·h.
    const std::string big1 = n.step("_ov_gru_Ht1_", i), big2 = n.step("_ov_gru_Ht2_", i);
    const std::string big3 = n.step("_ov_gru_Ht3_", i), big = n.step("_ov_gru_Ht_", i);
    add(big1, layer("sub", {{"x", ones_name}, {"y", zt}}, datatype, state_shape), {ones_name, zt});
    add(big2, layer("mul", {{"x", big1}, {"y", ht}}, datatype, state_shape), {big1, ht});
    add(big3, layer("mul", {{"x", zt}, {"y", prev}}, datatype, state_shape), {zt, prev});
    add(big, layer("add", {{"x", big2}, {"y", big3}}, datatype, state_shape), {big2, big3});
    h_list.push_back(big);
  }

  // --- outputs: Y_h [1, N, H], Y [T, 1, N, H] -----------------------------------------------
  const std::string& last = h_list.back();
  add(name, layer("reshape", {{"input", last}}, datatype, {1, batch_size, H}), {last});
  if (!with_y) return;
  const int64_t steps = static_cast<int64_t>(h_list.size()) - 1;
  if (steps > 1) {
    const std::string joined = concat_name + "_ov_gru_concat";
    StringList values(h_list.begin() + 1, h_list.end());
    g.add_node(joined, layer("concat", {{"values", values}, {"axis", int64_t{0}}}, datatype, {rows, H}));
    for (const std::string& v : values) g.add_edge(v, joined);
    add(concat_name, layer("reshape", {{"input", joined}}, datatype, {steps, 1, batch_size, H}), {joined});
  } else {
    add(concat_name, layer("reshape", {{"input", last}}, datatype, {1, 1, batch_size, H}), {last});
  }
}

const HandlerRegistration registered{{"GRU", import_GRU}};

}  // namespace

}  // namespace ovm::onnx_frontend
