// The shape an input of open extents is converted for: what the model states,
// and the default shape where it leaves extents open. One rule for every
// reader and route (a negative extent is open): a default fills every open
// extent, the leading one too; the extents the model states are kept, and a
// default that contradicts them, or has another number of extents than the
// input, never makes a conversion fail: it is said in a warning instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovm {

// The shape used when no default shape is given.
inline const std::vector<int64_t> kBuiltInDefaultShape{1, 224, 224, 3};

// One input's shape, as the conversion takes it.
struct InputShapeRequest {
  std::string origin;      // what a refusal begins with: the model file ("'m.onnx'"), or ""
  std::string model_kind;  // "ONNX", "TFLite", "TensorFlow": the model the line speaks of
  std::string input;       // the input's name as the model gives it
  std::string tensor;      // the tensor that stands for it, where its name differs ("" for none)
  bool cut = false;        // a tensor the model is cut at, not one of its own inputs
  std::vector<int64_t> stated;         // -1 (any negative) where open
  bool stated_known = true;            // false: the model states no shape at all; it takes the default
  std::vector<int64_t> default_shape;  // the caller's, or the built-in one
  bool given = false;                  // whether the caller gave default_shape
  bool channels_last = true;
  // A given default of another number of extents than the input leaves it as
  // the built-in one would, but for the default's batch in an open leading
  // extent (where `batch` is 1). The built-in one of another number of extents
  // gives the open extents: with `positional`, its extents at their positions
  // (1 past its last); otherwise the batch substitution's `batch`.
  bool positional = false;
  // A batch other than 1 is the caller's own: it fills the open leading extent
  // of every input, and the first extent of a default taken whole, whatever
  // the default says.
  int64_t batch = 1;
};

struct InputShape {
  std::vector<int64_t> shape;  // the shape it is converted for, in the model's axis order
  std::string line;            // one line naming the input, empty when it states every extent
  bool filled = false;         // whether the conversion filled an open extent
  // Whether the extents it filled came from a default shape the caller gave
  // (one of the input's number of extents). A failure after a fill of the
  // converter's own choosing names that fill as a cause the caller can change.
  bool from_given = false;
};

// Refuses (ValueError, after `origin`) a default extent below 1 that would fill an open extent.
InputShape fit_input_shape(const InputShapeRequest& request);

}  // namespace ovm
