// The form of quantization parameters at both ends of the schedule: every
// scale and zero point an array from the start, every zero point int32 at the end.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/tensor_ops.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/quantization/quant_common.h"
#include "optimizer/schedule.h"
#include "core/text.h"

namespace ovm {
namespace {

// Text elements convert the way NumPy's astype parses them.
Tensor parse_strings(const Tensor& t, DType to) {
  const auto& texts = t.string_values();
  Tensor out = Tensor::zeros(dtype_is_float(to) ? DType::Float64 : DType::Int64, t.shape());
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& s = texts[i];
    char* end = nullptr;
    errno = 0;
    if (dtype_is_float(to)) {
      double d = std::strtod(s.c_str(), &end);
      if (s.empty() || *end != '\0') throw ValueError("could not convert string to float: '" + shown_name(s) + "'");
      out.mutable_data_as<double>()[i] = d;
    } else {
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (s.empty() || *end != '\0' || errno == ERANGE)
        throw ValueError("invalid literal for int() with base 10: '" + shown_name(s) + "'");
      out.mutable_data_as<int64_t>()[i] = v;
    }
  }
  return ops::astype(out, to);
}

// np.array([v]).astype(to): a number becomes shape [1], a list of n shape [1, n].
Tensor wrap_plain(const Value& v, DType to) {
  Tensor arr = value_as_array(v);
  Shape shape{1};
  shape.insert(shape.end(), arr.shape().begin(), arr.shape().end());
  arr = arr.reshaped(shape);
  if (arr.dtype() == DType::String) return parse_strings(arr, to);
  return ops::astype(arr, to);
}

void scale_zero_to_list(Optimizer& opt) {
  for (LayerGraph::Node* n : opt.graph->node_list()) {
    if (Value* scale = n->attrs.find("quant_scale"); scale && !scale->is<Tensor>())
      *scale = wrap_plain(*scale, DType::Float32);
    if (Value* zero = n->attrs.find("zero_point"); zero && !zero->is<Tensor>())
      *zero = wrap_plain(*zero, DType::Int64);
  }
}

void clean_zero_point(Optimizer& opt) {
  for (LayerGraph::Node* n : opt.graph->node_list()) {
    Value* zero = n->attrs.find("zero_point");
    if (!zero) continue;
    // astype makes a new array even for int32, so no two layers share one; a
    // NumPy scalar stays a scalar.
    Tensor wide = ops::astype(quant::param_array(*zero), DType::Int32);
    *zero = zero->is_numpy_scalar() ? Value::numpy_scalar(std::move(wide)) : Value(std::move(wide));
  }
}

const PassRegistration reg_scale_zero_to_list{"scale_zero_to_list", &scale_zero_to_list};
const PassRegistration reg_clean_zero_point{"clean_zero_point", &clean_zero_point};

}  // namespace
}  // namespace ovm
