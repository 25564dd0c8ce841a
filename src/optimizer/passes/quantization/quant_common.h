// Small steps the quantization passes share: element types of layers, the
// re-centring between int8 and uint8, and output-list bookkeeping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/graph.h"
#include "core/tensor.h"
#include "core/value.h"
#include "optimizer/optimizer.h"

namespace ovm::quant {

// The layer's `datatype`; a layer without one counts as float32.
DType layer_dtype(const Attributes& a);
inline bool is_8bit(DType t) { return t == DType::Int8 || t == DType::UInt8; }

// The requested type of an input_type / output_type option; other values are
// refused, since no input or output could ever be settled on them.
DType requested_type(std::string_view option, const std::string& value);

// A quantization parameter as an array (plain values go through np.asarray).
Tensor param_array(const Value& v);

// A parameter for another layer: an array is copied, so the two layers never
// share one buffer.
Value copied(const Value& v);

// A zero point moved between the two 8-bit types: through int32, minus 128 for
// int8 or plus 128 for uint8, then cast (wrapping) to `to`.
Tensor recentre_zero_point(const Value& zero_point, DType to);

// Replaces the first entry of `names` equal to `old_name`, keeping its place.
void replace_first(std::vector<std::string>& names, std::string_view old_name,
                   std::string_view new_name);
bool contains(const std::vector<std::string>& names, std::string_view name);

// The scale of the bias of a quantized layer: the scale of the layer named by
// its `input_key` times the scale of the one named by its `weight_key` (one
// entry, or one per output channel). An operand without a scale is a KeyError,
// scales that do not multiply together a ValueError, each naming the layer and
// its operands.
Tensor bias_scale(const LayerGraph& g, const std::string& layer, std::string_view input_key,
                  std::string_view weight_key);

// The extents of an `output_shape`-like value as integers.
std::vector<int64_t> extents(const Value& v, std::string_view what);

// Number of consumers of a layer.
inline size_t consumers(const LayerGraph& g, std::string_view name) { return g.out_degree(name); }

}  // namespace ovm::quant
