#include "core/default_shape.h"

#include "core/errors.h"
#include "core/text.h"

namespace ovm {

namespace {

bool has_open(const std::vector<int64_t>& shape) {
  for (int64_t d : shape)
    if (d < 0) return true;
  return false;
}

// The default as it lies on the input's axes: as it stands where it keeps the
// stated extents, else (four extents) its batch, channel and spatial extents
// on the input's own axes.
std::vector<int64_t> placed_default(const std::vector<int64_t>& stated, const std::vector<int64_t>& given,
                                    bool channels_last) {
  if (stated.size() != 4 || given.size() != 4 || keeps_stated(stated, given)) return given;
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
  const size_t first_spatial = input_last ? 1 : 2;
  std::vector<int64_t> placed(4);
  placed[0] = given[0];
  placed[input_last ? 3 : 1] = channels;
  placed[first_spatial] = spatial[0];
  placed[first_spatial + 1] = spatial[1];
  return placed;
}

std::string shape_text(const std::vector<int64_t>& shape) { return int_list_text(shape); }

}  // namespace

bool keeps_stated(const std::vector<int64_t>& stated, const std::vector<int64_t>& candidate) {
  if (stated.size() != candidate.size()) return false;
  for (size_t i = 0; i < stated.size(); ++i)
    if (stated[i] >= 0 && stated[i] != candidate[i]) return false;
  return true;
}

std::vector<int64_t> fitting_default(const std::vector<int64_t>& stated, const std::vector<int64_t>& given,
                                     bool channels_last) {
  std::vector<int64_t> candidate = stated;
  if (stated.size() != given.size()) return candidate;
  const std::vector<int64_t> placed = placed_default(stated, given, channels_last);
  for (size_t i = 0; i < candidate.size(); ++i)
    if (candidate[i] < 0) candidate[i] = placed[i];
  return candidate;
}

InputShape fit_input_shape(const InputShapeRequest& r) {
  InputShape out;
  out.shape = out.converted = r.stated;
  if (!has_open(r.stated)) return out;
  out.filled = true;
  const std::string tensor = r.tensor.empty() ? "" : " (tensor " + r.tensor + ")";
  const std::string named = std::string(r.cut ? "cut input '" : "input '") + r.input + "'" + tensor;
  const std::string stated_text = shape_text(r.stated);
  const std::string default_text = shape_text(r.default_shape);
  const bool same_rank = r.stated.size() == r.default_shape.size();

  if (same_rank) {
    const std::vector<int64_t> placed = placed_default(r.stated, r.default_shape, r.channels_last);
    bool contradicts = false;
    for (size_t i = 0; i < r.stated.size(); ++i) {
      if (r.stated[i] >= 0) {
        contradicts = contradicts || r.stated[i] != placed[i];
      } else if (placed[i] < 1) {
        throw ValueError("the default shape " + default_text + " has the extent " + std::to_string(placed[i]) +
                         ", which the open extents of " + r.model_kind + " " + named + " " + stated_text +
                         " cannot take: give default_shape extents of at least 1");
      } else {
        out.shape[i] = placed[i];
      }
    }
    // Without a given default, an open batch is the batch substitution's.
    if (!r.given && r.stated[0] < 0) out.shape[0] = r.batch;
    out.converted = out.shape;
    if (contradicts && r.given) {
      out.line = "WARNING: " + r.model_kind + " " + named + " states the extents " + stated_text +
                 ", which the default shape " + default_text + " contradicts: the stated extents are kept, and it "
                 "is converted as " + shape_text(out.converted) + ", the default filling only the extents it "
                 "leaves open";
    } else if (out.converted == r.default_shape) {
      out.line = "The " + r.model_kind + " model does not have a definitive input shape for " +
                 (r.cut ? named : "input " + r.input + tensor) + ", using default shape provided of " +
                 int_list_text(r.default_shape, ",") + ".";
    } else {
      out.line = "The " + r.model_kind + " model does not have a definitive input shape for " +
                 (r.cut ? named : "input " + r.input + tensor) + " " + stated_text + ", using " +
                 int_list_text(out.converted, ",") + ": the extents it states, and those of the default shape " +
                 int_list_text(r.default_shape, ",") + " where it leaves them open.";
    }
    return out;
  }

  // A default of another number of extents fills no axis by its meaning:
  // the batch where the caller gave one (and chose no batch of its own), and
  // the rest by position or by the batch substitution.
  const bool own_batch = r.given && r.batch == 1 && !r.default_shape.empty() && r.default_shape[0] >= 1;
  if (r.stated[0] < 0) {
    out.shape[0] = own_batch ? r.default_shape[0] : r.batch;
  }
  for (size_t i = 1; r.positional && i < out.shape.size(); ++i)
    if (out.shape[i] < 0) out.shape[i] = i < r.default_shape.size() && r.default_shape[i] >= 1 ? r.default_shape[i] : 1;
  out.converted = out.shape;
  // The batch substitution writes the batch into the first extent left open.
  for (int64_t& d : out.converted)
    if (d < 0) {
      d = r.batch;
      break;
    }
  const std::string rest = r.positional ? "the default's extents at their positions (1 past its last)"
                                        : "the batch " + std::to_string(r.batch);
  const std::string ranks = " has " + std::to_string(r.default_shape.size()) + " extents, not " +
                            std::to_string(r.stated.size());
  const std::string choose = "give a default shape of " + std::to_string(r.stated.size()) + " extents to choose them";
  bool others_open = false;
  for (size_t i = 1; i < r.stated.size(); ++i) others_open = others_open || r.stated[i] < 0;
  if (r.given) {
    std::string taking;
    if (r.stated[0] < 0)
      taking = std::string("its open batch taking ") + (own_batch ? "the default's " : "the batch ") +
               std::to_string(out.shape[0]);
    if (others_open) taking += std::string(taking.empty() ? "its" : ", and its other") + " open extents " + rest;
    out.line = "WARNING: " + r.model_kind + " " + named + " states the extents " + stated_text +
               ", and the default shape " + default_text + ranks + ": it is converted as " +
               shape_text(out.converted) + ", " + taking + "; " + choose;
  } else {
    out.line = "The " + r.model_kind + " model does not have a definitive input shape for " +
               (r.cut ? named : "input " + r.input + tensor) + " " + stated_text + ", using " +
               int_list_text(out.converted, ",") + ": the extents it states, and " + rest +
               " where it leaves them open, as the default shape " + int_list_text(r.default_shape, ",") + ranks +
               "; " + choose + ".";
  }
  return out;
}

}  // namespace ovm
