// Helpers shared by the MMdnn layer handlers (layers*.cc): typed attribute
// reads with the IR's defaults, checked shape reads and the parameters made up
// for models that come without a weights file.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/tensor.h"
#include "core/value.h"
#include "mmdnn_frontend/importer.h"

namespace ovm::mmdnn_frontend::layers {

// An attribute the node lacks reads as the empty value: 0, 0.0, false, "", [].
int64_t attr_i(const IRNode& n, std::string_view key);
double attr_f(const IRNode& n, std::string_view key);
bool attr_b(const IRNode& n, std::string_view key);
std::string attr_s(const IRNode& n, std::string_view key);
IntList attr_ints(const IRNode& n, std::string_view key);

// The `output_shape` list of a resolved layer (named `layer` in messages); a
// KeyError when it has none, a TypeError when it is not a list of extents.
const IntList& output_shape_of(const Attributes& rec, std::string_view layer = {});

// The parameter `key` of node `node`'s stored weights, checked against what the
// layer made from it needs: numeric, of the extents `expected` (-1 takes any
// extent). A ValueError naming the node, the key and the shape otherwise.
const Tensor& checked_weight(const NodeWeights& w, const std::string& node, const std::string& key,
                             const IntList& expected);
// The same for a parameter of one value per channel: stored as [count], or as
// [1, count] where `as_row` (the form the reader makes a bias in).
const Tensor& checked_vector(const NodeWeights& w, const std::string& node, const std::string& key, int64_t count,
                             bool as_row = false);

// The largest window entry (size, stride, pad, dilation) a layer of the file holds.
constexpr int64_t kMaxWindowValue = 2147483647;

// The window of a pooling node: `size` (read from the attribute `size_key`) and
// `strides` hold 4 positive entries, one per NHWC axis; a ValueError naming the
// node and the attribute otherwise.
void check_pool_window(const std::string& name, const std::string& size_key, const IntList& size,
                       const IntList& strides);

// Uniform [0, 1) doubles for a parameter `part` ("weights", "mean", ...) of a
// node that has no stored weights. Drawn from a generator seeded by the node's
// and the parameter's names, so the same model always converts to the same
// file. Extents come from the model, so they are checked before anything is
// allocated.
Tensor random_sample(const Shape& shape, const std::string& node_name, std::string_view part);
Tensor filled(const Shape& shape, double value, const std::string& node_name);

// Product of extents with the same checks (negative or too large: ValueError).
int64_t checked_numel(const Shape& shape, const std::string& node_name);

// Entries [from, to) of a list, as far as it reaches.
IntList slice(const IntList& v, size_t from, size_t to = static_cast<size_t>(-1));

// The protocol of a failed shape check: a bare layer under `name`, edges from
// `inputs`, then the error carrying the live graph and the check's message.
[[noreturn]] void shape_failure(MMdnnImporter& r, const std::string& name, const std::vector<std::string>& inputs,
                                const std::string& cause);

}  // namespace ovm::mmdnn_frontend::layers
