// Layers that pad, join, cut or permute their input. Parameters are found by
// position: integer lists travel in a parameter's shape vector, numbers as
// element 0 of its data.
#include "core/keys.h"
#include "ovm_frontend/importer.h"

namespace ovm::ovm_frontend {
namespace {

void import_pad(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  const std::string& input = r.input_name(layer, 0);
  IntList head = r.param_shape(layer, r.param(layer, 0));
  IntList tail = r.param_shape(layer, r.param(layer, 1));
  std::optional<Value> value = r.param_number(r.param(layer, 2));
  if (!value) r.refuse(layer, "has a pad value parameter without float32 or int16 data");
  add_layer(r, name,
            Attributes{{keys::op, "pad"},
                       {keys::input, input},
                       {"head", std::move(head)},
                       {"tail", std::move(tail)},
                       {"value", std::move(*value)},
                       {keys::output_shape, std::move(shape)}},
            {input});
  // The writer stores a fourth parameter only for a fusible padding.
  if (r.params_length(layer) == 4) r.nx_graph->attrs(name).set("fusible", int64_t{1});
}

void import_concat(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  StringList values;
  const size_t n = r.inputs_length(layer);
  values.reserve(n);
  for (size_t k = 0; k < n; ++k) values.push_back(r.input_name(layer, k));
  int64_t axis = r.param_i16(layer, r.param(layer, 0));
  add_layer(r, name,
            Attributes{{keys::op, "concat"}, {keys::values, values}, {"axis", axis}, {keys::output_shape, std::move(shape)}},
            values);
}

void import_slice(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  const std::string& input = r.input_name(layer, 0);
  IntList axes = r.param_shape(layer, r.param(layer, 0));
  IntList begin = r.param_shape(layer, r.param(layer, 1));
  IntList end = r.param_shape(layer, r.param(layer, 2));
  Attributes record{{keys::op, "slice"},
                    {keys::input, input},
                    {"axes", std::move(axes)},
                    {"begin", std::move(begin)},
                    {"end", std::move(end)},
                    {keys::output_shape, std::move(shape)}};
  // A strided slice read as a plain one would take other elements: steps other
  // than one come back. (The writer stores all ones for a slice without steps.)
  if (r.params_length(layer) > 3) {
    IntList strides = r.param_shape(layer, r.param(layer, 3));
    bool ones = true;
    for (int64_t s : strides) ones = ones && s == 1;
    if (!ones) record.set("strides", std::move(strides));
  }
  add_layer(r, name, std::move(record), {input});
}

void import_transpose(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  const std::string& input = r.input_name(layer, 0);
  IntList axes = r.param_shape(layer, r.param(layer, 0));
  add_layer(r, name,
            Attributes{{keys::op, "transpose"}, {keys::input, input}, {"axes", std::move(axes)}, {keys::output_shape, std::move(shape)}},
            {input});
}

const HandlerRegistration registered{{"pad", import_pad},
                                     {"concat", import_concat},
                                     {"slice", import_slice},
                                     {"transpose", import_transpose}};

}  // namespace
}  // namespace ovm::ovm_frontend
