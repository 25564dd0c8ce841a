// Steps the folding passes share: reading layer keys the way the passes test them,
// and the bookkeeping of a fusion (consumers handed over, removed layers deleted
// after the scan, graph outputs keeping their names).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/tensor.h"
#include "core/value.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/relabel_log.h"

namespace ovm::folding {

using Node = LayerGraph::Node;

// --- reading keys ---
// The layer's `datatype`, as a type; nullopt when the key is absent or holds no type.
std::optional<DType> datatype_of(const Attributes& a);
// No `datatype`, or float32: the layers the float folds take.
bool is_float32_layer(const Attributes& a);
// `datatype` int8 or uint8.
bool is_8bit_layer(const Attributes& a);
// A number (bool, int, real or NumPy scalar) equal to `x`, as Python's == sees it.
bool equals_number(const Value& v, double x);
// An integer list value (int, or real with integral values, or a 1-D array); nullopt otherwise.
std::optional<std::vector<int64_t>> int_list(const Value& v);
// `output_shape` of a layer equals [1].
bool has_unit_output_shape(const Attributes& a);
// `activation` absent or "linear": no fused activation.
bool has_no_activation(const Attributes& a);
// Whether the layer carries non-empty quantization scales.
bool is_quantized(const Attributes& a);
// The layer named by `key` of `a` (a string naming a graph layer), or null.
Node* referenced(LayerGraph& g, const Attributes& a, std::string_view key);
// The single consumer of `n`, or null when it has none or several.
inline Node* only_consumer(const Node* n) { return n->succ.size() == 1 ? n->succ.front() : nullptr; }
bool is_output(const Optimizer& opt, std::string_view name);
// The real number a one-element constant stands for: the stored number, or its
// dequantized value when the layer carries a scale and a zero point.
std::optional<double> first_real(const Attributes& a, const Tensor& value);

// --- arithmetic ---
// `w` multiplied by the vector `f` along `axis` (f[j] scales every element whose
// index on that axis is j), with NumPy's type promotion. A vector whose length is
// not the extent of that axis is NumPy's matmul shape error.
Tensor scale_along_axis(const Tensor& w, const Tensor& f, int64_t axis);

// --- fusion bookkeeping ---
class Fusion {
 public:
  explicit Fusion(Optimizer& opt) : opt_(opt), relabels_(opt) {}

  // Queues a layer for deletion after the scan.
  void remove(std::string_view name) { removal_.emplace_back(name); }
  // relabeled_names[removed] = survivor; a later entry for a name replaces the earlier.
  void record(std::string_view removed, std::string_view survivor);
  // Hands the removed layer's consumers to the survivor and, when the removed layer
  // is a graph output, notes that the survivor takes its name after the scan.
  void hand_over(std::string_view removed, std::string_view survivor);
  // Deletes the queued layers, then gives survivors the names of the graph outputs
  // they replaced, re-pointing the references of their consumers.
  void finish() {
    delete_removed();
    apply_renames();
  }
  void delete_removed();
  void apply_renames();

 private:
  Optimizer& opt_;
  std::vector<std::string> removal_;
  LayerGraph::NameMapping rename_;  // survivor -> removed graph output
  RelabelLog relabels_;
};

}  // namespace ovm::folding
