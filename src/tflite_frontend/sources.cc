// Source layers: the model's inputs become `external` layers, tensors with stored
// data `constant` layers whose values view the model image.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/console.h"
#include "core/default_shape.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/text.h"
#include "core/trim.h"
#include "tflite_frontend/importer.h"

namespace ovm::tflite_frontend {

namespace {

std::string counted(size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

std::string TFLiteImporter::tensor_with_operator(int32_t index) const {
  std::string text = "tensor " + std::to_string(index) + " ('" + tensor_name(index) + "')";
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

namespace {

// Whether the default shape fills extents of an input of the shape signature
// `sig`: a given default every open extent of an input of its rank; the
// built-in one, and a given one of another rank, only open extents past the
// batch (an open batch alone is what the stored shape already settles).
bool takes_default(const std::vector<int64_t>& sig, const std::vector<int64_t>& default_shape, bool given) {
  for (size_t i = 0; i < sig.size(); ++i)
    if (sig[i] < 0 && (i > 0 || (given && sig.size() == default_shape.size()))) return true;
  return false;
}

}  // namespace

std::optional<std::vector<int64_t>> TFLiteImporter::input_shape_from_default(int32_t index, bool cut) const {
  const auto* signature = tensor(index).shape_signature();
  if (!signature || default_shape.empty()) return std::nullopt;
  const std::vector<int64_t> sig(signature->begin(), signature->end());
  if (!takes_default(sig, default_shape, default_shape_given)) return std::nullopt;
  const std::string& name = tensor_name(index);
  const std::string input = "TFLite " + std::string(cut ? "cut input '" : "input '") + name + "'";
  const std::string extents = std::to_string(sig.size()) + " extents";
  if (!default_shape_given) {
    // The built-in default gives way to what the model states; it fills only
    // the inputs of its own number of extents.
    if (default_shape.size() != sig.size())
      throw ValueError(origin_ + ": " + input + " has the shape signature " + int_list_text(sig, ",") +
                       ", which leaves extents open that the default shape " + int_list_text(default_shape, ",") +
                       " of " + std::to_string(default_shape.size()) +
                       " extents cannot fill: give the shape to convert for with default_shape, " + extents +
                       " that keep the stated ones");
    const std::vector<int64_t> used =
        keeps_stated(sig, default_shape) ? default_shape : fitting_default(sig, default_shape, true);
    console::print(default_shape_line("TFLite", name, used, default_shape, default_shape_given));
    return used;
  }
  auto refuse = [&](const std::string& why, const std::string& give) {
    throw ValueError(origin_ + ": " + input + " has the shape signature " + int_list_text(sig, ",") +
                     ", and the default shape " + int_list_text(default_shape, ",") + " " + why +
                     "; give a default shape that keeps the stated extents" + give);
  };
  if (default_shape.size() != sig.size())
    refuse("has " + std::to_string(default_shape.size()) + " extents, not " + std::to_string(sig.size()),
           " (" + extents + ")");
  for (size_t i = 0; i < sig.size(); ++i)
    if (default_shape[i] < 1)
      refuse("has the extent " + std::to_string(default_shape[i]) + " at axis " + std::to_string(i),
             ", each at least 1");
  for (size_t i = 0; i < sig.size(); ++i)
    if (sig[i] >= 0 && sig[i] != default_shape[i])
      refuse("contradicts it at axis " + std::to_string(i),
             " (for this input: " + int_list_text(fitting_default(sig, default_shape, true), ",") + ")");
  console::print(default_shape_line("TFLite", name, default_shape, default_shape, default_shape_given));
  return default_shape;
}

void TFLiteImporter::check_default_shape() const {
  // The built-in default is fitted to each input on its own (see
  // input_shape_from_default); only a given one must serve them all.
  if (default_shape.empty() || !default_shape_given) return;
  struct Open {
    std::string label;
    std::string name;
    std::vector<int64_t> sig;
  };
  std::vector<Open> open;
  std::unordered_set<std::string_view> seen;
  auto note = [&](int32_t t, const char* what) {
    const std::string& name = tensor_name(t);
    const auto* signature = tensor(t).shape_signature();
    if (!signature || !import_nxgraph->has_node(name) || !seen.insert(name).second) return;
    std::vector<int64_t> sig(signature->begin(), signature->end());
    if (takes_default(sig, default_shape, true)) open.push_back({what + name + "'", name, sig});
  };
  if (const auto* inputs = subgraph().inputs())
    for (int32_t t : *inputs) note(t, "input '");
  // The operators whose first output is a requested input give way to inputs.
  const auto* ops = subgraph().operators();
  if (!trim_input_names.empty() && ops) {
    std::unordered_set<std::string_view> requested(trim_input_names.begin(), trim_input_names.end());
    for (const tflite::Operator* op : *ops) {
      if (!op->outputs() || op->outputs()->size() == 0) continue;
      const int32_t t = op->outputs()->Get(0);
      if (t >= 0 && t < tensor_count() && requested.count(tensor_name(t))) note(t, "cut input '");
    }
  }
  if (open.size() < 2) return;
  std::vector<std::vector<int64_t>> shapes;
  for (const Open& in : open) shapes.push_back(in.sig);
  if (agreed_extents(shapes)) return;
  const bool one_rank = std::all_of(open.begin(), open.end(),
                                    [&](const Open& in) { return in.sig.size() == open.front().sig.size(); });
  // The shape each would need: its stated extents, and the default's in its
  // open places, where the default has their number of extents.
  const bool fills = one_rank && default_shape.size() == open.front().sig.size() &&
                     std::all_of(default_shape.begin(), default_shape.end(), [](int64_t d) { return d >= 1; });
  std::vector<std::string> listed, needs;
  for (const Open& in : open) {
    listed.push_back(in.label + " with the shape signature " + int_list_text(in.sig, ","));
    std::vector<int64_t> need = in.sig;
    for (size_t i = 0; fills && i < need.size(); ++i)
      if (need[i] < 0) need[i] = default_shape[i];
    needs.push_back("'" + in.name + "' " + int_list_text(need, ","));
  }
  throw ValueError(origin_ + ": TFLite " + and_list_text(listed) +
                   " leave extents open, and one default shape cannot fill them all, as " +
                   (one_rank ? "they state different extents on one axis" : "they have different numbers of extents") +
                   (fills ? " (they would need " + and_list_text(needs) + ")" : "") +
                   ": state their extents in the model, or convert a part whose inputs one shape serves, cut with "
                   "subgraph_names at the tensors to start from");
}

void TFLiteImporter::import_inputs() {
  use_stored_image();
  check_default_shape();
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
        throw ValueError("tensor '" + tensor_name(t) +
                         "' keeps its data outside the flatbuffer, which the reader does not read");
      continue;
    }
    const std::string& name = tensor_name(t);
    if (!import_nxgraph->has_node(name)) continue;
    // Sparse storage holds only the kept values plus index tables: read as dense
    // it would only look like a buffer of the wrong size.
    if (tensor(t).sparsity())
      throw ValueError("tensor '" + name +
                       "' is stored sparse: sparse tensor storage is not supported; convert the model without "
                       "sparsity so that its weights are stored dense");
    DType dtype = tensor_dtype(t);
    if (dtype == DType::String)
      throw ValueError("tensor '" + name + "' holds strings, which cannot be read as a constant array");
    const auto* stored_shape = tensor(t).shape();
    Shape shape = stored_shape ? Shape(stored_shape->begin(), stored_shape->end()) : Shape{1};
    size_t elem = dtype_size(dtype);
    if (nbytes % elem != 0)
      throw ValueError("tensor '" + name + "': its buffer holds " + std::to_string(nbytes) +
                       " bytes, not a whole number of " + std::string(dtype_name(dtype)) + " elements");
    int64_t count = static_cast<int64_t>(nbytes / elem);
    if (shape.empty()) shape = {count};
    if (checked_numel(shape) != count)
      throw ValueError("tensor '" + name + "': its buffer holds " + std::to_string(count) +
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
