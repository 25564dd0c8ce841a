// int8 data re-declared as uint8 data of the same real values (q + 128 with
// zero point z + 128): for activations and for transposed-convolution filters.
#include <string>
#include <vector>

#include "core/console.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/quantization/quant_common.h"
#include "optimizer/schedule.h"

namespace ovm {
namespace {

void force_activations_to_uint8(Optimizer& opt) {
  for (LayerGraph::Node* n : opt.graph->node_list()) {
    Attributes& a = n->attrs;
    if (!a.contains("activation")) continue;
    if (quant::layer_dtype(a) != DType::Int8) continue;
    a.set(keys::datatype, DType::UInt8);
    a.set("data_format", "UINT8");
    if (const Value* zero = a.find("zero_point")) {
      // int16 holds every int8 value plus 128; the cast back wraps modulo 256.
      Tensor wide = ops::astype(quant::param_array(*zero), DType::Int16);
      a.set("zero_point", ops::astype(ops::add(wide, Tensor::scalar(DType::Int16, 128)), DType::UInt8));
    }
  }
}

void adjust_transpose_conv_filter_datatype(Optimizer& opt) {
  const auto& option = opt.transpose_conv_filter_datatype;
  if (!option || *option != "uint8") {
    console::print("Cannot adjust transpose convolution filter to " + (option ? *option : std::string("None")) +
                   " currently.");
    return;
  }
  LayerGraph& g = *opt.graph;
  std::vector<std::string> modified;
  for (LayerGraph::Node* n : g.node_list()) {
    if (n->attrs.op() != "transpose_conv") continue;
    const std::string filter_name = n->attrs.at(keys::filter).as_string(keys::filter);
    if (quant::contains(modified, filter_name)) continue;
    Attributes& filter = g.attrs(filter_name);
    if (filter.op() != "constant") continue;
    if (quant::layer_dtype(filter) != DType::Int8) continue;
    // Values and zero point move together, or the real values would change.
    const Tensor* value = opt.tensors->find(filter_name);
    const Value* zero = filter.find("zero_point");
    if (!value || !zero) continue;
    Tensor shifted = ops::astype(ops::add(ops::astype(*value, DType::Int32), Tensor::scalar(DType::Int32, 128)),
                                 DType::UInt8);
    // NumPy's `zero_point + 128`: no wrap, int64 stays int64, int8 widens to int16.
    Tensor zero_shifted = ops::add(quant::param_array(*zero), ops::scalar_int(128));
    opt.tensors->set(filter_name, shifted);
    filter.set(keys::datatype, DType::UInt8);
    filter.set("zero_point", zero_shifted);
    modified.push_back(filter_name);
  }
}

const PassRegistration reg_force_activations{"force_activations_to_uint8", &force_activations_to_uint8};
const PassRegistration reg_adjust_tconv_filter{"adjust_transpose_conv_filter_datatype",
                                               &adjust_transpose_conv_filter_datatype};

}  // namespace
}  // namespace ovm
