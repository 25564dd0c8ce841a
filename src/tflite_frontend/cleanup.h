// What the clean-up of the imported TFLite graph and the report-only handlers
// share with the rest of the reader and with its Python face.
#pragma once

#include <span>
#include <string_view>

namespace ovm::tflite_frontend {

// The runs of 21 and 17 blanks are part of the texts.
inline constexpr std::string_view filter_not_constant_warning =
    "WARNING: The filter for node %s is not a                     constant, so we cannot guarantee the correct"
    "                     filter shape. Additional op calculations may                     be needed.";
inline constexpr std::string_view subgraph_names_warning =
    "WARNING: Cannot find all provided subgraph input                 and output names in the graph, using full "
    "graph.";

// Suffix of the name a layer moves to when its fused activation becomes a layer
// of its own.
inline constexpr std::string_view preact_suffix = "_preact_ov";

// Builtin operators whose handlers only report the operator (unsupported.cc), in
// the order the reader defines them.
std::span<const std::string_view> unsupported_operator_names();

}  // namespace ovm::tflite_frontend
