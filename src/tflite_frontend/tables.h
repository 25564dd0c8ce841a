// The reader's code tables and message templates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tensor.h"
#include "core/text.h"

namespace ovm::tflite_frontend {

// TFLite tensor type code -> element type (codes 0 to 10; STRING is the string type).
std::optional<DType> tflite_type(int code);
// The codes of the type table, in code order.
inline constexpr int kTypeCodes = 11;

// Fused activation code -> the layer's `activation` ("linear", "relu", "relu6",
// "tanh"); codes without an entry are not accepted.
std::optional<std::string_view> activation_name(int code);
// The table's entries in code order (0, 1, 3, 4).
const std::vector<std::pair<int, std::string_view>>& activation_entries();

// Message templates. The runs of 17 blanks are part of the text.
inline constexpr std::string_view calc_warning_message =
    "WARNING: Calculations are unable to provide                 output shape, using tensor "
    "shape, which may                 be incorrect in specific cases.";
inline constexpr std::string_view fuse_act_warning_message =
    "WARNING: Fused Activation Code %d not supported                 defaulting to no activation.";
inline constexpr std::string_view calc_not_implemented_message = "Calculation not implemented for %s";
inline constexpr std::string_view op_not_supported_message = "Operation %s not supported";
inline constexpr std::string_view multiple_subgraphs_warning =
    "WARNING: The TFLite Importer does not support                 multiple subgraphs, the first "
    "subgraph will be imported";

using ovm::format_message;

}  // namespace ovm::tflite_frontend
