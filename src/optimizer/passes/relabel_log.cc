#include "optimizer/passes/relabel_log.h"

namespace ovm {

void RelabelLog::reindex() {
  const auto& names = opt_.relabeled_names;
  at_.clear();
  // The first entry for a name is the one a scan of the list finds.
  for (size_t i = 0; i < names.size(); ++i) at_.emplace(names[i].first, i);
  seen_ = names.size();
}

void RelabelLog::record(std::string_view from, std::string_view to) {
  auto& names = opt_.relabeled_names;
  if (seen_ != names.size()) reindex();
  auto it = at_.find(std::string(from));
  if (it != at_.end() && (it->second >= names.size() || names[it->second].first != from)) {
    reindex();
    it = at_.find(std::string(from));
  }
  if (it != at_.end()) {
    names[it->second].second = std::string(to);
    return;
  }
  names.emplace_back(std::string(from), std::string(to));
  at_.emplace(names.back().first, names.size() - 1);
  seen_ = names.size();
}

}  // namespace ovm
