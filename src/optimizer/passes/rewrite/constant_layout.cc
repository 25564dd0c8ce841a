// Passes that lay constant values out the way the engine reads them: filter
// panels for a target processor, turned transposed-convolution kernels, dense
// weights [in, out] and one-dimensional broadcast constants.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/console.h"
#include "core/errors.h"
#include "core/host.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/wiring.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/rewrite/support.h"
#include "optimizer/schedule.h"
#include "core/text.h"

namespace ovm {

namespace {

using rewrite::int_list;
using rewrite::Node;

size_t element_size(const Tensor& t, std::string_view what) {
  if (t.dtype() == DType::String) throw TypeError(std::string(what) + " cannot hold strings");
  return dtype_size(t.dtype());
}

// --- panel shuffling ---------------------------------------------------------

// Panel widths each known target reads, beside the 4 every target reads.
struct PanelTarget {
  std::string_view name;
  std::vector<int64_t> widths;
};

const std::vector<PanelTarget>& panel_targets() {
  static const std::vector<PanelTarget> targets{{"armv7", {8}}, {"armv8", {8, 16}}, {"avx2", {8, 16, 32}}};
  return targets;
}

std::vector<int64_t> panel_widths(const std::optional<std::string>& target) {
  std::vector<int64_t> widths{4};
  const std::string t = target.value_or("");
  for (const PanelTarget& known : panel_targets())
    if (known.name == t) {
      widths.insert(widths.end(), known.widths.begin(), known.widths.end());
      return widths;
    }
  // Said once per run: the option had a value, but no target of that name.
  std::string names;
  for (const PanelTarget& known : panel_targets()) names += (names.empty() ? "" : ", ") + std::string(known.name);
  console::print("WARNING: unknown panel shuffle target '" + shown_name(t) +
      "': filters are laid out in panels of 4 only; " +
                 "the known targets are " + names);
  return widths;
}

// The values in panel order: the K positions x d3 channels, read as [K, N, P],
// become [N, K, P] (all values of one panel of P channels together).
Tensor panel_order(const Tensor& value, const IntList& shape, int64_t width) {
  const int64_t d3 = shape[3];
  const int64_t count = rewrite::extent_product(shape, "the filter");
  if (value.numel() != count)
    throw ValueError("cannot reshape array of size " + std::to_string(value.numel()) + " into shape " +
                     shape_str(shape));
  const int64_t k_count = d3 == 0 ? 0 : count / d3, panels = d3 / width;
  const size_t es = element_size(value, "a filter");
  Tensor out = Tensor::zeros(value.dtype(), shape);
  const auto* src = static_cast<const unsigned char*>(value.data());
  auto* dst = static_cast<unsigned char*>(out.mutable_data());
  const size_t run = static_cast<size_t>(width) * es;
  for (int64_t q = 0; q < panels; ++q)
    for (int64_t k = 0; k < k_count; ++k)
      std::memcpy(dst + static_cast<size_t>((q * k_count + k) * width) * es,
                  src + static_cast<size_t>(k * d3 + q * width) * es, run);
  return out;
}

void panel_shuffle_optimization(Optimizer& opt) {
  const std::vector<int64_t> widths = panel_widths(opt.panel_shuffle);
  for (Node* n : opt.graph->node_list()) {
    if (n->attrs.op() != "constant") continue;
    // A constant without consumers (a model output) is no filter.
    if (n->succ.empty()) continue;
    const Node* first = n->succ.front();
    if (first->attrs.op() != "conv" || first->attrs.str(keys::filter) != n->name) continue;

    const IntList shape = int_list(n->attrs, keys::output_shape);
    if (shape.size() != 4) {
      console::print("Cannot panel optimize constant " + shown_name(n->name) + " for layer " +
                     host().format_record(first->attrs) + " which has shape " + host().repr(Value(shape)));
      continue;
    }
    int64_t width = 0;
    for (auto it = widths.rbegin(); it != widths.rend(); ++it)
      if (shape[3] % *it == 0) {
        width = *it;
        break;
      }
    if (width == 0) continue;

    opt.tensors->set(n->name, panel_order(opt.tensors->at(n->name), shape, width));
    n->attrs.set("panel", width);
  }
}

// --- transposed-convolution filter rotation ----------------------------------

// Every kernel slice (axes 0 and 1) turned by 180 degrees; the channel axes
// and everything behind them keep their places.
Tensor rotate_kernels(const Tensor& value) {
  if (value.ndim() < 4) throw IndexError("tuple index out of range");
  const Shape& s = value.shape();
  const int64_t e0 = s[0], e1 = s[1];
  const int64_t inner = e0 * e1 == 0 ? 0 : value.numel() / (e0 * e1);
  const size_t es = element_size(value, "a transposed-convolution filter");
  Tensor out = Tensor::zeros(value.dtype(), s);
  const auto* src = static_cast<const unsigned char*>(value.data());
  auto* dst = static_cast<unsigned char*>(out.mutable_data());
  const size_t run = static_cast<size_t>(inner) * es;
  for (int64_t h = 0; h < e0; ++h)
    for (int64_t w = 0; w < e1; ++w)
      std::memcpy(dst + static_cast<size_t>(h * e1 + w) * run,
                  src + static_cast<size_t>((e0 - 1 - h) * e1 + (e1 - 1 - w)) * run, run);
  return out;
}

// True when a layer other than a transposed convolution reads `filter`, or one
// reads it under another key: that reader needs the value unturned.
bool read_unturned(const Node* filter) {
  for (const Node* reader : filter->succ) {
    const Attributes& a = reader->attrs;
    if (a.op() != "transpose_conv" || a.str(keys::filter) != filter->name ||
        refers_to_besides(a, filter->name, keys::filter))
      return true;
  }
  return false;
}

// A filter that is no constant has no value to turn here.
[[noreturn]] void refuse_unturnable(const LayerGraph& g, const Node* conv, const std::string& filter) {
  const Node* f = g.find(filter);
  const std::string what = !f                            ? "has no layer"
                           : f->attrs.op() == "external" ? "is a graph input, not a constant"
                                                         : "is computed inside the model (a " +
                                                               std::string(f->attrs.op()) + " layer), not a constant";
  throw ValueError("transpose_conv layer '" + shown_name(conv->name) + "': its filter '" + shown_name(filter) + "' " +
      what +
                   "; the filter of a transposed convolution is turned when the model is converted, so it must be "
                   "a constant of the model");
}

void transpose_conv_rotation_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  std::unordered_set<std::string> rotated;  // a shared filter turns once
  std::unordered_map<std::string, std::string> turned_copies;  // filter -> its turned copy
  for (Node* n : g.node_list()) {
    if (n->attrs.op() != "transpose_conv") continue;
    const std::string filter = n->attrs.at(keys::filter).as_string(keys::filter);
    if (rotated.count(filter)) continue;
    if (!opt.tensors->contains(filter)) refuse_unturnable(g, n, filter);
    auto it = turned_copies.find(filter);
    const Node* f = it == turned_copies.end() ? g.find(filter) : nullptr;
    if (it != turned_copies.end() || (f && read_unturned(f))) {
      // The transposed convolutions read a turned copy; the others keep the value.
      if (it == turned_copies.end()) {
        const std::string name = g.unique_name(filter + "_turned", "");
        Tensor turned = rotate_kernels(opt.tensors->at(filter));
        g.add_node(name, f->attrs);
        opt.tensors->set(name, std::move(turned));
        it = turned_copies.emplace(filter, name).first;
      }
      repoint_key(g, n, keys::filter, it->second);
      continue;
    }
    opt.tensors->set(filter, rotate_kernels(opt.tensors->at(filter)));
    rotated.insert(filter);
  }
}

// --- linear to dense ---------------------------------------------------------

int64_t entry_count(const Value& v) {
  if (v.is<RealList>()) return static_cast<int64_t>(std::get<RealList>(v.variant()).size());
  if (v.is<IntList>()) return static_cast<int64_t>(v.as_ints().size());
  if (v.is<Tensor>()) return v.as_tensor().numel();
  return 1;
}

void linear_to_dense_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  for (Node* n : g.node_list()) {
    if (n->attrs.op() != "linear") continue;
    const std::string& weights = n->attrs.at(keys::B).as_string(keys::B);
    g.attrs(weights);  // a missing layer is the KeyError naming it
    Node* b = g.find(weights);
    if (b->attrs.op() != "constant" || b->succ.size() > 1) {
      console::print(
          "WARNING: Currently unable to modify linear to dense for filters that are shared or are not "
          "constants.");
      continue;
    }
    const Tensor& value = opt.tensors->at(weights);
    if (value.ndim() != 2)
      throw ValueError("the weights " + shown_name(weights) + " of linear layer " + shown_name(n->name) + " have " +
                       std::to_string(value.ndim()) + " axes, not 2");
    const IntList shape = int_list(b->attrs, keys::output_shape);
    if (shape.size() != 2) throw IndexError("list index out of range");
    opt.tensors->set(weights, ops::transpose(value));
    b->attrs.set(keys::output_shape, IntList{shape[1], shape[0]});
    // Per-channel scales run along the output channels, which the transpose
    // moves from axis 0 to axis 1.
    const Value* axis = b->attrs.find("quant_axis");
    const Value* scale = b->attrs.find("quant_scale");
    // A plug-in may set the axis as a NumPy integer; it is turned the same way.
    const bool integer_axis =
        axis && (axis->is_int() || (axis->is_numpy_scalar() && dtype_is_integer(axis->as_tensor().dtype())));
    if (integer_axis && scale && entry_count(*scale) > 1) {
      const int64_t a = axis->as_int();
      if (a >= -2 && a <= 1) b->attrs.set("quant_axis", int64_t{1} - (a < 0 ? a + 2 : a));
    }
    n->attrs.set(keys::op, "dense");
  }
}

// --- constant squishing ------------------------------------------------------

bool elementwise_arithmetic(std::string_view op) {
  return op == "add" || op == "mul" || op == "sub" || op == "div";
}

void squish_constants_optimization(Optimizer& opt) {
  LayerGraph& g = *opt.graph;
  std::unordered_set<std::string> filters;
  for (Node* n : g.node_list()) {
    if (n->attrs.op() != "conv") continue;
    filters.insert(n->attrs.at(keys::filter).as_string(keys::filter));
  }

  for (Node* n : g.node_list()) {
    if (n->attrs.op() != "constant") continue;
    const IntList shape = int_list(n->attrs, keys::output_shape);
    if (shape.size() == 1) continue;
    if (filters.count(n->name)) continue;

    int64_t count = 0, size = 1;
    size_t position = 0;
    for (size_t i = 0; i < shape.size(); ++i)
      if (shape[i] != 1) {
        ++count;
        size = shape[i];
        position = i;
      }
    if (count > 1) continue;
    // Broadcasting aligns trailing axes: only an extent already in the last
    // place keeps meeting the same axis of the other operand as [size].
    if (count == 1 && position + 1 != shape.size()) continue;

    bool arithmetic_only = true;
    for (const Node* c : n->succ)
      if (!elementwise_arithmetic(c->attrs.at(keys::op).as_string(keys::op))) {
        arithmetic_only = false;
        break;
      }
    if (!arithmetic_only) continue;

    opt.tensors->set(n->name, ops::reshape(opt.tensors->at(n->name).copy(), {size}));
    n->attrs.set(keys::output_shape, IntList{size});
  }
}

const PassRegistration reg_panel{"panel_shuffle_optimization", &panel_shuffle_optimization};
const PassRegistration reg_rotate{"transpose_conv_rotation_optimization", &transpose_conv_rotation_optimization};
const PassRegistration reg_dense{"linear_to_dense_optimization", &linear_to_dense_optimization};
const PassRegistration reg_squish{"squish_constants_optimization", &squish_constants_optimization};

}  // namespace

std::span<const std::string_view> panel_shuffle_targets() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const PanelTarget& t : panel_targets()) out.push_back(t.name);
    return out;
  }();
  return names;
}

}  // namespace ovm
