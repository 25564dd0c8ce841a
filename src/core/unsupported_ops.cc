/*
 * Records operators that could not be converted and traces missing results back to them. Each
 * record stores an entry and maps its missing outputs to that entry's position; reached then
 * follows inputs through this map, and causes and explain turn the entries found into labels or
 * text. Entries must keep their recorded order, since the map refers to them by position.
 */
#include "core/unsupported_ops.h"

#include <algorithm>

namespace ovm {

void UnsupportedOps::record(Entry entry, std::vector<std::string> missing_outputs) {
  size_t index = entries_.size();
  entries_.push_back(std::move(entry));
  // An output name recorded twice points to the later entry.
  for (std::string& out : missing_outputs) producer_[std::move(out)] = index;
}

void UnsupportedOps::add(std::string label, std::vector<std::string> inputs,
                         std::vector<std::string> missing_outputs) {
  record(Entry{std::move(label), std::move(inputs), false}, std::move(missing_outputs));
}

// The true flag marks the label as a ready-made cause, which explain quotes as it stands and
// labels_among leaves out.
void UnsupportedOps::add_unconverted(std::string cause, std::vector<std::string> inputs,
                                     std::vector<std::string> missing_outputs) {
  record(Entry{std::move(cause), std::move(inputs), true}, std::move(missing_outputs));
}

std::vector<bool> UnsupportedOps::reached(const std::vector<std::string>& missing) const {
  // Each entry is visited once, so a chain or a cycle of unsupported operators
  // costs no more than its length.
  std::vector<bool> seen(entries_.size(), false);
  std::vector<size_t> stack;
  // Marking an entry as it is pushed keeps it from being pushed twice. Names without a recorded
  // producer are ignored. If entry 0 makes b and entry 1 reads b to make c, a missing c reaches
  // both.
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
  return seen;
}

std::vector<std::string> UnsupportedOps::labels_among(const std::vector<bool>& among) const {
  std::vector<std::string> labels;
  for (size_t e = 0; e < entries_.size(); ++e)
    if (among[e] && !entries_[e].unconverted &&
        std::find(labels.begin(), labels.end(), entries_[e].label) == labels.end())
      labels.push_back(entries_[e].label);
  return labels;
}

std::vector<std::string> UnsupportedOps::causes(const std::vector<std::string>& missing) const {
  return labels_among(reached(missing));
}

std::vector<std::string> UnsupportedOps::all_labels() const {
  return labels_among(std::vector<bool>(entries_.size(), true));
}

std::optional<std::string> UnsupportedOps::explain(const std::vector<std::string>& missing) const {
  const std::vector<bool> seen = reached(missing);
  bool unsupported = false;
  std::vector<std::string> unconverted;
  for (size_t e = 0; e < entries_.size(); ++e) {
    if (!seen[e]) continue;
    if (!entries_[e].unconverted)
      unsupported = true;
    else if (std::find(unconverted.begin(), unconverted.end(), entries_[e].label) == unconverted.end())
      unconverted.push_back(entries_[e].label);
  }
  if (!unsupported && unconverted.empty()) return std::nullopt;
  // One reached unsupported operator is enough to list every such label recorded, not just those
  // upstream of missing. Unconverted causes stay limited to the reached ones and follow after a
  // semicolon.
  std::string text = unsupported ? message(all_labels()) : "";
  for (const std::string& cause : unconverted) text += (text.empty() ? "" : "; ") + cause;
  return text;
}

std::string UnsupportedOps::message(const std::vector<std::string>& labels) {
  std::string text = "the model uses operators this converter does not support: ";
  for (size_t i = 0; i < labels.size(); ++i) text += (i ? ", " : "") + labels[i];
  return text;
}

}  // namespace ovm
