// A table from name to function, filled while the library loads and read-only
// afterwards. Reader dispatch, the passes, the layer writers and the binding
// files all register through it, with one rule: a name registered twice is a
// build mistake and stops the load, naming it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace ovm {

template <typename Key, typename Fn>
class Registry {
 public:
  // `what` names the table in the message of a duplicate ("ONNX handler", "pass").
  explicit Registry(std::string_view what) : what_(what) {}

  // Adds `fn` under `key`; a key already present is a ValueError naming both.
  void add(const Key& key, Fn fn) {
    if (!table_.emplace(key, std::move(fn)).second) throw ValueError(duplicate_message(key));
  }

  // `add` for a registration made while the library loads: no caller can catch
  // there, so a duplicate prints the message and stops the process.
  void enrol(const Key& key, Fn fn) {
    try {
      add(key, std::move(fn));
    } catch (const ValueError& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::abort();
    }
  }

  // The function under `key`, or a null one.
  template <typename K>
  Fn find(const K& key) const {
    auto it = table_.find(key);
    return it == table_.end() ? Fn() : it->second;
  }
  template <typename K>
  bool contains(const K& key) const {
    return table_.find(key) != table_.end();
  }

  // The keys in sorted order, and the entries with them.
  std::vector<Key> keys() const {
    std::vector<Key> out;
    out.reserve(table_.size());
    for (const auto& entry : table_) out.push_back(entry.first);
    return out;
  }
  const std::map<Key, Fn, std::less<>>& entries() const { return table_; }
  size_t size() const { return table_.size(); }

 private:
  std::string duplicate_message(const Key& key) const {
    std::string name;
    if constexpr (std::is_convertible_v<const Key&, std::string_view>)
      name = std::string(std::string_view(key));
    else
      name = std::to_string(key);
    return what_ + " registered twice: " + name;
  }

  std::string what_;
  std::map<Key, Fn, std::less<>> table_;
};

}  // namespace ovm
