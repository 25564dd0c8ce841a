// Shared steps of the layer handlers (layers.cc, layers_values.cc): reading node
// attributes into fixed-size window lists, checked extent arithmetic and the
// refusal of malformed nodes with a message that names the node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/value.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/handlers/context.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend::layers {

// Extents and window values beyond this come from no real model; bounding them
// keeps every product and sum of the extent formulas far inside int64.
inline constexpr int64_t kMaxExtent = int64_t{1} << 40;

inline void check_magnitude(const ONNXImporter& reader, const onnx::NodeProto& node, int64_t v,
                            std::string_view what) {
  if (v > kMaxExtent || v < -kMaxExtent)
    refuse(reader, node, std::string(what) + " " + std::to_string(v) + " is out of range");
}

// Writes `values` entry by entry into `into`; more entries than `into` holds is
// an operator over more axes than the layer has.
inline void fill_entries(const ONNXImporter& reader, const onnx::NodeProto& node, IntList& into,
                         const google::protobuf::RepeatedField<int64_t>& values, std::string_view what) {
  if (static_cast<size_t>(values.size()) > into.size())
    refuse(reader, node,
           "\"" + std::string(what) + "\" has " + std::to_string(values.size()) + " entries; at most " +
               std::to_string(into.size()) + " are supported (two spatial axes)");
  for (int i = 0; i < values.size(); ++i) {
    check_magnitude(reader, node, values.Get(i), what);
    into[static_cast<size_t>(i)] = values.Get(i);
  }
}

// ONNX "pads": the begin values of the two spatial axes, then their end values.
inline void fill_pads(const ONNXImporter& reader, const onnx::NodeProto& node, IntList& head, IntList& tail,
                      const google::protobuf::RepeatedField<int64_t>& values) {
  if (values.size() > 4)
    refuse(reader, node,
           "\"pads\" has " + std::to_string(values.size()) + " entries; at most 4 are supported (two spatial axes)");
  for (int i = 0; i < values.size(); ++i) {
    check_magnitude(reader, node, values.Get(i), "pads");
    if (i < 2)
      head[static_cast<size_t>(i)] = values.Get(i);
    else
      tail[static_cast<size_t>(i - 2)] = values.Get(i);
  }
}

inline void require_positive(const ONNXImporter& reader, const onnx::NodeProto& node, const IntList& values,
                             std::string_view what) {
  for (int64_t v : values)
    if (v < 1) refuse(reader, node, std::string(1, '"').append(what) + "\" must be positive, not " + std::to_string(v));
}

// The `output_shape` of a layer the handler works on as NCHW, checked to have
// four extents (the full shape, `base_shape` included, must be four-dimensional:
// a five-dimensional operand is a 3-D operator this reader does not convert).
inline IntList nchw_shape(const ONNXImporter& reader, const onnx::NodeProto& node, const Attributes& layer,
                          std::string_view role) {
  IntList full = ONNXImporter::full_shape(layer);
  IntList shape = layer.at("output_shape").as_ints("output_shape");
  if (full.size() != 4 || shape.size() != 4)
    refuse(reader, node,
           "the " + std::string(role) + " has " + std::to_string(full.size()) +
               " dimensions; only four-dimensional (two spatial axes) operands are supported");
  for (int64_t d : shape) check_magnitude(reader, node, d, std::string(role) + " extent");
  return shape;
}

// Floor and ceiling of an exact quotient (b > 0).
inline __int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
inline __int128 ceil_div(__int128 a, __int128 b) { return -floor_div(-a, b); }

inline int64_t narrow(const ONNXImporter& reader, const onnx::NodeProto& node, __int128 v) {
  if (v > INT64_MAX || v < INT64_MIN) refuse(reader, node, "an output extent overflows");
  return static_cast<int64_t>(v);
}

// A layer named by an optional input: nullptr for an omitted (empty) name; a
// non-empty name that is no layer is the KeyError of any missing layer.
inline const std::string* optional_input(ONNXImporter& reader, const onnx::NodeProto& node, int i) {
  if (i >= node.input_size() || node.input(i).empty()) return nullptr;
  reader.nxgraph->attrs(node.input(i));
  return &node.input(i);
}

// The result shape of a matrix product, as NumPy's matmul gives it: a rank-1
// operand is promoted to a matrix and the added axis dropped again, the inner
// extents must agree, and batch extents broadcast (-1, unknown, yields to a known
// extent other than 1). Float and quantized products share this one rule.
IntList matmul_shape(const ONNXImporter& reader, const onnx::NodeProto& node, IntList a, IntList b);

// SAME_UPPER / SAME_LOWER split of a total padding: the odd unit goes to the
// tail for UPPER and to the head for LOWER. Totals <= 0 leave the given pads.
inline void split_same(bool upper, int64_t total, int64_t& head, int64_t& tail) {
  if (total <= 0) return;
  head = upper ? total / 2 : total - total / 2;
  tail = total - head;
}

// The window of an ONNX pooling node (AveragePool, MaxPool, QLinearAveragePool)
// over the NCHW extents `in`: kernel, strides, padding with "auto_pad" resolved,
// and the output extents. An unknown spatial extent stays unknown.
struct PoolWindow {
  IntList size{1, 1};
  IntList stride{1, 1};
  IntList head{0, 0};
  IntList tail{0, 0};
  bool count_include_pad = false;
  IntList shape;
};
PoolWindow read_pool_window(const ONNXImporter& reader, const onnx::NodeProto& node, const IntList& in);

// Adds the average or maximum pooling layer `name` over `x` with the window `w`.
// The layer leaves padded positions out of an average; a window that counts
// them gets its padding as a zero-filled pad layer in front, whose name is
// returned (empty when there is none).
std::string add_pool_layer(ONNXImporter& reader, const std::string& name, const std::string& x, const char* op,
                           const PoolWindow& w, Attributes extra = {});

}  // namespace ovm::onnx_frontend::layers
