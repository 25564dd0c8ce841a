/*
 * Keeps tensors in a vector of slots in insertion order, with a map from each live name to its
 * slot. Erasing leaves a dead slot behind so that the other positions stay valid, until erase
 * compacts the vector. Both appending and compacting can move slots, so pointers from find may
 * then dangle.
 */
#include "core/tensor_table.h"

namespace ovm {

const Tensor* TensorTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &slots_[it->second].value;
}

Tensor* TensorTable::find(std::string_view name) {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &slots_[it->second].value;
}

const Tensor& TensorTable::at(std::string_view name) const {
  if (auto p = find(name)) return *p;
  throw KeyError(std::string(name));
}

Tensor& TensorTable::at(std::string_view name) {
  if (auto p = find(name)) return *p;
  throw KeyError(std::string(name));
}

void TensorTable::set(std::string_view name, Tensor value) {
  if (auto p = find(name)) {
    *p = std::move(value);
    return;
  }
  // The size is read before the append, so it is the position the new slot will take.
  index_.emplace(std::string(name), slots_.size());
  slots_.push_back({std::string(name), std::move(value), true});
}

bool TensorTable::erase(std::string_view name) {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return false;
  Slot& s = slots_[it->second];
  s.alive = false;
  s.value = Tensor();
  index_.erase(it);
  // Compaction needs at least 65 dead slots that outnumber the live ones: 65 dead out of 129
  // triggers it, 65 out of 130 does not.
  if (++dead_ > 64 && dead_ * 2 > slots_.size()) {
    std::vector<Slot> kept;
    kept.reserve(index_.size());
    for (auto& slot : slots_)
      if (slot.alive) kept.push_back(std::move(slot));
    slots_ = std::move(kept);
    for (size_t i = 0; i < slots_.size(); ++i) index_[slots_[i].name] = i;
    dead_ = 0;
  }
  return true;
}

void TensorTable::clear() {
  slots_.clear();
  index_.clear();
  dead_ = 0;
}

std::vector<std::string> TensorTable::keys() const {
  std::vector<std::string> out;
  out.reserve(index_.size());
  for (const auto& s : slots_)
    if (s.alive) out.push_back(s.name);
  return out;
}

}  // namespace ovm
