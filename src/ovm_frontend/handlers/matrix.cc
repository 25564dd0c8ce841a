// Matrix products and batch normalization.
#include "core/keys.h"
#include "ovm_frontend/importer.h"

namespace ovm::ovm_frontend {
namespace {

// The transpose flags are parameters whose presence alone sets them.
void import_matmul(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  const std::string& a = r.input_name(layer, 0);
  const std::string& b = r.input_name(layer, 1);
  // Both flags stay false unless the loop finds their names. The parameter's value is not read, so
  // a flag stored with value 0 would still count as set. Position does not matter, and other names
  // are passed over.
  bool transpose_a = false, transpose_b = false;
  const size_t n = r.params_length(layer);
  for (size_t k = 0; k < n; ++k) {
    std::string pname = r.param_name(layer, r.param(layer, k));
    if (pname == "transpose_a") transpose_a = true;
    if (pname == "transpose_b") transpose_b = true;
  }
  add_layer(r, name,
            Attributes{{keys::op, "matmul"},
                       {keys::A, a},
                       {keys::B, b},
                       {"transposeA", transpose_a},
                       {"transposeB", transpose_b},
                       {keys::output_shape, std::move(shape)}},
            {a, b});
}

// Inputs are matched to keys by position alone: input 0 is the data, input 1 the mean, and so on
// to input 5, epsilon. Epsilon is therefore recorded as the name of a producing layer, whereas
// rsqrt stores a number.
void import_batch_normalization(OVMImporter& r, const fmt::Layer& layer) {
  static const char* const kKeys[] = {keys::input, keys::mean, keys::variance, keys::offset, keys::scale, keys::epsilon};
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  Attributes record{{keys::op, "batch_normalization"}};
  std::vector<std::string> producers;
  // The bound must equal the length of kKeys. Reordering the keys would silently exchange, for
  // example, mean and variance, since no names are checked here.
  for (size_t k = 0; k < 6; ++k) {
    producers.push_back(r.input_name(layer, k));
    record.set(kKeys[k], producers.back());
  }
  record.set(keys::output_shape, std::move(shape));
  add_layer(r, name, std::move(record), producers);
}

const HandlerRegistration registered{{"matmul", import_matmul},
                                     {"batch_normalization", import_batch_normalization}};

}  // namespace
}  // namespace ovm::ovm_frontend
