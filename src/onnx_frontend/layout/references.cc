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

}  // namespace

bool repoint_references(Attributes& consumer, const std::string& from, const std::string& to) {
  bool changed = false;
  for (std::string_view key : kReferenceKeys) {
    Value* v = consumer.find(key);
    if (v && v->is_string() && v->as_string() == from) {
      *v = Value(to);
      changed = true;
    }
  }
  if (Value* v = consumer.find("values"); v && v->is<StringList>()) {
    StringList entries = v->as_strings();
    bool any = false;
    for (auto& entry : entries)
      if (entry == from) entry = to, any = true;
    if (any) {
      *v = Value(std::move(entries));
      changed = true;
    }
  }
  return changed;
}

bool refers_to(const Attributes& consumer, const std::string& producer) {
  for (std::string_view key : kReferenceKeys) {
    const Value* v = consumer.find(key);
    if (v && v->is_string() && v->as_string() == producer) return true;
  }
  if (const Value* v = consumer.find("values"); v && v->is<StringList>())
    for (const auto& entry : v->as_strings())
      if (entry == producer) return true;
  return false;
}

const std::string& text(const Attributes& layer, std::string_view key) {
  return layer.at(key).as_string(key);
}

}  // namespace ovm::onnx_frontend::layout
