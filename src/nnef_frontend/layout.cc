// The layout pass: the finished graph goes from NNEF's NCHW order to NHWC, with
// filters in HWIO (or depthwise) order; and the offered edits of the finished graph.
#include <algorithm>
#include <optional>
#include <span>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/console.h"
#include "core/keys.h"
#include "core/layout.h"
#include "core/tensor_ops.h"
#include "core/wiring.h"
#include "nnef_frontend/handlers/elementwise.h"
#include "nnef_frontend/importer.h"
#include "core/text.h"

namespace ovm::nnef_frontend {

namespace {

IntList to_nhwc(const IntList& l) { return convert_format(l, "nchw", "nhwc"); }
IntList to_nchw(const IntList& l) { return convert_format(l, "nhwc", "nchw"); }

const IntList kToNHWC{0, 2, 3, 1};
const IntList kToNCHW{0, 3, 1, 2};

// The NHWC position of the NCHW axis `axis` (negative counts from the end).
int64_t nhwc_axis(int64_t axis, const std::string& layer, std::string_view key) {
  const int64_t a = axis < 0 ? axis + 4 : axis;
  if (a < 0 || a > 3)
    throw ValueError("layer " + shown_name(layer) + ": " + std::string(key) + " " + std::to_string(axis) +
                     " is not an axis of a four-dimensional tensor");
  return kToNCHW[static_cast<size_t>(a)];
}

}  // namespace

void NNEFImporter::convert_variable(Attributes& node) {
  const IntList s = node.at("shape").as_ints("shape");
  if (s.size() != 2 || s[0] != 1) return;
  const Tensor& t = node.at(keys::np_tensor).as_tensor(keys::np_tensor);
  if (t.shape() != s)
    throw ValueError("constant of shape " + int_list_text(s) + " holds an array of shape " + int_list_text(t.shape()));
  Tensor row = t.reshaped({s[1]});
  node.set("shape", IntList{s[1]});
  node.set(keys::np_tensor, row);
  if (node.contains(keys::output_shape)) node.set(keys::output_shape, IntList{s[1]});
}

void NNEFImporter::convert_conv(Attributes& node) {
  const std::string filter_name = node.at(keys::filter).as_string(keys::filter);
  Attributes& filter = nxgraph->attrs(filter_name);
  const Attributes& input = nxgraph->attrs(node.at(keys::input).as_string(keys::input));

  node.set(keys::output_shape, to_nhwc(node.at(keys::output_shape).as_ints(keys::output_shape)));

  // A filter shared by several convolutions is converted once, at its first.
  const bool first_use = converted_filters_.insert(filter_name).second;
  IntList p;
  if (first_use) {
    const IntList s = filter.at("shape").as_ints("shape");
    if (s.size() != 4) throw IndexError("conv filter " + shown_name(filter_name) + " must have four extents, not " +
        int_list_text(s));
    p = {s[2], s[3], s[1], s[0]};
    filter.set("shape", p);
    filter.set(keys::output_shape, p);
    const Tensor& w = filter.at(keys::np_tensor).as_tensor(keys::np_tensor);
    if (w.shape() != s)
      throw ValueError("conv filter " + shown_name(filter_name) + " of shape " + int_list_text(s) +
          " holds an array of shape " +
                       int_list_text(w.shape()));
    filter.set(keys::np_tensor, ops::transpose(w, {2, 3, 1, 0}));
    filter_hwio_[filter_name] = p;
  } else {
    p = filter_hwio_.at(filter_name);
  }

  const IntList in_shape = output_shape_of(input);
  if (in_shape.size() < 4) throw IndexError("conv input must have four extents, not " + int_list_text(in_shape));
  const int64_t c = in_shape[3];
  auto fits = [&p](int64_t channels) { return p[2] == channels || (p[2] == 1 && channels == p[3]); };
  if (!fits(c)) {
    std::string why = "Orvane does not support grouped convolutions that are not depthwise.";
    // The filter would fit the channels of the other layout: the model is most
    // likely channels-first and read as channels-last.
    if (!shape_hint().empty() && fits(in_shape[1]))
      why += " Filter " + filter_name + " fits the input's channel count in channels-first order (" +
             std::to_string(in_shape[1]) + "): " + shape_hint();
    else if (!shape_hint().empty() && node.at("groups").as_int("groups") == 1)
      // An ungrouped NNEF convolution reads channels-first data: read as
      // channels-last, a layer in front of it may have moved the channels elsewhere.
      why += " Filter " + filter_name + " takes " + std::to_string(p[2]) + " input channels, but read as " +
             "channels-last the input " + shown_name(node.at(keys::input).as_string(keys::input)) + " " +
             int_list_text(in_shape) + " has " + std::to_string(c) + ": " + shape_hint();
    throw AssertionError(why);
  }

  const int64_t g = node.at("groups").as_int("groups");
  if (g == 0 || (g == c && g != 1)) {
    if (g == 0) node.set("groups", c);
    if (first_use) {
      const Tensor& w = filter.at(keys::np_tensor).as_tensor(keys::np_tensor);
      const Shape& e = w.shape();
      IntList q{e[0], e[1], e[3], e[2]};
      filter.set(keys::np_tensor, ops::transpose(w, {0, 1, 3, 2}));
      filter.set("shape", q);
      filter.set(keys::output_shape, q);
    }
  }
}

namespace {

// Names with '/' are not valid layer references in the file; '_' stands for it.
void flatten_slashes(Attributes& rec) {
  rec.update_values([](const std::string& key, Value& v) {
    if (key == keys::op || !v.is_string()) return;
    std::string s = v.as_string();
    if (s.find('/') == std::string::npos) return;
    std::replace(s.begin(), s.end(), '/', '_');
    v = Value(std::move(s));
  });
}

// Lists shorter than four entries (two spatial strides, say) stay as they are.
void reorder_key(Attributes& rec, std::string_view key) {
  const IntList& l = rec.at(key).as_ints(key);
  if (l.size() == 4) rec.set(key, to_nhwc(l));
}

// The concatenation axis in NHWC order.
void convert_concat_axis(Attributes& rec) {
  int64_t axis = rec.at("axis").as_int("axis");
  if (axis == 1)
    axis = 3;
  else if (axis > 0)
    axis -= 1;
  rec.set("axis", axis);
}

// The pass over the graph in topological order, with what it learns on the way:
// the NCHW-to-NHWC transposes it removes and the layers behind them, whose data
// is NHWC already.
class LayoutPass {
 public:
  LayoutPass(LayerGraph& g, const std::vector<std::string>& outputs, bool channels_first)
      : g_(g), outputs_(outputs.begin(), outputs.end()), channels_first_(channels_first) {}

  // Marks a layer whose four-dimensional data the pass has put in NHWC order.
  void mark_nhwc(const std::string& name) { nhwc_order_.insert(name); }

  // A channels-first model's transpose keeps its meaning: its permutation is
  // taken over into NHWC on both sides, like every other axis list.
  void convert_transpose(const std::string& name, Attributes& rec) {
    const IntList os = rec.at(keys::output_shape).as_ints(keys::output_shape);
    const IntList axes = rec.at("axes").as_ints("axes");
    if (os.size() != 4 || axes.size() != 4) return;
    IntList remapped;
    for (size_t i = 0; i < 4; ++i) remapped.push_back(nhwc_axis(axes[static_cast<size_t>(kToNHWC[i])], name, "axes"));
    rec.set("axes", remapped);
    rec.set(keys::output_shape, to_nhwc(os));
    mark_nhwc(name);
  }

  // A transpose to NHWC is dropped: its readers read its input instead. At a
  // model output the input takes the output's name; whoever read either name
  // keeps reading the same data under the new one.
  void drop_transpose(const std::string& name, const Attributes& rec) {
    if (rec.at("axes").as_ints("axes") != kToNHWC) {
      // It moves the model's own axes: its input must hold them in the model's order.
      const Value* in = rec.find(keys::input);
      if (in && in->is_string() && g_.has_node(in->as_string()) && !source_order(in->as_string()))
        refuse(name, in->as_string());
      return;
    }
    const std::string input = rec.at(keys::input).as_string(keys::input);
    if (!source_order_kept(input)) {
      // Its input holds the model's own order (an input read as stored, say): the
      // transpose really moves the axes, and what reads it gets them moved.
      nhwc_.insert(name);
      return;
    }
    if (outputs_.count(name)) {
      std::vector<std::string> consumers = g_.successors(name);
      g_.remove_node(name);
      for (const std::string& c : g_.successors(input)) repoint_references(g_.attrs(c), input, name);
      g_.relabel(input, name);
      renamed_[input] = name;
      for (const std::string& c : consumers)
        if (g_.has_node(c)) g_.add_edge(name, c);
      return;
    }
    nhwc_.insert(name);
    remove_.push_back(name);
    for (const std::string& c : g_.successors(name)) {
      repoint_references(g_.attrs(c), name, input);
      add_edges_.emplace_back(input, c);
    }
  }

  // A four-dimensional layer gets its extents and its axis-wise attributes in
  // NHWC order, unless it reads a dropped transpose's data, which is NHWC
  // already (and so is its own).
  void convert_layer(const std::string& name, Attributes& rec, const std::string& op) {
    static const std::set<std::string, std::less<>> size_ops{"avg_pool", "local_response_normalization", "max_pool",
                                                             "max_pool_with_index"};
    static const std::set<std::string, std::less<>> stride_ops{"avg_pool", "conv", "deconv", "max_pool",
                                                               "max_pool_with_index", "planewise_conv",
                                                               "separable_conv"};

    if (channels_first_ && op == "reshape") {
      convert_reshape(name);
      return;
    }
    if (channels_first_ && op == "matmul") {
      convert_matmul(name);
      return;
    }
    const IntList os = rec.at(keys::output_shape).as_ints(keys::output_shape);
    if (!channels_first_ && op == "reshape") {
      check_reshape(name, rec, os);
      if (os.size() != 4) return;
    }
    if (os.size() != 4) {
      // Below four dimensions nothing is reordered: a four-dimensional input
      // must hold the model's own order.
      if (!channels_first_)
        for (const std::string& p : data_inputs(name))
          if (!source_order(p)) refuse(name, p);
      return;
    }
    if (reads_nhwc(name)) {
      if (!channels_first_)
        for (const std::string& p : data_inputs(name))
          if (!source_order(p)) refuse(name, p);
      nhwc_.insert(name);
      return;
    }
    if (!channels_first_ && op != "reshape") {
      // Put in NHWC order, the layer must read NHWC data: a four-dimensional
      // input in the model's own order, or a smaller one that it widens.
      const bool broadcast = !broadcast_operands(op).empty();
      for (const std::string& p : data_inputs(name)) {
        if (nhwc_order_.count(p) || same_order_either_layout(shape_of(p))) continue;
        if (shape_of(p).size() == 4 || (!broadcast && !same_order_either_layout(os))) refuse(name, p);
      }
    }
    const IntList converted = to_nhwc(os);
    rec.set(keys::output_shape, converted);
    if (op == "concat") convert_concat_axis(rec);
    if (rec.contains("shape")) rec.set("shape", converted);
    if (size_ops.count(op)) reorder_key(rec, "size");
    if (stride_ops.count(op)) reorder_key(rec, "stride");
    if (op == "slice" && rec.at("begin").as_ints("begin").size() == 4) {
      rec.set("begin", to_nhwc(rec.at("begin").as_ints()));
      reorder_key(rec, "end");
    }
    if (op == "softmax") {
      IntList axes;
      for (int64_t a : rec.at("axes").as_ints("axes")) axes.push_back(nhwc_axis(a, name, "axes"));
      std::sort(axes.begin(), axes.end());
      rec.set("axes", axes);
    }
    for (const char* key : broadcast_operands(op)) convert_constant_operand(rec.at(key).as_string(key));
    if (!channels_first_) check_constant_operands(name, rec, op, os);
    // A stored piece of a concatenation is joined to NHWC data: it takes that order too.
    if (const Value* values = op == "concat" ? rec.find(keys::values) : nullptr; values && values->is<StringList>())
      for (const std::string& v : values->as_strings()) convert_constant_operand(v);
    mark_nhwc(name);
  }

  // Read as channels-last, a layer put in NHWC order holds the model's
  // channels-first data channels-last, and the file reads a constant operand of
  // fewer axes at the last axis of that data. A constant that does not broadcast
  // so makes a layer no file computes, and one that does but lands on other axes
  // of the model's data than NNEF reads it on computes other numbers: the first
  // such layer is refused, with its shapes, how NNEF reads the constant against
  // the model's data (`source`), and the other layout where it reads it so.
  void check_constant_operands(const std::string& name, const Attributes& rec, const std::string& op,
                               const IntList& source) {
    const std::span<const char* const> keys = broadcast_operands(op);
    // The file holds neither half of a clamp: its refusal names the clamp.
    if (keys.size() != 2 || op == "min" || op == "max" || !broadcast_refusal_.first.empty()) return;
    const Value* refs[2] = {rec.find(keys[0]), rec.find(keys[1])};
    if (!refs[0] || !refs[1] || !refs[0]->is_string() || !refs[1]->is_string()) return;
    const std::string names[2] = {refs[0]->as_string(), refs[1]->as_string()};
    for (int k = 0; k < 2; ++k) {
      const std::string& c = names[k];
      const IntList& cs = shape_of(c);
      const IntList& data = shape_of(names[1 - k]);
      // Data in the model's own order is refused for its order.
      if (g_.attrs(c).required_op() != "constant" || cs.empty() || cs.size() >= 4 || data.size() != 4 ||
          !nhwc_order_.count(names[1 - k]))
        continue;
      // NNEF pads the shorter shape with trailing unit extents; a one-axis
      // constant of the channel count is read per channel, in both layouts.
      IntList nnef(4, 1);
      if (cs.size() == 1 && cs[0] == source[1])
        nnef[1] = cs[0];
      else
        std::copy(cs.begin(), cs.end(), nnef.begin());
      // Where the file's reading puts the constant's extents among the model's axes.
      IntList in_file(4, 1);
      const size_t skip = 4 - cs.size();
      for (size_t j = 0; j < cs.size(); ++j) in_file[static_cast<size_t>(kToNHWC[skip + j])] = cs[j];
      const bool broadcasts = ops::broadcast_shape_if(data, cs).has_value();
      if (broadcasts && in_file == nnef) continue;
      std::string cause =
          broadcasts
              ? op + " " + shown_name(name) + " reads the constant " + shown_name(c) + " of shape " +
                    int_list_text(cs) + " at the last axis of its data " + int_list_text(data) +
                    " in the channels-last layout, where 4-D data holds its channels last: that data is the model's "
                    "channels-first " + int_list_text(source) + ", which takes the constant as " +
                    int_list_text(in_file) + ", where NNEF reads " + shown_name(c) + " as " + int_list_text(nnef)
              : std::string(op == "prelu" ? "Data and slopes of prelu" : "Binary operands") +
                    " could not be broadcast together with shapes " + int_list_text(shape_of(names[0])) + ", " +
                    int_list_text(shape_of(names[1])) +
                    " in the channels-last layout, where 4-D data holds its channels last: " + op + " " +
                    shown_name(name) + " reads the model's channels-first data " + int_list_text(source) +
                    " channels-last, and the constant " + shown_name(c) + " at its last axis; NNEF reads " +
                    shown_name(c) + " as " + int_list_text(nnef);
      const std::optional<IntList> nnef_result = ops::broadcast_shape_if(source, nnef);
      if (nnef_result == source)
        cause += ", as the channels-first layout does (" + hint_ + ")";
      else if (nnef_result && (*nnef_result)[0] != source[0])
        cause += ", along the batch axis, which the converter does not take: state the constant with as many "
                 "axes as the data, 1 on the batch axis";
      else if (nnef_result)
        cause += ", which gives " + int_list_text(*nnef_result) + ", not the layer's shape";
      broadcast_refusal_ = {name, cause};
      return;
    }
  }

  // The first layer whose constant operand the file cannot read as NNEF does,
  // and the cause.
  std::pair<std::string, std::string> broadcast_refusal_;

  // Removes the dropped transposes and joins their inputs to their readers. An
  // edge whose end was itself a removed transpose would bring back a bare layer.
  void finish() {
    g_.remove_nodes_from(remove_);
    for (const auto& [u, v] : add_edges_)
      if (g_.has_node(u) && g_.has_node(v)) g_.add_edge(u, v);
  }

  // The name a layer has after the pass: a layer that gave its name to a
  // transpose, or took an output's, goes on under the other name.
  std::string current_name(std::string name) const {
    for (size_t steps = 0; steps <= renamed_.size(); ++steps) {
      auto it = renamed_.find(name);
      if (it == renamed_.end()) break;
      name = it->second;
    }
    return name;
  }

 private:
  // A reshape of a channels-first model regroups the elements in NCHW order. Its
  // 4-D input is put back into NCHW before it and its 4-D result into NHWC after
  // it, so what follows (a linear layer, say) sees the source's order; where
  // both orders agree (one channel, or a 1x1 image) the reshape works on the
  // NHWC data directly. The layers it adds come after the walk's order and are
  // not visited; its producers have been, so their order is known.
  void convert_reshape(const std::string& name) {
    Attributes& rec = g_.attrs(name);
    const IntList out = rec.at(keys::output_shape).as_ints(keys::output_shape);
    const std::string input = rec.at(keys::input).as_string(keys::input);
    const IntList in_shape = NNEFImporter::output_shape_of(g_.attrs(input));
    const bool input_nhwc = in_shape.size() == 4 && nhwc_order_.count(input);
    const IntList source_in = input_nhwc ? to_nchw(in_shape) : in_shape;
    if (input_nhwc && out == source_in) {  // the same shape: nothing moves
      set_shape(rec, to_nhwc(out));
      mark_nhwc(name);
      return;
    }
    const bool before = input_nhwc && !same_order_either_layout(source_in);
    const bool after = out.size() == 4 && !same_order_either_layout(out);
    if (out.size() == 4 && !after) {
      set_shape(rec, to_nhwc(out));
      mark_nhwc(name);
    }
    if (!before && !after) return;
    std::string reshape = name;
    if (after) {
      reshape = move_aside(name);
      transpose_back(name, reshape, out);
    }
    if (before) transpose_before(reshape, keys::input, input, source_in, reshape + "_input_nchw");
  }

  // The layer `name` moves to a new name, which it returns, to leave its own to a
  // transpose back to NHWC (transpose_back): its readers, and the output list when
  // it is an output, then go on naming the NHWC result.
  std::string move_aside(const std::string& name) {
    const std::string moved = g_.unique_name(name + "_nchw");
    g_.relabel(name, moved);
    renamed_[name] = moved;
    return moved;
  }

  // The transpose to NHWC of what the layer `moved` (of source shape `out`)
  // computes, under the name the layer left.
  void transpose_back(const std::string& name, const std::string& moved, const IntList& out) {
    g_.add_node(name, Attributes{{keys::op, "transpose"},
                                 {keys::input, moved},
                                 {"axes", kToNHWC},
                                 {keys::output_shape, to_nhwc(out)}});
    rewire_out_edges(g_, moved, name);
    g_.add_edge(moved, name);
    mark_nhwc(name);
  }

  // What `layer` reads under `key` from `operand` goes through a transpose back
  // to NCHW (source shape `nchw`), named from `base`.
  void transpose_before(const std::string& layer, const char* key, const std::string& operand, const IntList& nchw,
                        const std::string& base) {
    const std::string t = g_.unique_name(base);
    g_.add_node(t, Attributes{{keys::op, "transpose"},
                              {keys::input, operand},
                              {"axes", kToNCHW},
                              {keys::output_shape, nchw}});
    g_.add_edge(operand, t);
    repoint_key(g_, g_.find(layer), key, t);
  }

  // --- the default layout's checks ---------------------------------------------
  //
  // Read as channels-last, a layer keeps the model's data order when it reads a
  // model input or what an NHWC transpose made, and turns to NHWC order when the
  // pass reorders its shape. A layer that reads data in the other order than its
  // conversion assumes computes something else, whatever the shapes say: it is
  // refused, naming where the model shows its layout when it does.

  // The stated shape; none when the layer states none.
  const IntList& shape_of(const std::string& name) const {
    static const IntList none;
    const Value* v = g_.attrs(name).find(keys::output_shape);
    return v && v->is<IntList>() ? v->as_ints() : none;
  }

  // The shape in the model's own axis order.
  IntList source_shape(const std::string& name) const {
    const IntList& s = shape_of(name);
    return nhwc_order_.count(name) && s.size() == 4 ? to_nchw(s) : s;
  }

  // Whether the layer's data lists its elements in the model's own order.
  bool source_order(const std::string& name) const {
    return !nhwc_order_.count(name) || same_order_either_layout(source_shape(name));
  }

  // Whether the layer's data is in NHWC order, or in an order both layouts share.
  bool source_order_kept(const std::string& name) const {
    return nhwc_order_.count(name) || same_order_either_layout(shape_of(name));
  }

  // The producers whose data the layer reads; constants are laid out for their
  // readers.
  std::vector<std::string> data_inputs(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& p : g_.predecessors(name)) {
      const Value* op = g_.attrs(p).find(keys::op);
      if (op && op->is_string() && op->as_string() != "constant" && !shape_of(p).empty()) out.push_back(p);
    }
    return out;
  }

  // A reshape regroups elements in the order its input holds them: its result is
  // right where that order and the one the pass states for the result agree.
  void check_reshape(const std::string& name, const Attributes& rec, const IntList& out) {
    // Behind a dropped transpose to NHWC it reads the model's own order, and stays in it.
    if (reads_nhwc(name)) return;
    const Value* ref = rec.find(keys::input);
    if (!ref || !ref->is_string() || !g_.has_node(ref->as_string()) || shape_of(ref->as_string()).empty()) return;
    const std::string& input = ref->as_string();
    const IntList in = source_shape(input);
    const bool in_nhwc = nhwc_order_.count(input) && !same_order_either_layout(in);
    if (out.size() != 4) {
      if (in_nhwc) refuse(name, input);
      return;
    }
    // Batch and channels kept: NHWC data regroups its image alone.
    if (in_nhwc && in[0] == out[0] && in[1] == out[1]) return;
    if (!in_nhwc && same_order_either_layout(out)) return;
    refuse(name, input);
  }

  void refuse(const std::string& name, const std::string& input) {
    if (!check_order_ || !refusal_.empty()) return;
    const std::string layer = "layer " + shown_name(name) + " (" + std::string(g_.attrs(name).required_op()) + ")";
    std::string why = nhwc_order_.count(input)
                          ? layer + " works in the model's own order, but its input " + shown_name(input) +
                              " holds channels-last data"
                          : layer + " is converted to channels-last order, but its input " + shown_name(input) +
                                " holds the model's own order";
    refusal_ = why + "; the file would not compute what the model does (" + hint_ + ")";
  }

 public:
  // The convolutions' inputs as the model names them, before a transpose in
  // front of one was dropped.
  const std::unordered_map<std::string, std::string>* conv_inputs_ = nullptr;
  // What to change, with where the model shows that it is channels-first.
  std::string hint_;
  // Whether the default layout's checks run.
  bool check_order_ = false;
  // The first layer found reading data in the other order, with the cause.
  std::string refusal_;

  // A convolution reads NHWC data: data the pass put in NHWC order, or, where a
  // transpose to NCHW in front was dropped, that transpose's input as it was.
  void check_conv(const std::string& name, const Attributes& rec) {
    if (channels_first_ || !conv_inputs_) return;
    auto it = conv_inputs_->find(name);
    if (it == conv_inputs_->end()) return;
    const Value* ref = rec.find(keys::input);
    if (!ref || !ref->is_string() || !g_.has_node(ref->as_string()) || shape_of(ref->as_string()).size() != 4) return;
    const std::string& input = ref->as_string();
    const bool dropped = it->second != input;
    if (dropped ? !source_order(input) : !source_order_kept(input)) refuse(name, input);
  }

 private:
  // A 4-D product multiplies over the last two axes of the source's NCHW order:
  // its channels-last operands go back to that order before it, and its result
  // comes out channels-last after it, as around a reshape. A constant operand
  // still holds the source's order.
  void convert_matmul(const std::string& name) {
    const IntList out = g_.attrs(name).at(keys::output_shape).as_ints(keys::output_shape);
    if (out.size() != 4) return;
    const std::string product = move_aside(name);
    for (const char* key : {keys::A, keys::B}) {
      const std::string operand = g_.attrs(product).at(key).as_string(key);
      const IntList shape = NNEFImporter::output_shape_of(g_.attrs(operand));
      if (shape.size() == 4 && nhwc_order_.count(operand))
        transpose_before(product, key, operand, to_nchw(shape), product + "_" + key + "_nchw");
    }
    transpose_back(name, product, out);
  }

  static void set_shape(Attributes& rec, const IntList& shape) {
    rec.set(keys::output_shape, shape);
    if (rec.contains("shape")) rec.set("shape", shape);
  }

  bool reads_nhwc(const std::string& name) const {
    for (const std::string& p : g_.predecessors(name))
      if (nhwc_.count(p)) return true;
    return false;
  }

  // A four-dimensional constant operand of a binary layer; one shared by several
  // binary layers is reordered once.
  void convert_constant_operand(const std::string& operand) {
    Attributes& c = g_.attrs(operand);
    if (c.required_op() != "constant") return;
    const IntList cs = c.at(keys::output_shape).as_ints(keys::output_shape);
    if (cs.size() != 4 || converted_constants_.count(operand)) return;
    const Tensor& t = c.at(keys::np_tensor).as_tensor(keys::np_tensor);
    if (t.shape() != cs)
      throw ValueError("constant " + operand + " of shape " + int_list_text(cs) + " holds an array of shape " +
                       int_list_text(t.shape()));
    c.set(keys::np_tensor, ops::transpose(t, kToNHWC));
    c.set(keys::output_shape, to_nhwc(cs));
    converted_constants_.insert(operand);
  }

  LayerGraph& g_;
  const std::unordered_set<std::string> outputs_;
  std::unordered_set<std::string> nhwc_;
  std::vector<std::string> remove_;
  std::vector<std::pair<std::string, std::string>> add_edges_;
  std::unordered_set<std::string> converted_constants_;
  std::unordered_map<std::string, std::string> renamed_;
  const bool channels_first_;
  // Layers whose 4-D data is in NHWC order.
  std::unordered_set<std::string> nhwc_order_;
};

}  // namespace

void NNEFImporter::convert_operations() {
  converted_filters_.clear();
  filter_hwio_.clear();
  // A channels-first model keeps its meaning whole: its transposes are
  // converted, not dropped, and its reshapes regroup elements in NCHW order.
  const bool channels_first = nnef_format == "nchw";
  LayoutPass pass(*nxgraph, graph.outputs, channels_first);
  // What each convolution reads in the model, before its handler dropped a
  // transpose in front.
  std::unordered_map<std::string, std::string> conv_inputs;
  for (const Operation& op : graph.operations) {
    if (op.name != "conv" && op.name != "box") continue;
    const auto out = std::find_if(op.outputs.begin(), op.outputs.end(), [](const auto& kv) { return kv.first == "output"; });
    const auto in = std::find_if(op.inputs.begin(), op.inputs.end(), [](const auto& kv) { return kv.first == "input"; });
    if (out == op.outputs.end() || in == op.inputs.end() || !out->second.is_identifier() || !in->second.is_identifier())
      continue;
    std::string source = in->second.s;
    std::replace(source.begin(), source.end(), '/', '_');
    conv_inputs.emplace(out->second.s, std::move(source));
  }
  pass.conv_inputs_ = &conv_inputs;
  if (!channels_first) pass.hint_ = shape_hint();
  // A stand-in computes nothing to judge: the conversion names its operation.
  pass.check_order_ = !channels_first && stand_ins.empty();
  for (const std::string& name : nxgraph->topological_sort()) {
    if (!nxgraph->has_node(name)) continue;  // an output transpose removed on the way
    Attributes& rec = nxgraph->attrs(name);
    flatten_slashes(rec);
    const std::string op(rec.required_op());
    if (op == "transpose") {
      if (channels_first)
        pass.convert_transpose(name, rec);
      else
        pass.drop_transpose(name, rec);
    } else if (op == "external") {
      if (convert_external(rec)) pass.mark_nhwc(name);
    } else if (op == "constant") {
      convert_variable(rec);
    } else if (op == "conv") {
      convert_conv(rec);
      pass.check_conv(name, rec);
      pass.mark_nhwc(name);
    } else {
      pass.convert_layer(name, rec, op);
    }
  }
  pass.finish();
  // A stand-in computes nothing to judge: the conversion names its operation.
  if (const auto& [layer, cause] = pass.broadcast_refusal_; !layer.empty() && stand_ins.empty())
    throw ShapeCheckError(nxgraph, pass.current_name(layer), cause);
  // A stand-in renamed on the way is still a stand-in: the conversion names it.
  for (auto& stand_in : stand_ins) stand_in.second = pass.current_name(stand_in.second);
  for (auto& note : layer_notes) note.first = pass.current_name(note.first);
  layout_refusal = pass.refusal_;
}

// Where the model shows plainly that its data is channels-first: a transpose to
// NCHW right after a four-dimensional input, or a convolution of such an input
// itself (an NNEF convolution is channels-first).
std::string NNEFImporter::layout_evidence() const {
  std::unordered_set<std::string> inputs;
  auto arg = [](const ArgMap& m, std::string_view key) -> const Arg* {
    for (const auto& [k, v] : m)
      if (k == key) return &v;
    return nullptr;
  };
  for (const Operation& op : graph.operations) {
    const Arg* out = arg(op.outputs, "output");
    if (!out || !out->is_identifier()) continue;
    if (op.name == "external") {
      const Arg* shape = op.attrib("shape");
      if (shape && shape->kind == Arg::Kind::List && shape->items.size() == 4) inputs.insert(out->s);
      continue;
    }
    const Arg* in = arg(op.inputs, "input");
    if (!in || !in->is_identifier() || !inputs.count(in->s)) continue;
    const Arg* axes = op.attrib("axes");
    if (op.name == "transpose" && axes && axes->kind == Arg::Kind::List && axes->items.size() == 4) {
      IntList a;
      for (const Arg& item : axes->items) a.push_back(item.kind == Arg::Kind::Int ? item.i : -1);
      if (a == kToNCHW) return "transpose " + out->s + " turns the channels-last input " + shown_name(in->s) +
          " channels-first";
    }
    if (op.name == "conv") return "conv " + out->s + " reads the input " + shown_name(in->s) +
        " as channels-first data";
  }
  return {};
}

bool NNEFImporter::convert_external(Attributes& node) const {
  if (node.at(keys::output_shape).as_ints(keys::output_shape).size() != 4 || nnef_format != "nchw") return false;
  node.set(keys::output_shape, to_nhwc(node.at(keys::output_shape).as_ints()));
  return true;
}

// --- offered edits ------------------------------------------------------------------

std::pair<NNEFImporter::NameMap, NNEFImporter::NameMap> NNEFImporter::relabel_input_output() {
  auto make_map = [](const std::vector<std::string>& names, const std::string& base) {
    NameMap map;
    for (size_t k = 0; k < names.size(); ++k)
      map.emplace_back(names[k], names.size() == 1 ? base : base + std::to_string(k + 1));
    return map;
  };
  auto apply = [this](const NameMap& map) {
    std::unordered_set<std::string> old_names;
    for (const auto& [from, to] : map) {
      if (!nxgraph->has_node(from)) throw KeyError("'" + shown_name(from) + "'");
      old_names.insert(from);
    }
    // A new name already held by a layer that is not being renamed would merge two layers.
    for (const auto& [from, to] : map)
      if (nxgraph->has_node(to) && !old_names.count(to))
        throw ValueError("cannot relabel " + from + " to " + to + ": a layer of that name exists");
    nxgraph->relabel_nodes(map);
  };
  NameMap inputs = make_map(graph.inputs, "input");
  apply(inputs);
  NameMap outputs = make_map(graph.outputs, "output");
  if (outputs.size() != 1)
    for (const auto& [from, to] : outputs) console::print("Output node '" + shown_name(from) + "' relabelled to '" +
        shown_name(to) + "'");
  apply(outputs);
  return {inputs, outputs};
}

void NNEFImporter::matmul_transpose(const std::string& reshape_name) {
  Attributes& rec = nxgraph->attrs(reshape_name);
  const std::string input = rec.at(keys::input).as_string(keys::input);
  const IntList shape = output_shape_of(nxgraph->attrs(input));
  if (shape.size() != 4) return;
  const std::string t = reshape_name + "_tr";
  if (nxgraph->has_node(t)) throw ValueError("cannot add the transpose " + t + ": a layer of that name exists");
  if (!nxgraph->has_edge(input, reshape_name))
    throw GraphError("The edge " + input + "-" + reshape_name + " not in graph.");
  nxgraph->add_node(t, Attributes{{keys::op, "transpose"}, {keys::input, input}, {"axes", IntList{0, 3, 1, 2}},
                                  {keys::output_shape, shape}});
  nxgraph->attrs(reshape_name).set(keys::input, t);
  nxgraph->remove_edge(input, reshape_name);
  nxgraph->add_edge(input, t);
  nxgraph->add_edge(t, reshape_name);
}

}  // namespace ovm::nnef_frontend
