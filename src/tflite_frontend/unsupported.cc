// Builtin operators the reader knows and does not import: each reports its
// operator exactly as import_unknown does and adds nothing, so a later operator
// that reads one of its outputs finds no layer for it.
#include <array>

#include "tflite_frontend/cleanup.h"
#include "tflite_frontend/importer.h"

namespace ovm::tflite_frontend {

namespace {

// The extent has to follow the list: a surplus name does not compile, but a missing one leaves an
// empty string_view at the end, which would be registered like the others.
constexpr std::array<std::string_view, 76> kUnsupported = {
    "DEPTH_TO_SPACE",
    "EMBEDDING_LOOKUP",
    "HASHTABLE_LOOKUP",
    "L2_POOL_2D",
    "LOCAL_RESPONSE_NORMALIZATION",
    "LSH_PROJECTION",
    "LSTM",
    "RELU_N1_TO_1",
    "RNN",
    "SPACE_TO_DEPTH",
    "SVDF",
    "CONCAT_EMBEDDINGS",
    "SKIP_GRAM",
    "CALL",
    "EMBEDDING_LOOKUP_SPARSE",
    "UNIDIRECTIONAL_SEQUENCE_RNN",
    "GATHER",
    "UNIDIRECTIONAL_SEQUENCE_LSTM",
    "BIDIRECTIONAL_SEQUENCE_RNN",
    "TOPK_V2",
    "LOG_SOFTMAX",
    "DELEGATE",
    "BIDIRECTIONAL_SEQUENCE_LSTM",
    "MAXIMUM",
    "ARG_MAX",
    "MINIMUM",
    "LESS",
    "GREATER",
    "GREATER_EQUAL",
    "LESS_EQUAL",
    "SELECT",
    "SPARSE_TO_DENSE",
    "TILE",
    "EQUAL",
    "NOT_EQUAL",
    "LOG",
    "SUM",
    "RSQRT",
    "POW",
    "ARG_MIN",
    "FAKE_QUANT",
    "REDUCE_PROD",
    "REDUCE_MAX",
    "LOGICAL_OR",
    "ONE_HOT",
    "LOGICAL_AND",
    "LOGICAL_NOT",
    "REDUCE_MIN",
    "FLOOR_DIV",
    "REDUCE_ANY",
    "SQUARE",
    "ZEROS_LIKE",
    "FLOOR_MOD",
    "RANGE",
    "SQUARED_DIFFERENCE",
    "MIRROR_PAD",
    "UNIQUE",
    "CEIL",
    "REVERSE_V2",
    "ADD_N",
    "GATHER_ND",
    "WHERE",
    "RANK",
    "REVERSE_SEQUENCE",
    "MATRIX_DIAG",
    "MATRIX_SET_DIAG",
    "ROUND",
    "IF",
    "WHILE",
    "NON_MAX_SUPPRESSION_V4",
    "NON_MAX_SUPPRESSION_V5",
    "SCATTER_ND",
    "SELECT_V2",
    "DENSIFY",
    "SEGMENT_SUM",
    "BATCH_MATMUL",
};

// The name a handler is registered under is not passed to it, so this one function can serve the
// whole table.
void report_unsupported(TFLiteImporter& reader, const tflite::Operator& op) { reader.import_unknown(op); }

struct Registration {
  Registration() {
    // The temporary is gone at the end of the statement; constructing it is what registers the
    // name.
    for (std::string_view name : kUnsupported) HandlerRegistration{{name, report_unsupported}};
  }
};

// Constructed during static initialization, so no call is needed to register the names. The table
// is constexpr and therefore ready by then, whatever order the program's files are initialized in.
const Registration registered;

}  // namespace

// The span points into the static array, so it stays valid for the whole run.
std::span<const std::string_view> unsupported_operator_names() { return kUnsupported; }

}  // namespace ovm::tflite_frontend
