// Element-wise handlers: unary functions and activations, binary arithmetic with
// broadcast shapes, clamp, add_n and softmax.
#include <algorithm>
#include <iterator>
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
      r.nxgraph->attrs(alpha.s);  // the slopes must be a layer
      // They broadcast against x as a binary operand does.
      r.fold_constant(alpha.s);
      scales = align_constant_operand(r, alpha.s, shape, out + "_alpha");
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

namespace {

// The axis of the model's data that a constant's axis `j` of `rank` extents
// broadcasts along in the written file, whose data has `data_rank` axes: the
// file aligns shapes at their last axis, and its 4-D data is channels-last.
size_t written_axis(size_t j, size_t rank, size_t data_rank) {
  static constexpr size_t kSourceOfNHWC[] = {0, 2, 3, 1};
  const size_t k = data_rank - rank + j;
  return data_rank == 4 ? kSourceOfNHWC[k] : k;
}

}  // namespace

std::string align_constant_operand(NNEFImporter& r, const std::string& name, const IntList& data,
                                   const std::string& copy_name) {
  // Channels-last folders keep the file's own alignment at the last axis.
  if (r.nnef_format != "nchw") return name;
  Attributes& rec = r.nxgraph->attrs(name);
  const Value* v = rec.find(keys::np_tensor);
  if (rec.op() != "constant" || !v || !v->is<Tensor>()) return name;
  const IntList shape = NNEFImporter::output_shape_of(rec);
  const size_t rank = shape.size(), data_rank = data.size();
  if (rank == 0 || rank >= data_rank) return name;
  // NNEF pads the shorter shape with trailing unit extents; a one-axis constant
  // of the data's channel count holds one value per channel, which is what every
  // exporter means by it.
  const bool per_channel = rank == 1 && shape[0] == data[1];
  IntList aligned(data_rank, 1);
  bool moves = false;
  for (size_t j = 0; j < rank; ++j) {
    const size_t axis = per_channel ? 1 : j;
    aligned[axis] = shape[j];
    if (shape[j] != 1 && written_axis(j, rank, data_rank) != axis) moves = true;
  }
  if (!moves) return name;
  const Tensor& t = v->as_tensor();
  if (t.shape() != shape)
    throw ValueError("constant " + name + " of shape " + int_list_text(shape) + " holds an array of shape " +
                     int_list_text(t.shape()));
  // A constant other operations read too keeps its shape for them; the readers
  // that take the same alignment share one copy.
  const bool shared = r.readers_of(name) > 1 || r.nxgraph->out_degree(name) > 0 ||
                      std::find(r.graph.outputs.begin(), r.graph.outputs.end(), name) != r.graph.outputs.end();
  std::vector<std::pair<IntList, std::string>>* copies = nullptr;
  if (shared) {
    auto [it, fresh] = r.aligned_copies.try_emplace(name);
    if (fresh) r.aligned_constants.push_back(name);
    copies = &it->second;
    // A copy a relu6 made and dropped again is no copy to share.
    std::erase_if(*copies, [&](const auto& c) { return !r.nxgraph->has_node(c.second); });
    for (const auto& [made_shape, made] : *copies)
      if (made_shape == aligned) return made;
  }
  Tensor reshaped = t.reshaped(aligned);
  const std::string target = shared ? r.nxgraph->unique_name(copy_name) : name;
  if (shared) {
    r.nxgraph->add_node(target, rec);
    copies->emplace_back(aligned, target);
  }
  Attributes& out = r.nxgraph->attrs(target);
  out.set("shape", aligned);
  out.set(keys::np_tensor, std::move(reshaped));
  out.set(keys::output_shape, aligned);
  return target;
}

void settle_aligned_constants(NNEFImporter& r) {
  LayerGraph& g = *r.nxgraph;
  for (const std::string& name : r.aligned_constants) {
    std::vector<std::pair<IntList, std::string>>& copies = r.aligned_copies.at(name);
    std::erase_if(copies, [&](const auto& c) { return !g.has_node(c.second); });
    LayerGraph::Node* original = g.find(name);
    // The constant stays where anything but its copies reads it.
    if (!original || copies.empty() || !original->succ.empty() ||
        std::find(r.graph.outputs.begin(), r.graph.outputs.end(), name) != r.graph.outputs.end())
      continue;
    if (copies.size() > 1) {
      g.remove(original);
      continue;
    }
    // Every reader took the same alignment: the constant itself is reshaped, in
    // its own place, and the copy's readers read it.
    const std::string copy_name = copies.front().second;
    LayerGraph::Node* copy = g.find(copy_name);
    for (LayerGraph::Node* reader : copy->succ)
      reader->attrs.update_values([&](const std::string&, Value& v) {
        if (v.is_string() && v.as_string() == copy_name) v = Value(name);
      });
    original->attrs = std::move(copy->attrs);
    g.hand_over_consumers(copy, original);
    g.remove(copy);
    copies.front().second = name;
  }
}

namespace {

// An operand of a binary layer: its layer, and its shape as the model gives it
// and as the handler reads it (aligned as NNEF broadcasts it, in the
// channels-first layout).
struct Operand {
  std::string layer;
  std::string model_name;  // the tensor the model names, where the layer is an aligned copy
  IntList own;
  IntList read;
};

// Every layer of the file keeps the batch of its data: an operand that NNEF
// broadcasts along the batch axis, to a larger batch than the layer states, is
// refused with the shape-failure protocol, naming that operand and how NNEF
// reads it.
void refuse_batch_broadcast(NNEFImporter& r, const std::string& out, const Operand& x, const Operand& y,
                            const IntList& stated) {
  const size_t rank = std::max(x.read.size(), y.read.size());
  if (stated.size() != rank || rank == 0 || stated[0] != 1) return;
  auto batch = [rank](const IntList& s) { return s.size() == rank ? s[0] : 1; };
  const Operand* wide = batch(y.read) > 1 ? &y : batch(x.read) > 1 ? &x : nullptr;
  if (!wide) return;
  const Operand& data = wide == &x ? y : x;
  IntList result = stated;
  result[0] = batch(wide->read);
  const std::string what = r.nxgraph->attrs(wide->layer).op() == "constant" ? "constant" : "operand";
  std::string cause = "NNEF broadcasts the " + what + " " + shown_name(wide->model_name) + " of shape " +
                      int_list_text(wide->own) + " along the batch axis";
  if (wide->read != wide->own) cause += ", reading it as " + int_list_text(wide->read);
  cause += ", against " + shown_name(data.model_name) + " of shape " + int_list_text(data.read) + " to give " +
           int_list_text(result) + ", which the converter does not take: state the " + what + " with as many axes " +
           "as the data, 1 on the batch axis";
  r.nxgraph->add_node(out);
  r.nxgraph->add_edge(x.layer, out);
  r.nxgraph->add_edge(y.layer, out);
  throw ShapeCheckError(r.nxgraph, out, cause);
}

}  // namespace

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
  const std::string x_model = operand("x", "_x");
  const std::string y_model = operand("y", "_y");
  const IntList x_own = NNEFImporter::output_shape_of(r.nxgraph->attrs(x_model));
  const IntList y_own = NNEFImporter::output_shape_of(r.nxgraph->attrs(y_model));
  const std::string x = align_constant_operand(r, x_model, y_own, out + "_x");
  const std::string y = align_constant_operand(r, y_model, NNEFImporter::output_shape_of(r.nxgraph->attrs(x)),
                                               out + "_y");
  const IntList xs = NNEFImporter::output_shape_of(r.nxgraph->attrs(x));
  const IntList ys = NNEFImporter::output_shape_of(r.nxgraph->attrs(y));
  IntList shape = r.calc_binary_output(out, xs, ys, x, y);
  refuse_batch_broadcast(r, out, {x, x_model, x_own, xs}, {y, y_model, y_own, ys}, shape);
  r.add_layer(out, Attributes{{keys::op, op_name}, {keys::x, x}, {keys::y, y}, {keys::output_shape, shape}}, {x, y});
}

namespace {

// A clamp bound: a literal, or the layer holding it.
struct Bound {
  const Arg& arg;
  std::string layer;  // empty for a literal
};

// Whether every element of a clamp bound is `v`: a literal's own value, or each
// element of a bound layer's array. A layer without an array (one computed from
// the input, say) is no such bound.
bool bound_is(NNEFImporter& r, const Bound& a, double v) {
  if (a.layer.empty()) return a.arg.number("clamp bound") == v;
  const Value* t = r.nxgraph->attrs(a.layer).find(keys::np_tensor);
  if (!t || !t->is<Tensor>() || t->as_tensor().numel() == 0) return false;
  const Tensor& array = t->as_tensor();
  for (int64_t k = 0; k < array.numel(); ++k)
    if (array.get_double(k) != v) return false;
  return true;
}

// Whether a bound layer broadcasts over x without widening it, so that an
// activation of x's shape can stand for the clamp. With x's unit extents put as
// 0, the broadcast rule admits nothing but a 1 there.
bool keeps_shape(const NNEFImporter& r, const IntList& x, const Bound& a) {
  if (a.layer.empty()) return true;
  const IntList bound = NNEFImporter::output_shape_of(r.nxgraph->attrs(a.layer));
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
  // A moved constant bound is the constant itself, as a binary operand is: the
  // layout pass reorders it, and its elements can be read here. It broadcasts
  // against x as a binary operand does.
  auto bound = [&](const char* param, const char* suffix) {
    const Arg& v = op.input(param);
    if (!v.is_identifier()) return Bound{v, {}};
    r.nxgraph->attrs(v.s);  // a name that is no layer stops here
    r.fold_constant(v.s);
    return Bound{v, align_constant_operand(r, v.s, x_shape, out + suffix)};
  };
  const Bound a = bound("a", "_a");
  const Bound b = bound("b", "_b");
  // relu6 only where it is the clamp in every element: a per-channel bound of
  // [0, 0] and [6, 3] clamps its second channel at 3.
  if (bound_is(r, a, 0.0) && bound_is(r, b, 6.0) && keeps_shape(r, x_shape, a) && keeps_shape(r, x_shape, b)) {
    // The relu6 reads no bound: a copy made for it goes again.
    for (const Bound* v : {&a, &b})
      if (!v->layer.empty() && v->layer != v->arg.s && r.nxgraph->has_node(v->layer) &&
          r.nxgraph->out_degree(v->layer) == 0)
        r.nxgraph->remove_node(v->layer);
    r.add_layer(out, Attributes{{keys::op, "relu6"}, {keys::x, x}, {keys::output_shape, x_shape}}, {x});
    return;
  }
  // Literal bounds become one-element constants so min and max read layers.
  auto bound_layer = [&](const Bound& v, const char* suffix) {
    if (!v.layer.empty()) return v.layer;
    std::string name = out + suffix;
    r.add_literal_constant(name, v.arg);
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
  // The file has no layer for either half: a refusal names the clamp.
  const std::string note = "clamp " + out +
                           ", whose bounds are not 0 and 6 in every element: the file holds a clamp only as relu6, "
                           "with those bounds";
  r.layer_notes.emplace_back(min_name, note);
  r.layer_notes.emplace_back(out, note);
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
OVM_NNEF_BINARY_OPS(OVM_BINARY)
#undef OVM_BINARY

const HandlerRegistration registered{
    {"abs", import_abs},         {"elu", import_elu},         {"exp", import_exp},
    {"leaky_relu", import_leaky_relu}, {"log", import_log},   {"neg", import_neg},
    {"prelu", import_prelu},     {"relu", import_relu},       {"rsqrt", import_rsqrt},
    {"sigmoid", import_sigmoid}, {"softsign", import_softsign}, {"sqr", import_sqr},
    {"sqrt", import_sqrt},       {"tanh", import_tanh},       {"clamp", import_clamp},
    {"add_n", import_add_n},     {"softmax", import_softmax}};

#define OVM_BINARY_ENTRY(name) {#name, import_##name},
const HandlerRegistration registered_binary{OVM_NNEF_BINARY_OPS(OVM_BINARY_ENTRY)};
#undef OVM_BINARY_ENTRY

}  // namespace

std::span<const char* const> broadcast_operands(std::string_view kind) {
#define OVM_BINARY_NAME(name) #name,
  static constexpr std::string_view kinds[] = {OVM_NNEF_BINARY_OPS(OVM_BINARY_NAME) "min", "max"};
#undef OVM_BINARY_NAME
  static constexpr const char* binary[] = {keys::x, keys::y};
  static constexpr const char* prelu[] = {keys::x, keys::scales};
  if (kind == "prelu") return prelu;
  if (std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds)) return binary;
  return {};
}

}  // namespace ovm::nnef_frontend
