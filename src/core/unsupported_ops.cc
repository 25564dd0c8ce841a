#include "core/unsupported_ops.h"

#include <algorithm>

namespace ovm {

void UnsupportedOps::add(std::string label, std::vector<std::string> inputs,
                         std::vector<std::string> missing_outputs) {
  size_t index = entries_.size();
  entries_.push_back(Entry{std::move(label), std::move(inputs)});
  for (std::string& out : missing_outputs) producer_[std::move(out)] = index;
}

std::vector<std::string> UnsupportedOps::causes(const std::vector<std::string>& missing) const {
  // Each entry is visited once, so a chain or a cycle of unsupported operators
  // costs no more than its length.
  std::vector<bool> seen(entries_.size(), false);
  std::vector<size_t> stack;
  auto visit = [&](const std::string& result) {
    auto it = producer_.find(result);
    if (it != producer_.end() && !seen[it->second]) {
      seen[it->second] = true;
      stack.push_back(it->second);
    }
  };
  for (const std::string& m : missing) visit(m);
  while (!stack.empty()) {
    size_t e = stack.back();
    stack.pop_back();
    for (const std::string& in : entries_[e].inputs) visit(in);
  }
  std::vector<std::string> labels;
  for (size_t e = 0; e < entries_.size(); ++e)
    if (seen[e] && std::find(labels.begin(), labels.end(), entries_[e].label) == labels.end())
      labels.push_back(entries_[e].label);
  return labels;
}

std::string UnsupportedOps::message(const std::vector<std::string>& labels) {
  std::string text = "the model uses operators this converter does not support: ";
  for (size_t i = 0; i < labels.size(); ++i) text += (i ? ", " : "") + labels[i];
  return text;
}

}  // namespace ovm
