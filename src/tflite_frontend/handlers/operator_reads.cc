/*
 * Checks an operator's input list and names the operator in errors from plain references, for code
 * that has no OperatorFrame; input_at() gets its error text from op_label().
 */
#include "tflite_frontend/handlers/operator_reads.h"

#include "core/console.h"
#include "tflite_frontend/tables.h"

namespace ovm::tflite_frontend {

std::string op_label(const TFLiteImporter& r, const tflite::Operator& op) {
  std::string label = r.op_name(op) + " operator";
  if (const auto* ops = r.subgraph().operators())
    for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i)
      if (ops->Get(i) == &op) return label + " " + std::to_string(i);
  return label;
}

int32_t input_at(const TFLiteImporter& r, const tflite::Operator& op, flatbuffers::uoffset_t pos,
                 flatbuffers::uoffset_t needed) {
  const auto* ins = op.inputs();
  flatbuffers::uoffset_t n = ins ? ins->size() : 0;
  // A missing list counts as 0 inputs, so with `needed` of at least 1 this test also guards the
  // read of `ins` below. `needed` must exceed `pos`, which is not checked itself.
  if (n < needed)
    throw ValueError(op_label(r, op) + " lists " + std::to_string(n) + " input" + (n == 1 ? "" : "s") +
                     "; it needs " + std::to_string(needed));
  int32_t index = ins->Get(pos);
  if (index < 0) throw ValueError(op_label(r, op) + " leaves out its input " + std::to_string(pos));
  return index;
}

void report_not_implemented(const TFLiteImporter& r, const tflite::Operator& op) {
  console::print(format_message(calc_not_implemented_message, r.op_name(op)));
}

}  // namespace ovm::tflite_frontend
