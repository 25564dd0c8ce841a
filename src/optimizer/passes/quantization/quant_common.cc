/*
 * Helpers that read a layer's quantization attributes and work out the values the passes store
 * when data moves between float32, int8 and uint8. Scales and zero points come in as attribute
 * values and go through param_array before any arithmetic, so plain numbers and arrays take one
 * path. The graph is read but not changed here: results go back to the caller, which sets them on
 * the layers, while replace_first edits the caller's list in place.
 */
#include "optimizer/passes/quantization/quant_common.h"

#include <algorithm>

#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "core/text.h"

namespace ovm::quant {

DType layer_dtype(const Attributes& a) {
  const Value* v = a.find(keys::datatype);
  return v ? v->as_dtype(keys::datatype) : DType::Float32;
}

// 'none' throws here as well, so a pass must call this only once a type has been requested.
DType requested_type(std::string_view option, const std::string& value) {
  if (value == "float32") return DType::Float32;
  if (value == "int8") return DType::Int8;
  if (value == "uint8") return DType::UInt8;
  throw ValueError(std::string(option) + " must be one of 'none', 'float32', 'int8' or 'uint8', not '" +
                   value + "'");
}

Value copied(const Value& v) { return v.is<Tensor>() ? Value(v.as_tensor().copy()) : v; }

Tensor param_array(const Value& v) { return value_as_array(v); }

// The direction depends on `to` alone, so the zero point must come from the other 8-bit type: int8
// -5 becomes uint8 123, and uint8 128 becomes int8 0.
Tensor recentre_zero_point(const Value& zero_point, DType to) {
  Tensor wide = ops::astype(param_array(zero_point), DType::Int32);
  // The shift is done in int32, so no value wraps before the final cast.
  Tensor shift = Tensor::scalar(DType::Int32, to == DType::Int8 ? -128 : 128);
  return ops::astype(ops::add(wide, shift), to);
}

void replace_first(std::vector<std::string>& names, std::string_view old_name,
                   std::string_view new_name) {
  auto it = std::find(names.begin(), names.end(), old_name);
  // A name that is not in the list changes nothing, so quantize_pool can call this for layers that
  // are no model output.
  if (it != names.end()) *it = std::string(new_name);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Tensor bias_scale(const LayerGraph& g, const std::string& layer, std::string_view input_key,
                  std::string_view weight_key) {
  const Attributes& a = g.attrs(layer);
  const std::string& input_name = a.at(input_key).as_string(input_key);
  const std::string& weight_name = a.at(weight_key).as_string(weight_key);
  const Attributes& input = g.attrs(input_name);
  const Attributes& weight = g.attrs(weight_name);
  const std::string subject = std::string(a.op()) + " layer '" + shown_name(layer) + "' is quantized, but its ";
  // An 8-bit operand without a scale leaves nothing to scale the bias by.
  for (const bool is_input : {true, false})
    if (!(is_input ? input : weight).contains("quant_scale"))
      throw KeyError(subject + (is_input ? "input '" + input_name : "weights '" + shown_name(weight_name)) +
                     "' has no quant_scale; give the model's 8-bit tensors their quantization parameters, or "
                     "convert the float model");
  const Tensor in_scale = param_array(input.at("quant_scale"));
  const Tensor weight_scale = param_array(weight.at("quant_scale"));
  try {
    // One input scale spreads over per-channel weight scales: 0.5 times {0.25, 0.5} gives {0.125,
    // 0.25}.
    return ops::mul(in_scale, weight_scale);
  } catch (const ValueError&) {
    // An input quantized per channel: its scales run along the channels the
    // layer reads, not the ones it writes.
    throw ValueError(subject + "input '" + shown_name(input_name) + "' has " + std::to_string(in_scale.numel()) +
                     " scales and its weights '" + shown_name(weight_name) + "' have " +
                         std::to_string(weight_scale.numel()) +
                     ", which do not multiply together into the scales of its bias; give the input one scale for "
                     "the whole tensor");
  }
}

std::vector<int64_t> extents(const Value& v, std::string_view what) {
  if (v.is<IntList>()) return v.as_ints(what);
  if (v.is<Tensor>()) return ops::to_ints(v.as_tensor(what));
  return v.as_ints(what);  // a TypeError naming the key
}

}  // namespace ovm::quant
