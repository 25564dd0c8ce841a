// Element-wise operators that map onto the generic one- and two-operand layers,
// the identity family, and NoOp.
#include "core/keys.h"
#include "mmdnn_frontend/dispatch.h"
#include "core/text.h"

namespace ovm::mmdnn_frontend {

namespace {

// Connects operator names to layer-building functions through one static registration object at
// the end. Most entries are instances of two templates that hand the node and a fixed layer kind
// to the reader's shared import, so several names can share a kind: Add, AddV2 and BiasAdd all
// become "add". Leaky_relu runs the shared import first and then completes the record it left.
// Identity writes its own record and edge, and NoOp leaves the graph untouched.
template <const char* Kind>
void unary(MMdnnImporter& r, const IRNode& n) {
  r.import_unary(n, Kind);
}
template <const char* Kind>
void binary(MMdnnImporter& r, const IRNode& n) {
  r.import_binary(n, Kind);
}

// A string literal cannot be a template argument, so each kind is a named array whose address the
// templates take.
constexpr char kAbs[] = "abs", kAdd[] = "add", kCos[] = "cos", kDiv[] = "div", kElu[] = "elu", kExp[] = "exp",
               kLog[] = "log", kMul[] = "mul", kNeg[] = "neg", kPow[] = "pow", kRelu[] = "relu",
               kRsqrt[] = "rsqrt", kSigmoid[] = "sigmoid", kSin[] = "sin", kSqr[] = "sqr", kSqrt[] = "sqrt",
               kSub[] = "sub", kTanh[] = "tanh";

// The writer needs a slope on every leaky_relu: the IR's own "alpha" when the
// node records one, else TensorFlow's default.
void import_Leaky_relu(MMdnnImporter& r, const IRNode& n) {
  // Must come first: the slope below is set on the record found under the node's name.
  r.import_unary(n, "leaky_relu");
  auto it = n.attr().find("alpha");
  const double alpha = it != n.attr().end() && it->second.value_case() == mmdnn_ir::AttrValue::kF
                           ? static_cast<double>(it->second.f())
                           : 0.2;
  r.nxgraph->attrs(n.name()).set("alpha", alpha);
}

void import_Identity(MMdnnImporter& r, const IRNode& n) {
  std::string name = n.name();
  const std::string& read = r.node_name_read;
  // The length test guards the unsigned subtraction, which would wrap for a name shorter than the
  // suffix.
  if (name.size() >= read.size() && name.compare(name.size() - read.size(), read.size(), read) == 0)
    name.resize(name.size() - read.size());
  if (n.input_size() == 0) throw IndexError("the node has no input; an identity passes on its first input");
  // A variable read (w/read of w) makes no layer: name resolution strips "/read".
  if (n.input(0) == name) return;
  const Attributes& in = r.get_node_from_graph(n, 0);
  // Named after the lookup above, which may import the producer and so change what its name
  // resolves to.
  const std::string x = r.gen_name(n.input(0));
  const Value* shape = in.find(keys::output_shape);
  if (!shape) throw KeyError("its input " + shown_name(x) + " has no \"output_shape\", which the identity passes on");
  Value copy = *shape;
  r.nxgraph->add_node(name, Attributes{{keys::op, "idn"}, {keys::x, x}, {keys::output_shape, std::move(copy)}});
  r.nxgraph->add_edge(x, name);
}

void import_NoOp(MMdnnImporter&, const IRNode&) {}

// IdentityN shares the identity handler, which passes on input 0 and ignores the others.
const HandlerRegistration reg{
    {"Abs", unary<kAbs>},           {"Add", binary<kAdd>},
    {"AddV2", binary<kAdd>},        {"BiasAdd", binary<kAdd>},
    {"Cos", unary<kCos>},           {"Div", binary<kDiv>},
    {"RealDiv", binary<kDiv>},      {"Elu", unary<kElu>},
    {"Exp", unary<kExp>},           {"Leaky_relu", import_Leaky_relu},
    {"Log", unary<kLog>},           {"Mul", binary<kMul>},
    {"Neg", unary<kNeg>},           {"Pow", binary<kPow>},
    {"Relu", unary<kRelu>},         {"Rsqrt", unary<kRsqrt>},
    {"Sigmoid", unary<kSigmoid>},   {"Sin", unary<kSin>},
    {"Square", unary<kSqr>},        {"Sqrt", unary<kSqrt>},
    {"Sub", binary<kSub>},          {"Tanh", unary<kTanh>},
    {"Identity", import_Identity},  {"IdentityN", import_Identity},
    {"NoOp", import_NoOp},
};

}  // namespace

}  // namespace ovm::mmdnn_frontend
