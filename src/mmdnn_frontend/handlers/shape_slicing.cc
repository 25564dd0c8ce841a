// Operators that add, join or cut axes: expand-dims, pack, slice, strided
// slice, split and unpack. Their begin/end/axis operands are constants read at
// conversion time; the shapes they produce are checked here.
#include <algorithm>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/keys.h"
#include "mmdnn_frontend/dispatch.h"
#include "mmdnn_frontend/handlers/shape_common.h"
#include "core/text.h"

namespace ovm::mmdnn_frontend {

namespace {

// The first number of a constant operand; `role` says which operand it is.
int64_t first_int(const Value& v, const std::string& node, std::string_view role) {
  // A lambda, so the message is built only on failure and both operand forms below share it.
  const auto empty = [&] {
    return IndexError(std::string(role) + " is a constant that holds no values; the node reads its first");
  };
  if (v.is<IntList>()) {
    if (v.as_ints().empty()) throw empty();
    return v.as_ints()[0];
  }
  if (!v.is<Tensor>()) throw TypeError("constant operand of " + node + " does not hold numbers");
  const Tensor& t = v.as_tensor();
  if (t.numel() == 0) throw empty();
  // Fractions are accepted here and cut toward zero, 1.9 giving 1, whereas `int_values` refuses
  // floating-point tensors.
  return to_int(t, 0, node);
}

// An absent attribute reads as 0. For an axis that means the first one; for a count, Pack and
// Split refuse it and Unpack adds nothing.
int64_t attr_int(const IRNode& n, const char* key) {
  auto it = n.attr().find(key);
  return it == n.attr().end() ? 0 : it->second.i();
}

std::string input_name(MMdnnImporter& r, const IRNode& n, int64_t idx) {
  return r.gen_name(MMdnnImporter::get_dnn_node_input(n, idx));
}

void import_ExpandDims(MMdnnImporter& r, const IRNode& n) {
  const Attributes& in = r.get_node_from_graph(n, 0);
  const std::string x = input_name(r, n, 0);
  IntList shape = output_shape_of(in);
  const auto rank = static_cast<int64_t>(shape.size());
  // The axis is read from its constant and ends up in the target shape alone. Its layer stays in
  // the graph but gets no edge to the new one.
  const int64_t axis =
      first_int(constant_value(r.get_node_from_graph(n, 1), "its axis", input_name(r, n, 1)), n.name(), "its axis");
  // A new axis has one more possible place than there are axes: rank 3 allows -4 to 3.
  if (axis < -(rank + 1) || axis > rank) {
    console::print("Invalid axis in Expand Dims");
    shape_failure(r, n.name(), {x}, "Invalid axis in Expand Dims");
  }
  // For [5, 7], axis 2 gives [5, 7, 1], and so does -1, which becomes -1 + 2 + 1 = 2. The lowest,
  // -3, becomes 0 and gives [1, 5, 7].
  shape.insert(shape.begin() + (axis >= 0 ? axis : axis + rank + 1), 1);
  r.nxgraph->add_node(n.name(), reshape_record(x, shape, true));
  r.nxgraph->add_edge(x, n.name());
}

// Stacking is a concat along a new unit axis: low-rank inputs get that axis
// from a reshape first, rank-4 inputs are joined along the axis as they are.
void import_Pack(MMdnnImporter& r, const IRNode& n) {
  const std::string name = r.gen_name(n.name());
  std::vector<IntList> shapes;
  std::vector<std::string> inputs;
  for (int64_t i = 0; i < n.input_size(); ++i) {
    shapes.push_back(output_shape_of(r.get_node_from_graph(n, i)));
    inputs.push_back(input_name(r, n, i));
  }
  // Guards the reads of shapes[0] below, which supplies the rank and the base of the output shape.
  if (inputs.empty()) throw ValueError("Pack node " + shown_name(n.name()) + " has no inputs");
  const int64_t axis = attr_int(n, "axis");
  const int64_t count = attr_int(n, "N");
  // Code after a refusal counts on it not returning: `pos`, for one, is used as an index right
  // after its check.
  auto refuse = [&](const char* cause) { shape_failure(r, name, inputs, cause); };
  constexpr const char* kBadAxis = "Invalid axis for pack";
  const auto r0 = static_cast<int64_t>(shapes[0].size());
  for (const IntList& s : shapes) {
    const auto rk = static_cast<int64_t>(s.size());
    // Ranks 0 and 1 may be mixed, because a scalar first input is widened to [1] below and every
    // input is then reshaped to one target.
    if (!(rk == r0 || (rk <= 1 && r0 <= 1))) refuse("The rank of values[i] must all be the same");
  }
  // Measured on the stacked result, which has one axis more than the inputs. The rank-4 branch
  // narrows this range again, since it adds no axis.
  if (axis < -(r0 + 1) || axis > r0) refuse(kBadAxis);
  // The stacked count must be a real extent.
  if (count < 1) refuse("Pack needs at least one value");
  IntList out = shapes[0];
  StringList values;
  if (out.size() <= 3) {
    if (out.empty()) out = {1};
    const auto len = static_cast<int64_t>(out.size());
    // Negative axes count from the end of the result. Three inputs of [5, 7] on axis -1 get place
    // 2: each is reshaped to [5, 7, 1], and the output is [5, 7, 3].
    const int64_t pos = axis >= 0 ? axis : axis + len + 1;
    if (pos < 0 || pos > len) refuse(kBadAxis);  // a scalar widened to [1] leaves -2 without a place
    out.insert(out.begin() + pos, 1);
    // Taken while the new axis is still 1, as each input is reshaped to this. Only `out` then gets
    // the full count at that place.
    const IntList target = out;
    int64_t counter = 1;
    for (const std::string& src : inputs) {
      std::string reshaped = src + "_reshaped";
      if (!values.empty() && values.back() == reshaped) reshaped += std::to_string(counter++);
      r.nxgraph->add_node(reshaped, reshape_record(src, target));
      r.nxgraph->add_edge(src, reshaped);
      values.push_back(reshaped);
    }
    out[static_cast<size_t>(pos)] = count;
  } else {
    // No axis is inserted here, so the axis must name an existing one. Two inputs of [1, 8, 8, 16]
    // on axis -1 get place 3 and an output of [1, 8, 8, 32].
    const int64_t pos = axis >= 0 ? axis : axis + r0;
    // There is no extent at the rank itself, nor before the first.
    if (pos < 0 || pos >= r0) refuse(kBadAxis);
    if (__builtin_mul_overflow(out[static_cast<size_t>(pos)], count, &out[static_cast<size_t>(pos)]))
      refuse("The packed extent is too large");
    values.assign(inputs.begin(), inputs.end());
  }
  // The axis is stored as the node gave it; a negative one still counts from the end of the result
  // in both branches.
  r.nxgraph->add_node(name, Attributes{{keys::op, "concat"}, {"axis", axis}, {keys::values, values}, {keys::output_shape, out}});
  for (const std::string& v : values) r.nxgraph->add_edge(v, name);
}

// The extent Python slicing gives for [begin:stop] on an axis of extent d,
// where a stop of 0 means the whole axis. Clamping keeps every extent real.
int64_t slice_extent(int64_t d, int64_t b, int64_t e) {
  // On an extent of 10, [2:-1] runs from 2 to 9 and gives 7, [3:0] runs to the end and gives 7,
  // and [8:5] gives 0. The zero test uses the raw stop, so -12, which clamps to 0, gives an empty
  // cut and not the whole axis.
  auto clamp = [d](int64_t v) { return v < 0 ? std::max<int64_t>(d + v, 0) : std::min(v, d); };
  const int64_t start = clamp(b);
  const int64_t stop = e == 0 ? d : clamp(e);
  return std::max<int64_t>(stop - start, 0);
}

// The node states a begin and a size per axis, while the slice layer wants a begin and an end. On
// an extent of 10, begin 2 with size 3 is stored as end 5 and gives 3 elements; size -1 is stored
// as end 0, which reads as the rest of the axis, and gives 8.
void import_Slice(MMdnnImporter& r, const IRNode& n) {
  const Attributes& in = r.get_node_from_graph(n, 0);
  const std::string x = input_name(r, n, 0);
  const Attributes& begin_rec = r.get_node_from_graph(n, 1);
  const Attributes& size_rec = r.get_node_from_graph(n, 2);
  const IntList begin = int_values(constant_value(begin_rec, "its begin", input_name(r, n, 1)), n.name());
  const IntList size = int_values(constant_value(size_rec, "its size", input_name(r, n, 2)), n.name());
  const IntList dims = output_shape_of(in);
  // All items in axes must be less than the rank of input.
  if (begin.size() > dims.size()) shape_failure(r, n.name(), {x}, "All items in axes must be less than the rank of input");
  if (size.size() < begin.size())
    throw IndexError("its size holds " + std::to_string(size.size()) + " values, fewer than the " +
                     std::to_string(begin.size()) + " of its begin; each axis it cuts needs one of each");
  IntList axes, end, shape;
  for (size_t k = 0; k < begin.size(); ++k) {
    axes.push_back(static_cast<int64_t>(k));
    int64_t e = 0;
    // A size of -1 skips the addition and leaves `e` at 0. Any other negative size is refused, as
    // is a sum that overflows.
    if (size[k] != -1 && (size[k] < 0 || __builtin_add_overflow(begin[k], size[k], &e)))
      throw ValueError("invalid slice size in node " + shown_name(n.name()));
    end.push_back(e);
    shape.push_back(slice_extent(dims[k], begin[k], size[k] == -1 ? 0 : e));
  }
  r.nxgraph->add_node(n.name(), Attributes{{keys::op, "slice"},
                                           {keys::input, x},
                                           {"axes", axes},
                                           {"begin", begin},
                                           {"end", end},
                                           {keys::output_shape, shape}});
  r.nxgraph->add_edge(x, n.name());
}

void import_StridedSlice(MMdnnImporter& r, const IRNode& n) {
  const Attributes& in = r.get_node_from_graph(n, 0);
  const std::string x = input_name(r, n, 0);
  std::string names[3];
  const Attributes* recs[3];
  // `recs` holds pointers into the graph's records, valid for reading only until the operand
  // layers are removed below. The three lists are copied out before that.
  for (int k = 0; k < 3; ++k) {
    recs[k] = &r.get_node_from_graph(n, k + 1);
    names[k] = input_name(r, n, k + 1);
  }
  const IntList begin = int_values(constant_value(*recs[0], "its begin", names[0]), n.name());
  const IntList end = int_values(constant_value(*recs[1], "its end", names[1]), n.name());
  const IntList strides = int_values(constant_value(*recs[2], "its strides", names[2]), n.name());
  const IntList dims = output_shape_of(in);
  // One constant may serve as several operands, so `has_node` prevents a second removal, and the
  // data input is kept even if it doubles as an operand.
  for (const std::string& c : names)
    if (c != x && r.nxgraph->has_node(c)) r.nxgraph->remove_node(c);
  for (int64_t s : strides)
    if (s != 1) throw AssertionError("Slice operation uses a stride that is not one, currently unsupported.");
  if (begin.size() > dims.size()) shape_failure(r, n.name(), {x}, "All items in axes must be less than the rank of input");
  if (end.size() < begin.size())
    throw IndexError("its end holds " + std::to_string(end.size()) + " values, fewer than the " +
                     std::to_string(begin.size()) + " of its begin; each axis it cuts needs one of each");
  IntList axes, shape;
  for (size_t i = 0; i < begin.size(); ++i) {
    axes.push_back(static_cast<int64_t>(i));
    // Taking an end of 0 as the whole axis also makes a last-element index work: begin -1 and end
    // 0 on an extent of 10 run from 9 to 10 and give 1.
    shape.push_back(slice_extent(dims[i], begin[i], end[i]));
  }
  // Bit i of the mask drops axis i after the cut. The slice then moves to `<name>_slice`, and a
  // reshape behind it takes the node's name, so consumers see the shrunken shape: mask 2 turns [4,
  // 1, 6] into [4, 6].
  const int64_t mask = attr_int(n, "shrink_axis_mask");
  const std::string slice = mask ? n.name() + "_slice" : n.name();
  r.nxgraph->add_node(slice, Attributes{{keys::op, "slice"},
                                        {keys::input, x},
                                        {"axes", axes},
                                        {"begin", begin},
                                        {"end", end},
                                        {keys::output_shape, shape}});
  r.nxgraph->add_edge(x, slice);
  if (!mask) return;
  IntList reduced;
  // The index is tested first because shifting a 64-bit number by 64 or more is undefined. Axes
  // from 64 on have no bit and are kept.
  for (size_t i = 0; i < shape.size(); ++i)
    if (i >= 64 || !(static_cast<uint64_t>(mask) & (uint64_t{1} << i))) reduced.push_back(shape[i]);
  // Dropping every axis leaves [1], the same form a full reduction gets.
  if (reduced.empty()) reduced = {1};
  r.nxgraph->add_node(n.name(), reshape_record(slice, reduced));
  r.nxgraph->add_edge(slice, n.name());
}

// Each piece is a layer; a recorded extent alone must not make a model ask for
// millions of them.
constexpr int64_t kMaxPieces = int64_t{1} << 16;

// Has to run before the loops that add one layer per piece. A count of exactly 65536 still passes.
void check_piece_count(int64_t count, const IRNode& n) {
  if (count > kMaxPieces)
    throw ValueError("node " + shown_name(n.name()) + " asks for " + std::to_string(count) + " outputs, more than " +
                     std::to_string(kMaxPieces));
}

// Pieces after the first are named as IR references name output k: "name:k".
std::string piece_name(const std::string& base, int64_t k) {
  // Output 0 keeps the plain name, so a consumer that names just the node gets the first piece:
  // `s`, then `s:1`, `s:2`.
  return k == 0 ? base : base + ":" + std::to_string(k);
}

void import_Split(MMdnnImporter& r, const IRNode& n) {
  const std::string name = r.gen_name(n.name());
  // Split has its axis as input 0 and the value to cut as input 1.
  const IntList dims = output_shape_of(r.get_node_from_graph(n, 1));
  const std::string v = input_name(r, n, 1);
  const Attributes& axis_rec = r.get_node_from_graph(n, 0);
  const std::string axis_name = input_name(r, n, 0);
  // Copied out of the record, because the axis layer is removed next and the number is read
  // further down.
  Value axis_value = axis_rec.find(keys::np_tensor) ? *axis_rec.find(keys::np_tensor) : Value();
  if (axis_name != v) r.nxgraph->remove_node(axis_name);
  if (axis_value.is_none()) not_a_constant(axis_rec, "its axis", axis_name);
  const auto rank = static_cast<int64_t>(dims.size());
  const int64_t stated_axis = first_int(axis_value, n.name(), "its axis");
  // `x` is wrapped below while `stated_axis` keeps the number for the error text. On rank 4, -1
  // becomes 3; -5 becomes -1 and is refused as out of range.
  int64_t x = stated_axis;
  const int64_t num_split = attr_int(n, "num_split");
  if (x < 0) x += rank;
  // Split axis must be less than the rank of value.
  if (x >= rank) shape_failure(r, name, {v}, "Split axis must be less than the rank of value");
  if (x < 0)
    throw IndexError("its axis " + std::to_string(stated_axis) + " is out of range for an input of " +
                     std::to_string(rank) + " extents");
  if (num_split <= 0) throw ValueError("num_split of " + n.name() + " must be positive");
  // The positive count established above keeps the remainder below from dividing by zero. An
  // extent of 0 divides evenly by any count, so the second condition limits it to one piece.
  const int64_t e = dims[static_cast<size_t>(x)];
  // num_split must evenly divide value[axis]; more pieces than elements would be empty.
  if (e % num_split != 0 || num_split > std::max<int64_t>(e, 1))
    shape_failure(r, name, {v}, "num_split does not evenly divide value[axis]");
  check_piece_count(num_split, n);
  const int64_t s = e / num_split;
  // Every axis is listed, with bounds from 0 to its full extent, so only the split axis is really
  // cut.
  IntList axes;
  for (int64_t i = 0; i < rank; ++i) axes.push_back(i);
  for (int64_t k = 0; k < num_split; ++k) {
    // Piece k covers k * s up to (k + 1) * s. An extent of 12 in 3 pieces has s = 4 and bounds 0
    // to 4, 4 to 8 and 8 to 12.
    IntList begin(dims.size(), 0), end = dims, shape = dims;
    begin[static_cast<size_t>(x)] = k * s;
    end[static_cast<size_t>(x)] = (k + 1) * s;
    shape[static_cast<size_t>(x)] = s;
    const std::string piece = piece_name(n.name(), k);
    r.nxgraph->add_node(piece, Attributes{{keys::op, "slice"},
                                          {keys::input, v},
                                          {"axes", axes},
                                          {"begin", begin},
                                          {"end", end},
                                          {keys::output_shape, shape}});
    r.nxgraph->add_edge(v, piece);
  }
}

void import_Unpack(MMdnnImporter& r, const IRNode& n) {
  const std::string v = input_name(r, n, 0);
  const IntList dims = output_shape_of(r.get_node_from_graph(n, 0));
  const auto rank = static_cast<int64_t>(dims.size());
  const int64_t num = attr_int(n, "num");
  int64_t a = attr_int(n, "axis");
  if (a < 0) a += rank;
  // Returns before the axis is checked, so a node with a zero or absent `num` adds no layers at
  // all.
  if (num == 0) return;
  // Every piece is one index of a real axis, and there is one piece per index.
  if (a < 0 || a >= rank) shape_failure(r, n.name(), {v}, "Unpack axis must be less than the rank of value");
  if (num != dims[static_cast<size_t>(a)]) shape_failure(r, n.name(), {v}, "num does not equal value[axis]");
  check_piece_count(num, n);
  IntList shape = dims;
  // Recorded shapes lack the cut axis: [3, 5, 7] on axis 0 gives three pieces of [5, 7], with
  // bounds 0 to 1, 1 to 2 and 2 to 3. The axis was range-checked above, so the erase position
  // exists.
  shape.erase(shape.begin() + a);
  for (int64_t i = 0; i < num; ++i) {
    const std::string piece = piece_name(n.name(), i);
    r.nxgraph->add_node(piece, Attributes{{keys::op, "slice"},
                                          {keys::input, v},
                                          {"axes", IntList{a}},
                                          {"begin", IntList{i}},
                                          {"end", IntList{i + 1}},
                                          {keys::output_shape, shape}});
    r.nxgraph->add_edge(v, piece);
  }
}

const HandlerRegistration reg{
    {"ExpandDims", import_ExpandDims}, {"Pack", import_Pack},   {"Slice", import_Slice},
    {"StridedSlice", import_StridedSlice}, {"Split", import_Split}, {"Unpack", import_Unpack},
};

}  // namespace

}  // namespace ovm::mmdnn_frontend
