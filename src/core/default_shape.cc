#include "core/default_shape.h"

#include "core/text.h"

namespace ovm {

bool keeps_stated(const std::vector<int64_t>& stated, const std::vector<int64_t>& candidate) {
  if (stated.size() != candidate.size()) return false;
  for (size_t i = 0; i < stated.size(); ++i)
    if (stated[i] >= 0 && stated[i] != candidate[i]) return false;
  return true;
}

std::vector<int64_t> fitting_default(const std::vector<int64_t>& stated, const std::vector<int64_t>& given,
                                     bool channels_last, bool in_model_order) {
  std::vector<int64_t> candidate = stated;
  if (stated.size() == 4 && given.size() == 4 && !in_model_order) {
    // The default's channel axis: the smaller of its second and last extents
    // ([1, 224, 224, 3] is channels last, [1, 3, 224, 224] channels first).
    const bool given_last = given[3] <= given[1];
    const int64_t channels = given_last ? given[3] : given[1];
    const int64_t spatial[2] = {given_last ? given[1] : given[2], given_last ? given[2] : given[3]};
    // The input's: where the model states a channel count and leaves the other
    // end open; else the hint.
    bool input_last = channels_last;
    if (stated[1] >= 0 && stated[3] < 0) input_last = false;
    if (stated[3] >= 0 && stated[1] < 0) input_last = true;
    const size_t channel_axis = input_last ? 3 : 1;
    const size_t first_spatial = input_last ? 1 : 2;
    if (candidate[0] < 0) candidate[0] = given[0];
    if (candidate[channel_axis] < 0) candidate[channel_axis] = channels;
    for (size_t k = 0; k < 2; ++k)
      if (candidate[first_spatial + k] < 0) candidate[first_spatial + k] = spatial[k];
    return candidate;
  }
  for (size_t i = 0; i < candidate.size() && i < given.size(); ++i)
    if (candidate[i] < 0) candidate[i] = given[i];
  return candidate;
}

std::string default_shape_line(const std::string& model_kind, const std::string& input,
                               const std::vector<int64_t>& used, const std::vector<int64_t>& default_shape,
                               bool given) {
  const std::string head =
      "The " + model_kind + " model does not have a definitive input shape for input " + input + ", using ";
  if (used == default_shape && (given || default_shape == kBuiltInDefaultShape)) return head + "default shape provided of " + int_list_text(used, ",") + ".";
  return head + int_list_text(used, ",") + ": the extents it states, and those of the default shape " +
         int_list_text(default_shape, ",") + " where it leaves them open.";
}

}  // namespace ovm
