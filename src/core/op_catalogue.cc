/*
 * Keeps the fixed table of layer kinds and works out which attributes of a record point at other
 * layers. The data is constant and set up at compile time, so lookups need no prior setup, and the
 * spans and row pointers handed out stay valid for the whole run. Control runs from a whole record
 * down to one attribute: the record walk asks, for each key, whether that key on that kind of
 * layer holds a name, which depends on the key table, on the value's type and on a short list of
 * exceptions.
 */
#include "core/op_catalogue.h"

#include <algorithm>
#include <array>

namespace ovm {

namespace {

// output_shape is required on every layer and is not repeated here.
constexpr OpInfo kCatalogue[] = {
    {"external", "", "", "input"},
    {"constant", "", "quant_scale zero_point quant_axis panel", "constant"},
    {"variable", "", "", "variable"},
    {"copy", "input target", "", "copy"},
    {"conv", "input filter stride dilation groups", "bias activation head tail", "conv2d"},
    {"transpose_conv", "input filter stride", "bias activation head tail", "deconv2d"},
    {"avg_pool", "input size stride", "head tail", "pool2d"},
    {"max_pool", "input size stride", "head tail", "pool2d"},
    {"pad", "input head tail value", "fusible", "pad"},
    {"linear", "A B bias", "activation", "linear"},
    {"dense", "A B bias", "activation", "dense"},
    {"matmul", "A B transposeA transposeB", "", "matmul"},
    {"batch_normalization", "input mean variance offset scale epsilon", "", "batchnorm"},
    {"cudnn_gru", "input h w_ir b_ir w_h b_wh r_h b_rh", "", "gru"},
    {"add", "x y", "", "add"},
    {"sub", "x y", "", "subtract"},
    {"mul", "x y", "", "multiply"},
    {"div", "x y", "", "divide"},
    {"pow", "x y", "", "pow"},
    {"add_n", "values", "", "none"},
    {"sqr", "x", "", "multiply"},
    {"abs", "x", "", "abs"},
    {"exp", "x", "", "exp"},
    {"log", "x", "", "log"},
    {"sqrt", "x", "", "sqrt"},
    {"rsqrt", "x", "epsilon", "rsqrt"},
    {"neg", "x", "", "none"},
    {"elu", "x", "", "none"},
    {"sin", "x", "", "none"},
    {"cos", "x", "", "none"},
    {"relu", "x", "", "relu"},
    {"relu6", "x", "", "relu6"},
    {"sigmoid", "x", "", "sigmoid"},
    {"tanh", "x", "", "tanh"},
    {"leaky_relu", "x alpha", "", "leaky_relu"},
    {"prelu", "x scales", "", "prelu"},
    {"swish", "x hard beta", "", "swish"},
    {"quant", "x", "", "quant"},
    {"dequant", "x", "", "dequant"},
    {"softmax", "x axes", "", "softmax"},
    {"reshape", "input", "", "reshape"},
    {"transpose", "input axes", "", "shuffle"},
    {"concat", "values axis", "", "concat"},
    {"slice", "input axes begin end", "strides", "slice"},
    {"resize", "input mode align_corners half_pixel_centers", "", "resize"},
    {"mean_reduce", "input axes", "", "reduce_mean"},
    {"sum_reduce", "input axes", "", "reduce_sum"},
    {"min_reduce", "input axes", "", "reduce_min"},
    {"max_reduce", "input axes", "", "reduce_max"},
    {"prod_reduce", "input axes", "", "reduce_product"},
    // Kinds that readers produce and later steps consume or drop; the writer has
    // no export of its own for them.
    {"space_to_batch", "input dilation", "", ""},
    {"clip", "input min max", "", ""},
    {"min", "x y", "", ""},
    {"max", "x y", "", ""},
    {"cast", "x", "", ""},
    {"floor", "x", "", ""},
    {"l2_normalization", "x", "", ""},
    {"softsign", "x", "", ""},
    {"sample", "input size border stride dilation", "", ""},
    {"separable_conv", "input plane_filter point_filter bias border padding stride dilation groups", "", ""},
    {"separable_deconv", "input plane_filter point_filter bias border padding stride dilation groups", "", ""},
    {"stack", "values axis", "", ""},
    {"unstack", "values axis", "", ""},
    {"idn", "x", "", ""},
};

// The key `values` is left out because it holds a list rather than one name; holds_reference tests
// for it separately. A new single-name input key must be added here, or referenced_layers passes
// over it.
constexpr std::string_view kReferenceKeys[] = {
    keys::x,       keys::y,      keys::input,        keys::filter,       keys::bias, keys::A,    keys::B,
    keys::scales,  keys::mean,   keys::variance,     keys::offset,       keys::scale, keys::epsilon,
    keys::target,  keys::min,    keys::max,          keys::plane_filter, keys::point_filter, keys::h,
    keys::w_ir,    keys::b_ir,   keys::w_h,          keys::b_wh,         keys::r_h,  keys::b_rh,
};

// Reference keys that name a layer on one kind only; on other kinds the key
// holds a number (`epsilon` on rsqrt) and a text there names no input.
struct KindOnlyKey {
  std::string_view key;
  std::string_view kind;
};
constexpr KindOnlyKey kKindOnlyKeys[] = {
    {keys::epsilon, "batch_normalization"},
};

}  // namespace

// The results are views into the text behind `keys`, so that text must outlive them. For "x alpha"
// the first blank is at 1, giving "x"; the search resumes at 2, finds no blank, and the rest
// becomes "alpha".
std::vector<std::string_view> split_keys(std::string_view keys) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < keys.size()) {
    size_t j = keys.find(' ', i);
    if (j == std::string_view::npos) j = keys.size();
    // Two blanks in a row, or a leading one, give j == i and add nothing, so the list holds no
    // empty keys.
    if (j > i) out.push_back(keys.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::span<const OpInfo> op_catalogue() { return kCatalogue; }

// Compares the whole name, case included, row by row; should a kind be listed twice, the first row
// wins.
const OpInfo* find_op(std::string_view op) {
  for (const auto& row : kCatalogue)
    if (row.op == op) return &row;
  return nullptr;
}

std::span<const std::string_view> reference_keys() { return kReferenceKeys; }

bool is_reference_key(std::string_view key) {
  return std::find(std::begin(kReferenceKeys), std::end(kReferenceKeys), key) !=
         std::end(kReferenceKeys);
}

// The value's type matters as much as the key: `min` on a clip layer counts when it holds text and
// not when it holds a number. `values` counts only as a list of strings.
bool holds_reference(std::string_view op, std::string_view key, const Value& v) {
  if (key == keys::values) return v.is<StringList>();
  if (!v.is_string() || !is_reference_key(key)) return false;
  // The first row for a key decides, so a second row with the same key would never be reached.
  // Text under `epsilon` gives true for "batch_normalization" and false for "rsqrt".
  for (const auto& only : kKindOnlyKeys)
    if (key == only.key) return op == only.kind;
  return true;
}

std::vector<std::string> referenced_layers(const Attributes& attrs) {
  std::vector<std::string> out;
  std::string_view op = attrs.op();
  for (const auto& [key, v] : attrs) {
    if (!holds_reference(op, key, v)) continue;
    // holds_reference has let through only a string or a StringList, so whatever is not a string
    // can be read as a list. An empty list adds no names.
    if (v.is_string())
      out.push_back(v.as_string());
    else
      for (const auto& s : v.as_strings()) out.push_back(s);
  }
  return out;
}

}  // namespace ovm
