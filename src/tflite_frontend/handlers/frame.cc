/*
 * Turns an operator's raw index lists and options into checked tensor indices and layer names, and
 * writes the resulting layers back to the reader. A lookup runs from input_index(), which yields a
 * tensor index, through the reader's tensor map to the name input_layer() returns.
 * add_output_layer() fills that same map, so an operator has to be imported after the ones that
 * produce its inputs. Failed checks throw, with the operator named in the message.
 */
#include "tflite_frontend/handlers/frame.h"

#include "core/console.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "tflite_frontend/tables.h"
#include "core/text.h"

namespace ovm::tflite_frontend {

namespace {

std::string counted(size_t n, const char* noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

}  // namespace

// Both references are stored, not copied, so the importer and the operator must outlive the frame.
OperatorFrame::OperatorFrame(TFLiteImporter& reader, const tflite::Operator& op, OperatorLabel style)
    : reader(reader), op(op), style_(style) {}

std::string OperatorFrame::position() const {
  // Finds the operator by address, not by content, so two identical operators still get their own
  // numbers; `op` must refer into this subgraph's own list.
  if (const auto* ops = reader.subgraph().operators())
    for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i)
      if (ops->Get(i) == &op) return " " + std::to_string(i);
  return "";
}

std::string OperatorFrame::label() const {
  // With no output to name, output_index() throws its own ValueError here, which replaces the
  // message being built, even one from refuse_key().
  if (style_ == OperatorLabel::Output) return kind() + " '" + shown_name(reader.tensor_name(output_index())) + "'";
  std::string label = kind() + " operator" + position();
  // Output 0 is read directly after a count check: output_index() would report a missing output
  // through refuse(), which calls label() again and would recurse.
  if (style_ == OperatorLabel::PositionAndOutput && output_count() > 0)
    label += " ('" + shown_name(reader.tensor_name(op.outputs()->Get(0))) + "')";
  return label;
}

void OperatorFrame::refuse(const std::string& what) const { throw ValueError(label() + ": " + what); }

void OperatorFrame::refuse_sentence(const std::string& rest) const { throw ValueError(label() + " " + rest); }

void OperatorFrame::refuse_key(const std::string& what) const { throw KeyError(label() + ": " + what); }

int32_t OperatorFrame::input_index(size_t pos, size_t needed) const {
  // By default the list must reach just past `pos`: input 1 needs 2 inputs. A caller giving
  // `needed` must keep it above `pos`, since the count is checked against `needed` alone.
  if (needed == 0) needed = pos + 1;
  const size_t n = input_count();
  if (n < needed) {
    // The cases need no break because the refuse functions do not return. Past this block the list
    // has at least one entry, so op.inputs() is not null below.
    switch (style_) {
      case OperatorLabel::Output:
        refuse("the operator has " + std::to_string(n) + " inputs, position " + std::to_string(pos) + " is needed");
      case OperatorLabel::Position:
        refuse_sentence("lists " + counted(n, "input") + "; it needs " + std::to_string(needed));
      case OperatorLabel::PositionAndOutput:
        refuse("it lists " + counted(n, "input") + "; input " + std::to_string(pos) + " is needed");
    }
  }
  const int32_t index = op.inputs()->Get(static_cast<flatbuffers::uoffset_t>(pos));
  if (index >= 0) return index;
  switch (style_) {
    case OperatorLabel::Output: refuse("input " + std::to_string(pos) + " is required but marked absent");
    case OperatorLabel::Position: refuse_sentence("leaves out its input " + std::to_string(pos));
    default: refuse("it leaves out its input " + std::to_string(pos));
  }
}

bool OperatorFrame::has_input(size_t pos) const {
  // A missing list counts as 0 inputs, so the first test also keeps a null list from being read.
  return pos < input_count() && op.inputs()->Get(static_cast<flatbuffers::uoffset_t>(pos)) >= 0;
}

int32_t OperatorFrame::output_index(size_t pos) const {
  const size_t n = output_count();
  if (pos < n) return op.outputs()->Get(static_cast<flatbuffers::uoffset_t>(pos));
  switch (style_) {
    // The label names output 0, so it cannot be used when there is none.
    case OperatorLabel::Output:
      throw ValueError(reader.origin() + ": " + kind() + " operator" + position() +
                       " lists no output, so no layer can stand for it");
    case OperatorLabel::Position: refuse_sentence("lists no output");
    default: refuse("it lists " + std::to_string(n) + " outputs; output " + std::to_string(pos) + " is needed");
  }
}

std::string OperatorFrame::input_layer(size_t pos, size_t needed) const {
  // Runs first, so a short list or an absent input is a ValueError, while a valid index without a
  // layer is a KeyError.
  const int32_t index = input_index(pos, needed);
  // When an unconverted or later operator writes the tensor, the dispatch names
  // that cause instead; what is left is a tensor nothing in the model gives.
  if (!reader.tensor_map.contains(index))
    throw KeyError(reader.origin() + ": " + label() + ": input tensor " + std::to_string(index) + " ('" +
                   shown_name(reader.tensor_name(index)) +
                       "') has no layer: it is no input of the subgraph, no constant and "
                   "no earlier operator's output");
  return reader.tensor_map.at(index);
}

void OperatorFrame::no_options(tflite::BuiltinOptions expected) const {
  const std::string wanted = tflite::EnumNameBuiltinOptions(expected);
  switch (style_) {
    case OperatorLabel::Position: refuse_sentence("has no " + wanted);
    case OperatorLabel::Output: refuse("the operator has no " + wanted);
    default: refuse("it has no " + wanted);
  }
}

void OperatorFrame::wrong_options(tflite::BuiltinOptions expected) const {
  const std::string carried = std::string(tflite::EnumNameBuiltinOptions(op.builtin_options_type())) + " where " +
                              tflite::EnumNameBuiltinOptions(expected) + " belong";
  switch (style_) {
    case OperatorLabel::Position: refuse_sentence("carries " + carried);
    case OperatorLabel::Output: refuse("the operator carries " + carried);
    default: refuse("it carries " + carried);
  }
}

std::vector<int64_t> OperatorFrame::int_values(const Tensor& value, std::string_view role) const {
  // Real values are refused rather than truncated: a shape holding 2.5 is an error, not 2.
  if (!dtype_is_integer(value.dtype()))
    refuse(std::string(role) + " holds " + std::string(dtype_name(value.dtype())) + " values, not integers");
  return ops::to_ints(value);
}

void OperatorFrame::add_layer(const std::string& name, const Attributes& rec,
                              const std::vector<std::string>& inputs) const {
  reader.nxgraph->add_node(name, rec);
  for (const std::string& in : inputs) reader.nxgraph->add_edge(in, name);
}

void OperatorFrame::add_output_layer(int32_t index, const std::string& name, Attributes rec,
                                     const Attributes& quant_keys, std::optional<Tensor> value,
                                     const std::vector<std::string>& inputs) const {
  rec.update(quant_keys);
  if (value) rec.set(keys::np_tensor, std::move(*value));
  add_layer(name, rec, inputs);
  // Mapped after the layer is added, so a throw on the way there does not leave the tensor
  // pointing at a missing layer.
  reader.tensor_map.set(index, name);
}

void OperatorFrame::report_not_implemented() const {
  console::print(format_message(calc_not_implemented_message, kind()));
}

}  // namespace ovm::tflite_frontend
