// Filters rewritten inside the reader's own copy of the model: a cleaned filter
// takes the place of its stored bytes instead of living beside them, so a large
// model's weights are held once. The stored bytes stay recoverable for whoever
// reads the model again.
#include <algorithm>
#include <cstring>

#include "core/tensor_ops.h"
#include "tflite_frontend/importer.h"

namespace ovm::tflite_frontend {

Tensor TFLiteImporter::constant_view(DType dtype, const Shape& shape, const uint8_t* data, size_t nbytes) {
  if (!image_.writable) return Tensor::view(dtype, shape, data, image_.owner);
  // One token per region, kept while any view holds it: tensors that share a
  // buffer share the token, so its use count counts every handle on the bytes.
  Region& region = regions_[data];
  std::shared_ptr<const void> token = region.token.lock();
  if (!token) {
    token = std::make_shared<std::shared_ptr<const void>>(image_.owner);
    region.token = token;
  }
  region.nbytes = std::max(region.nbytes, nbytes);
  return Tensor::view(dtype, shape, data, std::move(token));
}

void TFLiteImporter::mark_overlapping_regions() {
  // By start: a region overlaps a later one when the next start falls inside
  // it, and an earlier one when the furthest end before it passes its start.
  const uint8_t* furthest_end = nullptr;
  for (auto it = regions_.begin(); it != regions_.end(); ++it) {
    const uint8_t* end = it->first + it->second.nbytes;
    auto next = std::next(it);
    if ((next != regions_.end() && next->first < end) || (furthest_end && furthest_end > it->first))
      it->second.overlaps = true;
    furthest_end = std::max(furthest_end, end);
  }
}

std::optional<Tensor> TFLiteImporter::transpose_in_place(const Tensor& stored, const std::vector<int64_t>& perm) {
  if (!image_.writable || !stored.readonly() || stored.dtype() == DType::String) return std::nullopt;
  const auto* data = static_cast<const uint8_t*>(stored.data());
  auto it = regions_.find(data);
  if (it == regions_.end() || it->second.overlaps || it->second.nbytes != stored.nbytes()) return std::nullopt;
  // Only `stored` holds these bytes: no other layer, pass or Python array sees
  // them change.
  if (it->second.token.use_count() != 1) return std::nullopt;
  const size_t offset = static_cast<size_t>(data - image_.data);
  const Shape moved_shape =
      ops::transpose_in_place(image_.writable + offset, stored.dtype(), stored.shape(), perm, scratch_);
  rewrites_.push_back({offset, stored.dtype(), moved_shape, perm});
  return stored.reshaped(moved_shape);
}

void TFLiteImporter::write_stored_bytes(uint8_t* out) const {
  std::memcpy(out, image_.data, image_.size);
  for (const Rewrite& r : rewrites_) {
    std::vector<int64_t> inverse(r.perm.size());
    for (size_t k = 0; k < r.perm.size(); ++k) inverse[static_cast<size_t>(r.perm[k])] = static_cast<int64_t>(k);
    Tensor moved = Tensor::view(r.dtype, r.moved_shape, image_.data + r.offset, nullptr);
    Tensor back = ops::transpose(moved, inverse);
    std::memcpy(out + r.offset, back.data(), back.nbytes());
  }
}

void TFLiteImporter::use_stored_image() {
  if (rewrites_.empty()) return;
  std::vector<uint8_t> bytes(image_.size);
  write_stored_bytes(bytes.data());
  image_ = ModelImage::own(std::move(bytes));
  rewrites_.clear();
  regions_.clear();
  // The same bytes the constructor verified, at a new place.
  model_ = tflite::GetModel(image_.data);
  graph_ = model_->subgraphs()->Get(0);
}

}  // namespace ovm::tflite_frontend
