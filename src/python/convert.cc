/*
 * Converts values between Python objects and the engine's own types in both directions: tensors,
 * element types, attribute values, records, strings, paths and shape errors. value_from_python and
 * record_from_mapping call each other to walk nested records, and value_to_python and
 * record_to_dict do the same on the way back. Numeric arrays cross by sharing memory where their
 * layout allows it, with an owner object holding the other side alive. NumPy is reached through
 * one cached module handle, and several checks ask numpy_loaded first so that plain values do not
 * trigger its load. Callers must hold the GIL; the two cleanups that drop a Python reference on
 * behalf of C++ owners take it themselves.
 */
#include "python/convert.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/errors.h"
#include "core/keys.h"
#include "core/regular_file.h"

namespace ovm::py {

// Builds the Python exception and returns it without raising it, so the caller decides how to
// throw. A ShapeCheckError also carries an AssertionError as its cause, as "raise ... from ..."
// would leave it.
nb::object shape_error_to_python(const ShapePropagationError& e) {
  nb::object err = nb::module_::import_("orvane.engine.errors").attr("ShapePropagationError")(e.graph(), e.node_name());
  if (const auto* check = dynamic_cast<const ShapeCheckError*>(&e)) {
    nb::object cause = nb::handle(PyExc_AssertionError)(check->cause());
    // Both setters steal a reference to the cause. The first is given an extra one and the second
    // takes the one held here, so exactly two references are handed over.
    PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(err.ptr(), cause.release().ptr());
  }
  return err;
}

nb::object open_for_reading(nb::handle path) {
  nb::object builtins_open = nb::module_::import_("builtins").attr("open");
  // Anything but a path (an open descriptor, say) goes to open() as it is.
  if (!nb::isinstance<nb::str>(path) && !nb::isinstance<nb::bytes>(path) && !nb::hasattr(path, "__fspath__"))
    return builtins_open(path, "rb");
  // fsdecode brings str, bytes and __fspath__ objects to one str, which serves both for opening
  // and as the file name in the error.
  nb::object text = nb::module_::import_("os").attr("fsdecode")(path);
  const OpenedFile f = try_open_regular_file(nb::cast<std::string>(text));
  if (f.fd < 0) {
    // PyErr_SetFromErrnoWithFilenameObject reads errno, so the saved error must be put back right
    // before the call. The code also picks the subclass: ENOENT raises FileNotFoundError.
    errno = f.error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, text.ptr());
    throw nb::python_error();
  }
  // The file object owns the descriptor from here on.
  return builtins_open(nb::int_(f.fd), "rb");
}

namespace {

// Keeps a Python object (a NumPy array) alive for a tensor that views its memory.
struct PyOwner final : TensorOwner {
  // A strong reference, taken in the constructor and given up in the destructor.
  PyObject* obj;
  // Address, element type and shape as they were at import. tensor_to_python compares them with a
  // tensor to learn whether it still shows the whole array unchanged.
  const void* data;
  DType dtype;
  Shape shape;
  PyOwner(nb::handle h, const void* d, DType t, Shape s)
      : obj(h.inc_ref().ptr()), data(d), dtype(t), shape(std::move(s)) {}
  ~PyOwner() override {
    // Once the interpreter has shut down there is no GIL to take and no object to release, so the
    // reference is simply dropped.
    if (!Py_IsInitialized()) return;
    // The last tensor that uses the array may die on a thread that does not hold the GIL.
    nb::gil_scoped_acquire gil;
    Py_DECREF(obj);
  }
  void* host_object() const override { return obj; }
};

// Describes an element type in DLPack terms. The bits cover a whole element, so Complex64 is 64
// (two 32-bit floats), and Bool takes a full byte. Strings have no such form and end in the
// TypeError.
nb::dlpack::dtype to_dlpack(DType t) {
  using C = nb::dlpack::dtype_code;
  auto make = [](C code, int bits) {
    nb::dlpack::dtype d;
    d.code = static_cast<uint8_t>(code);
    d.bits = static_cast<uint8_t>(bits);
    d.lanes = 1;
    return d;
  };
  switch (t) {
    case DType::Bool: return make(C::Bool, 8);
    case DType::Int8: return make(C::Int, 8);
    case DType::UInt8: return make(C::UInt, 8);
    case DType::Int16: return make(C::Int, 16);
    case DType::UInt16: return make(C::UInt, 16);
    case DType::Int32: return make(C::Int, 32);
    case DType::UInt32: return make(C::UInt, 32);
    case DType::Int64: return make(C::Int, 64);
    case DType::UInt64: return make(C::UInt, 64);
    case DType::Float16: return make(C::Float, 16);
    case DType::Float32: return make(C::Float, 32);
    case DType::Float64: return make(C::Float, 64);
    case DType::Complex64: return make(C::Complex, 64);
    case DType::Complex128: return make(C::Complex, 128);
    case DType::String: break;
  }
  throw TypeError("string tensors have no buffer");
}

// NumPy puts the width into the names of its text types: an array of 3-character strings has the
// dtype name "str96" (3 characters of 32 bits). Hence the prefix match instead of equality.
// "object" is taken as text on trust here, and tensor_from_python then checks each item.
std::optional<DType> dtype_from_numpy_name(std::string_view name) {
  if (auto t = dtype_from_name(name)) return t;
  if (name.rfind("str", 0) == 0 || name.rfind("bytes", 0) == 0 || name == "object")
    return DType::String;
  return std::nullopt;
}

// The limit is tested before the counter goes up, so 32 nested lists of records are accepted and
// the 33rd is refused.
constexpr int kMaxRecordDepth = 32;

// A non-empty list whose every item is a dict: a list of records.
bool is_records(nb::handle seq) {
  for (nb::handle item : nb::iter(seq))
    if (!nb::isinstance<nb::dict>(item)) return false;
  // An empty sequence ends up here as well, so the caller has to rule that out by length first.
  return true;
}

}  // namespace

nb::module_& numpy() {
  // Allocated and never freed on purpose: a static object would release its reference during
  // process exit, when the interpreter may already be gone.
  static nb::module_* np = new nb::module_(nb::module_::import_("numpy"));
  return *np;
}

// A module bound to load on first use has its own type until it loads.
bool numpy_loaded() { return Py_IS_TYPE(numpy().ptr(), &PyModule_Type); }

namespace {

nb::module_& lazy_helpers() {
  static nb::module_* m = new nb::module_(nb::module_::import_("orvane_ovm._lazy"));
  return *m;
}

bool is_numpy_name(nb::handle obj) { return nb::isinstance(obj, lazy_helpers().attr("NumpyName")); }

}  // namespace

nb::object float32_default() { return lazy_helpers().attr("FLOAT32"); }

nb::object lazy_module(const char* name) {
  nb::object module = lazy_helpers().attr("bind")(name);
  if (module.is_none()) return nb::module_::import_(name);  // raises what a missing module raises
  return module;
}

// Swaps a NumpyName for what its resolve() returns; any other object comes back as itself with a
// new reference.
nb::object resolved(nb::handle obj) {
  if (is_numpy_name(obj)) return obj.attr("resolve")();
  return nb::borrow(obj);
}

// Python calls a module's __getattr__ after the normal lookup has failed. Storing the made value
// on the module therefore means later reads no longer get here. The makers hold bare char
// pointers, so the names must outlive the module, as string literals do.
void lazy_module_attributes(nb::module_& m,
                            std::vector<std::pair<const char*, nb::object (*)()>> makers) {
  // The function below is stored in the module itself, so capturing an owning reference would tie
  // the two into a cycle.
  nb::handle module = m;  // modules live as long as the interpreter
  m.attr("__getattr__") = nb::cpp_function([module, makers](nb::str name) -> nb::object {
    std::string wanted = nb::cast<std::string>(name);
    for (const auto& [attr, make] : makers)
      if (wanted == attr) {
        nb::object value = make();
        module.attr(attr) = value;  // read from the module's dict from now on
        return value;
      }
    // It has to be an AttributeError, because hasattr() and getattr() with a default treat that
    // one as "not there" and let others through.
    throw nb::attribute_error(("module '" + nb::cast<std::string>(module.attr("__name__")) +
                               "' has no attribute '" + wanted + "'")
                                  .c_str());
  }, nb::arg("name"));
}

// Takes one of three ways: string tensors are copied into a new array, a tensor that still matches
// the array it came from gives back that very array, and anything else becomes a new array over
// the tensor's memory.
nb::object tensor_to_python(const Tensor& t) {
  if (t.dtype() == DType::String) {
    nb::list items;
    for (const auto& s : t.string_values()) items.append(nb::str(s.data(), s.size()));
    nb::object arr = numpy().attr("array")(items);
    nb::list shape;
    for (int64_t d : t.shape()) shape.append(d);
    // The items were collected flat, so the shape is restored last; a tensor of shape () becomes a
    // one-item array and then a 0-d one.
    return arr.attr("reshape")(nb::tuple(shape));
  }
  if (const auto& owner = t.foreign_owner()) {
    // The cast is unchecked. The fields are read after host_object() has returned non-null, so any
    // other kind of TensorOwner must return null there.
    auto* po = static_cast<const PyOwner*>(owner.get());
    // All of these must agree, since a derived tensor can share the owner. A (2, 3) array seen as
    // (3, 2) has the same address but another shape, and returning the original would give the
    // wrong layout.
    if (po->host_object() && po->data == t.data() && po->dtype == t.dtype() && po->shape == t.shape())
      return nb::borrow<nb::object>(static_cast<PyObject*>(po->host_object()));
  }
  std::vector<size_t> shape(t.shape().begin(), t.shape().end());
  // An empty vector may return a null data(), so a 0-d tensor passes the address of this
  // placeholder; with zero dimensions it is not read.
  size_t dummy = 0;
  const size_t* shape_ptr = shape.empty() ? &dummy : shape.data();
  // The array points at t.data() while this heap copy is what stays alive, so a copied Tensor has
  // to share its buffer with the original. The capsule deletes the copy when the array is done
  // with it.
  auto* keep = new Tensor(t);
  nb::capsule owner(keep, [](void* p) noexcept { delete static_cast<Tensor*>(p); });
  if (t.readonly()) {
    return nb::ndarray<nb::numpy, nb::ro>(t.data(), shape.size(), shape_ptr, owner, nullptr,
                                         to_dlpack(t.dtype()))
        .cast();
  }
  // Reached when the tensor is not read-only, so removing const is allowed and writes from Python
  // land in the tensor's memory. The null strides stand for packed row-major order.
  return nb::ndarray<nb::numpy>(const_cast<void*>(t.data()), shape.size(), shape_ptr, owner,
                                nullptr, to_dlpack(t.dtype()))
      .cast();
}

// Strings are copied out one by one; other element types are viewed in place, with a PyOwner
// holding the array. Anything that is not an ndarray goes through asarray first, so lists and
// NumPy scalars work too.
Tensor tensor_from_python(nb::handle obj) {
  nb::module_& np = numpy();
  nb::object arr = nb::borrow<nb::object>(obj);
  if (!nb::isinstance(arr, np.attr("ndarray"))) arr = np.attr("asarray")(arr);
  std::string name = nb::cast<std::string>(arr.attr("dtype").attr("name"));
  std::optional<DType> dtype = dtype_from_numpy_name(name);
  if (!dtype) throw TypeError("unsupported array element type " + name);
  Shape shape;
  for (nb::handle d : nb::iter(arr.attr("shape"))) shape.push_back(nb::cast<int64_t>(d));
  if (*dtype == DType::String) {
    std::vector<std::string> values;
    // ravel() flattens in row-major order, matching the shape read above, and tolist() yields
    // Python objects. Bytes are copied with their length, so embedded zero bytes survive.
    for (nb::handle item : nb::iter(arr.attr("ravel")().attr("tolist")())) {
      if (nb::isinstance<nb::bytes>(item))
        values.emplace_back(nb::cast<nb::bytes>(item).c_str(), nb::len(item));
      else if (nb::isinstance<nb::str>(item))
        values.push_back(nb::cast<std::string>(item));
      else  // an object array of anything else has no faithful form here
        throw TypeError("unsupported array element type " + name);
    }
    return Tensor::strings(std::move(shape), std::move(values));
  }
  // The tensor is given no strides, so a transposed or stepped array such as a[:, ::2] has to be
  // packed into a copy. That tensor no longer shares memory with the caller's array. The shape
  // read earlier stays valid.
  if (!nb::cast<bool>(arr.attr("flags").attr("c_contiguous")))
    arr = np.attr("ascontiguousarray")(arr);
  // Read after the possible copy, so that it describes the array the tensor will really view.
  bool writable = nb::cast<bool>(arr.attr("flags").attr("writeable"));
  nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu> view;
  // The false forbids nanobind to convert. A converted temporary would own other memory than arr,
  // and arr is what PyOwner keeps alive.
  if (!nb::try_cast(arr, view, false))
    throw TypeError("cannot read array of element type " + name);
  void* data = const_cast<void*>(view.data());
  // The owner copies the shape here, before the next statement moves it into the tensor.
  auto owner = std::make_shared<PyOwner>(arr, data, *dtype, shape);
  return Tensor::foreign(*dtype, std::move(shape), data, std::move(owner), writable);
}

nb::object dtype_to_python(DType t) {
  std::string name(dtype_name(t));
  // NumPy spells these two scalar types with a trailing underscore. The result is the scalar type,
  // not a dtype instance.
  if (t == DType::Bool) name = "bool_";
  if (t == DType::String) name = "str_";
  return numpy().attr(name.c_str());
}

// Recognises NumpyName objects, dtype instances and NumPy scalar classes. Builtin types such as
// float are not counted, although dtype_from_python can translate them.
bool is_dtype_like(nb::handle obj) {
  if (is_numpy_name(obj)) return true;
  // While NumPy has not been loaded, its own types are ruled out without forcing the load.
  if (!numpy_loaded()) return false;
  nb::module_& np = numpy();
  if (nb::isinstance(obj, np.attr("dtype"))) return true;
  if (PyType_Check(obj.ptr())) {
    return PyObject_IsSubclass(obj.ptr(), np.attr("generic").ptr()) == 1;
  }
  return false;
}

// Known names are settled without touching NumPy. The rest goes through numpy.dtype: "f4" is
// unknown as a name, but numpy.dtype("f4").name is "float32", which then matches.
DType dtype_from_python(nb::handle obj) {
  std::string name;
  if (nb::isinstance<nb::str>(obj)) {
    name = nb::cast<std::string>(obj);
    if (auto t = dtype_from_numpy_name(name)) return *t;
  }
  if (is_numpy_name(obj)) {
    name = nb::cast<std::string>(obj.attr("name"));
    if (auto t = dtype_from_numpy_name(name)) return *t;
  }
  nb::module_& np = numpy();
  try {
    name = nb::cast<std::string>(np.attr("dtype")(obj).attr("name"));
  } catch (const nb::python_error&) {
    throw TypeError("not an element type: " + nb::cast<std::string>(nb::repr(obj)));
  }
  if (auto t = dtype_from_numpy_name(name)) return *t;
  throw TypeError("unsupported element type " + name);
}

nb::list strings_to_list(const std::vector<std::string>& v) {
  nb::list out;
  for (const auto& s : v) out.append(nb::str(s.data(), s.size()));
  return out;
}

nb::list stand_ins_to_python(const std::vector<std::pair<std::string, std::string>>& v) {
  nb::list out;
  for (const auto& [type, layer] : v)
    out.append(nb::make_tuple(nb::str(type.data(), type.size()), nb::str(layer.data(), layer.size())));
  return out;
}

// Takes any iterable, where strings_from_sequence insists on a sequence and refuses a bare str.
std::vector<std::string> strings_from_python(nb::handle obj) {
  std::vector<std::string> out;
  for (nb::handle item : nb::iter(obj)) {
    if (!nb::isinstance<nb::str>(item))
      throw TypeError("expected a list of str, found " +
                      nb::cast<std::string>(nb::str(item.type().attr("__name__"))));
    out.push_back(nb::cast<std::string>(item));
  }
  return out;
}

std::string py_type_name(nb::handle obj) { return nb::cast<std::string>(nb::str(obj.type().attr("__name__"))); }

bool truth(nb::handle obj) {
  // The result is -1 when the object's __bool__ or __len__ raises, and that exception is passed on
  // instead of counting as true.
  const int t = PyObject_IsTrue(obj.ptr());
  if (t < 0) throw nb::python_error();
  return t == 1;
}

// Encodes with Python's filesystem encoding and its error handler, so names with undecodable
// bytes, held in the str as surrogates, get their original bytes back. The argument must be a str.
std::string fs_path(nb::handle str) {
  nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(str.ptr()));
  if (!encoded.is_valid()) nb::raise_python_error();
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// Returns owned references, so the items stay alive even if later Python code changes the
// container. Text and byte strings are sequences to Python too, but are refused so that "abc" does
// not pass for three items.
std::vector<nb::object> sequence_items(nb::handle obj, std::string_view what) {
  PyObject* p = obj.ptr();
  if (!p || !PySequence_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p))
    throw TypeError(std::string(what) + " must be a sequence, not " + (p ? py_type_name(obj) : "NULL"));
  const Py_ssize_t n = PySequence_Size(p);
  if (n < 0) throw nb::python_error();
  std::vector<nb::object> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    // The length was read once before the loop, so a sequence that shrinks meanwhile makes this
    // call fail and raise.
    PyObject* item = PySequence_GetItem(p, k);
    if (!item) throw nb::python_error();
    out.push_back(nb::steal(item));
  }
  return out;
}

std::vector<std::pair<nb::object, nb::object>> mapping_items(nb::handle obj, std::string_view refusal) {
  PyObject* p = obj.ptr();
  // Lists, tuples and str pass PyMapping_Check because they can be subscripted, so
  // PySequence_Check is needed to turn them away; a dict does not pass that second check. The
  // refusal text is the start of a full message, unlike the bare name taken by sequence_items.
  if (!p || !PyMapping_Check(p) || PySequence_Check(p))
    throw TypeError(std::string(refusal) + ", not " + (p ? py_type_name(obj) : "NULL"));
  nb::object items = nb::steal(PyMapping_Items(p));
  if (!items.is_valid()) throw nb::python_error();
  std::vector<std::pair<nb::object, nb::object>> out;
  for (nb::object& item : sequence_items(items, "the items of a mapping")) {
    std::vector<nb::object> pair = sequence_items(item, "an item of a mapping");
    // For objects other than dicts the pairs come from their own items() method, so their form
    // cannot be assumed.
    if (pair.size() != 2) throw ValueError("an item of a mapping must be a (key, value) pair");
    out.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  return out;
}

namespace {

// Accepts whatever offers __index__, NumPy integers included, and leaves floats out. Bools offer
// it as well and need the explicit exclusion.
bool is_integer(nb::handle obj) { return !PyBool_Check(obj.ptr()) && PyIndex_Check(obj.ptr()); }

// The value of an object that passed is_integer.
int64_t index_value(nb::handle obj, std::string_view what) {
  int overflow = 0;
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  // On overflow this returns -1 without setting an exception. As -1 is also a valid value, the
  // flag has to decide: 2**63 is refused, 2**63 - 1 is accepted.
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow) throw ValueError(std::string(what) + " holds an integer out of the int64 range");
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t int_from_python(nb::handle obj, std::string_view what) {
  if (!is_integer(obj)) throw TypeError(std::string(what) + " must be an integer, not " + py_type_name(obj));
  return index_value(obj, what);
}

IntList ints_from_sequence(nb::handle obj, std::string_view what) {
  IntList out;
  for (const nb::object& item : sequence_items(obj, what)) {
    if (!is_integer(item)) throw TypeError(std::string(what) + " must hold integers, not " + py_type_name(item));
    out.push_back(index_value(item, what));
  }
  return out;
}

std::vector<std::string> strings_from_sequence(nb::handle obj, std::string_view what) {
  std::vector<std::string> out;
  for (const nb::object& item : sequence_items(obj, what)) {
    if (!nb::isinstance<nb::str>(item)) throw TypeError(std::string(what) + " must hold str, not " + py_type_name(item));
    out.push_back(nb::cast<std::string>(item));
  }
  return out;
}

// Makes a new list holding the same item objects, so changes to the caller's sequence do not show
// in it.
nb::list list_from_sequence(nb::handle obj, std::string_view what) {
  nb::list out;
  for (const nb::object& item : sequence_items(obj, what)) out.append(item);
  return out;
}

nb::list ints_to_list(const IntList& v) {
  nb::list out;
  for (int64_t i : v) out.append(nb::int_(i));
  return out;
}

// Dispatches on the kind the value holds, and records recurse through record_to_dict. A scalar
// that came from NumPy is rebuilt as a 0-d array and indexed with an empty tuple, which makes
// NumPy return the scalar itself.
nb::object value_to_python(const Value& v) {
  struct Visitor {
    nb::object operator()(const None&) { return nb::none(); }
    nb::object operator()(bool b) { return nb::bool_(b); }
    nb::object operator()(int64_t i) { return nb::int_(i); }
    nb::object operator()(double d) { return nb::float_(d); }
    nb::object operator()(const std::string& s) { return nb::str(s.data(), s.size()); }
    nb::object operator()(const IntList& l) { return ints_to_list(l); }
    nb::object operator()(const RealList& l) {
      nb::list out;
      for (double d : l) out.append(nb::float_(d));
      return out;
    }
    nb::object operator()(const StringList& l) { return strings_to_list(l); }
    nb::object operator()(const Tensor& t) { return tensor_to_python(t); }
    nb::object operator()(DType t) { return dtype_to_python(t); }
    nb::object operator()(const RecordList& l) {
      nb::list out;
      for (const Attributes& rec : l) out.append(record_to_dict(rec));
      return out;
    }
  };
  // A NumPy scalar comes back as the scalar it was, element type included.
  if (v.is_numpy_scalar() && v.as_tensor().ndim() == 0) return tensor_to_python(v.as_tensor())[nb::tuple()];
  return std::visit(Visitor{}, v.variant());
}

// The order of the tests carries meaning, because the types overlap: bool is a subclass of int,
// and some NumPy scalars are subclasses of float or str. Each narrower type has to be tried before
// the wider one.
Value value_from_python(nb::handle obj) {
  if (obj.is_none()) return Value(None{});
  if (PyBool_Check(obj.ptr())) return Value(obj.ptr() == Py_True);
  // A NumPy scalar keeps its element type (a float64 scale, an int64 zero point);
  // np.float64 is a float too, so this comes before the plain numbers.
  if (!PyFloat_CheckExact(obj.ptr()) && !PyLong_CheckExact(obj.ptr()) && !PyUnicode_Check(obj.ptr()) &&
      numpy_loaded() && nb::isinstance(obj, numpy().attr("generic")))
    return Value::numpy_scalar(tensor_from_python(obj));
  if (PyLong_Check(obj.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow) throw ValueError("integer attribute out of the int64 range");
    return Value(static_cast<int64_t>(v));
  }
  if (PyFloat_Check(obj.ptr())) return Value(PyFloat_AsDouble(obj.ptr()));
  if (nb::isinstance<nb::str>(obj)) return Value(nb::cast<std::string>(obj));
  if (numpy_loaded() && nb::isinstance(obj, numpy().attr("ndarray"))) return Value(tensor_from_python(obj));
  if (is_dtype_like(obj)) return Value(dtype_from_python(obj));
  if (nb::isinstance<nb::list>(obj) || nb::isinstance<nb::tuple>(obj)) {
    if (nb::len(obj) > 0 && is_records(obj)) {
      // Records may hold records; a structure that holds itself must not recurse forever.
      static thread_local int depth = 0;
      if (depth >= kMaxRecordDepth) throw ValueError("a list of records nests too deeply");
      // Lowers the counter on exceptions too. The counter lives as long as the thread, so without
      // this each failed conversion would use up part of the depth for later ones.
      struct Nest {
        Nest() { ++depth; }
        ~Nest() { --depth; }
      } nest;
      RecordList out;
      // Values inside the record come back through value_from_python, so deeper lists of records
      // meet the same counter.
      for (nb::handle item : nb::iter(obj)) out.push_back(record_from_mapping(item));
      return Value(std::move(out));
    }
    // Sorts the list in one pass and picks the narrowest kind that fits all items. [1, 2] becomes
    // integers and [1, 2.5] becomes the reals 1.0 and 2.5. [[1], [2]] counts as nested and becomes
    // a tensor, while [1, "a"] fits nothing and raises TypeError.
    bool all_int = true, all_num = true, all_str = true, nested = false;
    size_t n = nb::len(obj);
    const bool np_scalars = numpy_loaded();  // without NumPy there are no NumPy numbers
    for (nb::handle item : nb::iter(obj)) {
      // There is no list-of-bool kind, and bools must not turn into ints silently:
      // such a list is kept as the array NumPy makes of it.
      if (PyBool_Check(item.ptr())) nested = true;
      bool is_int = PyLong_Check(item.ptr()) || (np_scalars && nb::isinstance(item, numpy().attr("integer")));
      bool is_num = is_int || PyFloat_Check(item.ptr()) ||
                    (np_scalars && nb::isinstance(item, numpy().attr("floating")));
      bool is_str = nb::isinstance<nb::str>(item);
      all_int &= is_int;
      all_num &= is_num;
      all_str &= is_str;
      nested |= !is_num && !is_str;
    }
    // All the flags are still true for an empty list, so its kind is fixed here: it becomes an
    // empty integer list, whatever it was meant to hold.
    if (n == 0) return Value(IntList{});
    // Must come before the all_int test, because PyLong_Check accepts bools and [True, False]
    // would otherwise turn into integers.
    if (nested) return Value(tensor_from_python(obj));
    if (all_int) {
      IntList out;
      // Going through value_from_python brings its int64 range check along. A NumPy integer
      // arrives as a numpy scalar value, and as_int reads that too.
      for (nb::handle item : nb::iter(obj)) out.push_back(value_from_python(item).as_int());
      return Value(std::move(out));
    }
    if (all_num) {
      RealList out;
      // Converts with Python's float(), so integers and NumPy floats are taken alike. Unlike a
      // lone NumPy scalar, items in a list do not keep their element type.
      for (nb::handle item : nb::iter(obj)) out.push_back(nb::cast<double>(nb::float_(item)));
      return Value(std::move(out));
    }
    if (all_str) return Value(strings_from_python(obj));
    throw TypeError("a list attribute must hold only numbers or only layer names");
  }
  throw TypeError("unsupported attribute value of type " +
                  nb::cast<std::string>(nb::str(obj.type().attr("__name__"))));
}

nb::dict record_to_dict(const Attributes& attrs) {
  nb::dict d;
  for (const auto& [k, v] : attrs) d[nb::str(k.data(), k.size())] = value_to_python(v);
  return d;
}

Value attribute_from_python(std::string_view key, nb::handle obj) {
  // Under this key a list such as [1, 2] must become a tensor, where value_from_python alone would
  // make an integer list of it. None stays None.
  if (key == keys::np_tensor && !obj.is_none()) return Value(tensor_from_python(obj));
  return value_from_python(obj);
}

// Follows the convention of dict.update(): an object with keys() is read by subscript, and
// anything else is iterated as (key, value) pairs. Each value is converted with its key in view,
// since attribute_from_python depends on it.
Attributes record_from_mapping(nb::handle mapping) {
  Attributes out;
  auto add = [&out](nb::handle key, nb::handle value) {
    if (!nb::isinstance<nb::str>(key)) throw TypeError("attribute keys must be str");
    std::string k = nb::cast<std::string>(key);
    out.set(k, attribute_from_python(k, value));
  };
  if (nb::hasattr(mapping, "keys")) {
    for (nb::handle key : nb::iter(mapping.attr("keys")())) add(key, mapping[key]);
  } else {
    for (nb::handle pair : nb::iter(mapping)) {
      if (nb::len(pair) != 2) throw ValueError("an attribute update needs (key, value) pairs");
      add(pair[0], pair[1]);
    }
  }
  return out;
}

// Imports the module for the sake of the exception raised when it cannot be loaded; the result is
// dropped.
void require_core() { nb::module_::import_("orvane_ovm._core"); }

nb::object read_file_whole(nb::handle path) {
  return read_file(path, [](nb::handle f) { return f.attr("read")(); });
}

// Exposes the contents of a bytes object without copying. The macros do not check the type, so the
// argument must really be bytes. Its buffer is immutable and stays in place while the reference
// taken here is held.
FileImage image_of_bytes(nb::handle bytes) {
  PyObject* o = bytes.inc_ref().ptr();
  FileImage img;
  img.data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
  img.size = static_cast<size_t>(PyBytes_GET_SIZE(o));
  // Copies of the image share this one reference, which is released when the last copy goes.
  img.owner = std::shared_ptr<const void>(o, [](const void* p) {
    if (!Py_IsInitialized()) return;
    nb::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
  });
  return img;
}

// Invalid UTF-8 does not raise: a stray byte 0xff appears as the four characters \xff in the
// result. The null check covers what can still fail, such as running out of memory.
nb::str text_to_python(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

}  // namespace ovm::py
