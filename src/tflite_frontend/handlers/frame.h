// The handler frame: what every TFLite handler does around its own logic. It
// finds the operator's inputs and outputs, checks them, reads its options
// table, names the operator in errors and adds the new layers. Each handler
// family derives the reads of its own kind of operand from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/tensor.h"
#include "core/value.h"
#include "tflite_frontend/importer.h"

namespace ovm::tflite_frontend {

// How a family names the operator in its messages; the families' messages are
// part of what users and tests see, so each keeps its own.
enum class OperatorLabel {
  Output,             // "RESHAPE 'out': ..."
  Position,           // "ADD operator 3 ..."
  PositionAndOutput,  // "CONCATENATION operator 3 ('out'): ..."
};

class OperatorFrame {
 public:
  OperatorFrame(TFLiteImporter& reader, const tflite::Operator& op, OperatorLabel style);

  // The builtin operator name ("CONV_2D").
  const std::string& kind() const { return reader.op_name(op); }
  // The operator in messages, in the family's style.
  std::string label() const;
  // Refuses the operator: a ValueError, the label, ": ", then `what`.
  [[noreturn]] void refuse(const std::string& what) const;
  // The same where the label is the subject of the sentence ("ADD operator 3
  // divides by zero ..."): the label, a blank, then `rest`.
  [[noreturn]] void refuse_sentence(const std::string& rest) const;
  // The same as refuse() where the refusal is a lookup that finds nothing: a KeyError.
  [[noreturn]] void refuse_key(const std::string& what) const;

  size_t input_count() const { return op.inputs() ? op.inputs()->size() : 0; }
  size_t output_count() const { return op.outputs() ? op.outputs()->size() : 0; }

  // The tensor index of input `pos`, of an operator that must list `needed`
  // inputs (pos + 1 when 0). Indices past the tensor list were rejected when the
  // model was opened; a missing or absent (-1) input is a malformed operator.
  int32_t input_index(size_t pos, size_t needed = 0) const;
  // True when input `pos` is listed and not marked absent.
  bool has_input(size_t pos) const;
  // The tensor index of output `pos`.
  int32_t output_index(size_t pos = 0) const;

  // The layer holding input `pos`. An input whose producer was not imported has
  // no layer: a KeyError.
  std::string input_layer(size_t pos, size_t needed = 0) const;
  Attributes& record(const std::string& layer) const { return reader.nxgraph->attrs(layer); }

  // The options table, of the kind its tag must name: the verifier checked the
  // table as the kind its tag names, and reading it as another could reach past
  // it. An operator without options gives nullptr, or an error when `required`.
  template <typename Options>
  const Options* options(tflite::BuiltinOptions expected, bool required = false) const {
    if (op.builtin_options_type() == tflite::BuiltinOptions::NONE || !op.builtin_options()) {
      if (required) no_options(expected);
      return nullptr;
    }
    if (op.builtin_options_type() != expected) wrong_options(expected);
    return static_cast<const Options*>(op.builtin_options());
  }

  // The integers of a parameter value, flattened in row-major order; `role`
  // names the value in the error ("the target shape").
  std::vector<int64_t> int_values(const Tensor& value, std::string_view role) const;

  // Adds a layer with an edge from each input, in order.
  void add_layer(const std::string& name, const Attributes& rec, const std::vector<std::string>& inputs) const;
  // Adds the layer of output tensor `index` and maps the tensor to it. The
  // output's quantization keys, then the folded value when there is one, join
  // `rec` last.
  void add_output_layer(int32_t index, const std::string& name, Attributes rec, const Attributes& quant_keys,
                        std::optional<Tensor> value, const std::vector<std::string>& inputs) const;

  // Prints the line for a constant input whose value the handler does not compute.
  void report_not_implemented() const;

  TFLiteImporter& reader;
  const tflite::Operator& op;

 private:
  // " 3" for the operator at index 3 of the subgraph ("" when it is not found).
  std::string position() const;
  [[noreturn]] void no_options(tflite::BuiltinOptions expected) const;
  [[noreturn]] void wrong_options(tflite::BuiltinOptions expected) const;

  OperatorLabel style_;
};

}  // namespace ovm::tflite_frontend
