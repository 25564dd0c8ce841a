// The five reductions and reshape.
#include "core/keys.h"
#include "ovm_frontend/importer.h"

namespace ovm::ovm_frontend {
namespace {

// The writer stores keep-dims (parameter 0) then axes (parameter 1).
template <const char* Op>
void import_reduce(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  const std::string& input = r.input_name(layer, 0);
  // The axes are held as the extents of parameter 1, so a shape of [1, 2] means reducing over axes
  // 1 and 2.
  IntList axes = r.param_shape(layer, r.param(layer, 1));
  // Unlike the axes, this is a stored int16 number. It is widened to int64_t and recorded as an
  // integer, not a bool.
  int64_t keep_dims = r.param_i16(layer, r.param(layer, 0));
  add_layer(r, name,
            Attributes{{keys::op, Op},
                       {keys::input, input},
                       {"axes", std::move(axes)},
                       {"keep_dims", keep_dims},
                       {keys::output_shape, std::move(shape)}},
            {input});
}

// No parameter is read: the layer's output shape is also the reshape target. It fills both "shape"
// and the output shape entry, so it is copied into each instead of moved, as a move into the first
// would leave the second without its value.
void import_reshape(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  const std::string& input = r.input_name(layer, 0);
  add_layer(r, name, Attributes{{keys::op, "reshape"}, {keys::input, input}, {"shape", shape}, {keys::output_shape, shape}},
            {input});
}

constexpr char kSum[] = "sum_reduce", kMin[] = "min_reduce", kMax[] = "max_reduce", kMean[] = "mean_reduce",
               kProd[] = "prod_reduce";

const HandlerRegistration registered{{"sum_reduce", import_reduce<kSum>},   {"min_reduce", import_reduce<kMin>},
                                     {"max_reduce", import_reduce<kMax>},   {"mean_reduce", import_reduce<kMean>},
                                     {"prod_reduce", import_reduce<kProd>}, {"reshape", import_reshape}};

}  // namespace
}  // namespace ovm::ovm_frontend
