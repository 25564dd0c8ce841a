// What every ONNX handler shares around its own logic: one way to refuse a node
// (an error that names the node first) and one way to read a node's attributes,
// typed, with the value to use when the node does not carry the attribute.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/errors.h"
#include "core/value.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

// A node the handler cannot convert faithfully: a ValueError naming the node.
[[noreturn]] inline void refuse(const ONNXImporter& reader, const onnx::NodeProto& node, const std::string& why) {
  throw ValueError(reader.node_label(node) + ": " + why);
}
// The same for a form the converter does not convert at any input shape (more
// axes than it handles, a layout the node cannot read): no filled extent is its cause.
[[noreturn]] inline void refuse_at_any_shape(const ONNXImporter& reader, const onnx::NodeProto& node,
                                             const std::string& why) {
  throw ShapeIndependentError(reader.node_label(node) + ": " + why);
}
// The same for an index or axis outside what the node's operands have: an IndexError.
[[noreturn]] inline void refuse_index(const ONNXImporter& reader, const onnx::NodeProto& node,
                                      const std::string& why) {
  throw IndexError(reader.node_label(node) + ": " + why);
}

// The last attribute of that exact name, or nullptr.
inline const onnx::AttributeProto* find_attr(const onnx::NodeProto& node, std::string_view name) {
  const onnx::AttributeProto* found = nullptr;
  for (const onnx::AttributeProto& a : node.attribute())
    if (a.name() == name) found = &a;
  return found;
}

// One attribute read as a T: int64_t from `i`, double or float from `f`, IntList
// from `ints`, std::string from `s`, and the tensor of `t` as a pointer into the
// node (const onnx::TensorProto*).
template <typename T>
T attr_value(const onnx::AttributeProto& a) {
  if constexpr (std::is_same_v<T, int64_t>)
    return a.i();
  else if constexpr (std::is_same_v<T, double>)
    return static_cast<double>(a.f());
  else if constexpr (std::is_same_v<T, float>)
    return a.f();
  else if constexpr (std::is_same_v<T, IntList>)
    return IntList(a.ints().begin(), a.ints().end());
  else if constexpr (std::is_same_v<T, std::string>)
    return a.s();
  else if constexpr (std::is_same_v<T, const onnx::TensorProto*>)
    return &a.t();
  else
    static_assert(sizeof(T) == 0, "no attribute read for this type");
}

// The attribute `name` read as a T, or nullopt when the node lacks it.
template <typename T>
std::optional<T> attr(const onnx::NodeProto& node, std::string_view name) {
  const onnx::AttributeProto* a = find_attr(node, name);
  if (!a) return std::nullopt;
  return attr_value<T>(*a);
}

// Every attribute of that name read as a T, in node order. A node may repeat an
// attribute; where each one is checked or each one counts (not only the last),
// a handler reads them all.
template <typename T>
std::vector<T> attrs(const onnx::NodeProto& node, std::string_view name) {
  std::vector<T> found;
  for (const onnx::AttributeProto& a : node.attribute())
    if (a.name() == name) found.push_back(attr_value<T>(a));
  return found;
}

// The attribute `name` read as a T, or `fallback` when the node lacks it.
template <typename T>
T attr(const onnx::NodeProto& node, std::string_view name, T fallback) {
  std::optional<T> v = attr<T>(node, name);
  return v ? std::move(*v) : std::move(fallback);
}

}  // namespace ovm::onnx_frontend
