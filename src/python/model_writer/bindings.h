// Pieces of the orvane_ovm.model_writer module, bound from separate files.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <string>

#include "model_writer/builder.h"
#include "model_writer/memory_plan.h"

namespace ovm::py {

namespace nb = nanobind;

// BetterBuilder with the Python FlatBuffers builder's methods, and LayersMap.
void bind_builder(nb::module_& m);
// The face Python code sees of a builder of the core (a flatbuffers.Builder),
// and the core behind a face (TypeError for any other object).
nb::object builder_face(const std::shared_ptr<BetterBuilder>& core);
std::shared_ptr<BetterBuilder> builder_core(nb::handle builder);
// An offset or count argument as a uint32 (TypeError / ValueError otherwise).
uint32_t offset_from_python(nb::handle h, const char* what);

// The placements' arguments and result: steps as a sequence of sequences of layer
// names, blocks as a mapping from layer name to block count, the plan as a dict
// from layer name to start block in placement order.
LayerSteps layer_steps_from_python(nb::handle steps);
LayerBlocks layer_blocks_from_python(nb::handle blocks);
nb::dict block_starts_to_python(const BlockStarts& starts);

}  // namespace ovm::py
