// Input references as the layout passes rewrite them.
#include <array>

#include "onnx_frontend/layout/layout.h"

namespace ovm::onnx_frontend::layout {

namespace {

// Keys under which a layer names one producer. Only these are rewritten: other
// string keys (`op`, `format`, ...) may hold a text that happens to equal a
// layer name.
constexpr std::array<std::string_view, 25> kReferenceKeys{
    "x",      "y",     "input",    "filter", "bias",  "A",       "B",            "scales",       "min",
    "max",    "mean",  "variance", "offset", "scale", "epsilon", "plane_filter", "point_filter", "target",
    "h",      "w_ir",  "b_ir",     "w_h",    "b_wh",  "r_h",     "b_rh"};

bool is_reference_key(std::string_view key) {
  for (std::string_view k : kReferenceKeys)
    if (k == key) return true;
  return false;
}

}  // namespace

// One pass over the record's entries: a layer is rewired once for each of its
// consumers, so the cost per consumer stays that of its own record.
bool repoint_references(Attributes& consumer, const std::string& from, const std::string& to) {
  if (!refers_to(consumer, from)) return false;
  consumer.update_values([&](const std::string& key, Value& v) {
    if (v.is_string()) {
      if (v.as_string() == from && is_reference_key(key)) v = Value(to);
    } else if (key == "values" && v.is<StringList>()) {
      StringList entries = v.as_strings();
      bool any = false;
      for (auto& entry : entries)
        if (entry == from) entry = to, any = true;
      if (any) v = Value(std::move(entries));
    }
  });
  return true;
}

bool refers_to(const Attributes& consumer, const std::string& producer) {
  for (const auto& [key, v] : consumer) {
    if (v.is_string()) {
      if (v.as_string() == producer && is_reference_key(key)) return true;
    } else if (key == "values" && v.is<StringList>()) {
      for (const auto& entry : v.as_strings())
        if (entry == producer) return true;
    }
  }
  return false;
}

const std::string& text(const Attributes& layer, std::string_view key) {
  return layer.at(key).as_string(key);
}

}  // namespace ovm::onnx_frontend::layout
