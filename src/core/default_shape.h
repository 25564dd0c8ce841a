// The shape an input of open extents is converted for: what the model states,
// and the caller's default shape where it leaves extents open. Shared by the
// readers whose inputs may leave extents open (a negative extent is open).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovm {

// The shape used when no default shape is given.
inline const std::vector<int64_t> kBuiltInDefaultShape{1, 224, 224, 3};

// True when `candidate` keeps every extent `stated` states (same number of extents).
bool keeps_stated(const std::vector<int64_t>& stated, const std::vector<int64_t>& candidate);

// The shape of `stated`'s extents with those of `given` in its open places.
// For an image input (four extents) the default's batch, channel and spatial
// extents go to the input's own batch, channel and spatial axes, so an open
// width never takes the default's channel count; `channels_last` decides the
// input's layout where what it states does not. A default `in_model_order`
// fills the open places as it stands, position by position.
std::vector<int64_t> fitting_default(const std::vector<int64_t>& stated, const std::vector<int64_t>& given,
                                     bool channels_last, bool in_model_order = false);

// The line a reader prints for an input that takes a default shape: "provided"
// only where `used` is the default shape itself, as the caller gave it or the
// built-in one (a route may hand a reader a default of its own making, which
// nobody provided).
std::string default_shape_line(const std::string& model_kind, const std::string& input,
                               const std::vector<int64_t>& used, const std::vector<int64_t>& default_shape,
                               bool given);

}  // namespace ovm
