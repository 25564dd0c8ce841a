// orvane_ovm.model_writer.BetterBuilder: the writer's builder as Python sees it, a
// subclass of the Python FlatBuffers Builder whose every method and attribute
// runs on the C++ builder, and LayersMap, the live layer-name-to-index table
// handed to plug-ins.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <limits>

#include "core/errors.h"
#include "model_writer/builder.h"
#include "model_writer/exporter.h"
#include "python/convert.h"
#include "python/model_writer/bindings.h"

namespace ovm::py {

using namespace nb::literals;

namespace {

using BuilderPtr = std::shared_ptr<BetterBuilder>;

// An integer argument as Python's struct packing takes it: int, bool or __index__.
int64_t int_arg(nb::handle h, NumberType t) {
  // A float subclass may define __index__, so floats are refused before PyNumber_Index gets a
  // chance to accept one.
  if (PyFloat_Check(h.ptr())) throw BuilderTypeError(BuilderFault::NotPackable, "required argument is not an integer");
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) {
    // The Python error has to be dropped before the C++ exception leaves, or two errors would be
    // pending at once. Whatever __index__ raised is replaced by the packing error.
    PyErr_Clear();
    throw BuilderTypeError(BuilderFault::NotPackable, "required argument is not an integer");
  }
  int overflow = 0;
  // On overflow this sets the flag and returns -1 without raising, so the flag is what tells a
  // huge number from a real -1. The type `t` is used for the message alone: 300 passes here for
  // Uint8, since no range narrower than int64 is tested.
  long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (overflow)
    throw BuilderValueError(BuilderFault::BadNumber, "bad number " + nb::cast<std::string>(nb::str(idx)) +
                                                         " for type " + std::string(number_type_name(t)));
  return static_cast<int64_t>(v);
}

// A separate path for uint64, because values from 2^63 up to 2^64-1 do not fit the int64 that
// int_arg returns.
uint64_t uint64_arg(nb::handle h) {
  if (PyFloat_Check(h.ptr())) throw BuilderTypeError(BuilderFault::NotPackable, "required argument is not an integer");
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) {
    PyErr_Clear();
    throw BuilderTypeError(BuilderFault::NotPackable, "required argument is not an integer");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
  // The error flag is tested instead of the value, because the failure result equals 2^64-1, which
  // is also a valid argument. Negative numbers and numbers past 64 bits both end up here as
  // BadNumber.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw BuilderValueError(BuilderFault::BadNumber,
                            "bad number " + nb::cast<std::string>(nb::str(idx)) + " for type uint64");
  }
  return static_cast<uint64_t>(v);
}

// Takes whatever Python can turn into a float, ints and objects with __float__ included. An int
// too large for a double also comes out as "not a float".
double float_arg(nb::handle h) {
  double v = PyFloat_AsDouble(h.ptr());
  // -1.0 is both the failure result and an ordinary value, so the error indicator decides between
  // them.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw BuilderTypeError(BuilderFault::NotPackable, "required argument is not a float");
  }
  return v;
}

// None becomes nullopt, which keeps "no default" apart from a default of 0.
std::optional<int64_t> opt_int(nb::handle h, NumberType t) {
  if (h.is_none()) return std::nullopt;
  return int_arg(h, t);
}

// The float counterpart of opt_int, with the same split between None and 0.0.
std::optional<double> opt_float(nb::handle h) {
  if (h.is_none()) return std::nullopt;
  return float_arg(h);
}

// Gives a string argument as raw bytes. Text is encoded with `encoding` and `errors`; bytes and
// bytearray are copied as they are and ignore both. Other types raise TypeError with the caller's
// `refusal` text.
std::string bytes_of(nb::handle s, const char* encoding, const char* errors, const char* refusal) {
  if (nb::isinstance<nb::str>(s)) {
    // A failed encode, such as a lone surrogate under "strict", leaves as Python's own exception.
    // Lengths are passed explicitly here and below, so embedded zero bytes survive.
    nb::object enc = s.attr("encode")(encoding, errors);
    return std::string(PyBytes_AS_STRING(enc.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(enc.ptr())));
  }
  if (PyBytes_Check(s.ptr())) return std::string(PyBytes_AS_STRING(s.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(s.ptr())));
  if (PyByteArray_Check(s.ptr()))
    return std::string(PyByteArray_AS_STRING(s.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(s.ptr())));
  throw TypeError(refusal);
}

// None means no identifier. Bytes are handed on at whatever length they have; text must be four
// characters that are also four UTF-8 bytes.
std::optional<std::string> identifier_arg(nb::handle h) {
  if (h.is_none()) return std::nullopt;
  if (nb::isinstance<nb::bytes>(h)) return std::string(nb::cast<nb::bytes>(h).c_str(), nb::len(h));
  if (nb::isinstance<nb::str>(h)) {
    // The length is counted in characters: a non-ASCII identifier is refused.
    std::string s = nb::cast<std::string>(h);
    // Both counts are needed: "añb" is four bytes but three characters, and "añbc" is four
    // characters but five bytes. Either one is refused.
    if (nb::len(h) != 4 || s.size() != 4) throw ValueError("fid must be 4 chars");
    return s;
  }
  throw TypeError("a file identifier must be text");
}

// --- the Python face ------------------------------------------------------------

// The FlatBuffers Python module's error classes and number types, found once.
struct FlatBuffersNames {
  // The base class that define_face derives the face from.
  nb::object builder_type;
  // Indexed by the numeric value of BuilderFault, so each enumerator used as an index has to stay
  // below 10.
  nb::object errors[10];
  // Searched in order by number_type_of. Several classes may share one kind, as Int32Flags and
  // SOffsetTFlags do.
  std::vector<std::pair<nb::object, NumberType>> flags;
};

FlatBuffersNames& fb_names() {
  // Built on the first call and never freed, since releasing Python references during static
  // destruction could run after the interpreter has shut down. If an import throws, the static
  // stays uninitialised and the next call tries again.
  static FlatBuffersNames* names = [] {
    auto* n = new FlatBuffersNames();
    nb::module_ builder = nb::module_::import_("flatbuffers.builder");
    nb::module_ nt = nb::module_::import_("flatbuffers.number_types");
    n->builder_type = builder.attr("Builder");
    const char* errors[] = {"IsNestedError",          "IsNotNestedError",        "BuilderNotFinishedError",
                            "OffsetArithmeticError",  "StructIsNotInlineError",  "EndVectorLengthMismatched",
                            "BuilderSizeError"};
    // Slots 0 to 6 are filled by position, so the first seven BuilderFault values must keep the
    // order of this list. Reordering either side would raise the wrong class without any build
    // error.
    for (size_t i = 0; i < 7; ++i) n->errors[i] = builder.attr(errors[i]);
    // Where the FlatBuffers builder's number checks and struct packing fail.
    n->errors[static_cast<size_t>(BuilderFault::BadNumber)] = nb::borrow(PyExc_TypeError);
    // guarded swaps in its own message for this fault.
    n->errors[static_cast<size_t>(BuilderFault::FloatOverflow)] = nb::borrow(PyExc_OverflowError);
    // The struct module's error, which Python code sees when a value of the wrong type is packed.
    n->errors[static_cast<size_t>(BuilderFault::NotPackable)] = nb::module_::import_("struct").attr("error");
    const std::pair<const char*, NumberType> flags[] = {
        {"BoolFlags", NumberType::Bool},       {"Uint8Flags", NumberType::Uint8},
        {"Uint16Flags", NumberType::Uint16},   {"Uint32Flags", NumberType::Uint32},
        {"Uint64Flags", NumberType::Uint64},   {"Int8Flags", NumberType::Int8},
        {"Int16Flags", NumberType::Int16},     {"Int32Flags", NumberType::Int32},
        {"Int64Flags", NumberType::Int64},     {"Float32Flags", NumberType::Float32},
        {"Float64Flags", NumberType::Float64}, {"SOffsetTFlags", NumberType::Int32},
        {"UOffsetTFlags", NumberType::Uint32}, {"VOffsetTFlags", NumberType::Uint16}};
    // The offset types are stored under their plain integer kinds: SOffsetT as Int32, UOffsetT as
    // Uint32, VOffsetT as Uint16.
    for (const auto& [name, t] : flags) n->flags.emplace_back(nt.attr(name), t);
    return n;
  }();
  return *names;
}

// A FlatBuffers number type (N.Int16Flags ...) as the builder's scalar kind.
NumberType number_type_of(nb::handle flags) {
  // Exact matches are tried over the whole table first. A subclass is then matched to the first
  // entry it derives from, so a class derived from Int16Flags gives Int16.
  for (const auto& [cls, t] : fb_names().flags)
    if (cls.is(flags)) return t;
  // The cast to PyTypeObject below is valid for type objects alone; an instance or a number skips
  // the loop and reaches the TypeError.
  if (PyType_Check(flags.ptr()))
    for (const auto& [cls, t] : fb_names().flags)
      if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(flags.ptr()), reinterpret_cast<PyTypeObject*>(cls.ptr())))
        return t;
  throw TypeError("not a FlatBuffers number type: " + nb::cast<std::string>(nb::repr(flags)));
}

// Holds an empty object until define_face stores the class. It is heap-allocated and never freed,
// for the same shutdown reason as fb_names.
nb::object& face_type() {
  static nb::object* type = new nb::object();
  return *type;
}

// Interned once, so the attribute lookup made on each method call does not build a new string. The
// text must match the `__slots__` entry and the setattr calls that store the core.
PyObject* core_name() {
  static PyObject* name = PyUnicode_InternFromString("_core");
  return name;
}

// The core a face holds as long as it lives, as a `P`.
template <typename P>
P core_as(nb::handle self) {
  // When __init__ has not run, the slot is unset and this fails with AttributeError, which is
  // turned into the TypeError below.
  nb::object core = nb::steal(PyObject_GetAttr(self.ptr(), core_name()));
  P p{};
  // The final test on `p` also refuses a null pointer, which a `_core` of None could give.
  if (!core.is_valid() || !nb::try_cast(core, p) || !p) {
    PyErr_Clear();
    throw TypeError("this BetterBuilder was not initialised");
  }
  return p;
}

// The core of a face, or a TypeError for anything else.
BuilderPtr core_ptr(nb::handle self) {
  // Subclasses of the face pass too. The validity test covers calls made before define_face has
  // created the class, when there is no type to compare with.
  if (!face_type().is_valid() || !PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(face_type().ptr())))
    throw TypeError("the builder must be the writer's BetterBuilder, not " +
                    nb::cast<std::string>(nb::str(self.type().attr("__name__"))));
  return core_as<BuilderPtr>(self);
}

// Borrows a raw pointer and skips the shared_ptr copy. The reference is good while the face's slot
// still holds the core, so it must not be kept beyond the call. Unlike core_ptr, this looks at the
// `_core` attribute and not at the type of `self`.
BetterBuilder& core_of(nb::handle self) { return *core_as<BetterBuilder*>(self); }

// Runs one builder operation; the builder's misuses come out as the FlatBuffers
// module's own error classes.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  // Argument conversions belong inside the callable as well: int_arg throws a tagged error, and it
  // is this handler that turns NotPackable into struct.error.
  try {
    return f();
  } catch (const Error& e) {
    // The fault tag is a separate base that some errors carry besides Error, hence the
    // dynamic_cast across. Errors without it are rethrown unchanged, keeping their dynamic type.
    if (const auto* tag = dynamic_cast<const BuilderFaultTag*>(&e)) {
      PyErr_SetString(fb_names().errors[static_cast<size_t>(tag->fault)].ptr(),
                      tag->fault == BuilderFault::FloatOverflow ? "float too large to pack with f format" : e.what());
      // python_error picks up the exception set just above, so PyErr_SetString has to come first.
      throw nb::python_error();
    }
    throw;
  }
}

// Copies the bytes, so Python code may change the result without touching the builder's buffer.
nb::object bytes_to_bytearray(const std::string& s) {
  return nb::steal(PyByteArray_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Builds the class dictionary of the face, one C++ operation per method of the
// Python builder.
class FaceMethods {
 public:
  // Keeps a reference to the dictionary, which therefore has to outlive this object.
  explicit FaceMethods(nb::dict& ns) : ns_(ns) {}

  template <typename F, typename... Extra>
  void def(const char* name, F&& f, const Extra&... extra) {
    // is_method makes the function bind like a Python method, so that face.Offset() passes the
    // face as `self`. Defining the same name again replaces the earlier entry.
    ns_[name] = nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), extra...);
  }

  template <typename G>
  void prop_ro(const char* name, G&& get) {
    // No is_method here, because the property object passes the instance to the getter itself.
    // With no setter given, assignment raises AttributeError.
    nb::object fget = nb::cpp_function(std::forward<G>(get), nb::name(name));
    ns_[name] = nb::module_::import_("builtins").attr("property")(fget);
  }

  template <typename G, typename S>
  void prop(const char* name, G&& get, S&& set) {
    nb::object fget = nb::cpp_function(std::forward<G>(get), nb::name(name));
    nb::object fset = nb::cpp_function(std::forward<S>(set), nb::name(name));
    ns_[name] = nb::module_::import_("builtins").attr("property")(fget, fset);
  }

 private:
  nb::dict& ns_;
};

// One value of any number type, with or without alignment.
void prepend_number(BetterBuilder& b, NumberType t, nb::handle x, bool align) {
  // Three routes by kind: floats, uint64 through its own wide conversion, and all other integers
  // through int64. `align` chooses between Prepend, which pads first, and Place, which writes at
  // the current position.
  if (t == NumberType::Float32 || t == NumberType::Float64) {
    align ? b.PrependFloat(t, float_arg(x)) : b.PlaceFloat(t, float_arg(x));
  } else if (t == NumberType::Uint64) {
    // Pads so that the eight bytes placed next are aligned to eight, with nothing further to
    // follow them.
    if (align) b.Prep(8, 0);
    b.PlaceUint64(uint64_arg(x));
  } else {
    align ? b.PrependInt(t, int_arg(x, t)) : b.PlaceInt(t, int_arg(x, t));
  }
}

void prepend_slot(BetterBuilder& b, NumberType t, nb::handle o, nb::handle x, nb::handle d) {
  // The slot number is read as a plain int64 whatever `t` is. Value and default are converted
  // before the builder is called, so a refused argument leaves the buffer as it was. A default of
  // None is passed on as nullopt.
  const int64_t slot = int_arg(o, NumberType::Int64);
  if (t == NumberType::Float32 || t == NumberType::Float64)
    b.PrependFloatSlot(t, slot, float_arg(x), opt_float(d));
  else if (t == NumberType::Uint64)
    b.PrependUint64Slot(slot, uint64_arg(x), d.is_none() ? std::nullopt : std::optional<uint64_t>(uint64_arg(d)));
  else
    b.PrependIntSlot(t, slot, int_arg(x, t), opt_int(d, t));
}

// PrependX and PrependXSlot of one number type.
template <NumberType T>
void def_prepends(FaceMethods& d, const char* name, const char* slot_name) {
  // The number type is a template argument, so the lambda captures nothing and each instantiation
  // is a distinct function.
  d.def(name, [](nb::handle self, nb::handle x) { guarded([&] { prepend_number(core_of(self), T, x, true); }); },
        "x"_a);
  // nanobind turns None away for a named argument unless it is marked none(). Only the default
  // carries the mark, so None as a slot or value fails before the lambda runs.
  d.def(slot_name, [](nb::handle self, nb::handle o, nb::handle x, nb::handle dflt) {
    guarded([&] { prepend_slot(core_of(self), T, o, x, dflt); });
  }, "o"_a, "x"_a, "d"_a.none());
}

uoffset_t numpy_vector(BetterBuilder& b, nb::handle x) {
  // numpy_loaded() is asked first: when numpy has not been loaded, `x` cannot be an ndarray and
  // numpy() need not be touched.
  if (!numpy_loaded() || !nb::isinstance(x, numpy().attr("ndarray")))
    throw TypeError("non-numpy-ndarray passed to CreateNumpyVector");
  nb::module_& np = numpy();
  std::string k = nb::cast<std::string>(x.attr("dtype").attr("kind"));
  // Bool, signed, unsigned and float elements are accepted; complex, string, object and date
  // arrays are refused.
  if (k != "b" && k != "i" && k != "u" && k != "f")
    throw TypeError("numpy-ndarray holds elements of unsupported datatype");
  if (nb::cast<int64_t>(x.attr("ndim")) > 1) throw TypeError("multidimensional-ndarray passed to CreateNumpyVector");
  // FlatBuffers stores little-endian data, so a big-endian int32 of 1 goes from 00 00 00 01 to 01
  // 00 00 00. With copy=False an array already in that order is not converted, and
  // ascontiguousarray then closes the gaps of a strided one.
  nb::object arr = np.attr("ascontiguousarray")(x.attr("astype")(x.attr("dtype").attr("newbyteorder")("<"), "copy"_a = false));
  // `raw` owns the bytes whose pointer goes to CreateBlockVector, so it has to live until that
  // call returns. Three int16 values give n = 3, width = 2 and six bytes here.
  nb::bytes raw = nb::cast<nb::bytes>(arr.attr("tobytes")());
  size_t width = nb::cast<size_t>(arr.attr("itemsize"));
  size_t n = nb::cast<size_t>(arr.attr("size"));
  size_t alignment = nb::cast<size_t>(x.attr("dtype").attr("alignment"));
  return b.CreateBlockVector(raw.c_str(), n, width, alignment);
}

// An absent value becomes None, while a stored 0 stays 0.
nb::object optional_int(const std::optional<int64_t>& v) { return v ? nb::object(nb::int_(*v)) : nb::none(); }

void define_face(nb::module_& m) {
  nb::dict ns;
  FaceMethods d(ns);
  // The one slot where an instance keeps its core. It stays unset until __init__ or builder_face
  // fills it.
  ns["__slots__"] = nb::make_tuple("_core");
  // Without this entry, type() would take the module name from whatever Python frame is running
  // the import.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "BetterBuilder";
  ns["__doc__"] =
      "The FlatBuffers builder of the writer: a flatbuffers.Builder whose operations\n"
      "run on the writer's own C++ builder, so plug-ins, generated code and the\n"
      "writer's layer writers fill one buffer. It adds FinishWithFileIdentifierx.";

  d.def("__init__",
        [](nb::handle self, nb::handle size) {
          guarded([&] {
            // The base class's __init__ is not called, so its own fields are never filled; the
            // properties defined further down answer for those names instead.
            const int64_t n = int_arg(size, NumberType::Int64);
            // The core refuses sizes past 2 GiB itself.
            if (n < 0)
              throw BuilderValueError(BuilderFault::Size, "flatbuffers: Cannot create Builder larger than 2 gigabytes.");
            // A negative size has been refused by now, because the cast would turn -1 into a huge
            // size_t. Calling __init__ again puts a new, empty core in place of the old one.
            nb::setattr(self, "_core", nb::cast(std::make_shared<BetterBuilder>(static_cast<size_t>(n))));
          });
        },
        "initialSize"_a = 1024);
  d.def("FinishWithFileIdentifierx",
        [](nb::handle self, nb::handle root, nb::handle fid) {
          std::optional<std::string> id;
          // `fid` has no default, so a caller who wants no identifier must pass None explicitly.
          if (!fid.is_none()) {
            if (!nb::isinstance<nb::str>(fid) || nb::len(fid) != 4) throw ValueError("fid must be 4 chars");
            id = nb::cast<std::string>(fid);
          }
          return guarded([&] { return core_of(self).FinishWithFileIdentifierx(offset_from_python(root, "root_table"), id); });
        },
        "root_table"_a, "fid"_a.none());
  d.def("Finish",
        [](nb::handle self, nb::handle root, nb::handle fid) {
          return guarded([&] {
            return core_of(self).FinishBuffer(offset_from_python(root, "rootTable"), identifier_arg(fid), false);
          });
        },
        "rootTable"_a, "file_identifier"_a.none() = nb::none());
  // Differs from Finish in the last argument alone, which asks for the size prefix.
  d.def("FinishSizePrefixed",
        [](nb::handle self, nb::handle root, nb::handle fid) {
          return guarded([&] {
            return core_of(self).FinishBuffer(offset_from_python(root, "rootTable"), identifier_arg(fid), true);
          });
        },
        "rootTable"_a, "file_identifier"_a.none() = nb::none());
  d.def("Output", [](nb::handle self) { return guarded([&] { return bytes_to_bytearray(core_of(self).Output()); }); });
  d.def("Clear", [](nb::handle self) { core_of(self).Clear(); });
  d.def("GrowByteBuffer", [](nb::handle self) { guarded([&] { core_of(self).GrowByteBuffer(); }); });
  d.def("Offset", [](nb::handle self) { return core_of(self).Offset(); });
  d.def("Head", [](nb::handle self) { return core_of(self).Head(); });
  d.def("ForceDefaults", [](nb::handle self, nb::handle f) { core_of(self).SetForceDefaults(PyObject_IsTrue(f.ptr()) == 1); },
        "forceDefaults"_a);
  d.def("StartObject",
        [](nb::handle self, nb::handle n) { guarded([&] { core_of(self).StartObject(int_arg(n, NumberType::Int64)); }); },
        "numfields"_a);
  d.def("EndObject", [](nb::handle self) { return guarded([&] { return core_of(self).EndObject(); }); });
  // Runs the same core operation as EndObject, so an object is closed by one or the other and not
  // by both.
  d.def("WriteVtable", [](nb::handle self) { return guarded([&] { return core_of(self).EndObject(); }); });
  d.def("Slot", [](nb::handle self, nb::handle n) { guarded([&] { core_of(self).Slot(int_arg(n, NumberType::Int64)); }); },
        "slotnum"_a);
  d.def("assertNested", [](nb::handle self) {
    guarded([&] {
      // The message is empty because the error class, chosen by guarded from the fault, says it
      // all.
      if (!core_of(self).is_nested()) throw BuilderOrderError(BuilderFault::NotNested, "");
    });
  });
  d.def("assertNotNested", [](nb::handle self) {
    guarded([&] {
      if (core_of(self).is_nested()) throw BuilderOrderError(BuilderFault::Nested, "");
    });
  });
  d.def("assertStructIsInline",
        [](nb::handle self, nb::handle obj) {
          guarded([&] {
            // int_arg lets any int64 through, so the uint32 range is checked separately before
            // comparing: -1 and 4294967296 both raise TypeError.
            const int64_t off = int_arg(obj, NumberType::Uint32);
            if (off < 0 || off > 0xFFFFFFFFLL)
              throw TypeError("bad number " + std::to_string(off) + " for type uint32");
            // A struct is stored inside its table, so it must be the last thing written when its
            // slot is set. With Offset() at 24, an `obj` of 24 passes and 20 is refused.
            if (off != static_cast<int64_t>(core_of(self).Offset()))
              throw BuilderValueError(BuilderFault::StructNotInline,
                                      "flatbuffers: Tried to write a Struct at an Offset that is different from the "
                                      "current Offset of the Builder.");
          });
        },
        "obj"_a);
  d.def("StartVector",
        [](nb::handle self, nb::handle size, nb::handle n, nb::handle align) {
          return guarded([&] {
            return core_of(self).StartVector(int_arg(size, NumberType::Int64), int_arg(n, NumberType::Int64),
                                             int_arg(align, NumberType::Int64));
          });
        },
        "elemSize"_a, "numElems"_a, "alignment"_a);
  d.def("EndVector",
        [](nb::handle self, nb::handle n) {
          std::optional<int64_t> count;
          // As the FlatBuffers builder: a count is deprecated, and 0 counts as none.
          if (!n.is_none() && PyObject_IsTrue(n.ptr()) == 1) {
            // A nonzero result means the warning filters turned the warning into an exception,
            // which then has to be passed on.
            if (PyErr_WarnEx(PyExc_DeprecationWarning, "numElems is deprecated.", 1) != 0) throw nb::python_error();
            count = int_arg(n, NumberType::Int64);
          }
          return guarded([&] { return core_of(self).EndVector(count); });
        },
        "numElems"_a.none() = nb::none());
  d.def("CreateString",
        [](nb::handle self, nb::handle s, const char* encoding, const char* errors) {
          return guarded([&] {
            return core_of(self).CreateStringChecked(bytes_of(s, encoding, errors, "non-string passed to CreateString"));
          });
        },
        "s"_a, "encoding"_a = "utf-8", "errors"_a = "strict");
  d.def("CreateSharedString",
        [](nb::handle self, nb::handle s, const char* encoding, const char* errors) {
          // The bytes serve as a lookup key, and a bytearray cannot be one in Python, so the
          // refusal is worded as Python words it.
          if (PyByteArray_Check(s.ptr())) throw TypeError("unhashable type: 'bytearray'");
          // The flag is part of the key, so "abc" and b"abc" are separate entries. Text "é" has
          // the key C3 A9 even when latin-1 makes its written bytes E9. The surrogatepass handler
          // lets text with lone surrogates have a key too.
          const bool text = nb::isinstance<nb::str>(s);
          // Text is keyed by the text itself, whatever encoding writes it.
          std::string key = text ? bytes_of(s.attr("encode")("utf-8", "surrogatepass"), "utf-8", "strict", "")
                                 : std::string();
          std::string bytes = bytes_of(s, encoding, errors, "non-string passed to CreateString");
          return guarded([&] { return core_of(self).CreateSharedString(text, text ? key : bytes, bytes); });
        },
        "s"_a, "encoding"_a = "utf-8", "errors"_a = "strict");
  d.def("CreateByteVector",
        [](nb::handle self, nb::handle x) {
          std::string data = bytes_of(x, "utf-8", "strict", "non-byte vector passed to CreateByteVector");
          // bytes_of accepts text as well, so text has to be refused separately here.
          if (nb::isinstance<nb::str>(x)) throw TypeError("non-byte vector passed to CreateByteVector");
          return guarded([&] { return core_of(self).CreateByteVector(data); });
        },
        "x"_a);
  d.def("CreateNumpyVector",
        [](nb::handle self, nb::handle x) { return guarded([&] { return numpy_vector(core_of(self), x); }); }, "x"_a);
  d.def("CreateVectorOfTables",
        [](nb::handle self, nb::handle offsets) {
          // The offsets are gathered before StartVector, so a generator may be passed, and a bad
          // element fails before a vector has been opened.
          std::vector<int64_t> offs;
          for (nb::handle o : nb::iter(offsets)) offs.push_back(int_arg(o, NumberType::Uint32));
          return guarded([&] {
            BetterBuilder& b = core_of(self);
            b.StartVector(4, static_cast<int64_t>(offs.size()), 4);
            // The buffer is filled from its end towards its start, so the last element goes in
            // first: [a, b, c] is written c, b, a and reads back as a, b, c.
            for (auto it = offs.rbegin(); it != offs.rend(); ++it) b.PrependUOffsetTRelative(*it);
            return b.EndVector();
          });
        },
        "offsets"_a);
  d.def("Prep",
        [](nb::handle self, nb::handle size, nb::handle more) {
          guarded([&] { core_of(self).Prep(int_arg(size, NumberType::Int64), int_arg(more, NumberType::Int64)); });
        },
        "size"_a, "additionalBytes"_a);
  d.def("Pad",
        [](nb::handle self, nb::handle n) {
          const int64_t count = int_arg(n, NumberType::Int64);
          // Zero and negative counts do nothing and raise no error.
          if (count > 0) guarded([&] { core_of(self).PadBytes(count); });
        },
        "n"_a);
  d.def("Prepend",
        [](nb::handle self, nb::handle flags, nb::handle x) {
          guarded([&] { prepend_number(core_of(self), number_type_of(flags), x, true); });
        },
        "flags"_a, "off"_a);
  d.def("Place",
        [](nb::handle self, nb::handle x, nb::handle flags) {
          // The value comes before the flags here, the reverse of Prepend, and nothing is aligned.
          guarded([&] { prepend_number(core_of(self), number_type_of(flags), x, false); });
        },
        "x"_a, "flags"_a);
  d.def("PrependSlot",
        [](nb::handle self, nb::handle flags, nb::handle o, nb::handle x, nb::handle dflt) {
          guarded([&] { prepend_slot(core_of(self), number_type_of(flags), o, x, dflt); });
        },
        "flags"_a, "o"_a, "x"_a, "d"_a.none());
  // The three Place offset methods write at the current position without aligning, in two, four
  // and four bytes.
  d.def("PlaceVOffsetT", [](nb::handle self, nb::handle x) {
    guarded([&] { core_of(self).PlaceInt(NumberType::Uint16, int_arg(x, NumberType::Uint16)); });
  }, "x"_a);
  d.def("PlaceSOffsetT", [](nb::handle self, nb::handle x) {
    guarded([&] { core_of(self).PlaceInt(NumberType::Int32, int_arg(x, NumberType::Int32)); });
  }, "x"_a);
  d.def("PlaceUOffsetT", [](nb::handle self, nb::handle x) {
    guarded([&] { core_of(self).PlaceInt(NumberType::Uint32, int_arg(x, NumberType::Uint32)); });
  }, "x"_a);
  // Takes an offset as the builder returned it; what gets stored is the distance from the new
  // field to that target.
  d.def("PrependUOffsetTRelative", [](nb::handle self, nb::handle off) {
    guarded([&] { core_of(self).PrependUOffsetTRelative(int_arg(off, NumberType::Uint32)); });
  }, "off"_a);
  d.def("PrependSOffsetTRelative", [](nb::handle self, nb::handle off) {
    guarded([&] { core_of(self).PrependSOffsetTRelative(int_arg(off, NumberType::Int32)); });
  }, "off"_a);
  d.def("PrependVOffsetT", [](nb::handle self, nb::handle x) {
    guarded([&] { core_of(self).PrependVOffsetT(int_arg(x, NumberType::Uint16)); });
  }, "x"_a);
  d.def("PrependUOffsetTRelativeSlot", [](nb::handle self, nb::handle o, nb::handle x, nb::handle dflt) {
    guarded([&] {
      core_of(self).PrependUOffsetTRelativeSlot(int_arg(o, NumberType::Int64), int_arg(x, NumberType::Uint32),
                                                opt_int(dflt, NumberType::Uint32));
    });
  }, "o"_a, "x"_a, "d"_a.none());
  // `v` is the slot number and `x` the offset of the struct, which must have just been written
  // inline.
  d.def("PrependStructSlot", [](nb::handle self, nb::handle v, nb::handle x, nb::handle dflt) {
    guarded([&] {
      core_of(self).PrependStructSlot(int_arg(v, NumberType::Int64), int_arg(x, NumberType::Uint32),
                                      opt_int(dflt, NumberType::Uint32));
    });
  }, "v"_a, "x"_a, "d"_a.none());
  d.def("PrependUint64", [](nb::handle self, nb::handle x) {
    guarded([&] { core_of(self).PrependUint64(uint64_arg(x)); });
  }, "x"_a);
  d.def("PrependUint64Slot", [](nb::handle self, nb::handle o, nb::handle x, nb::handle dflt) {
    guarded([&] { prepend_slot(core_of(self), NumberType::Uint64, o, x, dflt); });
  }, "o"_a, "x"_a, "d"_a.none());
  def_prepends<NumberType::Bool>(d, "PrependBool", "PrependBoolSlot");
  def_prepends<NumberType::Uint8>(d, "PrependByte", "PrependByteSlot");
  def_prepends<NumberType::Uint8>(d, "PrependUint8", "PrependUint8Slot");
  def_prepends<NumberType::Int8>(d, "PrependInt8", "PrependInt8Slot");
  def_prepends<NumberType::Uint16>(d, "PrependUint16", "PrependUint16Slot");
  def_prepends<NumberType::Int16>(d, "PrependInt16", "PrependInt16Slot");
  def_prepends<NumberType::Uint32>(d, "PrependUint32", "PrependUint32Slot");
  def_prepends<NumberType::Int32>(d, "PrependInt32", "PrependInt32Slot");
  def_prepends<NumberType::Int64>(d, "PrependInt64", "PrependInt64Slot");
  def_prepends<NumberType::Float32>(d, "PrependFloat32", "PrependFloat32Slot");
  def_prepends<NumberType::Float64>(d, "PrependFloat64", "PrependFloat64Slot");

  // The Python builder's attributes, read from the core. Bytes is a copy of the
  // buffer: the bookkeeping that shares its memory stays out of reach.
  d.prop_ro("Bytes", [](nb::handle self) { return bytes_to_bytearray(core_of(self).AllBytes()); });
  d.prop("head", [](nb::handle self) { return core_of(self).Head(); },
         [](nb::handle self, nb::handle h) {
           guarded([&] {
             const int64_t v = int_arg(h, NumberType::Int64);
             // Must come before the cast to size_t, which would turn a negative head into a huge
             // one.
             if (v < 0) throw ValueError("flatbuffers: head " + std::to_string(v) + " is outside the buffer");
             core_of(self).SetHead(static_cast<size_t>(v));
           });
         });
  d.prop("minalign", [](nb::handle self) { return core_of(self).min_align(); },
         [](nb::handle self, nb::handle a) { core_of(self).set_min_align(int_arg(a, NumberType::Int64)); });
  d.prop("forceDefaults", [](nb::handle self) { return core_of(self).force_defaults(); },
         [](nb::handle self, nb::handle f) { core_of(self).SetForceDefaults(PyObject_IsTrue(f.ptr()) == 1); });
  d.prop("finished", [](nb::handle self) { return core_of(self).is_finished(); },
         [](nb::handle self, nb::handle f) { core_of(self).set_finished(PyObject_IsTrue(f.ptr()) == 1); });
  d.prop("vectorNumElems", [](nb::handle self) { return optional_int(core_of(self).vector_num_elems()); },
         [](nb::handle self, nb::handle n) {
           // Assigning None clears the count, which differs from storing 0.
           core_of(self).set_vector_num_elems(n.is_none() ? std::nullopt
                                                           : std::optional<int64_t>(int_arg(n, NumberType::Int64)));
         });
  d.prop_ro("nested", [](nb::handle self) { return core_of(self).is_nested(); });
  d.prop_ro("objectEnd", [](nb::handle self) -> nb::object {
    auto end = core_of(self).object_end();
    return end ? nb::object(nb::int_(*end)) : nb::none();
  });
  d.prop_ro("current_vtable", [](nb::handle self) -> nb::object {
    auto slots = core_of(self).current_vtable();
    if (!slots) return nb::none();
    nb::list out;
    // A new list is built on each read, so changing it does not change the core's slots.
    for (uoffset_t s : *slots) out.append(s);
    return out;
  });
  d.prop_ro("vtables", [](nb::handle self) {
    nb::dict out;
    for (const auto& [key, off] : core_of(self).vtables()) {
      nb::list k;
      for (int64_t v : key) k.append(v);
      // Lists cannot be dict keys, so each key is turned into a tuple.
      out[nb::tuple(k)] = off;
    }
    return out;
  });
  d.prop_ro("sharedStrings", [](nb::handle self) -> nb::object {
    const BetterBuilder& b = core_of(self);
    // None and an empty dict are different answers here: the first says that the core has no table
    // of shared strings at all.
    if (!b.has_shared_strings()) return nb::none();
    nb::dict out;
    for (const auto& [key, off] : b.shared_strings()) {
      // Undoes the key encoding of CreateSharedString: text keys return as str, with surrogatepass
      // restoring lone surrogates, and the others as bytes.
      nb::object k = key.first ? nb::object(nb::bytes(key.second.data(), key.second.size())
                                                .attr("decode")("utf-8", "surrogatepass"))
                               : nb::object(nb::bytes(key.second.data(), key.second.size()));
      out[k] = off;
    }
    return out;
  });

  nb::object builtins_type = nb::module_::import_("builtins").attr("type");
  // type() copies `ns`, so methods added to the dictionary after this line would not reach the
  // class. fb_names() imports flatbuffers by this point at the latest, so binding the module fails
  // without that package.
  face_type() = builtins_type("BetterBuilder", nb::make_tuple(fb_names().builder_type), ns);
  m.attr("BetterBuilder") = face_type();
}

}  // namespace

nb::object builder_face(const std::shared_ptr<BetterBuilder>& core) {
  // Uses __new__ without __init__, which would create a fresh core. define_face must have run
  // before, as the class comes from there.
  nb::object face = face_type().attr("__new__")(face_type());
  // The face shares ownership of the core, so two faces made from one core write to the same
  // buffer. Each call makes a new face object.
  nb::setattr(face, "_core", nb::cast(core));
  return face;
}

// The shared_ptr returned keeps the core alive even after the face is gone.
std::shared_ptr<BetterBuilder> builder_core(nb::handle builder) { return core_ptr(builder); }

uint32_t offset_from_python(nb::handle h, const char* what) {
  // Stricter than int_arg: bool is a subclass of int and has to be excluded by name, and objects
  // that merely offer __index__, such as numpy integers, are refused too.
  if (!PyLong_Check(h.ptr()) || PyBool_Check(h.ptr()))
    throw TypeError(std::string(what) + " must be an integer offset, not " +
                    nb::cast<std::string>(nb::str(h.type().attr("__name__"))));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  // Accepts 0 to 4294967295 inclusive. `overflow` catches numbers that do not fit a long long at
  // all.
  if (overflow || v < 0 || v > std::numeric_limits<uint32_t>::max())
    throw ValueError(std::string(what) + " is not a buffer offset: " + nb::cast<std::string>(nb::str(h)));
  return static_cast<uint32_t>(v);
}

void bind_builder(nb::module_& m) {
  // The core behind each face; the face is what Python code sees.
  nb::class_<BetterBuilder>(m, "_BuilderCore", "The C++ builder behind a BetterBuilder.");
  // The faces' `_core` casts depend on the class registered just above.
  define_face(m);

  // Held by shared_ptr, so C++ code and plug-ins can look at one table. Python may add or
  // overwrite entries, but no method is bound for removing them.
  nb::class_<LayersMap>(m, "LayersMap", "Layer name to layer index, for the layers written so far.")
      .def(nb::new_([]() { return std::make_shared<LayersMap>(); }))
      .def("__getitem__", [](const LayersMap& l, const std::string& k) { return l.at(k); })
      .def("__setitem__", [](LayersMap& l, const std::string& k, nb::handle v) {
        // Negative, boolean and over-large indices are refused: l["x"] = -1 raises ValueError with
        // the text "a layer index is not a buffer offset: -1".
        l.set(k, offset_from_python(v, "a layer index"));
      })
      .def("__contains__", [](const LayersMap& l, nb::handle k) {
        // A key that is not a string gives False here, whereas __getitem__ rejects it as a wrong
        // argument type.
        return nb::isinstance<nb::str>(k) && l.contains(nb::cast<std::string>(k));
      })
      .def("__len__", &LayersMap::size)
      .def("__iter__", [](const LayersMap& l) {
        // Iterates over a list made at this moment, so adding layers inside the loop does not
        // disturb it.
        nb::list keys;
        for (const auto& k : l.keys()) keys.append(nb::str(k.data(), k.size()));
        return nb::iter(keys);
      })
      .def("keys", [](const LayersMap& l) {
        nb::list keys;
        // A list and not a live view: layers added later do not show up in it.
        for (const auto& k : l.keys()) keys.append(nb::str(k.data(), k.size()));
        return keys;
      })
      .def("values", [](const LayersMap& l) {
        nb::list out;
        // Follows the order of keys(), so the two lists match position by position.
        for (const auto& k : l.keys()) out.append(l.at(k));
        return out;
      })
      .def("items", [](const LayersMap& l) {
        nb::list out;
        for (const auto& k : l.keys()) out.append(nb::make_tuple(k, l.at(k)));
        return out;
      })
      .def("get",
           [](const LayersMap& l, nb::handle k, nb::handle d) -> nb::object {
             // As with `in`, a key that is not a string counts as missing and yields the default.
             if (nb::isinstance<nb::str>(k) && l.contains(nb::cast<std::string>(k)))
               return nb::int_(l.at(nb::cast<std::string>(k)));
             return nb::borrow(d);
           },
           "key"_a, "default"_a.none() = nb::none())
      .def("__repr__", [](const LayersMap& l) {
        // Goes through a real dict, so quoting and escaping of the names follow Python's own
        // rules.
        nb::dict d;
        for (const auto& k : l.keys()) d[nb::str(k.data(), k.size())] = l.at(k);
        return nb::repr(d);
      });
}

}  // namespace ovm::py
