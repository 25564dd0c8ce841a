// Shared steps of the quantized-operator handlers (quantized.cc,
// quantized_layers.cc): reading and checking scale and zero-point constants,
// writing the quantization keys, and the refusal of malformed nodes.
#pragma once

#include <string>

#include "core/tensor.h"
#include "core/value.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend::quantized {

// The node has at least `count` inputs and none of the first `count` is the
// empty name of an omitted input; otherwise a ValueError naming the node.
void require_inputs(const ONNXImporter& r, const onnx::NodeProto& node, int count);

// The constant held by the layer of input `i`, checked as a scale: floating
// point, at least one entry, every entry positive and finite.
Tensor scale_at(ONNXImporter& r, const onnx::NodeProto& node, int i);
// The constant held by the layer of input `i`, checked as a zero point: integer
// elements, as many as `scale` has entries, each inside the range of
// `quantized` when that is an integer type.
Tensor zero_point_at(ONNXImporter& r, const onnx::NodeProto& node, int i, const Tensor& scale,
                     const Value& quantized);

// Scales of more than one entry run along `axis` of `shape`: the axis must be
// one of the shape's and, where the extent is known, hold as many entries.
void check_axis(const ONNXImporter& r, const onnx::NodeProto& node, const Tensor& scale, const IntList& shape,
                int64_t axis, const std::string& what);

// Writes `quant_scale`, `zero_point` and `quant_axis` on a layer, replacing them.
void stamp(Attributes& layer, const Tensor& scale, const Tensor& zero_point, int64_t axis = 0);

}  // namespace ovm::onnx_frontend::quantized
