// Re-quantization of convolution filters: per-channel filters to one scale per
// tensor, and per-tensor filters of regular convolutions to one scale per channel.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/quantization/quant_common.h"
#include "optimizer/schedule.h"
#include "core/text.h"

namespace ovm {
namespace {

using quant::param_array;

Tensor flat(const Tensor& t) { return t.reshaped({t.numel()}); }

// Element i of t as a rank-0 tensor of t's own type (an array scalar).
Tensor element(const Tensor& t, int64_t i) {
  size_t size = dtype_size(t.dtype());
  return Tensor::from_bytes(t.dtype(), {}, static_cast<const char*>(t.data()) + i * size, size);
}

[[noreturn]] void out_of_bounds(int64_t index, int axis, int64_t size) {
  throw IndexError("index " + std::to_string(index) + " is out of bounds for axis " + std::to_string(axis) +
                   " with size " + std::to_string(size));
}

// Sets every element of channel `c` along `axis` of a 4-D tensor to zero.
void zero_channel(Tensor& t, int axis, int64_t c) {
  const Shape& s = t.shape();
  if (c < 0 || c >= s[axis]) out_of_bounds(c, axis, s[axis]);
  int64_t inner = 1;
  for (size_t d = axis + 1; d < s.size(); ++d) inner *= s[d];
  int64_t outer = t.numel() / (s[axis] * inner);
  size_t es = dtype_size(t.dtype());
  char* p = static_cast<char*>(t.mutable_data());
  for (int64_t o = 0; o < outer; ++o)
    std::fill_n(p + ((o * s[axis] + c) * inner) * es, inner * es, char{0});
}

// ---------------------------------------------------------------- per tensor

struct BiasUpdate {
  std::string name;
  Tensor scale, zero_point, value;
};

void to_tensor_quant(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  for (LayerGraph::Node* n : g.node_list()) {
    Attributes& conv = n->attrs;
    if (conv.op() != "conv") continue;
    int64_t groups = conv.at("groups").as_int("groups");
    if (groups != 1 && !opt.force_quant_tensor) continue;
    const std::string filter_name = conv.at(keys::filter).as_string(keys::filter);
    Attributes& filter = g.attrs(filter_name);
    if (filter.op() != "constant") continue;
    if (quant::layer_dtype(filter) != DType::Int8) continue;
    if (!filter.contains("quant_scale") || !filter.contains("zero_point")) continue;

    const Tensor qs_in = param_array(filter.at("quant_scale"));
    const Tensor zp_in = param_array(filter.at("zero_point"));
    const std::vector<double> qs = ops::to_reals(qs_in);
    const std::vector<double> zp = ops::to_reals(zp_in);

    std::vector<int64_t> correct_channel_idx, pruned_channel_idx;
    for (size_t i = 0; i < zp.size(); ++i)
      if (zp[i] == 0) correct_channel_idx.push_back(static_cast<int64_t>(i));
    if (zp.size() - correct_channel_idx.size() > 1) {
      console::print("[warning] irregular per-channel weights observed, might due to insufficient training for QAT");
      console::print("Trying to convert (pruning) ill-conditioned weights " + shown_name(filter_name));
      for (size_t i = 0; i < zp.size(); ++i)
        if (zp[i] != 0) pruned_channel_idx.push_back(static_cast<int64_t>(i));
    }
    for (double s : qs)
      if (!std::isfinite(s)) throw ValueError("Model contains NaN/Inf scale values");
    for (double s : qs)
      if (s <= 0) throw ValueError("Model contains Negative/Zero scale values");
    if (zp_in.shape() == Shape{1} && qs_in.shape() == Shape{1}) continue;  // already per tensor
    if (qs.empty()) continue;
    if (correct_channel_idx.empty()) {
      // No channel to take the single zero point and scale from: the weights
      // cannot be put on one scale without changing their values.
      console::print("WARNING: Non-zero zp for weights observed");
      continue;
    }

    // S, the single scale, and the positions that hold it.
    int64_t s_pos = -1;
    auto consider = [&](int64_t i) {
      if (i >= static_cast<int64_t>(qs.size())) out_of_bounds(i, 0, static_cast<int64_t>(qs.size()));
      if (s_pos < 0 || qs[i] > qs[s_pos]) s_pos = i;
    };
    if (opt.force_quant_tensor) {
      for (int64_t i : correct_channel_idx) consider(i);
    } else {
      for (int64_t i = 0; i < static_cast<int64_t>(qs.size()); ++i) consider(i);
    }
    std::vector<int64_t> max_idx;
    for (size_t i = 0; i < qs.size(); ++i)
      if (qs[i] == qs[s_pos]) max_idx.push_back(static_cast<int64_t>(i));
    const Tensor S = element(flat(qs_in), s_pos);
    const Tensor scales = ops::div(flat(qs_in), S);

    // New weights, computed whole before anything of the layer changes.
    const Tensor& W = opt.tensors->at(filter_name);
    if (W.ndim() != 4) continue;
    const Shape& ws = W.shape();
    const int64_t nscales = scales.numel();
    // Output channels: last axis, or the third for depthwise filters [H, W, C, 1]
    // and grouped ones stored [H, W, out, in/groups].
    int axis = 3;
    if (ws[3] == 1 || (groups != 1 && ws[3] != nscales && ws[2] == nscales)) axis = 2;
    Tensor factors = axis == 3 ? scales : scales.reshaped({nscales, 1});
    Tensor weights = ops::rint(ops::mul(ops::astype(W, DType::Float32), factors));
    if (opt.force_quant_tensor)
      for (int64_t c : pruned_channel_idx) zero_channel(weights, axis, c);
    // Only kept channels are sure to fit; a channel whose scale exceeds S
    // saturates instead of wrapping around to the other sign.
    weights = ops::astype(ops::clip(weights, -128, 127), DType::Int8);

    std::optional<BiasUpdate> bias_update;
    if (const Value* bias = conv.find(keys::bias); bias && bias->is_string() && g.has_node(bias->as_string())) {
      const std::string& bias_name = bias->as_string();
      const Attributes& b = g.attrs(bias_name);
      const Tensor* bias_value = opt.tensors->find(bias_name);
      // A float bias does not depend on the filter's scale and stays as it is.
      if (b.contains("quant_scale") && b.contains("zero_point") && bias_value) {
        Tensor bqs = flat(param_array(b.at("quant_scale")));
        Tensor bzp = flat(param_array(b.at("zero_point")));
        int64_t pos = bqs.numel() == 1 ? 0 : max_idx.front();
        if (pos >= bqs.numel()) out_of_bounds(pos, 0, bqs.numel());
        if (bzp.numel() == 0) out_of_bounds(0, 0, 0);
        Tensor scale_max_bias = element(bqs, pos);
        Tensor bias_scales = ops::div(bqs, scale_max_bias);
        Tensor value = ops::astype(ops::rint(ops::mul(ops::astype(*bias_value, DType::Float32), bias_scales)),
                                   DType::Int32);
        bias_update = BiasUpdate{bias_name, scale_max_bias.reshaped({1}), element(bzp, 0).reshaped({1}),
                                 value};
      }
    }

    filter.set("zero_point", Tensor::zeros(DType::UInt8, {1}));
    filter.set("quant_scale", S.reshaped({1}));
    opt.tensors->set(filter_name, weights);
    if (bias_update) {
      Attributes& b = g.attrs(bias_update->name);
      b.set("quant_scale", bias_update->scale);
      b.set("zero_point", bias_update->zero_point);
      opt.tensors->set(bias_update->name, bias_update->value);
    }
  }
}

// ---------------------------------------------------------------- per channel

void to_channel_quant(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  for (LayerGraph::Node* n : g.node_list()) {
    const Attributes& conv = n->attrs;
    if (conv.op() != "conv") continue;
    if (conv.at("groups").as_int("groups") != 1) continue;
    const std::string filter_name = conv.at(keys::filter).as_string(keys::filter);
    const Tensor* value = opt.tensors->find(filter_name);
    if (!value || value->ndim() != 4) continue;
    const int64_t C = value->shape()[3];
    if (C == 1) continue;
    Attributes& filter = g.attrs(filter_name);
    if (!filter.contains("quant_scale") || !filter.contains("zero_point")) continue;
    const Tensor S = flat(param_array(filter.at("quant_scale")));
    const Tensor z = param_array(filter.at("zero_point"));
    if (z.shape() != Shape{1} && param_array(filter.at("quant_scale")).shape() != Shape{1}) continue;
    if (filter.op() != "constant") continue;
    if (quant::layer_dtype(filter) != DType::Int8) continue;
    // Stretching about 0 keeps the real values only of a zero point of 0, and
    // the scales must be one per tensor or one per channel.
    if (!ops::all_equal_to(z, 0) || (z.numel() != 1 && z.numel() != C)) continue;
    if (S.numel() != 1 && S.numel() != C) continue;

    const Tensor W = ops::astype(*value, DType::Float64);
    const double* w = W.data_as<double>();
    const int64_t total = W.numel();
    std::vector<double> lo(C, 0), hi(C, 0);
    std::vector<bool> seen(C, false);
    for (int64_t i = 0; i < total; ++i) {
      int64_t c = i % C;
      if (!seen[c]) lo[c] = hi[c] = w[i], seen[c] = true;
      lo[c] = std::min(lo[c], w[i]);
      hi[c] = std::max(hi[c], w[i]);
    }
    std::vector<double> f(C, 0.0);
    for (int64_t c = 0; c < C; ++c) {
      double m = std::max(-lo[c], hi[c]);
      if (m > 0) f[c] = 127.0 / m;
    }
    Tensor stretched = Tensor::zeros(DType::Float64, value->shape());
    double* out = stretched.mutable_data_as<double>();
    for (int64_t i = 0; i < total; ++i) out[i] = std::nearbyint(w[i] * f[i % C]);
    Tensor weights = ops::astype(stretched, DType::Int8);

    // New scales S / f_c with float32 factors; a channel of zeros gets scale 0.
    std::vector<double> safe(C), mask(C);
    for (int64_t c = 0; c < C; ++c) {
      safe[c] = f[c] == 0 ? 1.0 : f[c];
      mask[c] = f[c] == 0 ? 0.0 : 1.0;
    }
    Tensor factors = ops::from_reals(safe, DType::Float32);
    Tensor scales = ops::mul(ops::div(S, factors), ops::from_reals(mask, DType::Float32));

    filter.set("zero_point", Tensor::zeros(DType::Int16, {C}));
    opt.tensors->set(filter_name, weights);
    filter.set("quant_scale", scales);
    // The new arrays run along the filter's output axis.
    filter.set("quant_axis", int64_t{3});
  }
}

const PassRegistration reg_to_tensor_quant{"to_tensor_quant", &to_tensor_quant};
const PassRegistration reg_to_channel_quant{"to_channel_quant", &to_channel_quant};

}  // namespace
}  // namespace ovm
