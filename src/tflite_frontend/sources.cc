// Source layers: the model's inputs become `external` layers, tensors with stored
// data `constant` layers whose values view the model image.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "core/console.h"
#include "core/default_shape.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/text.h"
#include "tflite_frontend/importer.h"

namespace ovm::tflite_frontend {

namespace {

std::string counted(size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

std::string TFLiteImporter::tensor_with_operator(int32_t index) const {
  std::string text = "tensor " + std::to_string(index) + " ('" + shown_name(tensor_name(index)) + "')";
  const auto* ops = subgraph().operators();
  if (!ops) return text;
  // The operator that writes the tensor, or else the first that reads it.
  for (const bool writes : {true, false})
    for (flatbuffers::uoffset_t k = 0; k < ops->size(); ++k) {
      const tflite::Operator* op = ops->Get(k);
      const auto* list = writes ? op->outputs() : op->inputs();
      if (list && std::find(list->begin(), list->end(), index) != list->end())
        return text + ", which operator " + std::to_string(k) + " (" + operator_label(*this, *op) + ") " +
               (writes ? "writes" : "reads") + ",";
    }
  return text;
}

void TFLiteImporter::copy_quantization(int32_t index, Attributes& record) const {
  const tflite::QuantizationParameters* q = tensor(index).quantization();
  if (!q || !q->scale() || !q->zero_point()) return;
  const auto* scale = q->scale();
  const auto* zero = q->zero_point();
  // A tensor is quantized by one scale and zero point, or by one of each per
  // index along its quantized axis; passes pair the vectors entry by entry and
  // multiply them with other layers' scales, so other counts come from a
  // damaged model. Without scales the table quantizes nothing, whatever zero
  // points it lists.
  const size_t n = scale->size();
  std::string cause;
  if (n > 0 && zero->size() != n) {
    cause = "holds " + counted(n, "quantization scale") + " but " + counted(zero->size(), "zero point");
  } else if (n > 1 && tensor(index).shape()) {
    const auto* shape = tensor(index).shape();
    const int32_t axis = q->quantized_dimension();
    if (axis < 0 || static_cast<size_t>(axis) >= shape->size())
      cause = "holds " + std::to_string(n) + " quantization scales and zero points along axis " +
              std::to_string(axis) + ", but it has " + std::to_string(shape->size()) +
              (shape->size() == 1 ? " axis" : " axes");
    else if (shape->Get(static_cast<flatbuffers::uoffset_t>(axis)) != static_cast<int64_t>(n))
      cause = "holds " + std::to_string(n) + " quantization scales and zero points along axis " +
              std::to_string(axis) + ", whose extent is " +
              std::to_string(shape->Get(static_cast<flatbuffers::uoffset_t>(axis)));
  }
  if (!cause.empty())
    throw ValueError(origin_ + ": " + tensor_with_operator(index) + " " + cause +
                     "; a tensor is quantized by one scale and zero point, or by one of each per index along its "
                     "quantized axis, so give it parameters that fit its shape");
  // Small vectors: copied, so passes may rewrite them freely.
  record.set("quant_scale", Tensor::from_bytes(DType::Float32, {static_cast<int64_t>(scale->size())},
                                               scale->data(), scale->size() * sizeof(float)));
  record.set("zero_point", Tensor::from_bytes(DType::Int64, {static_cast<int64_t>(zero->size())}, zero->data(),
                                              zero->size() * sizeof(int64_t)));
  record.set("quant_axis", Value(static_cast<int64_t>(q->quantized_dimension())));
}

Attributes TFLiteImporter::external_record(int32_t index) const {
  DType dtype = tensor_dtype(index, "input");
  Attributes record;
  record.set(keys::op, "external");
  record.set(keys::datatype, dtype);
  record.set(keys::output_shape, tensor_shape(index));
  copy_quantization(index, record);
  return record;
}

std::string TFLiteImporter::input_label(int32_t index) const {
  // The name a signature gives the tensor: the model's own input ("input_2"),
  // where the tensor carries the converter's ("serving_default_input_2:0").
  if (const auto* signatures = model().signature_defs())
    for (const tflite::SignatureDef* signature : *signatures) {
      if (!signature || signature->subgraph_index() != 0 || !signature->inputs()) continue;
      for (const tflite::TensorMap* entry : *signature->inputs())
        if (entry && entry->name() && entry->name()->size() > 0 &&
            entry->tensor_index() == static_cast<uint32_t>(index))
          return entry->name()->str();
    }
  return tensor_name(index);
}

std::optional<std::vector<int64_t>> TFLiteImporter::input_shape_from_default(int32_t index, bool cut) {
  const auto* signature = tensor(index).shape_signature();
  if (!signature || default_shape.empty()) return std::nullopt;
  InputShapeRequest request;
  request.origin = origin_;
  request.model_kind = model_kind;
  request.input = input_label(index);
  if (request.input != tensor_name(index)) request.tensor = tensor_name(index);
  request.cut = cut;
  request.stated.assign(signature->begin(), signature->end());
  request.default_shape = default_shape;
  request.given = default_shape_given;
  request.channels_last = true;
  request.positional = true;
  const InputShape fitted = fit_input_shape(request);
  if (!fitted.filled) return std::nullopt;
  filled_inputs.push_back(tensor_name(index));
  console::print(fitted.line);
  return fitted.shape;
}

void TFLiteImporter::import_inputs() {
  use_stored_image();
  const auto* inputs = subgraph().inputs();
  if (!inputs) return;
  for (int32_t t : *inputs) {
    const std::string& name = tensor_name(t);
    if (!import_nxgraph->has_node(name)) continue;
    Attributes record = external_record(t);
    // A model made for any image size stores placeholder extents (often 1x1).
    if (auto shape = input_shape_from_default(t, false)) record.set(keys::output_shape, IntList(*shape));
    nxgraph->add_node(name, record);
    tensor_map.set(t, name);
  }
}

namespace {

// Product of the extents, or -1 when an extent is negative or the product would
// not fit.
int64_t checked_numel(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) return -1;
    if (d != 0 && n > std::numeric_limits<int64_t>::max() / d) return -1;
    n *= d;
  }
  return n;
}

}  // namespace

void TFLiteImporter::import_constants() {
  use_stored_image();
  const auto* buffers = model().buffers();
  for (int32_t t = 0; t < tensor_count(); ++t) {
    if (tensor_map.contains(t)) continue;
    auto [data, nbytes] = buffer_data(t);
    if (nbytes == 0) {
      // Models too large for one flatbuffer keep weights after it; treating those
      // tensors as computed would silently drop the weights.
      uint32_t b = tensor(t).buffer();
      if (buffers && b < buffers->size() && buffers->Get(b)->offset() > 1 && buffers->Get(b)->size() > 0 &&
          import_nxgraph->has_node(tensor_name(t)))
        throw ValueError("tensor '" + shown_name(tensor_name(t)) +
                         "' keeps its data outside the flatbuffer, which the reader does not read");
      continue;
    }
    const std::string& name = tensor_name(t);
    if (!import_nxgraph->has_node(name)) continue;
    // Sparse storage holds only the kept values plus index tables: read as dense
    // it would only look like a buffer of the wrong size.
    if (tensor(t).sparsity())
      throw ValueError("tensor '" + shown_name(name) +
                       "' is stored sparse: sparse tensor storage is not supported; convert the model without "
                       "sparsity so that its weights are stored dense");
    DType dtype = tensor_dtype(t);
    if (dtype == DType::String)
      throw ValueError("tensor '" + shown_name(name) + "' holds strings, which cannot be read as a constant array");
    const auto* stored_shape = tensor(t).shape();
    Shape shape = stored_shape ? Shape(stored_shape->begin(), stored_shape->end()) : Shape{1};
    size_t elem = dtype_size(dtype);
    if (nbytes % elem != 0)
      throw ValueError("tensor '" + shown_name(name) + "': its buffer holds " + std::to_string(nbytes) +
                       " bytes, not a whole number of " + std::string(dtype_name(dtype)) + " elements");
    int64_t count = static_cast<int64_t>(nbytes / elem);
    if (shape.empty()) shape = {count};
    if (checked_numel(shape) != count)
      throw ValueError("tensor '" + shown_name(name) + "': its buffer holds " + std::to_string(count) +
                       " elements, which do not fill the shape " + shape_str(shape));
    // A view into the model image, not a copy; only a buffer the file stores out
    // of alignment for its element type is copied, so readers may use typed loads.
    Tensor value = reinterpret_cast<uintptr_t>(data) % elem == 0
                       ? constant_view(dtype, shape, data, nbytes)
                       : Tensor::from_bytes(dtype, shape, data, nbytes);
    Attributes record;
    record.set(keys::op, "constant");
    record.set(keys::datatype, dtype);
    record.set(keys::output_shape, IntList(shape.begin(), shape.end()));
    record.set(keys::np_tensor, std::move(value));
    copy_quantization(t, record);
    nxgraph->add_node(name, record);
    tensor_map.set(t, name);
  }
  mark_overlapping_regions();
}

}  // namespace ovm::tflite_frontend
