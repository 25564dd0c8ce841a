// Opening a model (verification, bounds checks, the operator-code table) and the
// import sequence.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstring>

#include "core/console.h"
#include "core/errors.h"
#include "core/text.h"
#include "tflite_frontend/importer.h"
#include "tflite_frontend/tables.h"

namespace ovm::tflite_frontend {

namespace {


}  // namespace

// --- tensor map ----------------------------------------------------------------------

void TensorMap::set(int32_t index, std::string name) {
  // entries_ holds the pairs in the order their indices were first set, and index_ maps a tensor
  // index to its position there. Setting an index again replaces the name but keeps the position:
  // set(7, "a"), set(3, "b"), set(7, "c") leaves (7, "c"), (3, "b").
  auto it = index_.find(index);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(name);
    return;
  }
  // The size is read before the append, so it equals the position the new entry is about to take.
  index_.emplace(index, entries_.size());
  entries_.emplace_back(index, std::move(name));
}

// An index that was never set throws KeyError. The reference points into entries_, so a later set
// of the same index changes the string behind it.
const std::string& TensorMap::at(int32_t index) const {
  auto it = index_.find(index);
  if (it == index_.end()) throw KeyError(std::to_string(index));
  return entries_[it->second].second;
}

// --- construction --------------------------------------------------------------------

TFLiteImporter::TFLiteImporter(ModelImage image, std::string origin, std::vector<std::string> trim_inputs,
                               std::vector<std::string> trim_outputs)
    : nxgraph(std::make_shared<LayerGraph>()),
      import_nxgraph(std::make_shared<LayerGraph>()),
      trim_input_names(std::move(trim_inputs)),
      trim_output_names(std::move(trim_outputs)),
      image_(std::move(image)),
      origin_(std::move(origin)) {
  // The order matters: open() sets model_ and graph_, which the other two read, and the operator
  // indices are checked against the code table before the names are built from it.
  open();
  validate_subgraph();
  gen_opcode_dict();
}

TFLiteImporter TFLiteImporter::from_file(const std::string& path, std::vector<std::string> trim_inputs,
                                         std::vector<std::string> trim_outputs) {
  return TFLiteImporter(ModelImage::read_file(path), "'" + path + "'", std::move(trim_inputs),
                        std::move(trim_outputs));
}

void TFLiteImporter::open() {
  // Every byte is untrusted: the verifier walks the whole buffer before any
  // accessor reads from it.
  if (image_.size < 8)
    throw ValueError(origin_ + ": not a TFLite model (" + std::to_string(image_.size) +
                     " bytes are too few to hold one)");
  // The identifier occupies bytes 4 to 7, after the root offset, which is why the size check has
  // to come first.
  if (!flatbuffers::BufferHasIdentifier(image_.data, tflite::ModelIdentifier()))
    throw ValueError(origin_ + ": not a TFLite model (the file identifier is not \"TFL3\")");
  flatbuffers::Verifier verifier(image_.data, image_.size);
  if (!tflite::VerifyModelBuffer(verifier))
    throw ValueError(origin_ + ": truncated or corrupt TFLite model (the FlatBuffers verifier rejects it)");
  // Nothing is unpacked: model_ and graph_ point into the bytes of image_, so whoever replaces
  // image_ must derive both again, as use_stored_image does.
  model_ = tflite::GetModel(image_.data);
  const auto* subgraphs = model_->subgraphs();
  if (!subgraphs || subgraphs->size() == 0) throw ValueError(origin_ + ": the TFLite model holds no subgraph");
  if (subgraphs->size() > 1) console::print(multiple_subgraphs_warning);
  graph_ = subgraphs->Get(0);
}

void TFLiteImporter::validate_subgraph() {
  const auto* tensors = graph_->tensors();
  // Missing vectors count as zero entries, so an index into them fails the range checks below
  // instead of reaching a null pointer.
  const int64_t n = tensors ? tensors->size() : 0;
  const int64_t nbuffers = model_->buffers() ? model_->buffers()->size() : 0;
  tensor_names_.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const tflite::Tensor* t = tensors->Get(static_cast<flatbuffers::uoffset_t>(i));
    const flatbuffers::String* name = t->name();
    if (!name) throw ValueError(origin_ + ": tensor " + std::to_string(i) + " has no name");
    if (!valid_utf8(std::string_view(name->data(), name->size())))
      throw ValueError(origin_ + ": the name of tensor " + std::to_string(i) + " is not valid UTF-8");
    // Buffer 0 is let through when the model has no buffers at all, since 0 is also the field's
    // default; buffer_data then reports such a tensor as having no data.
    if (t->buffer() >= nbuffers && !(t->buffer() == 0 && nbuffers == 0))
      throw ValueError(origin_ + ": tensor '" + shown_name(name->str()) + "' names buffer " +
          std::to_string(t->buffer()) +
                       ", but the model has " + std::to_string(nbuffers) + " buffers");
    tensor_names_.push_back(name->str());
  }
  // A missing list passes. With absent_ok, negative entries are skipped, so with 5 tensors the
  // list {0, -1, 4} passes and {0, 5} throws.
  auto check_list = [&](const flatbuffers::Vector<int32_t>* list, const std::string& what, bool absent_ok) {
    if (!list) return;
    for (int32_t idx : *list) {
      if (absent_ok && idx < 0) continue;
      if (idx < 0 || idx >= n)
        throw ValueError(origin_ + ": " + what + " names tensor " + std::to_string(idx) + ", but the subgraph has " +
                         std::to_string(n) + " tensors");
    }
  };
  check_list(graph_->inputs(), "the subgraph's input list", false);
  check_list(graph_->outputs(), "the subgraph's output list", false);
  const int64_t ncodes = model_->operator_codes() ? model_->operator_codes()->size() : 0;
  if (const auto* ops = graph_->operators()) {
    for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
      const tflite::Operator* op = ops->Get(i);
      std::string what = "operator " + std::to_string(i);
      // op_name later looks up opcode_dict with this index, and that table gets one entry per
      // operator code.
      if (op->opcode_index() >= ncodes)
        throw ValueError(origin_ + ": " + what + " names operator code " + std::to_string(op->opcode_index()) +
                         ", but the model has " + std::to_string(ncodes));
      // A negative input marks an absent optional input.
      check_list(op->inputs(), what, true);
      check_list(op->outputs(), what, false);
    }
  }
}

void TFLiteImporter::gen_opcode_dict() {
  // Undoes in-place filter rewrites first, which may move the model to a new buffer; it returns at
  // once when there are none, as during construction.
  use_stored_image();
  opcode_dict.clear();
  const auto* codes = model_->operator_codes();
  if (!codes) return;
  opcode_dict.reserve(codes->size());
  for (const tflite::OperatorCode* code : *codes) {
    // Old converters fill only the byte-sized field, new ones both; the larger is
    // the operator.
    int32_t value = std::max<int32_t>(code->deprecated_builtin_code(), static_cast<int32_t>(code->builtin_code()));
    // A deprecated code of 3 with a builtin code of 0 gives 3, "CONV_2D". A value the enum cannot
    // name is kept as its decimal number, so positions still match the operator-code indices.
    const char* name = tflite::EnumNameBuiltinOperator(static_cast<tflite::BuiltinOperator>(value));
    opcode_dict.push_back(name && *name ? std::string(name) : std::to_string(value));
  }
}

// Finds an operator by its byte distance from the start of the image. The restored image has the
// same layout, so an offset stays valid across use_stored_image, where a pointer may not. An
// offset at which no operator starts gives nullptr.
const tflite::Operator* TFLiteImporter::operator_at(size_t offset) {
  use_stored_image();
  const auto* ops = graph_->operators();
  if (!ops) return nullptr;
  for (const tflite::Operator* op : *ops)
    if (static_cast<size_t>(reinterpret_cast<const uint8_t*>(op) - image_.data) == offset) return op;
  return nullptr;
}

// --- accessors -----------------------------------------------------------------------

const tflite::Tensor& TFLiteImporter::tensor(int32_t index) const {
  if (index < 0 || index >= tensor_count())
    throw IndexError("tensor index " + std::to_string(index) + " out of range");
  return *graph_->tensors()->Get(static_cast<flatbuffers::uoffset_t>(index));
}

// The names were copied when the model was opened, so these references do not depend on image_ and
// outlive its replacement.
const std::string& TFLiteImporter::tensor_name(int32_t index) const {
  if (index < 0 || index >= tensor_count())
    throw IndexError("tensor index " + std::to_string(index) + " out of range");
  return tensor_names_[static_cast<size_t>(index)];
}

// The role only words the error message, such as "input" for the model's inputs.
DType TFLiteImporter::tensor_dtype(int32_t index, std::string_view role) const {
  int code = static_cast<int>(tensor(index).type());
  if (auto t = tflite_type(code)) return *t;
  const char* type_name = tflite::EnumNameTensorType(static_cast<tflite::TensorType>(code));
  std::string type = "of the unknown type code " + std::to_string(code);
  if (type_name && *type_name) {
    type = type_name;
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  throw ElementTypeError(origin_ + ": " + std::string(role) + " '" + shown_name(tensor_name(index)) + "' is " + type +
                   ", which the converter does not read");
}

// An empty shape is returned as an empty vector, while a missing one throws; import_constants
// reads the shape itself and takes a missing one as {1}.
std::vector<int64_t> TFLiteImporter::tensor_shape(int32_t index) const {
  const auto* shape = tensor(index).shape();
  if (!shape) throw ValueError("tensor '" + shown_name(tensor_name(index)) + "' has no shape");
  return std::vector<int64_t>(shape->begin(), shape->end());
}

const std::string& TFLiteImporter::op_name(const tflite::Operator& op) const {
  // Opcode indices were checked against the code table when the model was opened.
  return opcode_dict.at(op.opcode_index());
}

// Gives {nullptr, 0} for a missing buffer or one without data, which import_constants takes as
// "not stored in the flatbuffer". The pointer leads into image_, and constant_view uses it as the
// key of the region.
std::pair<const uint8_t*, size_t> TFLiteImporter::buffer_data(int32_t index) const {
  const auto* buffers = model_->buffers();
  uint32_t b = tensor(index).buffer();
  if (!buffers || b >= buffers->size()) return {nullptr, 0};
  const auto* data = buffers->Get(b)->data();
  if (!data) return {nullptr, 0};
  return {data->data(), data->size()};
}

// --- import sequence -----------------------------------------------------------------

ImportResult TFLiteImporter::run() {
  // Comes first because the next two steps skip tensors whose names have no node in
  // import_nxgraph.
  generate_import_graph();
  import_inputs();
  // Runs after the inputs because it passes over tensors already in tensor_map: an input that also
  // has stored data stays an external layer.
  import_constants();
  import_operations();
  console::print("Imported model has " + std::to_string(nxgraph->number_of_nodes()) + " nodes");
  clean_graph();
  console::print("Cleaned model has " + std::to_string(nxgraph->number_of_nodes()) + " nodes");
  return ImportResult{nxgraph, input_names, output_names};
}

}  // namespace ovm::tflite_frontend
