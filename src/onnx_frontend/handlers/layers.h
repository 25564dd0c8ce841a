// Shared steps of the layer handlers (layers.cc, layers_values.cc): reading node
// attributes into fixed-size window lists, checked extent arithmetic and the
// refusal of malformed nodes with a message that names the node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bounded_alloc.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/text.h"
#include "core/value.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/handlers/context.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend::layers {

// A constant layer of the reader's form: `value` under the stated shape.
inline Attributes constant_layer(Value datatype, IntList shape, Tensor value) {
  return Attributes{{keys::op, "constant"},
                    {keys::datatype, std::move(datatype)},
                    {keys::format, "none"},
                    {keys::output_shape, std::move(shape)},
                    {keys::np_tensor, std::move(value)}};
}

// The same, stating the value's own shape.
inline Attributes constant_layer(Value datatype, Tensor value) {
  IntList shape = value.shape();
  return constant_layer(std::move(datatype), std::move(shape), std::move(value));
}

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
    refuse_at_any_shape(reader, node,
                        "\"" + std::string(what) + "\" has " + std::to_string(values.size()) + " entries; at most " +
                            std::to_string(into.size()) + " are supported (two spatial axes)");
  for (int i = 0; i < values.size(); ++i) {
    check_magnitude(reader, node, values.Get(i), what);
    into[static_cast<size_t>(i)] = values.Get(i);
  }
}

// ONNX "pads": the begin values of the two spatial axes, then their end values.
// A list of another length, or a negative entry, pads nothing the layer can hold.
inline void fill_pads(const ONNXImporter& reader, const onnx::NodeProto& node, IntList& head, IntList& tail,
                      const google::protobuf::RepeatedField<int64_t>& values) {
  if (values.size() > 4)
    refuse_at_any_shape(reader, node,
                        "\"pads\" has " + std::to_string(values.size()) +
                            " entries; at most 4 are supported (two spatial axes)");
  if (values.size() != 0 && values.size() != 4)
    refuse(reader, node,
           "\"pads\" has " + std::to_string(values.size()) +
               " entries; it needs 4, a begin and an end value for each of the two spatial axes");
  for (int i = 0; i < values.size(); ++i) {
    check_magnitude(reader, node, values.Get(i), "pads");
    if (values.Get(i) < 0)
      refuse(reader, node, "\"pads\" must not be negative, not " + std::to_string(values.Get(i)));
    if (i < 2)
      head[static_cast<size_t>(i)] = values.Get(i);
    else
      tail[static_cast<size_t>(i - 2)] = values.Get(i);
  }
}

// "auto_pad" is one of the four modes the operator defines.
inline void check_auto_pad(const ONNXImporter& reader, const onnx::NodeProto& node, const std::string& auto_pad) {
  if (auto_pad != "NOTSET" && auto_pad != "VALID" && auto_pad != "SAME_UPPER" && auto_pad != "SAME_LOWER")
    refuse(reader, node, "\"auto_pad\" " + auto_pad + " is not one of NOTSET, SAME_UPPER, SAME_LOWER, VALID");
}

// A convolution's "kernel_shape", when given, must be the filter's spatial
// extents; a node that repeats it is checked on each one.
inline void check_kernel_shape(const ONNXImporter& reader, const onnx::NodeProto& node, const IntList& filter) {
  const IntList spatial(filter.begin() + 2, filter.end());
  // An extent the model leaves open matches any.
  for (int64_t d : spatial)
    if (d <= 0) return;
  for (const IntList& given : attrs<IntList>(node, "kernel_shape"))
    if (given != spatial)
      refuse(reader, node, "\"kernel_shape\" " + int_list_text(given) + " differs from the filter's extents " +
                               int_list_text(spatial));
}

// The padded input must hold the (dilated) window along spatial axis `axis`,
// or the output extent would be below 1.
inline void check_window_fits(const ONNXImporter& reader, const onnx::NodeProto& node, __int128 x, int64_t head,
                              int64_t tail, __int128 window, size_t axis) {
  if (x < 0) return;  // an extent the model leaves open
  if (x + head + tail - window < 0)
    refuse(reader, node,
           "the window of extent " + std::to_string(static_cast<int64_t>(window)) + " along spatial axis " +
               std::to_string(axis) + " is larger than the padded input (" + std::to_string(static_cast<int64_t>(x)) +
               " plus the padding " + std::to_string(head) + " and " + std::to_string(tail) +
               "), so the output extent would be below 1; check \"pads\", \"dilations\" and \"kernel_shape\"");
}

// A layer whose output could not be held in one tensor is refused at its shape
// step, before any memory plan describes it.
inline void check_output_size(const ONNXImporter& reader, const onnx::NodeProto& node, const Value& datatype,
                              const IntList& shape) {
  if (!datatype.is<DType>()) return;
  if (exceeds_model_tensor_bound(datatype.as_dtype(), shape))
    refuse(reader, node,
           "the output of shape " + int_list_text(shape) + " would be larger than the 2 GiB one tensor can hold; "
           "check \"pads\", \"strides\" and the input shape");
}

inline void require_positive(const ONNXImporter& reader, const onnx::NodeProto& node, const IntList& values,
                             std::string_view what) {
  for (int64_t v : values)
    if (v < 1) {
      // Built by appending: GCC 12 warns (-Wrestrict) on "literal" + std::string here.
      std::string why(1, '"');
      why.append(what).append("\" must be positive, not ").append(std::to_string(v));
      refuse(reader, node, why);
    }
}

// The `output_shape` of a layer the handler works on as NCHW, checked to have
// four extents (the full shape, `base_shape` included, must be four-dimensional:
// a five-dimensional operand is a 3-D operator this reader does not convert).
inline IntList nchw_shape(const ONNXImporter& reader, const onnx::NodeProto& node, const Attributes& layer,
                          std::string_view role) {
  IntList full = ONNXImporter::full_shape(layer);
  IntList shape = layer.at(keys::output_shape).as_ints(keys::output_shape);
  if (full.size() != 4 || shape.size() != 4)
    refuse_at_any_shape(reader, node,
                        "the " + std::string(role) + " has " + std::to_string(full.size()) +
                            " dimensions; only four-dimensional (two spatial axes) operands are supported");
  for (int64_t d : shape) check_magnitude(reader, node, d, std::string(role) + " extent");
  return shape;
}

// Convolutions and batch normalizations read their data input as NCHW. A
// producer tagged "nhwc" (a model input under the input format "nhwc", or a
// layer computed from one) is read as NHWC by the file, with its last extent
// as the channels: the file would compute on other axes than the model, so the
// node is refused. `expects` says what fixes the channels ("the filter [...]
// expects"); called once the input's channels are known to match it.
inline void require_channels_first_input(const ONNXImporter& reader, const onnx::NodeProto& node,
                                         const Attributes& input, const IntList& in, const std::string& expects) {
  const Value* format = input.find(keys::format);
  if (!format || !format->is_string() || format->as_string() != "nhwc" || in.size() != 4) return;
  const std::string& name = node.input(0);
  const Value* op = input.find(keys::op);
  const bool model_input = op && op->is_string() && op->as_string() == "external";
  refuse_at_any_shape(
      reader, node,
      "its input '" + name + "' of shape " + int_list_text(in) + " is NCHW data to this node (" +
          std::to_string(in[1]) + " channels, as " + expects + "), but " +
          (model_input ? std::string("the input format \"nhwc\" declares that model input NHWC")
                       : std::string("it is NHWC data (computed from a model input the input format \"nhwc\" "
                                     "declares NHWC, or transposed to NHWC)")) +
          ", so the file would read its last extent, " + std::to_string(in[3]) +
          ", as the channels; convert with the input format \"nchw\", or give the model a Transpose to NCHW "
          "after that input");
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
