// Conversions between the core types and Python objects, shared by every module.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/file_image.h"
#include "core/graph.h"
#include "core/tensor.h"
#include "core/value.h"

namespace ovm::py {

namespace nb = nanobind;

// Python's open(path, "rb") for a file the converter reads, with the operating
// system's errors as Python raises them; a FIFO, a device or a socket is refused
// (ValueError naming it) without blocking on the open.
nb::object open_for_reading(nb::handle path);

// The engine's ShapePropagationError for `e`, a reader's failed check (a
// ShapeCheckError) attached as its cause and context, which the command names.
nb::object shape_error_to_python(const ShapePropagationError& e);

// The numpy module. The package binds it to load on its first use (see
// orvane_ovm._lazy): reading any attribute of it loads it.
nb::module_& numpy();
// Whether NumPy is loaded. While it is not, no object is a NumPy array, scalar
// or type, so a test for one can answer without loading it.
bool numpy_loaded();
// The default that stands for np.float32 without loading NumPy (a
// orvane_ovm._lazy.NumpyName), and the NumPy object a stand-in names (anything
// else comes back as it is).
nb::object float32_default();
// The module `name`, bound in sys.modules to load on its first use (see
// orvane_ovm._lazy.bind); loaded already if something loaded it before.
nb::object lazy_module(const char* name);
nb::object resolved(nb::handle obj);
// Module attributes made on their first read (through the module's __getattr__),
// for tables whose keys or values are NumPy objects.
void lazy_module_attributes(nb::module_& m,
                            std::vector<std::pair<const char*, nb::object (*)()>> makers);

// A tensor as a NumPy array without a copy (read-only views stay read-only). An
// array that came from Python and is unchanged comes back as the same object.
nb::object tensor_to_python(const Tensor& t);
// np.asarray of any object, without a copy when it already is a C-contiguous array.
Tensor tensor_from_python(nb::handle obj);

nb::object dtype_to_python(DType t);    // numpy scalar type (np.float32, ...)
DType dtype_from_python(nb::handle obj);  // np.dtype, numpy type, builtin type or name
bool is_dtype_like(nb::handle obj);

nb::object value_to_python(const Value& v);
Value value_from_python(nb::handle obj);
// The value stored under `key` of a layer record: a constant's `np_tensor` is
// kept as np.asarray gives it (element type included), the rest as above.
Value attribute_from_python(std::string_view key, nb::handle obj);

nb::list strings_to_list(const std::vector<std::string>& v);
// Text the core made for the user (a message, a log line), which may quote
// model bytes that are not UTF-8: those are shown as escapes.
nb::str text_to_python(std::string_view text);
// A reader's stand-ins, (operator type, layer name) pairs, as a list of tuples.
nb::list stand_ins_to_python(const std::vector<std::pair<std::string, std::string>>& v);
std::vector<std::string> strings_from_python(nb::handle obj);

// The items of any sequence (list, tuple, a protobuf repeated field, ...), read
// through the sequence protocol. Anything else is a TypeError that names `what`:
// None, a mapping, a set, a number, and a str or bytes (a name, not a list).
std::vector<nb::object> sequence_items(nb::handle obj, std::string_view what);
// The (key, value) items of a mapping (a dict or any other mapping that is not
// a sequence), read through the mapping protocol. Anything else is a TypeError
// reading "<refusal>, not <type>".
std::vector<std::pair<nb::object, nb::object>> mapping_items(nb::handle obj, std::string_view refusal);
// An integer (a NumPy integer included, a bool not); TypeError naming `what`
// otherwise, ValueError past the int64 range.
int64_t int_from_python(nb::handle obj, std::string_view what);
// A sequence of integers (NumPy integers included); TypeError otherwise.
IntList ints_from_sequence(nb::handle obj, std::string_view what);
// A sequence of str; TypeError otherwise.
std::vector<std::string> strings_from_sequence(nb::handle obj, std::string_view what);
// A new Python list of the items of a sequence (TypeError as above).
nb::list list_from_sequence(nb::handle obj, std::string_view what);
// A new Python list of ints.
nb::list ints_to_list(const IntList& v);
// The name of an object's type, for messages.
std::string py_type_name(nb::handle obj);
// Python's truth of an object (bool(obj)); its error propagates.
bool truth(nb::handle obj);
// A str path as the file system's bytes (as Python's open() encodes it).
std::string fs_path(nb::handle str);

// A record as a new Python dict.
nb::dict record_to_dict(const Attributes& attrs);
// A record from a mapping, or (like dict.update) from an iterable of pairs.
Attributes record_from_mapping(nb::handle mapping);

// What `read(file)` returns for the file at `path`, opened by open_for_reading
// and closed before this returns, also when the read fails.
template <typename Read>
nb::object read_file(nb::handle path, Read&& read) {
  nb::object f = open_for_reading(path);
  nb::object data;
  try {
    data = read(nb::handle(f));
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return data;
}
// The whole content of the file at `path`, read in one read through Python's
// open (so the operating system's errors are Python's own).
nb::object read_file_whole(nb::handle path);
// A view of a bytes object that keeps the object alive as long as the view:
// constants read it without a copy, and bytes never change under them.
FileImage image_of_bytes(nb::handle bytes);

// Binds orvane_ovm._core._ops (test hooks onto tensor_ops).
void bind_ops(nb::module_& m);

// Makes sure the shared types (LayerGraph, TensorDict, ...) are registered.
void require_core();

}  // namespace ovm::py
