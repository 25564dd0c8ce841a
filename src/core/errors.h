// Exception types of the converter. Each is named after the Python exception the
// system raises and carries the exact message; the bindings translate them.
#pragma once

#include <exception>
#include <memory>
#include <typeinfo>
#include <stdexcept>
#include <string>
#include <utility>

// Default visibility: the exceptions cross shared-object boundaries and are caught
// by type in the extension modules.
#pragma GCC visibility push(default)

namespace ovm {

class LayerGraph;

class Error : public std::runtime_error {
 public:
  // A name from a model may hold a NUL byte, which would end the text where
  // what() is read as a C string: it is written as \x00 instead.
  explicit Error(const std::string& what) : std::runtime_error(visible(what)) {}
  explicit Error(const char* what) : std::runtime_error(what) {}

 private:
  static std::string visible(const std::string& what) {
    if (what.find('\0') == std::string::npos) return what;
    std::string out;
    for (char c : what) out += c == '\0' ? std::string("\\x00") : std::string(1, c);
    return out;
  }
};

#define OVM_ERROR_TYPE(Name)                 \
  class Name : public Error {                \
   public:                                   \
    using Error::Error;                      \
  };

OVM_ERROR_TYPE(ValueError)
OVM_ERROR_TYPE(KeyError)
OVM_ERROR_TYPE(IndexError)
OVM_ERROR_TYPE(TypeError)
OVM_ERROR_TYPE(ImportError)
OVM_ERROR_TYPE(AssertionError)
OVM_ERROR_TYPE(FileNotFoundError)
OVM_ERROR_TYPE(EOFError)
OVM_ERROR_TYPE(NotImplementedError)
OVM_ERROR_TYPE(AttributeError)
OVM_ERROR_TYPE(ZeroDivisionError)
// A graph with a cycle cannot be ordered (NetworkX's NetworkXUnfeasible).
OVM_ERROR_TYPE(GraphUnfeasible)
// An edge or node that is not in the graph (NetworkX's NetworkXError).
OVM_ERROR_TYPE(GraphError)

#undef OVM_ERROR_TYPE

// A refusal whose cause holds at any input shape: an operator, a layout or a
// form of the model the converter does not convert. Python sees a ValueError
// marked so; a failure after the converter filled open extents is then told by
// its cause alone, as no other shape would change it.
class ShapeIndependentError : public ValueError {
 public:
  using ValueError::ValueError;
};

// An element type number that a reader's type table has no row for. Python sees
// it as both a KeyError (the table lookup that found no row) and a ValueError (a
// model the converter does not read).
class ElementTypeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// An error of the kind of `e` (its own class, not a base) holding the message
// `what`; null for kinds that carry more than their message.
inline std::exception_ptr same_kind(const Error& e, const std::string& what) {
#define OVM_SAME_KIND(Name) \
  if (typeid(e) == typeid(Name)) return std::make_exception_ptr(Name(what));
  OVM_SAME_KIND(ValueError)
  OVM_SAME_KIND(KeyError)
  OVM_SAME_KIND(IndexError)
  OVM_SAME_KIND(TypeError)
  OVM_SAME_KIND(ImportError)
  OVM_SAME_KIND(AssertionError)
  OVM_SAME_KIND(FileNotFoundError)
  OVM_SAME_KIND(EOFError)
  OVM_SAME_KIND(NotImplementedError)
  OVM_SAME_KIND(AttributeError)
  OVM_SAME_KIND(ZeroDivisionError)
  OVM_SAME_KIND(GraphUnfeasible)
  OVM_SAME_KIND(GraphError)
  OVM_SAME_KIND(ElementTypeError)
  OVM_SAME_KIND(ShapeIndependentError)
#undef OVM_SAME_KIND
  return nullptr;
}

// Raised by readers whose shape checks fail; carries the graph (with the failing
// node already added) and the node's name, as the engine's binding expects.
class ShapePropagationError : public Error {
 public:
  ShapePropagationError(std::shared_ptr<LayerGraph> graph, std::string node_name)
      : Error("shape propagation failed at node " + node_name),
        graph_(std::move(graph)),
        node_name_(std::move(node_name)) {}
  const std::shared_ptr<LayerGraph>& graph() const { return graph_; }
  const std::string& node_name() const { return node_name_; }

 private:
  std::shared_ptr<LayerGraph> graph_;
  std::string node_name_;
};

// A failed shape check of a reader: the shape-propagation error, with the check's
// own message kept as its cause.
class ShapeCheckError : public ShapePropagationError {
 public:
  ShapeCheckError(std::shared_ptr<LayerGraph> graph, std::string node_name, std::string cause)
      : ShapePropagationError(std::move(graph), std::move(node_name)), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

}  // namespace ovm

#pragma GCC visibility pop
