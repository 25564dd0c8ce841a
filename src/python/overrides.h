// Methods the system calls by name. A subclass of a bound class, or an
// attribute set on one object, may replace a method the binding defines (or add
// one the binding lacks); the core then calls the Python method. For the bound
// class itself with nothing set on the object, the core keeps its direct call.
#pragma once

#include <nanobind/nanobind.h>

namespace ovm::py {

namespace nb = nanobind;

// The method `name` of `self` as Python finds it, when it is not the one that
// the bound class `base` defines: an attribute of the object itself, or a
// subclass's own. An invalid object otherwise (the caller keeps its direct call).
inline nb::object overriding_method(nb::handle self, nb::handle base, const char* name) {
  if (PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr)) {
    nb::object owned = nb::steal(dict);
    if (PyObject* value = PyDict_GetItemString(dict, name)) return nb::borrow(value);
  } else {
    PyErr_Clear();
  }
  nb::handle type = self.type();
  if (type.is(base)) return {};
  nb::object mine = nb::getattr(type, name, nb::none());
  if (mine.is_none() || mine.is(nb::getattr(base, name, nb::none()))) return {};
  return nb::getattr(self, name);
}

}  // namespace ovm::py
