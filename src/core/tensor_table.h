// The constant table: layer name to value, in insertion order.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "core/tensor.h"

namespace ovm {

class TensorTable {
 public:
  bool contains(std::string_view name) const { return index_.count(std::string(name)) != 0; }
  const Tensor* find(std::string_view name) const;
  Tensor* find(std::string_view name);
  // A missing name is a KeyError naming it.
  const Tensor& at(std::string_view name) const;
  Tensor& at(std::string_view name);
  // Replaces the value of an existing name in place, or appends the name.
  void set(std::string_view name, Tensor value);
  bool erase(std::string_view name);
  void clear();

  size_t size() const { return index_.size(); }
  std::vector<std::string> keys() const;

 private:
  struct Slot {
    std::string name;
    Tensor value;
    bool alive = true;
  };
  std::vector<Slot> slots_;
  std::unordered_map<std::string, size_t> index_;
  size_t dead_ = 0;
};

}  // namespace ovm
