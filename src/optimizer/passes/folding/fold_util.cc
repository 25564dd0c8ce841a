/*
 * Reads layer attributes in the loose forms they may take and turns them into plain answers, and
 * carries out the graph edits that end a fusion. The attribute readers mostly report an unusable
 * value as false, null or nullopt, so a pass can skip the layer. Fusion splits its work in two:
 * consumers move to the survivor during the scan, while deletions and output renames wait in
 * queues. Deletion has to come before renaming, because a survivor takes over the name of a layer
 * that was removed.
 */
#include "optimizer/passes/folding/fold_util.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "core/keys.h"
#include "core/wiring.h"
#include "core/tensor_ops.h"

namespace ovm::folding {

std::optional<DType> datatype_of(const Attributes& a) {
  const Value* v = a.find(keys::datatype);
  if (!v) return std::nullopt;
  if (v->is<DType>()) return v->as_dtype();
  if (v->is_string()) return dtype_from_name(v->as_string());
  return std::nullopt;
}

// A missing key counts as float32, but a key that is present and holds no readable type does not.
bool is_float32_layer(const Attributes& a) {
  if (!a.contains(keys::datatype)) return true;
  auto t = datatype_of(a);
  return t && *t == DType::Float32;
}

bool is_8bit_layer(const Attributes& a) {
  auto t = datatype_of(a);
  return t && (*t == DType::Int8 || *t == DType::UInt8);
}

bool equals_number(const Value& v, double x) {
  // Python's ==: a NumPy scalar equals the number it holds; other kinds never do.
  return v == Value(x);
}

std::optional<std::vector<int64_t>> int_list(const Value& v) {
  if (v.is<IntList>()) return v.as_ints();
  std::vector<double> reals;
  if (v.is<RealList>()) {
    reals = v.as_reals();
  } else if (v.is<Tensor>()) {
    const Tensor& t = v.as_tensor();
    if (t.ndim() != 1 || t.dtype() == DType::String) return std::nullopt;
    reals = ops::to_reals(t);
  } else {
    return std::nullopt;
  }
  std::vector<int64_t> out;
  for (double d : reals) {
    // NaN and fractions fail the floor comparison; infinity passes it, so it needs its own test
    // before the integer cast. [1.0, 2.0] gives {1, 2}, while [1.0, 2.5] gives nullopt.
    if (d != std::floor(d) || !std::isfinite(d)) return std::nullopt;
    out.push_back(static_cast<int64_t>(d));
  }
  return out;
}

// Throws when the key is absent instead of answering false. [1.0] passes; [] and [1, 1] do not.
bool has_unit_output_shape(const Attributes& a) {
  const Value* v = a.find(keys::output_shape);
  if (!v) throw KeyError(keys::output_shape);
  auto s = int_list(*v);
  return s && s->size() == 1 && (*s)[0] == 1;
}

bool has_no_activation(const Attributes& a) {
  const Value* v = a.find("activation");
  return !v || (v->is_string() && v->as_string() == "linear");
}

// Looks at the scale alone, so callers that need a zero point must check for it separately.
bool is_quantized(const Attributes& a) {
  const Value* v = a.find("quant_scale");
  if (!v || v->is_none()) return false;
  if (v->is<Tensor>()) return v->as_tensor().numel() > 0;
  if (v->is<RealList>() || v->is<IntList>()) return !v->as_reals().empty();
  return v->is_number();
}

Node* referenced(LayerGraph& g, const Attributes& a, std::string_view key) {
  const Value* v = a.find(key);
  if (!v || !v->is_string()) return nullptr;
  return g.find(v->as_string());
}

bool is_output(const Optimizer& opt, std::string_view name) {
  return std::find(opt.orig_outputs.begin(), opt.orig_outputs.end(), name) != opt.orig_outputs.end();
}

// Only the first element of the value, scale and zero point is read. Stored 22 with zero point 10
// and scale 0.5 gives (22 - 10) * 0.5 = 6. Without a zero point the stored number comes back
// unscaled.
std::optional<double> first_real(const Attributes& a, const Tensor& value) {
  if (value.numel() < 1 || value.dtype() == DType::String) return std::nullopt;
  double q = value.get_double(0);
  const Value* scale = a.find("quant_scale");
  const Value* zero = a.find("zero_point");
  if (!is_quantized(a) || !zero || zero->is_none()) return q;
  // Quantized constants store integers; the number they stand for is (q - zp) * s.
  Tensor s = value_as_array(*scale), z = value_as_array(*zero);
  if (s.numel() < 1 || z.numel() < 1 || s.dtype() == DType::String || z.dtype() == DType::String)
    return std::nullopt;
  return (q - z.get_double(0)) * s.get_double(0);
}

Tensor scale_along_axis(const Tensor& w, const Tensor& f, int64_t axis) {
  // The axis must not be negative; one past the last dimension becomes -1 and ends in the error
  // below.
  const int64_t k = axis < w.ndim() ? w.shape()[axis] : -1;
  if (f.ndim() != 1 || k < 0 || f.shape()[0] != k)
    throw ValueError("matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc "
                     "signature (n?,k),(k,m?)->(n?,m?) (size " +
                     std::to_string(f.ndim() >= 1 ? f.shape()[0] : 1) + " is different from " +
                     std::to_string(k) + ")");
  // Multiplying by the vector along one axis is the product with its diagonal
  // matrix, without the C x C matrix and with no sums of zeros.
  Shape bshape(static_cast<size_t>(w.ndim()), 1);
  // For a 2x3 weight and axis 1 the vector is reshaped to [1, 3], so broadcasting scales each
  // column by its own factor.
  bshape[static_cast<size_t>(axis)] = k;
  return ops::mul(w, ops::reshape(f, bshape));
}

void Fusion::record(std::string_view removed, std::string_view survivor) { relabels_.record(removed, survivor); }

// Edges move at once, but the rename is only queued, since the removed layer still holds its name.
void Fusion::hand_over(std::string_view removed, std::string_view survivor) {
  opt_.rewire_out_edges(removed, survivor);
  if (is_output(opt_, removed)) rename_.emplace_back(std::string(survivor), std::string(removed));
}

// Callable apart from finish() so that a pass can add nodes between deletion and renaming.
void Fusion::delete_removed() {
  opt_.graph->remove_nodes_from(removal_);
  removal_.clear();
}

void Fusion::apply_renames() {
  LayerGraph& g = *opt_.graph;
  if (rename_.empty()) return;
  g.relabel_nodes(rename_);
  // The graph rename moves edges only; the consumers still name the old layer.
  for (const auto& [old_name, new_name] : rename_) {
    Node* n = g.find(new_name);
    if (!n) continue;
    // After the relabel the survivor is found under its new name, and its successors are the
    // layers whose attributes may still hold the old one.
    for (Node* c : n->succ) repoint_references(c->attrs, old_name, new_name);
  }
  rename_.clear();
}

}  // namespace ovm::folding
