// Test hooks onto the core's tensor arithmetic (orvane_ovm._core._ops), so the
// tests can compare it with NumPy. Arrays in, arrays out; rank-0 arrays and
// NumPy scalars arrive as rank-0 tensors.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/errors.h"
#include "core/tensor_ops.h"
#include "python/convert.h"

namespace ovm::py {

namespace {

// Linear scan that compares the text, with N deduced from the table so a new row needs no other
// change. An unmatched name ends in ValueError: "mod" looked up in kBinary with what = "binary
// operation" gives "unknown binary operation 'mod'".
template <class E, size_t N>
E enum_by_name(const std::pair<const char*, E> (&table)[N], const std::string& name,
               const char* what) {
  for (const auto& [n, e] : table)
    if (name == n) return e;
  throw ValueError(std::string("unknown ") + what + " '" + name + "'");
}

// The keys are NumPy's own function names, so a test can use one string both here and to fetch the
// NumPy function it compares with. True and floor division are separate rows.
constexpr std::pair<const char*, ops::BinaryOp> kBinary[] = {
    {"add", ops::BinaryOp::Add},           {"subtract", ops::BinaryOp::Sub},
    {"multiply", ops::BinaryOp::Mul},      {"true_divide", ops::BinaryOp::Div},
    {"floor_divide", ops::BinaryOp::FloorDiv}, {"maximum", ops::BinaryOp::Maximum},
    {"minimum", ops::BinaryOp::Minimum},   {"power", ops::BinaryOp::Pow},
};
constexpr std::pair<const char*, ops::UnaryOp> kUnary[] = {
    {"negative", ops::UnaryOp::Neg}, {"absolute", ops::UnaryOp::Abs}, {"sqrt", ops::UnaryOp::Sqrt},
    {"exp", ops::UnaryOp::Exp},      {"log", ops::UnaryOp::Log},      {"sin", ops::UnaryOp::Sin},
    {"cos", ops::UnaryOp::Cos},      {"tanh", ops::UnaryOp::Tanh},    {"floor", ops::UnaryOp::Floor},
    {"ceil", ops::UnaryOp::Ceil},
};
constexpr std::pair<const char*, ops::ReduceOp> kReduce[] = {
    {"sum", ops::ReduceOp::Sum}, {"mean", ops::ReduceOp::Mean}, {"max", ops::ReduceOp::Max},
    {"min", ops::ReduceOp::Min}, {"prod", ops::ReduceOp::Prod},
};

// An unknown element type is a TypeError, whereas an unknown operation name in enum_by_name is a
// ValueError.
DType dtype_by_name(const std::string& name) {
  auto t = dtype_from_name(name);
  if (!t) throw TypeError("unknown element type '" + name + "'");
  return *t;
}

std::string name_of(DType t) { return std::string(dtype_name(t)); }

}  // namespace

// Array arguments are taken as bare handles and converted inside each hook by tensor_from_python,
// so nested lists and plain numbers work as well as arrays.
void bind_ops(nb::module_& m) {
  nb::module_ ops = m.def_submodule("_ops", "Test hooks onto the core's tensor arithmetic.");

  ops.def("promote_types", [](const std::string& a, const std::string& b) {
    return name_of(ops::promote_types(dtype_by_name(a), dtype_by_name(b)));
  });
  // Unlike promote_types, which sees two type names, this hands the core whole tensors, with their
  // rank and values.
  ops.def("result_type", [](nb::handle a, nb::handle b) {
    return name_of(ops::result_type(tensor_from_python(a), tensor_from_python(b)));
  });
  ops.def("min_scalar_type",
          [](nb::handle a) { return name_of(ops::min_scalar_type(tensor_from_python(a))); });
  ops.def("astype", [](nb::handle a, const std::string& to) {
    return tensor_to_python(ops::astype(tensor_from_python(a), dtype_by_name(to)));
  });
  // Has a hook of its own because rint is not a row of kUnary: unary("rint", a) is a ValueError.
  ops.def("rint", [](nb::handle a) { return tensor_to_python(ops::rint(tensor_from_python(a))); });
  ops.def("binary", [](const std::string& name, nb::handle a, nb::handle b) {
    // Resolved in its own statement, so a bad name is reported before either operand is converted.
    auto op = enum_by_name(kBinary, name, "binary operation");
    return tensor_to_python(ops::binary(op, tensor_from_python(a), tensor_from_python(b)));
  });
  ops.def("unary", [](const std::string& name, nb::handle a) {
    auto op = enum_by_name(kUnary, name, "unary operation");
    return tensor_to_python(ops::unary(op, tensor_from_python(a)));
  });
  // The bounds arrive as C doubles whatever the array's element type, so an integer bound past
  // 2**53 may be rounded: 9007199254740993 becomes 9007199254740992.
  ops.def("clip", [](nb::handle a, double lo, double hi) {
    return tensor_to_python(ops::clip(tensor_from_python(a), lo, hi));
  });
  ops.def("broadcast_shapes", [](const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    return ops::broadcast_shapes(a, b);
  });
  // An omitted perm and an explicit empty list look the same to the core. The array is annotated
  // too because nanobind wants names for all arguments or for none.
  ops.def("transpose", [](nb::handle a, const std::vector<int64_t>& perm) {
    return tensor_to_python(ops::transpose(tensor_from_python(a), perm));
  }, nb::arg("a"), nb::arg("perm") = std::vector<int64_t>{});
  ops.def("strided_slice", [](nb::handle a, const std::vector<int64_t>& begin, const std::vector<int64_t>& step,
                              const std::vector<int64_t>& count) {
    return tensor_to_python(ops::strided_slice(tensor_from_python(a), begin, step, count));
  });
  ops.def("reshape", [](nb::handle a, const std::vector<int64_t>& shape) {
    return tensor_to_python(ops::reshape(tensor_from_python(a), shape));
  });
  // Whether reshape shares the storage of its input (no copy).
  ops.def("reshape_shares_storage", [](nb::handle a, const std::vector<int64_t>& shape) {
    // Converted once and kept in a variable: converting twice could make two copies with different
    // addresses, and t must outlive the comparison so that its storage cannot be freed and reused.
    Tensor t = tensor_from_python(a);
    return ops::reshape(t, shape).data() == t.data();
  });
  ops.def("broadcast_to", [](nb::handle a, const std::vector<int64_t>& shape) {
    return tensor_to_python(ops::broadcast_to(tensor_from_python(a), shape));
  });
  ops.def("concatenate", [](nb::handle parts, int64_t axis) {
    std::vector<Tensor> ts;
    // Accepts any iterable, a generator included. A single array is split along its first axis, so
    // one of shape (2, 3) contributes two tensors of length 3. An empty iterable reaches the core
    // as an empty vector.
    for (nb::handle p : nb::iter(parts)) ts.push_back(tensor_from_python(p));
    return tensor_to_python(ops::concatenate(ts, axis));
  });
  ops.def("reduce", [](const std::string& name, nb::handle a, const std::vector<int64_t>& axes,
                       bool keepdims) {
    auto op = enum_by_name(kReduce, name, "reduction");
    return tensor_to_python(ops::reduce(op, tensor_from_python(a), axes, keepdims));
  }, nb::arg("name"), nb::arg("a"), nb::arg("axes") = std::vector<int64_t>{},
     nb::arg("keepdims") = false);
  // The result skips tensor_to_python, so Python gets plain values and not an array.
  ops.def("to_ints", [](nb::handle a) { return ops::to_ints(tensor_from_python(a)); });
  ops.def("to_reals", [](nb::handle a) { return ops::to_reals(tensor_from_python(a)); });
  ops.def("full", [](const std::string& dtype, const std::vector<int64_t>& shape, double value) {
    return tensor_to_python(ops::full(dtype_by_name(dtype), shape, value));
  });
  // Values travel as int64, so large integers arrive exactly where from_reals would round them
  // through double. A float or an integer outside the int64 range is refused by nanobind before
  // the hook runs.
  ops.def("from_ints", [](const std::vector<int64_t>& v, const std::string& dtype) {
    return tensor_to_python(ops::from_ints(v, dtype_by_name(dtype)));
  });
  ops.def("from_reals", [](const std::vector<double>& v, const std::string& dtype) {
    return tensor_to_python(ops::from_reals(v, dtype_by_name(dtype)));
  });
  ops.def("array_equal", [](nb::handle a, nb::handle b) {
    return ops::array_equal(tensor_from_python(a), tensor_from_python(b));
  });
  ops.def("all_equal_to", [](nb::handle a, double v) {
    return ops::all_equal_to(tensor_from_python(a), v);
  });
}

}  // namespace ovm::py
