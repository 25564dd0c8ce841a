// What the Python faces of the readers that take plug-ins (NNEF, MMdnn) share:
// an object that plug-ins see while it is still being built, and the Python
// logger the core reader writes to.
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <string>

#include "python/convert.h"

namespace ovm::py {

namespace nb = nanobind;

// Builds the reader object `self` in place with `construct(me)`, `me` being the
// Python object. Plug-ins are constructed with the reader while it is being
// built, so the object is ready before `construct` runs. A failed construction
// leaves no core reader (`self->reader`): a plug-in may keep the object, and
// from then on every use of it is an error.
template <typename PyReader, typename Construct>
void init_reader(PyReader* self, Construct&& construct) {
  new (self) PyReader();
  nb::object me = nb::find(self);
  nb::inst_mark_ready(me);
  try {
    construct(nb::handle(me));
  } catch (...) {
    self->reader.reset();
    throw;
  }
}

// The core reader's log sink: the package's Python logger, at `Level::Warning`
// or else at info.
template <typename Level>
void log_to_python(Level level, const std::string& line) {
  nb::object logger = nb::module_::import_("logging").attr("getLogger")("orvane_ovm");
  logger.attr(level == Level::Warning ? "warning" : "info")(text_to_python(line));
}

// The module a plug-in object comes from, as the user named it.
inline std::string plugin_name(nb::handle plugin) {
  nb::object module = nb::getattr(plugin.type(), "__module__", nb::none());
  return nb::isinstance<nb::str>(module) ? nb::cast<std::string>(module) : py_type_name(plugin);
}

// Sets up the package's log file; the object keeps its path as Python gave it,
// the core reader as text.
template <typename PyReader>
void setup_logger(PyReader& self) {
  self.log_path = nb::module_::import_("orvane_ovm.toolkit").attr("setup_logger")();
  self.core().log_path = nb::cast<std::string>(nb::str(self.log_path));
}

}  // namespace ovm::py
