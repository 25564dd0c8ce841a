// Recording relabels for passes that fuse many layers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "optimizer/optimizer.h"

namespace ovm {

// relabeled_names[from] = to, found through an index instead of a scan of the
// list per record, so a pass that records one relabel per layer stays linear.
// An existing entry is updated in place; a new one goes to the end. The index is
// rebuilt when the list changed behind this object's back.
class RelabelLog {
 public:
  explicit RelabelLog(Optimizer& opt) : opt_(opt) {}
  void record(std::string_view from, std::string_view to);

 private:
  void reindex();

  Optimizer& opt_;
  std::unordered_map<std::string, size_t> at_;  // first entry of each name
  size_t seen_ = static_cast<size_t>(-1);       // list length the index knows
};

}  // namespace ovm
