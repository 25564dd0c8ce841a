// Reads of an operator's inputs and options shared by the TFLite handlers that
// check every read and name the operator in their errors.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.h"
#include "tflite_frontend/importer.h"

namespace ovm::tflite_frontend {

// An operator in messages: its builtin name and its place in the subgraph.
std::string op_label(const TFLiteImporter& r, const tflite::Operator& op);

// The tensor index of a required input. Indices past the tensor list were
// rejected when the model was opened; a missing or absent (-1) input is a
// malformed operator.
int32_t input_at(const TFLiteImporter& r, const tflite::Operator& op, flatbuffers::uoffset_t pos,
                 flatbuffers::uoffset_t needed);

// The options table of an operator, of the kind its tag must name: the verifier
// checked the table as the type its tag names, and reading it as another type
// could reach past it.
template <typename Options>
const Options* options_of(const TFLiteImporter& r, const tflite::Operator& op, tflite::BuiltinOptions expected) {
  const std::string wanted = tflite::EnumNameBuiltinOptions(expected);
  if (op.builtin_options_type() == tflite::BuiltinOptions::NONE || !op.builtin_options())
    throw ValueError(op_label(r, op) + " has no " + wanted);
  if (op.builtin_options_type() != expected)
    throw ValueError(op_label(r, op) + " carries " + tflite::EnumNameBuiltinOptions(op.builtin_options_type()) +
                     " where " + wanted + " belong");
  return static_cast<const Options*>(op.builtin_options());
}

// Prints the line for a constant input whose value the handler cannot compute.
void report_not_implemented(const TFLiteImporter& r, const tflite::Operator& op);

}  // namespace ovm::tflite_frontend
