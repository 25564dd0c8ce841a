// Shape operators: reshape and its aliases, squeeze, transpose, pad, the five
// reductions and shape-of. Each checks its output shape while building it; a
// model whose shapes do not fit ends in a ShapePropagationError that carries
// the graph with the failing node added bare.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "core/console.h"
#include "core/keys.h"
#include "core/tensor.h"
#include "mmdnn_frontend/dispatch.h"
#include "mmdnn_frontend/handlers/shape_common.h"

namespace ovm::mmdnn_frontend {

namespace {

// Turns shape-changing IR nodes into layer records in `r.nxgraph`. A handler finds its producers
// by input index, derives the new shape from their recorded `output_shape`, checks it, then adds a
// record under the node's name with an edge from the data input. Squeeze, and a reduction that
// drops axes, end in the same kind of reshape record as Reshape. Permutation and reduction axes
// are copied out before their layers are removed, while paddings stay in the graph as a second
// input. Shape adds no edge, since its result is a constant. The table at the end ties operator
// names to these handlers.
void import_Reshape(MMdnnImporter& r, const IRNode& n) {
  const Attributes& in = r.get_node_from_graph(n, 0);
  const std::string x = r.gen_name(MMdnnImporter::get_dnn_node_input(n, 0));
  // The target is the output shape recorded for the node, and no shape operand is read. That lets
  // Dropout and Flatten share this handler: with equal shapes on both sides, the result is a
  // reshape to the same shape.
  IntList shape = MMdnnImporter::get_output_shape(n, 0);
  const auto before = numel(output_shape_of(in));
  const auto after = numel(shape);
  // `numel` gives nullopt when the product overflows, so both counts must exist before they are
  // compared. From [2, 3, 4] to [6, 4] both give 24 and pass; a target of [6, 5] gives 30 and
  // fails. An empty shape counts as 1, so [] to [1] passes too.
  if (!before || !after || *before != *after) {
    constexpr const char* kMessage = "Invalid reshape, number of elements in reshape does not match original shape";
    console::print(kMessage);
    shape_failure(r, n.name(), {x}, kMessage);
  }
  r.nxgraph->add_node(n.name(), reshape_record(x, shape));
  r.nxgraph->add_edge(x, n.name());
}

// Without `squeeze_dims`, or with an empty list, every extent of 1 is dropped. Otherwise only the
// listed axes go, and a listed axis longer than 1 is an error. [1, 5, 1, 7] becomes [5, 7] without
// a list and [5, 1, 7] with axis 0 listed.
void import_Squeeze(MMdnnImporter& r, const IRNode& n) {
  const Attributes& in = r.get_node_from_graph(n, 0);
  const std::string x = r.gen_name(MMdnnImporter::get_dnn_node_input(n, 0));
  const IntList& dims = output_shape_of(in);
  std::set<int64_t> listed;
  if (auto it = n.attr().find("squeeze_dims"); it != n.attr().end())
    listed.insert(it->second.list().i().begin(), it->second.list().i().end());
  IntList shape;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (listed.empty()) {
      if (dims[i] != 1) shape.push_back(dims[i]);
    } else if (!listed.count(static_cast<int64_t>(i))) {
      shape.push_back(dims[i]);
    } else if (dims[i] != 1) {
      throw AssertionError("Cannot select an axis to squeeze which has size not equal to one");
    }
  }
  r.nxgraph->add_node(n.name(), reshape_record(x, shape));
  r.nxgraph->add_edge(x, n.name());
}

// Output extent i is the input extent at axes[i]: [2, 3, 4, 5] with axes [0, 3, 1, 2] gives [2, 5,
// 3, 4].
void import_Transpose(MMdnnImporter& r, const IRNode& n) {
  const Attributes& in = r.get_node_from_graph(n, 0);
  const std::string x = r.gen_name(MMdnnImporter::get_dnn_node_input(n, 0));
  const Attributes& perm_rec = r.get_node_from_graph(n, 1);
  const std::string perm = r.gen_name(MMdnnImporter::get_dnn_node_input(n, 1));
  const IntList dims = output_shape_of(in);
  const Value* perm_value = perm_rec.find(keys::np_tensor);
  if (!perm_value) not_a_constant(perm_rec, "its permutation", perm);
  IntList axes;
  // The type error is held in a flag instead of leaving at once, so the permutation's layer is
  // gone from the graph whether or not its values are integers. The values themselves must be read
  // before that removal, because `perm_value` points into the record.
  bool typed = true;
  try {
    axes = int_values(*perm_value, n.name());
  } catch (const TypeError&) {
    typed = false;
  }
  // The permutation lives on only as the layer's axes.
  r.nxgraph->remove_node(perm);
  if (!typed) throw TypeError("permutation of " + n.name() + " does not hold integers");
  const auto rank = static_cast<int64_t>(dims.size());
  IntList shape;
  constexpr const char* kBadPerm = "The permutation does not fit the rank of input";
  // Has to come before the loop, which reads axes[i] for each i below the rank and would run past
  // the end of a shorter list.
  if (static_cast<int64_t>(axes.size()) < rank) shape_failure(r, n.name(), {x}, kBadPerm);
  for (int64_t i = 0; i < rank; ++i) {
    int64_t a = axes[static_cast<size_t>(i)];
    // Negative axes count from the back: with rank 4, -1 reads dims[3]. Only the shape computation
    // wraps them; the record keeps the axes as given.
    if (a < -rank || a >= rank) shape_failure(r, n.name(), {x}, kBadPerm);
    shape.push_back(dims[static_cast<size_t>(a < 0 ? a + rank : a)]);
  }
  r.nxgraph->add_node(n.name(), Attributes{{keys::op, "transpose"}, {keys::input, x}, {"axes", axes}, {keys::output_shape, shape}});
  r.nxgraph->add_edge(x, n.name());
}

void import_Pad(MMdnnImporter& r, const IRNode& n) {
  const Attributes& in = r.get_node_from_graph(n, 0);
  const std::string x = r.gen_name(MMdnnImporter::get_dnn_node_input(n, 0));
  const Attributes& pad_rec = r.get_node_from_graph(n, 1);
  const std::string pads = r.gen_name(MMdnnImporter::get_dnn_node_input(n, 1));
  const Value& pv = constant_value(pad_rec, "its paddings", pads);
  if (!pv.is<Tensor>() || pv.as_tensor().ndim() != 2)
    throw TypeError("paddings of " + n.name() + " are not a table of numbers");
  const Tensor& t = pv.as_tensor();
  const int64_t rows = t.shape()[0];
  if (rows < 4 || t.shape()[1] < 2)
    throw IndexError("its paddings " + pads + " are a table of " + std::to_string(rows) + " x " +
                     std::to_string(t.shape()[1]) + "; a pad reads a before and an after amount (2 columns) for "
                     "each of at least 4 axes");
  // Distance between rows in the flat, row-major data. Row i has its before amount at i * cols and
  // its after amount one further; more columns are stepped over.
  const int64_t cols = t.shape()[1];
  IntList head, tail;
  // Consumers read the four NHWC rows; a deeper input keeps every row so no
  // amount is lost.
  for (int64_t i = 0; i < rows; ++i) {
    head.push_back(to_int(t, i * cols, n.name()));
    tail.push_back(to_int(t, i * cols + 1, n.name()));
  }
  IntList shape = output_shape_of(in);
  // Needed before the loop below, which indexes `head` and `tail` by input axis.
  if (rows != static_cast<int64_t>(shape.size()))
    shape_failure(r, n.name(), {x, pads}, "Dimensions of padding and input do not match");
  // The sign is tested once both amounts are in. An extent of 10 with -4 and -6 gives 0 and
  // passes; with -4 and -7 it gives -1 and fails. Growing works the same way: 224 with 3 and 3
  // gives 230.
  for (size_t i = 0; i < shape.size(); ++i) {
    int64_t e = shape[i];
    // A negative extent is no shape: cropping past the whole axis fails the check.
    if (__builtin_add_overflow(e, head[i], &e) || __builtin_add_overflow(e, tail[i], &e) || e < 0)
      shape_failure(r, n.name(), {x, pads}, "Padding leaves an extent below zero");
    shape[i] = e;
  }
  r.nxgraph->add_node(n.name(), Attributes{{keys::op, "pad"},
                                           {keys::input, x},
                                           {"padding", t},
                                           {"head", head},
                                           {"tail", tail},
                                           {"value", int64_t{0}},
                                           {keys::output_shape, shape}});
  r.nxgraph->add_edge(x, n.name());
  r.nxgraph->add_edge(pads, n.name());
}

bool bool_attr(const IRNode& n, const char* key) {
  auto it = n.attr().find(key);
  return it != n.attr().end() && it->second.b();
}

}  // namespace

// When the rank stays the same, one layer takes the node's name. When axes are dropped, the
// reduction is stored as `<name>_<op>` and a reshape behind it takes the node's name, so a lookup
// by that name finds the final shape either way. A mean of [8, 7, 7, 512] over [1, 2] becomes a
// pool of shape [8, 1, 1, 512] and a reshape to [8, 512].
void MMdnnImporter::import_reduce(const IRNode& n, const std::string& op_name) {
  MMdnnImporter& r = *this;
  std::string op = n.op();
  // Going through unsigned char keeps `tolower` defined for bytes above 127, which may be negative
  // as plain char.
  std::transform(op.begin(), op.end(), op.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string suffixed = n.name() + "_" + op;
  const Attributes& in = r.get_node_from_graph(n, 0);
  const std::string x = r.gen_name(MMdnnImporter::get_dnn_node_input(n, 0));
  const Attributes& axes_rec = r.get_node_from_graph(n, 1);
  const std::string axes_name = r.gen_name(MMdnnImporter::get_dnn_node_input(n, 1));
  const IntList input_shape = output_shape_of(in);
  const IntList raw = int_values(constant_value(axes_rec, "its axes", axes_name), n.name());
  const auto rank = static_cast<int64_t>(input_shape.size());
  for (int64_t a : raw)
    if (a <= -rank || a >= rank)
      shape_failure(r, n.name(), {x}, "All items in axes must be in the range (-rank(input), rank(input))");
  if (std::set<int64_t>(raw.begin(), raw.end()).size() != raw.size())
    shape_failure(r, n.name(), {x}, "All items in axes must be unique");
  IntList axes;
  // The uniqueness test above saw the raw numbers, so 1 and -3 on rank 4 get past it. Both become
  // 1 here and are merged.
  for (int64_t a : raw) {
    if (a < 0) a += rank;
    if (std::find(axes.begin(), axes.end(), a) == axes.end()) axes.push_back(a);
  }
  // Sorting serves two later steps: erasing from the highest axis down keeps the lower positions
  // valid, and the pool test compares with exactly {1, 2}, so [2, 1] matches as well.
  std::sort(axes.begin(), axes.end());
  r.nxgraph->remove_node(axes_name);

  const bool keep = bool_attr(n, "keep_dims") || bool_attr(n, "keepdims");
  IntList kept = input_shape;
  for (int64_t a : axes) kept[static_cast<size_t>(a)] = 1;
  IntList reduced = kept;
  if (!keep) {
    reduced = input_shape;
    for (auto it = axes.rbegin(); it != axes.rend(); ++it) reduced.erase(reduced.begin() + *it);
    if (reduced.empty()) reduced = {1};
  }
  // Ranks are compared, not the keep flag: a rank-1 input reduced over its axis gives [1] with or
  // without the flag and needs no reshape.
  const bool reshape_after = reduced.size() != input_shape.size();
  std::string layer = n.name();
  IntList layer_shape = reduced;
  if (reshape_after) {
    layer = suffixed;
    // Two entries take the NHWC form [r0, 1, 1, r1]; other ranks keep the
    // reduced axes as ones, which the reshape behind removes.
    layer_shape = reduced.size() == 2 ? IntList{reduced[0], 1, 1, reduced[1]} : kept;
  }
  // A mean or max over exactly these axes is a pool whose window spans both extents. The axes were
  // checked against the rank, so input_shape[2] exists.
  const bool pool = (op_name == "mean_reduce" || op_name == "max_reduce") && axes == IntList{1, 2};
  if (pool) {
    r.nxgraph->add_node(layer, Attributes{{keys::op, op_name == "mean_reduce" ? "avg_pool" : "max_pool"},
                                          {keys::input, x},
                                          {"size", IntList{1, input_shape[1], input_shape[2], 1}},
                                          {"stride", IntList{1, 1, 1, 1}},
                                          {"dilation", IntList{1, 1, 1, 1}},
                                          {keys::output_shape, layer_shape}});
  } else {
    r.nxgraph->add_node(layer,
                        Attributes{{keys::op, op_name}, {keys::input, x}, {"axes", axes}, {keys::output_shape, layer_shape}});
  }
  r.nxgraph->add_edge(x, layer);
  if (reshape_after) {
    r.nxgraph->add_node(n.name(), reshape_record(layer, reduced));
    r.nxgraph->add_edge(layer, n.name());
  }
}

namespace {

template <const char* Kind>
void reduce(MMdnnImporter& r, const IRNode& n) {
  r.import_reduce(n, Kind);
}
// Named arrays, because a string literal cannot be a template argument.
constexpr char kMean[] = "mean_reduce", kMax[] = "max_reduce", kMin[] = "min_reduce", kProd[] = "prod_reduce",
               kSum[] = "sum_reduce";

// Shapes are known at conversion time, so the operator becomes a constant.
void import_Shape(MMdnnImporter& r, const IRNode& n) {
  const Attributes& in = r.get_node_from_graph(n, 0);
  IntList value = output_shape_of(in);
  const auto rank = static_cast<int64_t>(value.size());
  // The extents are stored as an integer list, which `int_values` returns directly. An input of
  // [1, 224, 224, 3] gives those four numbers with shape [4].
  r.nxgraph->add_node(n.name(), Attributes{{keys::op, "constant"},
                                           {keys::np_tensor, value},
                                           {"shape", IntList{rank}},
                                           {keys::output_shape, IntList{rank}},
                                           {"dtype", DType::Int32}});
}

const HandlerRegistration reg{
    {"Reshape", import_Reshape}, {"Dropout", import_Reshape}, {"Flatten", import_Reshape},
    {"Squeeze", import_Squeeze}, {"Transpose", import_Transpose}, {"Pad", import_Pad},
    {"Mean", reduce<kMean>},     {"Max", reduce<kMax>},           {"Min", reduce<kMin>},
    {"Prod", reduce<kProd>},     {"Sum", reduce<kSum>},           {"Shape", import_Shape},
};

}  // namespace

}  // namespace ovm::mmdnn_frontend
