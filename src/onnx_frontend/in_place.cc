// Constants moved inside the reader's own copy of the model (its image, or the
// raw_data strings of its parsed message): a transposed filter takes the place of
// its stored bytes instead of living beside them, so a large model's weights are
// held once. Whoever reads the model again sees it as stored.
#include <cstring>

#include "core/tensor_ops.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

namespace {

// True when the string keeps its bytes inside its own object (a short string):
// those bytes cannot leave the string when it takes other ones.
bool held_inline(const std::string& s) {
  const auto* object = reinterpret_cast<const char*>(&s);
  return s.data() >= object && s.data() < object + sizeof s;
}

IntList inverse_of(const IntList& perm) {
  IntList inverse(perm.size());
  for (size_t k = 0; k < perm.size(); ++k) inverse[static_cast<size_t>(perm[k])] = static_cast<int64_t>(k);
  return inverse;
}

}  // namespace

Tensor ONNXImporter::constant_view(DType dtype, const Shape& shape, const std::string& raw) {
  if (!transpose_in_place_) return Tensor::view(dtype, shape, raw.data(), std::shared_ptr<const void>(model_));
  // One token per string, kept while any view holds it.
  Region& region = regions_[raw.data()];
  std::shared_ptr<ViewKeep> token = region.token.lock();
  if (!token) {
    token = std::make_shared<ViewKeep>();
    token->model = model_;
    region.token = token;
  }
  // The string belongs to the model this reader parsed and owns.
  region.raw = const_cast<std::string*>(&raw);
  return Tensor::view(dtype, shape, raw.data(), std::move(token));
}

Tensor ONNXImporter::image_view(DType dtype, const Shape& shape, const onnx::TensorProto& initializer,
                                const uint8_t* data, size_t nbytes) {
  if (!transpose_in_place_) return Tensor::view(dtype, shape, data, image_.owner);
  Region& region = regions_[data];
  std::shared_ptr<ViewKeep> token = region.token.lock();
  if (!token) {
    token = std::make_shared<ViewKeep>();
    token->image = image_.owner;
    region.token = token;
  }
  region.raw = nullptr;
  region.initializer = &initializer;
  region.nbytes = nbytes;
  return Tensor::view(dtype, shape, data, std::move(token));
}

std::optional<Tensor> ONNXImporter::transpose_in_place(const Tensor& stored, const IntList& perm) {
  if (!transpose_in_place_ || !stored.readonly() || stored.dtype() == DType::String) return std::nullopt;
  auto it = regions_.find(stored.data());
  if (it == regions_.end()) return std::nullopt;
  std::string* raw = it->second.raw;
  uint8_t* place = nullptr;
  if (raw) {
    if (raw->data() != stored.data() || raw->size() != stored.nbytes() || held_inline(*raw)) return std::nullopt;
    place = reinterpret_cast<uint8_t*>(raw->data());
  } else {
    if (it->second.nbytes != stored.nbytes() || !image_.writable) return std::nullopt;
    place = image_.writable + (static_cast<const uint8_t*>(stored.data()) - image_.data);
  }
  // Only `stored` holds these bytes: no other layer, pass or Python array sees
  // them change.
  if (it->second.token.use_count() != 1) return std::nullopt;
  const Shape moved_shape = ops::transpose_in_place(place, stored.dtype(), stored.shape(), perm, scratch_);
  rewrites_.push_back({raw, raw ? nullptr : place, stored.dtype(), moved_shape, perm});
  return stored.reshaped(moved_shape);
}

Tensor ONNXImporter::transpose_constant(const Tensor& value, const IntList& perm) {
  if (std::optional<Tensor> moved = transpose_in_place(value, perm)) return std::move(*moved);
  return ops::transpose(value, perm);
}

void ONNXImporter::use_stored_model() {
  // Latest first: bytes moved twice go back through each order in turn.
  for (auto r = rewrites_.rbegin(); r != rewrites_.rend(); ++r) {
    if (!r->raw) {
      restore_image_region(*r);
      continue;
    }
    std::string& raw = *r->raw;
    Tensor back = ops::transpose(Tensor::view(r->dtype, r->moved_shape, raw.data(), nullptr), inverse_of(r->perm));
    auto it = regions_.find(raw.data());
    std::shared_ptr<ViewKeep> token = it != regions_.end() ? it->second.token.lock() : nullptr;
    if (!token) {
      std::memcpy(raw.data(), back.data(), back.nbytes());
      continue;
    }
    // Layers still view the moved bytes: their token takes that buffer along (a
    // swap hands over a string's heap buffer whole), the model gets new bytes.
    token->moved.swap(raw);
    regions_.erase(it);
    raw.assign(static_cast<const char*>(back.data()), back.nbytes());
  }
  rewrites_.clear();
}

void ONNXImporter::restore_image_region(const Rewrite& r) {
  Tensor back = ops::transpose(Tensor::view(r.dtype, r.moved_shape, r.image_data, nullptr), inverse_of(r.perm));
  auto it = regions_.find(r.image_data);
  std::shared_ptr<ViewKeep> token = it != regions_.end() ? it->second.token.lock() : nullptr;
  if (!token) {
    std::memcpy(r.image_data, back.data(), back.nbytes());
    return;
  }
  // Layers still view the moved bytes: they keep them, and the initializer
  // takes its stored bytes into its own raw_data.
  const onnx::TensorProto* initializer = it->second.initializer;
  regions_.erase(it);
  const_cast<onnx::TensorProto*>(initializer)->set_raw_data(back.data(), back.nbytes());
  in_image_.erase(initializer);
}

void ONNXImporter::store_raw_data() {
  for (const auto& [tensor, span] : in_image_)
    const_cast<onnx::TensorProto*>(tensor)->set_raw_data(image_.data + span.offset, span.size);
  in_image_.clear();
  // Views made before keep the image alive; the reader needs it no more.
  image_ = FileImage{};
}

}  // namespace ovm::onnx_frontend
