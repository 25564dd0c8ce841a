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

// True when `candidate` keeps every extent `stated` states (same number of extents).
bool keeps_stated(const std::vector<int64_t>& stated, const std::vector<int64_t>& candidate) {
  if (stated.size() != candidate.size()) return false;
  for (size_t i = 0; i < stated.size(); ++i)
    if (stated[i] >= 0 && stated[i] != candidate[i]) return false;
  return true;
}

// The default as it lies on the input's axes. One that keeps the stated
// extents as it stands is taken so. For an image input (four extents) the
// default is read in a layout and its batch, channel and image extents go to
// the input's own batch, channel and image axes: the built-in default in its
// own (channels last); another in the model's own axis order, unless read in
// the other layout it keeps the stated extents, or gives the channel count the
// input states where the model's order does not. `reread` says so then, for
// the line naming the input ("read channels first to keep the 3 channels the
// input states"); it is empty otherwise.
std::vector<int64_t> placed_default(const std::vector<int64_t>& stated, const std::vector<int64_t>& given,
                                    bool channels_last, std::string& reread) {
  reread.clear();
  if (stated.size() != 4 || given.size() != 4 || keeps_stated(stated, given)) return given;
  // The input's layout: where the model states a channel count and leaves the
  // other end open; else the hint.
  bool input_last = channels_last;
  if (stated[1] >= 0 && stated[3] < 0) input_last = false;
  if (stated[3] >= 0 && stated[1] < 0) input_last = true;
  const size_t channel_axis = input_last ? 3 : 1;
  const size_t first_spatial = input_last ? 1 : 2;
  auto read_as = [&](bool given_last) {
    std::vector<int64_t> placed(4);
    placed[0] = given[0];
    placed[channel_axis] = given_last ? given[3] : given[1];
    placed[first_spatial] = given_last ? given[1] : given[2];
    placed[first_spatial + 1] = given_last ? given[2] : given[3];
    return placed;
  };
  if (given == kBuiltInDefaultShape) return read_as(true);
  const std::vector<int64_t> other = read_as(!input_last);
  const int64_t channels = stated[channel_axis];
  const bool keeps = keeps_stated(stated, other);
  if (!keeps && !(channels >= 0 && other[channel_axis] == channels && given[channel_axis] != channels)) return given;
  reread = std::string(input_last ? "read channels first" : "read channels last") + " to keep " +
           (channels >= 0 ? "the " + std::to_string(channels) + " channels" : std::string("the extents")) +
           " the input states";
  return other;
}

std::string shape_text(const std::vector<int64_t>& shape) { return int_list_text(shape); }

// A batch the caller chose (any but 1) is the batch of every input that leaves
// it open, whatever the default, so all inputs share one batch.
bool own_batch(const InputShapeRequest& r) { return r.batch != 1; }

std::string batch_note(const InputShapeRequest& r) {
  return " (its open batch takes the batch " + std::to_string(r.batch) + ")";
}

// How the lines speak of an input that leaves extents open.
struct Naming {
  std::string named;    // "input 'x' (tensor t)", or "cut input 'x'"
  std::string stated;   // the extents it states, open ones as -1
  std::string head;     // the beginning of the line naming the filled input
  std::string warning;  // the beginning of the warning of a given default
  std::string default_text;
};

Naming naming(const InputShapeRequest& r) {
  Naming n;
  const std::string tensor = r.tensor.empty() ? "" : " (tensor " + shown_name(r.tensor) + ")";
  n.named = std::string(r.cut ? "cut input '" : "input '") + shown_name(r.input) + "'" + tensor;
  n.stated = shape_text(r.stated);
  n.head = "The " + r.model_kind + " model does not have a definitive input shape for " +
           (r.cut ? n.named : "input " + shown_name(r.input) + tensor);
  n.warning = "WARNING: " + r.model_kind + " " + n.named + " states the extents " + n.stated;
  n.default_text = shape_text(r.default_shape);
  return n;
}

// An input the model states no shape for takes the default whole.
InputShape unstated_input(const InputShapeRequest& r) {
  InputShape out;
  out.shape = r.default_shape;
  out.filled = true;
  out.from_given = r.given;
  const bool rebatched = own_batch(r) && !out.shape.empty() && out.shape[0] != r.batch;
  if (rebatched) out.shape[0] = r.batch;
  out.line = "The " + r.model_kind + " model states no shape for " + (r.cut ? "cut input '" : "input '") + r.input +
             "', using the default shape " + int_list_text(r.default_shape, ",") + (rebatched ? batch_note(r) : "") +
             ".";
  return out;
}

// A default of the input's own number of extents fills every open extent, as
// it lies on the input's axes; the stated extents are kept, and a given default
// that contradicts them is warned of.
InputShape fill_same_rank(const InputShapeRequest& r, const Naming& n) {
  InputShape out;
  out.shape = r.stated;
  out.filled = true;
  out.from_given = r.given;
  std::string reread;
  const std::vector<int64_t> placed = placed_default(r.stated, r.default_shape, r.channels_last, reread);
  const std::string read_so = reread.empty() ? "" : ", the default " + reread;
  bool contradicts = false;
  for (size_t i = 0; i < r.stated.size(); ++i) {
    if (r.stated[i] >= 0) {
      contradicts = contradicts || r.stated[i] != placed[i];
    } else if (placed[i] < 1) {
      throw ValueError((r.origin.empty() ? "" : r.origin + ": ") + "the default shape " + n.default_text +
                       " has the extent " + std::to_string(placed[i]) + ", which the open extents of " +
                       r.model_kind + " " + n.named + " " + n.stated +
                       " cannot take: give default_shape extents of at least 1");
    } else {
      out.shape[i] = placed[i];
    }
  }
  // Without a given default, or with a batch of the caller's own, an open
  // batch is the batch substitution's.
  if (r.stated[0] < 0 && (!r.given || own_batch(r))) out.shape[0] = r.batch;
  const std::string note = r.given && r.stated[0] < 0 && placed[0] != out.shape[0] ? batch_note(r) : "";
  if (contradicts && r.given) {
    out.line = n.warning + ", which the default shape " + n.default_text + " contradicts: the stated extents are "
               "kept, and it is converted as " + shape_text(out.shape) + ", the default filling only the extents "
               "it leaves open" + note;
  } else if (out.shape == r.default_shape) {
    out.line = n.head +
               // Only a default the caller gave is one provided.
               (r.given ? ", using default shape provided of " : ", using the built-in default shape ") +
               int_list_text(r.default_shape, ",") + ".";
  } else {
    out.line = n.head + " " + n.stated + ", using " + int_list_text(out.shape, ",") +
               ": the extents it states, and those of the default shape " + int_list_text(r.default_shape, ",") +
               " where it leaves them open" + note + read_so + ".";
  }
  return out;
}

std::string choose_text(const InputShapeRequest& r) {
  return "give a default shape of " + std::to_string(r.stated.size()) + " extents to choose them";
}

// A given default of another number of extents can serve only the batch: the
// input is converted as it would be without it, with the default's batch where
// the caller chose no batch of its own.
InputShape given_of_other_rank(const InputShapeRequest& r, const Naming& n) {
  InputShapeRequest built_in = r;
  built_in.default_shape = kBuiltInDefaultShape;
  built_in.given = false;
  InputShape out = fit_input_shape(built_in);
  const bool default_batch = r.stated[0] < 0 && r.batch == 1 && !r.default_shape.empty() && r.default_shape[0] >= 1;
  if (default_batch) out.shape[0] = r.default_shape[0];
  out.line = n.warning + ", and the default shape " + n.default_text + " has " +
             std::to_string(r.default_shape.size()) + " extents, not " + std::to_string(r.stated.size()) +
             ": it is converted as " + shape_text(out.shape) + ", as without a default shape" +
             (default_batch ? " but for the default's batch " + std::to_string(r.default_shape[0]) : "") + "; " +
             choose_text(r);
  return out;
}

// The built-in default of another number of extents fills no axis by its
// meaning: the batch takes the batch substitution's, the rest its extents by
// position, or the batch substitution's too.
InputShape built_in_of_other_rank(const InputShapeRequest& r, const Naming& n) {
  InputShape out;
  out.shape = r.stated;
  out.filled = true;
  if (r.stated[0] < 0) out.shape[0] = r.batch;
  for (size_t i = 1; i < out.shape.size(); ++i)
    if (out.shape[i] < 0)
      out.shape[i] = !r.positional ? r.batch
                     : i < r.default_shape.size() && r.default_shape[i] >= 1 ? r.default_shape[i]
                                                                              : 1;
  const std::string rest = r.positional ? "the default's extents at their positions (1 past its last)"
                                        : "the batch " + std::to_string(r.batch);
  out.line = n.head + " " + n.stated + ", using " + int_list_text(out.shape, ",") + ": the extents it states, and " +
             rest + " where it leaves them open, as the default shape " + int_list_text(r.default_shape, ",") +
             " has " + std::to_string(r.default_shape.size()) + " extents, not " + std::to_string(r.stated.size()) +
             "; " + choose_text(r) + ".";
  return out;
}

}  // namespace

InputShape fit_input_shape(const InputShapeRequest& r) {
  if (!r.stated_known) return unstated_input(r);
  if (!has_open(r.stated)) {
    InputShape out;
    out.shape = r.stated;
    return out;
  }
  const Naming n = naming(r);
  if (r.stated.size() == r.default_shape.size()) return fill_same_rank(r, n);
  if (r.given) return given_of_other_rank(r, n);
  return built_in_of_other_rank(r, n);
}

}  // namespace ovm
