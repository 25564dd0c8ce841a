// Element-wise handlers: unary functions and activations, binary arithmetic with
// broadcast shapes, clamp, add_n and softmax.
#include <string>

#include "core/keys.h"
#include "nnef_frontend/dispatch.h"
#include "nnef_frontend/handlers/elementwise.h"

namespace ovm::nnef_frontend {

void import_unary(NNEFImporter& r, const Operation& op, const std::string& op_name) {
  const std::string& out = op.output("y");
  const std::string& x = r.input_name(op, "x");
  IntList shape = NNEFImporter::output_shape_of(r.nxgraph->attrs(x));
  Attributes rec{{keys::op, op_name}, {keys::x, x}};
  std::vector<std::string> refs{x};
  if (op_name == "prelu") {
    const Arg& alpha = op.input("alpha");
    std::string scales;
    if (alpha.is_identifier()) {
      scales = alpha.s;
      r.nxgraph->attrs(scales);  // the slopes must be a layer
    } else {
      // A literal slope becomes a one-element constant, as literal operands do.
      scales = out + "_alpha";
      r.add_literal_constant(scales, alpha);
    }
    rec.set(keys::scales, scales);
    refs.push_back(scales);
  } else if (op_name == "leaky_relu") {
    rec.set("alpha", op.required_attrib("alpha").to_value("alpha"));
  }
  rec.set(keys::output_shape, shape);
  r.add_layer(out, rec, refs);
}

void import_binary(NNEFImporter& r, const Operation& op, const std::string& op_name) {
  const std::string& out = op.output("z");
  auto operand = [&](const char* param, const char* suffix) {
    const Arg& a = op.input(param);
    if (a.is_identifier()) {
      r.nxgraph->attrs(a.s);  // a name that is no layer stops here
      // A moved constant operand is the constant itself: the layout pass
      // reorders a constant operand, where a transpose of one would keep the
      // constant's order and state its own result in another.
      r.fold_constant(a.s);
      return a.s;
    }
    std::string name = out + suffix;
    r.add_literal_constant(name, a);
    return name;
  };
  const std::string x = operand("x", "_x");
  const std::string y = operand("y", "_y");
  IntList shape = r.calc_binary_output(out, NNEFImporter::output_shape_of(r.nxgraph->attrs(x)),
                                       NNEFImporter::output_shape_of(r.nxgraph->attrs(y)), x, y);
  r.add_layer(out, Attributes{{keys::op, op_name}, {keys::x, x}, {keys::y, y}, {keys::output_shape, shape}}, {x, y});
}

namespace {

// Whether every element of a clamp bound is `v`: a literal's own value, or each
// element of a bound layer's array. A layer without an array (one computed from
// the input, say) is no such bound.
bool bound_is(NNEFImporter& r, const Arg& a, double v) {
  if (!a.is_identifier()) return a.number("clamp bound") == v;
  const Value* t = r.nxgraph->attrs(a.s).find(keys::np_tensor);
  if (!t || !t->is<Tensor>() || t->as_tensor().numel() == 0) return false;
  const Tensor& array = t->as_tensor();
  for (int64_t k = 0; k < array.numel(); ++k)
    if (array.get_double(k) != v) return false;
  return true;
}

// Whether a bound layer broadcasts over x without widening it, so that an
// activation of x's shape can stand for the clamp. With x's unit extents put as
// 0, the broadcast rule admits nothing but a 1 there.
bool keeps_shape(const NNEFImporter& r, const IntList& x, const Arg& a) {
  if (!a.is_identifier()) return true;
  const IntList bound = NNEFImporter::output_shape_of(r.nxgraph->attrs(a.s));
  if (bound.size() > x.size()) return false;
  IntList strict = x;
  for (int64_t& e : strict)
    if (e == 1) e = 0;
  try {
    r.define_elementwise_binary_output_shape(strict, bound);
  } catch (const AssertionError&) {
    return false;
  }
  return true;
}

void import_clamp(NNEFImporter& r, const Operation& op) {
  const std::string& out = op.output("y");
  const std::string& x = r.input_name(op, "x");
  const IntList x_shape = NNEFImporter::output_shape_of(r.nxgraph->attrs(x));
  const Arg& a = op.input("a");
  const Arg& b = op.input("b");
  // A moved constant bound is the constant itself, as a binary operand is: the
  // layout pass reorders it, and its elements can be read here.
  for (const Arg* v : {&a, &b})
    if (v->is_identifier()) {
      r.nxgraph->attrs(v->s);  // a name that is no layer stops here
      r.fold_constant(v->s);
    }
  // relu6 only where it is the clamp in every element: a per-channel bound of
  // [0, 0] and [6, 3] clamps its second channel at 3.
  if (bound_is(r, a, 0.0) && bound_is(r, b, 6.0) && keeps_shape(r, x_shape, a) && keeps_shape(r, x_shape, b)) {
    r.add_layer(out, Attributes{{keys::op, "relu6"}, {keys::x, x}, {keys::output_shape, x_shape}}, {x});
    return;
  }
  // Literal bounds become one-element constants so min and max read layers.
  auto bound_layer = [&](const Arg& v, const char* suffix) {
    if (v.is_identifier()) return v.s;
    std::string name = out + suffix;
    r.add_literal_constant(name, v);
    return name;
  };
  const std::string a_name = bound_layer(a, "_a");
  const std::string b_name = bound_layer(b, "_b");
  const std::string min_name = out + "_min";
  IntList min_shape =
      r.calc_binary_output(out, x_shape, NNEFImporter::output_shape_of(r.nxgraph->attrs(b_name)), x, b_name);
  r.add_layer(min_name, Attributes{{keys::op, "min"}, {keys::x, x}, {keys::y, b_name}, {keys::output_shape, min_shape}},
              {x, b_name});
  IntList max_shape = r.calc_binary_output(out, min_shape, NNEFImporter::output_shape_of(r.nxgraph->attrs(a_name)),
                                           min_name, a_name);
  r.add_layer(out, Attributes{{keys::op, "max"}, {keys::x, min_name}, {keys::y, a_name}, {keys::output_shape, max_shape}},
              {min_name, a_name});
}

void import_add_n(NNEFImporter& r, const Operation& op) {
  const std::string& out = op.output("y");
  const Arg& list = op.input("x");
  if (list.kind != Arg::Kind::List) throw TypeError("add_n input 'x' must be a list of tensors");
  if (list.items.empty()) throw ValueError("add_n " + out + " has no inputs");
  StringList names;
  for (const Arg& a : list.items) {
    if (!a.is_identifier()) throw TypeError("add_n inputs must name tensors, not the literal " + a.repr());
    r.nxgraph->attrs(a.s);
    names.push_back(a.s);
  }
  IntList shape = NNEFImporter::output_shape_of(r.nxgraph->attrs(names.front()));
  r.add_layer(out, Attributes{{keys::op, "add_n"}, {keys::values, names}, {keys::output_shape, shape}}, names);
}

void import_softmax(NNEFImporter& r, const Operation& op) {
  const std::string& out = op.output("y");
  const std::string& x = r.input_name(op, "x");
  IntList shape = NNEFImporter::output_shape_of(r.nxgraph->attrs(x));
  const Arg* axes = op.attrib("axes");
  Value axes_value = axes ? axes->to_value("axes") : Value(IntList{1});
  r.add_layer(out, Attributes{{keys::op, "softmax"}, {keys::x, x}, {"axes", axes_value}, {keys::output_shape, shape}}, {x});
}

#define OVM_UNARY(name) \
  void import_##name(NNEFImporter& r, const Operation& op) { import_unary(r, op, #name); }
OVM_UNARY(abs)
OVM_UNARY(elu)
OVM_UNARY(exp)
OVM_UNARY(leaky_relu)
OVM_UNARY(log)
OVM_UNARY(neg)
OVM_UNARY(prelu)
OVM_UNARY(relu)
OVM_UNARY(rsqrt)
OVM_UNARY(sigmoid)
OVM_UNARY(softsign)
OVM_UNARY(sqr)
OVM_UNARY(sqrt)
OVM_UNARY(tanh)
#undef OVM_UNARY

#define OVM_BINARY(name) \
  void import_##name(NNEFImporter& r, const Operation& op) { import_binary(r, op, #name); }
OVM_BINARY(add)
OVM_BINARY(sub)
OVM_BINARY(mul)
OVM_BINARY(div)
OVM_BINARY(pow)
#undef OVM_BINARY

const HandlerRegistration registered{
    {"abs", import_abs},         {"elu", import_elu},         {"exp", import_exp},
    {"leaky_relu", import_leaky_relu}, {"log", import_log},   {"neg", import_neg},
    {"prelu", import_prelu},     {"relu", import_relu},       {"rsqrt", import_rsqrt},
    {"sigmoid", import_sigmoid}, {"softsign", import_softsign}, {"sqr", import_sqr},
    {"sqrt", import_sqrt},       {"tanh", import_tanh},       {"add", import_add},
    {"sub", import_sub},         {"mul", import_mul},         {"div", import_div},
    {"pow", import_pow},         {"clamp", import_clamp},     {"add_n", import_add_n},
    {"softmax", import_softmax}};

}  // namespace

}  // namespace ovm::nnef_frontend
