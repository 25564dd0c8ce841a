// orvane_ovm.model_writer.BetterBuilder: the writer's builder as Python sees it,
// with the methods of the Python FlatBuffers Builder that generated code calls,
// and LayersMap, the live layer-name-to-index table handed to plug-ins.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <limits>

#include "core/errors.h"
#include "model_writer/builder.h"
#include "model_writer/exporter.h"
#include "python/model_writer/bindings.h"

namespace ovm::py {

using namespace nb::literals;

namespace {

using BuilderPtr = std::shared_ptr<BetterBuilder>;

// An integer argument as Python's struct packing takes it: int, bool or __index__.
int64_t int_arg(nb::handle h, NumberType t) {
  if (PyFloat_Check(h.ptr())) throw TypeError("required argument is not an integer");
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) {
    PyErr_Clear();
    throw TypeError("required argument is not an integer");
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (overflow)
    throw ValueError("bad number " + nb::cast<std::string>(nb::str(idx)) + " for type " +
                     std::string(number_type_name(t)));
  return static_cast<int64_t>(v);
}

uint64_t uint64_arg(nb::handle h) {
  if (PyFloat_Check(h.ptr())) throw TypeError("required argument is not an integer");
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) {
    PyErr_Clear();
    throw TypeError("required argument is not an integer");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw ValueError("bad number " + nb::cast<std::string>(nb::str(idx)) + " for type uint64");
  }
  return static_cast<uint64_t>(v);
}

double float_arg(nb::handle h) {
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw TypeError("required argument is not a float");
  }
  return v;
}

std::optional<int64_t> opt_int(nb::handle h, NumberType t) {
  if (h.is_none()) return std::nullopt;
  return int_arg(h, t);
}

template <NumberType T>
void bind_int_prepends(nb::class_<BetterBuilder>& cls, const char* name, const char* slot_name) {
  cls.def(name, [](BetterBuilder& b, nb::handle x) { b.PrependInt(T, int_arg(x, T)); }, "x"_a);
  cls.def(slot_name,
          [](BetterBuilder& b, int64_t slot, nb::handle x, nb::handle d) {
            b.PrependIntSlot(T, slot, int_arg(x, T), opt_int(d, T));
          },
          "o"_a, "x"_a, "d"_a.none());
}

template <NumberType T>
void bind_float_prepends(nb::class_<BetterBuilder>& cls, const char* name, const char* slot_name) {
  cls.def(name, [](BetterBuilder& b, nb::handle x) { b.PrependFloat(T, float_arg(x)); }, "x"_a);
  cls.def(slot_name,
          [](BetterBuilder& b, int64_t slot, nb::handle x, nb::handle d) {
            std::optional<double> def;
            if (!d.is_none()) def = float_arg(d);
            b.PrependFloatSlot(T, slot, float_arg(x), def);
          },
          "o"_a, "x"_a, "d"_a.none());
}

std::string bytes_of(nb::handle s, const char* encoding, const char* errors) {
  if (nb::isinstance<nb::bytes>(s)) return std::string(nb::cast<nb::bytes>(s).c_str(), nb::len(s));
  if (nb::isinstance<nb::str>(s)) {
    nb::object enc = s.attr("encode")(encoding, errors);
    return std::string(nb::cast<nb::bytes>(enc).c_str(), nb::len(enc));
  }
  throw TypeError("non-string passed to CreateString");
}

std::optional<std::string> identifier_arg(nb::handle h) {
  if (h.is_none()) return std::nullopt;
  if (nb::isinstance<nb::bytes>(h)) return std::string(nb::cast<nb::bytes>(h).c_str(), nb::len(h));
  if (nb::isinstance<nb::str>(h)) {
    // The length is counted in characters: a non-ASCII identifier is refused.
    std::string s = nb::cast<std::string>(h);
    if (nb::len(h) != 4 || s.size() != 4) throw ValueError("fid must be 4 chars");
    return s;
  }
  throw TypeError("a file identifier must be text");
}

}  // namespace

uint32_t offset_from_python(nb::handle h, const char* what) {
  if (!PyLong_Check(h.ptr()) || PyBool_Check(h.ptr()))
    throw TypeError(std::string(what) + " must be an integer offset, not " +
                    nb::cast<std::string>(nb::str(h.type().attr("__name__"))));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (overflow || v < 0 || v > std::numeric_limits<uint32_t>::max())
    throw ValueError(std::string(what) + " is not a buffer offset: " + nb::cast<std::string>(nb::str(h)));
  return static_cast<uint32_t>(v);
}

void bind_builder(nb::module_& m) {
  nb::class_<BetterBuilder> cls(
      m, "BetterBuilder",
      "The FlatBuffers builder of the writer. FlatBuffers' own Python builder cannot\n"
      "finish a buffer with a file identifier; this one adds FinishWithFileIdentifierx\n"
      "for that, as proposed to the FlatBuffers project, and offers the methods of the\n"
      "Python builder that generated code calls.");
  cls.def(nb::new_([](int64_t initial_size) {
            if (initial_size < 0) throw ValueError("initial size must not be negative");
            return std::make_shared<BetterBuilder>(static_cast<size_t>(initial_size));
          }),
          "initialSize"_a = 1024)
      .def("FinishWithFileIdentifierx",
           [](BetterBuilder& b, nb::handle root, nb::handle fid) {
             std::optional<std::string> id;
             if (!fid.is_none()) {
               if (!nb::isinstance<nb::str>(fid) || nb::len(fid) != 4) throw ValueError("fid must be 4 chars");
               id = nb::cast<std::string>(fid);
             }
             return b.FinishWithFileIdentifierx(offset_from_python(root, "root_table"), id);
           },
           "root_table"_a, "fid"_a.none())
      .def("Finish",
           [](BetterBuilder& b, nb::handle root, nb::handle fid) {
             return b.FinishBuffer(offset_from_python(root, "rootTable"), identifier_arg(fid), false);
           },
           "rootTable"_a, "file_identifier"_a.none() = nb::none())
      .def("FinishSizePrefixed",
           [](BetterBuilder& b, nb::handle root, nb::handle fid) {
             return b.FinishBuffer(offset_from_python(root, "rootTable"), identifier_arg(fid), true);
           },
           "rootTable"_a, "file_identifier"_a.none() = nb::none())
      .def("Output", [](const BetterBuilder& b) {
        std::string out = b.Output();
        return nb::bytes(out.data(), out.size());
      })
      .def("Offset", &BetterBuilder::Offset)
      .def("Head", &BetterBuilder::Head)
      .def_prop_ro("head", &BetterBuilder::Head)
      .def_prop_ro("Bytes", [](const BetterBuilder& b) {
        std::string all = b.AllBytes();
        return nb::steal(PyByteArray_FromStringAndSize(all.data(), static_cast<Py_ssize_t>(all.size())));
      })
      .def_prop_ro("minalign", &BetterBuilder::min_align)
      .def_prop_ro("nested", &BetterBuilder::is_nested)
      .def_prop_ro("finished", &BetterBuilder::is_finished)
      .def("ForceDefaults", &BetterBuilder::SetForceDefaults, "forceDefaults"_a)
      .def("StartObject", &BetterBuilder::StartObject, "numfields"_a)
      .def("EndObject", &BetterBuilder::EndObject)
      .def("Slot", &BetterBuilder::Slot, "slotnum"_a)
      .def("StartVector", &BetterBuilder::StartVector, "elemSize"_a, "numElems"_a, "alignment"_a)
      .def("EndVector",
           [](BetterBuilder& b, nb::handle n) {
             std::optional<int64_t> count;
             if (!n.is_none()) count = int_arg(n, NumberType::Uint32);
             return b.EndVector(count);
           },
           "vectorNumElems"_a.none() = nb::none())
      .def("CreateString",
           [](BetterBuilder& b, nb::handle s, const char* encoding, const char* errors) {
             return b.CreateStringChecked(bytes_of(s, encoding, errors));
           },
           "s"_a, "encoding"_a = "utf-8", "errors"_a = "strict")
      .def("CreateByteVector",
           [](BetterBuilder& b, nb::handle x) {
             if (!nb::isinstance<nb::bytes>(x) && !PyByteArray_Check(x.ptr()))
               throw TypeError("non-byte vector passed to CreateByteVector");
             nb::bytes data = nb::steal<nb::bytes>(PyBytes_FromObject(x.ptr()));
             if (!data.is_valid()) throw nb::python_error();
             return b.CreateByteVector(std::string_view(data.c_str(), nb::len(data)));
           },
           "x"_a)
      .def("CreateNumpyVector",
           [](BetterBuilder& b, nb::handle x) {
             nb::module_ np = nb::module_::import_("numpy");
             if (!nb::isinstance(x, np.attr("ndarray"))) throw TypeError("non-numpy-ndarray passed to CreateNumpyVector");
             nb::object kind = x.attr("dtype").attr("kind");
             std::string k = nb::cast<std::string>(kind);
             if (k != "b" && k != "i" && k != "u" && k != "f")
               throw TypeError("numpy-ndarray holds elements of unsupported datatype");
             nb::object arr = np.attr("ascontiguousarray")(x.attr("astype")(x.attr("dtype").attr("newbyteorder")("<"), "copy"_a = false));
             nb::bytes raw = nb::cast<nb::bytes>(arr.attr("tobytes")());
             size_t width = nb::cast<size_t>(arr.attr("itemsize"));
             size_t n = nb::cast<size_t>(arr.attr("size"));
             return b.CreateBlockVector(raw.c_str(), n, width, width);
           },
           "x"_a)
      .def("Prep", &BetterBuilder::Prep, "size"_a, "additionalBytes"_a)
      .def("Pad", &BetterBuilder::PadBytes, "n"_a)
      .def("PrependUOffsetTRelative",
           [](BetterBuilder& b, nb::handle off) { b.PrependUOffsetTRelative(int_arg(off, NumberType::Uint32)); },
           "off"_a)
      .def("PrependSOffsetTRelative",
           [](BetterBuilder& b, nb::handle off) { b.PrependSOffsetTRelative(int_arg(off, NumberType::Int32)); },
           "off"_a)
      .def("PrependVOffsetT",
           [](BetterBuilder& b, nb::handle x) { b.PrependVOffsetT(int_arg(x, NumberType::Uint16)); }, "x"_a)
      .def("PrependUOffsetTRelativeSlot",
           [](BetterBuilder& b, int64_t slot, nb::handle x, nb::handle d) {
             b.PrependUOffsetTRelativeSlot(slot, int_arg(x, NumberType::Uint32), opt_int(d, NumberType::Uint32));
           },
           "o"_a, "x"_a, "d"_a.none())
      .def("PrependStructSlot",
           [](BetterBuilder& b, int64_t slot, nb::handle x, nb::handle d) {
             b.PrependStructSlot(slot, int_arg(x, NumberType::Uint32), opt_int(d, NumberType::Uint32));
           },
           "v"_a, "x"_a, "d"_a.none())
      .def("PrependUint64", [](BetterBuilder& b, nb::handle x) { b.PrependUint64(uint64_arg(x)); }, "x"_a)
      .def("PrependUint64Slot",
           [](BetterBuilder& b, int64_t slot, nb::handle x, nb::handle d) {
             std::optional<uint64_t> def;
             if (!d.is_none()) def = uint64_arg(d);
             b.PrependUint64Slot(slot, uint64_arg(x), def);
           },
           "o"_a, "x"_a, "d"_a.none());
  bind_int_prepends<NumberType::Bool>(cls, "PrependBool", "PrependBoolSlot");
  bind_int_prepends<NumberType::Uint8>(cls, "PrependByte", "PrependByteSlot");
  bind_int_prepends<NumberType::Uint8>(cls, "PrependUint8", "PrependUint8Slot");
  bind_int_prepends<NumberType::Int8>(cls, "PrependInt8", "PrependInt8Slot");
  bind_int_prepends<NumberType::Uint16>(cls, "PrependUint16", "PrependUint16Slot");
  bind_int_prepends<NumberType::Int16>(cls, "PrependInt16", "PrependInt16Slot");
  bind_int_prepends<NumberType::Uint32>(cls, "PrependUint32", "PrependUint32Slot");
  bind_int_prepends<NumberType::Int32>(cls, "PrependInt32", "PrependInt32Slot");
  bind_int_prepends<NumberType::Int64>(cls, "PrependInt64", "PrependInt64Slot");
  bind_float_prepends<NumberType::Float32>(cls, "PrependFloat32", "PrependFloat32Slot");
  bind_float_prepends<NumberType::Float64>(cls, "PrependFloat64", "PrependFloat64Slot");

  nb::class_<LayersMap>(m, "LayersMap", "Layer name to layer index, for the layers written so far.")
      .def(nb::new_([]() { return std::make_shared<LayersMap>(); }))
      .def("__getitem__", [](const LayersMap& l, const std::string& k) { return l.at(k); })
      .def("__setitem__", [](LayersMap& l, const std::string& k, nb::handle v) {
        l.set(k, offset_from_python(v, "a layer index"));
      })
      .def("__contains__", [](const LayersMap& l, nb::handle k) {
        return nb::isinstance<nb::str>(k) && l.contains(nb::cast<std::string>(k));
      })
      .def("__len__", &LayersMap::size)
      .def("__iter__", [](const LayersMap& l) {
        nb::list keys;
        for (const auto& k : l.keys()) keys.append(nb::str(k.data(), k.size()));
        return nb::iter(keys);
      })
      .def("keys", [](const LayersMap& l) {
        nb::list keys;
        for (const auto& k : l.keys()) keys.append(nb::str(k.data(), k.size()));
        return keys;
      })
      .def("items", [](const LayersMap& l) {
        nb::list out;
        for (const auto& k : l.keys()) out.append(nb::make_tuple(k, l.at(k)));
        return out;
      })
      .def("get",
           [](const LayersMap& l, nb::handle k, nb::handle d) -> nb::object {
             if (nb::isinstance<nb::str>(k) && l.contains(nb::cast<std::string>(k)))
               return nb::int_(l.at(nb::cast<std::string>(k)));
             return nb::borrow(d);
           },
           "key"_a, "default"_a.none() = nb::none())
      .def("__repr__", [](const LayersMap& l) {
        nb::dict d;
        for (const auto& k : l.keys()) d[nb::str(k.data(), k.size())] = l.at(k);
        return nb::repr(d);
      });
}

}  // namespace ovm::py
