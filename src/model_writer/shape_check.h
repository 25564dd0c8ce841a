// The check that every layer states the shape it computes, made before anything
// is written: a file whose stated extents disagree with its layers would be read
// by the engine as something else than the model.
#pragma once

#include <string>

#include "core/graph.h"

namespace ovm {

// Refuses (ValueError) the first layer, in node order, whose `output_shape`
// differs from what its inputs' shapes and its parameters give, naming the layer,
// both shapes and, when given, `hint` (what the reader knows of a likely cause).
// So is a layer that reads its input in another number of axes than it states,
// and a matrix product whose batch extents do not broadcast. Layers whose kind
// or attributes the check does not know are left alone. A
// negative (unknown) extent in any layer's `output_shape` is refused first.
void check_layer_shapes(const LayerGraph& graph, const std::string& hint);

// Refuses (ValueError) an SVM head in `svm` whose support vectors have another
// number of features than the elements of the layer "output" it classifies.
// A head that cannot be read, or a model without that layer, is left to the
// head's writer, which names the fault in its place.
void check_svm_features(const LayerGraph& graph, const std::string& svm);

}  // namespace ovm
