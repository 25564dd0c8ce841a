// Model inputs and the layers a small CNN is made of: convolution, batch
// normalization, pooling, fully connected, concatenation, n-ary sum, softmax.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/bounded_alloc.h"
#include "core/console.h"
#include "core/keys.h"
#include "core/text.h"
#include "mmdnn_frontend/dispatch.h"
#include "mmdnn_frontend/handlers/layers.h"

namespace ovm::mmdnn_frontend {

namespace {

using namespace layers;

// Builds the graph's layers for the operators of a small CNN, one handler for each operator. A
// handler typically resolves its input record first, because that may import the producer on
// demand and settle its final name, then reads extents from the record's output_shape. Parameters
// come from the stored weights after a shape check, or are made up when the node has none, and
// become weight layers of their own. The operator's layer follows, naming its inputs in its
// record, and then the edges. Where an operator becomes several layers, the last one carries the
// node's name, so consumers find the result under it.
void import_DataInput(MMdnnImporter& r, const IRNode& n) {
  // Listed before the shape is read, so a failing input still stands in the
  // list; an input imported on demand and again in its turn is listed once.
  if (std::find(r.input_nodes.begin(), r.input_nodes.end(), n.name()) == r.input_nodes.end())
    r.input_nodes.push_back(n.name());
  IntList shape = r.get_output_shape(n, 0);
  r.nxgraph->add_node(n.name(), Attributes{{keys::op, "external"}, {"shape", shape}, {keys::output_shape, shape}});
}

// Spreads a [kh, kw, cin, cout] kernel over its dilated window, zeros between
// the taps, so the engine can run it as an ordinary convolution.
Tensor pad_kernel_hwio(const Tensor& kernel, int64_t dh, int64_t dw, const std::string& node_name) {
  // The checks run before any extent is used: the code below indexes four extents and turns their
  // products into byte offsets.
  if (kernel.ndim() != 4)
    throw ValueError("node " + shown_name(node_name) + ": a dilated filter must have 4 extents");
  if (dh < 1 || dw < 1) throw ValueError("node " + shown_name(node_name) + ": dilation factors must be positive");
  // The taps are moved as raw bytes, which works for numeric elements but not for strings.
  if (kernel.dtype() == DType::String) throw TypeError("node " + shown_name(node_name) + ": filter is not numeric");
  const Shape& s = kernel.shape();
  for (int64_t d : s)
    if (d < 0) throw ValueError("node " + shown_name(node_name) + ": bad filter extents");
  // (taps - 1) * factor + 1, refused where a damaged factor overflows it.
  const auto spread = [&](int64_t taps, int64_t factor) {
    // Three taps at factor 2 give (3 - 1) * 2 + 1 = 5. An extent of 0 taps stays 0, where the
    // formula would give 1 - factor.
    int64_t e = 0;
    if (taps != 0 && (__builtin_mul_overflow(taps - 1, factor, &e) || __builtin_add_overflow(e, 1, &e)))
      throw ValueError("node " + shown_name(node_name) + ": dilation factor " + std::to_string(factor) +
          " is out of range");
    return e;
  };
  const int64_t kh = spread(s[0], dh);
  const int64_t kw = spread(s[1], dw);
  const Shape out_shape{kh, kw, s[2], s[3]};
  // The spread shape can be far larger than the stored kernel, so its element count is checked
  // before memory is taken for it.
  checked_numel(out_shape, node_name);
  Tensor out = Tensor::zeros(kernel.dtype(), out_shape);
  // Bytes of one spatial tap with all its channel pairs. These are the two innermost extents, so
  // they lie together and move in one copy: a float32 kernel of [3, 3, 16, 32] has cells of 16 *
  // 32 * 4 = 2048 bytes.
  const size_t cell = static_cast<size_t>(s[2] * s[3]) * dtype_size(kernel.dtype());
  const auto* src = static_cast<const unsigned char*>(kernel.data());
  auto* dst = static_cast<unsigned char*>(out.mutable_data());
  // Tap (i, j) moves to row i * dh and column j * dw of the wider grid. For a 3x3 kernel at factor
  // 2, kw is 5, so tap (1, 2) goes from cell 1 * 3 + 2 = 5 to cell 1 * 2 * 5 + 2 * 2 = 14. The
  // cells between keep the zeros they were made with.
  for (int64_t i = 0; i < s[0]; ++i)
    for (int64_t j = 0; j < s[1]; ++j)
      std::memcpy(dst + static_cast<size_t>(i * dh * kw + j * dw) * cell,
                  src + static_cast<size_t>(i * s[1] + j) * cell, cell);
  return out;
}

// The window attributes of a convolution or pooling node, checked where they are
// read: the writer takes them as they stand. `pads` holds a begin and an end
// value for each of the four NHWC axes, `strides` one value per axis.
void check_window(const std::string& name, const IntList& pads, const IntList& strides, const IntList& dilations,
                  const IntList& out_shape) {
  const std::string at = "node " + shown_name(name) + ": ";
  // An empty list is accepted and means no padding; a partial list could not be split into begin
  // and end halves.
  if (!pads.empty() && pads.size() != 8)
    throw ValueError(at + "\"pads\" has " + std::to_string(pads.size()) +
                     " entries; it needs 8, a begin and an end value for each of the four axes");
  for (int64_t p : pads)
    if (p < 0) throw ValueError(at + "\"pads\" must not be negative, not " + std::to_string(p));
  if (strides.size() != 4)
    throw ValueError(at + "\"strides\" has " + std::to_string(strides.size()) + " entries; it needs 4, one for each axis");
  for (int64_t v : strides)
    if (v < 1) throw ValueError(at + "\"strides\" must be positive, not " + std::to_string(v));
  // An empty list passes this loop, which is how pooling calls the check.
  for (int64_t v : dilations)
    if (v < 1) throw ValueError(at + "\"dilations\" must be positive, not " + std::to_string(v));
  // The lower bounds were tested above, list by list; this applies the shared upper bound, and the
  // key in each pair lets the message name the attribute at fault.
  for (const auto& [key, values] :
       {std::pair{"pads", &pads}, std::pair{"strides", &strides}, std::pair{"dilations", &dilations}})
    for (int64_t v : *values)
      if (v > kMaxWindowValue)
        throw ValueError(at + "\"" + key + "\" holds " + std::to_string(v) + ", more than a layer can hold (" +
                         std::to_string(kMaxWindowValue) + ")");
  // This must precede the loop below, which takes indexes 1 and 2 to be height and width.
  if (out_shape.size() != 4)
    throw ValueError(at + "the output shape " + int_list_text(out_shape) + " has " + std::to_string(out_shape.size()) +
                     " entries; a convolution or pooling layer needs 4 (NHWC)");
  // Covers indexes 1 and 2 of the four. The batch and channel extents are not judged here.
  for (size_t i = 1; i + 1 < out_shape.size(); ++i)
    if (out_shape[i] < 1)
      throw ValueError(at + "the output extent " + std::to_string(out_shape[i]) + " along axis " + std::to_string(i) +
                       " is below 1; check \"pads\", \"strides\" and \"kernel_shape\"");
  // The size is counted in float32 elements of 4 bytes, so 2 GiB corresponds to 536870912
  // elements.
  if (exceeds_model_tensor_bound(DType::Float32, out_shape))
    throw ValueError(at + "the output of shape " + int_list_text(out_shape) +
                     " would be larger than the 2 GiB one tensor can hold");
}

// Adds the filter layer, an optional bias layer and the convolution. The filter layer is added
// early, since the kernel_shape comparison and the dilation step both work on its record in the
// graph.
void import_Conv(MMdnnImporter& r, const IRNode& n) {
  const std::string name = n.name();
  const IntList pads = attr_ints(n, "pads");
  const IntList out_shape = r.get_output_shape(n, 0);
  const bool use_bias = attr_b(n, "use_bias");

  Tensor filter, bias;
  const NodeWeights* w = r.node_weights(name);
  if (!w) {
    // The made-up filter takes its extents from kernel_shape, the one place that gives them when
    // no weights are stored.
    filter = random_sample(attr_ints(n, "kernel_shape"), name, "weights");
    if (use_bias) {
      if (out_shape.size() < 4)
        throw IndexError("the output shape " + int_list_text(out_shape) + " has " + std::to_string(out_shape.size()) +
                         " extents, so it gives no channel count (extent 3) for the bias made in place of stored "
                         "weights; a convolution's output has 4 (NHWC)");
      // The row form [1, channels] is the one checked_vector also accepts for a stored bias when
      // its last argument is true.
      bias = random_sample({1, out_shape[3]}, name, "bias");
    }
  }

  const Attributes& in_rec = r.get_node_from_graph(n, 0);
  std::string input = r.gen_name(r.get_dnn_node_input(n, 0));
  const std::string filter_name = name + "_filter";
  // A stored filter is [kh, kw, in channels, out channels]; its bias one value per out channel.
  const int64_t out_channels = out_shape.size() == 4 ? out_shape[3] : -1;
  if (w) {
    const Value* in_shape = in_rec.find(keys::output_shape);
    // An input whose shape is not a list of 4 extents gives -1, which checked_weight takes as any
    // extent, so the channel test is dropped rather than failed.
    const int64_t in_channels =
        in_shape && in_shape->is<IntList>() && in_shape->as_ints().size() == 4 ? in_shape->as_ints()[3] : -1;
    filter = checked_weight(*w, name, "weights", {-1, -1, in_channels, out_channels});
    // Without a known output channel count the bias is held to having one extent of any length.
    // With 32 output channels it must be [32] or [1, 32].
    if (use_bias)
      bias = out_channels < 0 ? checked_weight(*w, name, "bias", {-1})
                              : checked_vector(*w, name, "bias", out_channels, true);
  }
  r.add_weight(filter_name, filter, name);

  // Keeps height and width of the four NHWC entries: [1, 2, 2, 1] becomes [2, 2]. A list of the
  // wrong length is cut without complaint here and refused by check_window further down.
  const IntList stride = slice(attr_ints(n, "strides"), 1, 3);
  // Dilations are given for the four NHWC axes, or not at all: a shorter list
  // leaves the width factor, or both, unsaid. The reader core says which file
  // and node.
  const size_t dilations_given = attr_ints(n, "dilations").size();
  if (dilations_given != 0 && dilations_given != 4)
    throw ValueError("\"dilations\" has " + std::to_string(dilations_given) +
                     (dilations_given == 1 ? " entry" : " entries") +
                     "; it needs 4, one for each axis, or none for no dilation");
  IntList dilation = slice(attr_ints(n, "dilations"), 1, 3);
  // No dilations given means a factor of 1 on both axes, and the code below can index both
  // entries.
  if (dilation.empty()) dilation = {1, 1};
  // The first four values are the begin pads and the rest the end pads, each in NHWC order: [0, 1,
  // 1, 0, 0, 2, 2, 0] gives head [0, 1, 1, 0] and tail [0, 2, 2, 0]. Empty pads leave both empty.
  IntList head = slice(pads, 0, 4), tail = slice(pads, 4);

  // A node lacking the attribute reads as 0, so it is refused too; the group count has to be
  // written as 1.
  if (attr_i(n, "group") != 1)
    throw AssertionError("Orvane does not support grouped convolutions that are not depthwise.");
  {
    // The filter's extents are what the window is; a kernel_shape saying otherwise is a damaged node.
    const IntList kernel = attr_ints(n, "kernel_shape");
    const Value* fs = r.nxgraph->attrs(filter_name).find(keys::output_shape);
    // The comparison has to come before the dilation step: a 3x3 filter spread at factor 2 is
    // recorded as 5x5 and would no longer match its kernel_shape. An empty kernel_shape is not
    // compared.
    if (!kernel.empty() && fs && fs->is<IntList>() && fs->as_ints() != kernel)
      throw ValueError("node " + shown_name(name) + ": \"kernel_shape\" " + int_list_text(kernel) +
                       " differs from the filter's extents " + int_list_text(fs->as_ints()));
  }

  bool dilated = false;
  // One factor other than 1 is enough, so [1, 2] spreads the width and leaves the height as it is.
  for (int64_t d : dilation) dilated |= d != 1;
  if (dilated) {
    Attributes& f = r.nxgraph->attrs(filter_name);
    // This runs ahead of check_window, so the factors are still unchecked here and pad_kernel_hwio
    // has to refuse those below 1 itself.
    Tensor spread = pad_kernel_hwio(f.at(keys::np_tensor).as_tensor(), dilation[0], dilation[1], name);
    // Taken before the tensor is moved into the record. The data and both shape entries must
    // change together, or readers of the filter layer would see the extents of the unspread
    // kernel.
    IntList extents = spread.shape();
    f.set(keys::np_tensor, std::move(spread));
    f.set(keys::output_shape, extents);
    f.set("shape", extents);
  }

  // The attributes are passed as the node gives them, with all four axes, and not in the cut form
  // kept for the record.
  check_window(name, pads, attr_ints(n, "strides"), attr_ints(n, "dilations"), out_shape);
  // The spread filter holds the dilation: the layer spreading its taps again
  // would reach twice as far.
  if (dilated) dilation = {1, 1};

  // A convolution with no padding of its own does the padding of a pad layer
  // that feeds it, and reads that layer's input directly.
  bool padded = false;
  for (size_t i = 0; i < head.size() && !padded; ++i)
    padded = head[i] != 0 || (i < tail.size() && tail[i] != 0);
  for (size_t i = head.size(); i < tail.size() && !padded; ++i) padded = tail[i] != 0;
  if (!padded && in_rec.op() == "pad") {
    // Head, tail and input are replaced together. The record and the edge below both use the new
    // input, so this convolution no longer reads the pad layer; keeping the old input would pad
    // twice.
    MMdnnImporter::PadInput pad = r.get_pad_input(in_rec);
    head = std::move(pad.head);
    tail = std::move(pad.tail);
    input = std::move(pad.input);
  }

  // Without a bias the record holds the number 0.0 under the bias key. A text there would count as
  // a reference to a layer.
  Value bias_ref = 0.0;
  if (use_bias) {
    r.add_weight(name + "_bias", bias, name);
    bias_ref = name + "_bias";
  }
  r.nxgraph->add_node(name, Attributes{{keys::op, "conv"},
                                       {keys::input, input},
                                       {keys::filter, filter_name},
                                       {"stride", stride},
                                       {"dilation", dilation},
                                       {"head", head},
                                       {"tail", tail},
                                       {"groups", int64_t{1}},
                                       {keys::bias, bias_ref},
                                       {keys::output_shape, out_shape}});
  r.nxgraph->add_edge(input, name);
  r.nxgraph->add_edge(filter_name, name);
}

// Adds five weight layers and the normalization that names them. Scale, offset, mean and variance
// hold one value for each channel of the input, and the output keeps the input's shape.
void import_BatchNorm(MMdnnImporter& r, const IRNode& n) {
  const std::string name = n.name();
  const std::string data_format = attr_s(n, "data_format");
  const Attributes& in_rec = r.get_node_from_graph(n, 0);
  const std::string input = r.gen_name(r.get_dnn_node_input(n, 0));
  const IntList shape = output_shape_of(in_rec, input);
  // Extent 3 is read just below, so a shorter shape has to stop here.
  if (shape.size() < 4)
    throw IndexError("its input " + shown_name(input) + " has the shape " + int_list_text(shape) +
                     ", which has no channel extent (extent 3); a batch normalization reads an NHWC input of 4 "
                     "extents");
  const int64_t c = shape[3];

  const NodeWeights* w = r.node_weights(name);
  Tensor mean, var;
  // Mean and variance are made up when nothing is stored, while scale and offset take the neutral
  // values chosen further down.
  if (!w) {
    mean = random_sample({c}, name, "mean");
    var = random_sample({c}, name, "var");
  }
  const bool has_weights = w != nullptr;
  Tensor scale, offset;
  if (w) {
    // Checked before any layer is added: each holds one value per channel.
    if (attr_b(n, "scale")) scale = checked_vector(*w, name, "scale", c);
    if (attr_b(n, "bias")) offset = checked_vector(*w, name, "bias", c);
    mean = checked_vector(*w, name, "mean", c);
    var = checked_vector(*w, name, "var", c);
    // A negative variance has no square root: the folded weights would be NaN.
    for (int64_t i = 0; i < var.numel(); ++i) {
      const double v = var.get_double(i);
      // Written as a test for the good case so that NaN, which compares false with everything,
      // also falls through to the error.
      if (v >= 0) continue;
      char text[32];
      std::snprintf(text, sizeof text, "%g", v);
      throw ValueError("node " + shown_name(name) + ": the stored \"var\" holds " + text + " at channel " +
          std::to_string(i) +
                       "; a variance must be a number of at least 0");
    }
  }
  // A scale of 1 and an offset of 0 change nothing. They stand in when the node's flag is off and
  // also when the flag is on but no weights are stored, so the record can name both layers in
  // every case.
  r.add_weight(name + "_scale", has_weights && attr_b(n, "scale") ? scale : filled({c}, 1.0, name), name);
  r.add_weight(name + "_offset", has_weights && attr_b(n, "bias") ? offset : filled({c}, 0.0, name), name);
  r.add_weight(name + "_mean", mean, name);
  r.add_weight(name + "_var", var, name);
  // The normalization refers to epsilon by layer name, so the number becomes a weight of one
  // element. A missing attribute gives 0.
  r.add_weight(name + "_eps", filled({1}, attr_f(n, "epsilon"), name), name);

  r.nxgraph->add_node(name, Attributes{{keys::op, "batch_normalization"},
                                       {keys::input, input},
                                       {keys::mean, name + "_mean"},
                                       {keys::variance, name + "_var"},
                                       {keys::offset, name + "_offset"},
                                       {keys::scale, name + "_scale"},
                                       {keys::epsilon, name + "_eps"},
                                       {keys::output_shape, shape},
                                       {"data_format", data_format}});
  r.nxgraph->add_edge(input, name);
}

// Maps MAX and AVG to their layer kinds and records the window over all four NHWC axes, unlike the
// convolution, which keeps two stride entries.
void import_Pool(MMdnnImporter& r, const IRNode& n) {
  const std::string name = n.name();
  const std::string type = attr_s(n, "pooling_type");
  std::string op;
  if (type == "MAX")
    op = "max_pool";
  else if (type == "AVG")
    op = "avg_pool";
  else
    throw AttributeError("Unknown Pooling type '" + type + "': the reader reads MAX and AVG");

  const Attributes& in_rec = r.get_node_from_graph(n, 0);
  const std::string input = r.gen_name(r.get_dnn_node_input(n, 0));
  const IntList& in_shape = output_shape_of(in_rec, input);
  IntList size;
  if (attr_b(n, "global_pooling")) {
    // This comes before the test for 4 extents below, so it must make sure itself that extents 1
    // and 2 exist.
    if (in_shape.size() < 3)
      throw IndexError("its input " + shown_name(input) + " has the shape " + int_list_text(in_shape) +
                       ", which has no height and width (extents 1 and 2) for a global pooling window");
    // The window covers the whole height and width: an input of [1, 7, 7, 512] gives [1, 7, 7, 1],
    // and kernel_shape is not read.
    size = {1, in_shape[1], in_shape[2], 1};
  } else {
    size = attr_ints(n, "kernel_shape");
  }
  const IntList stride = attr_ints(n, "strides");
  if (in_shape.size() != 4) {
    console::print("Input to AvgPool is not 4D");
    // Does not return: it throws, so the code below can count on 4 extents.
    shape_failure(r, name, {input}, "Input to AvgPool is not 4D");
  }
  const IntList out_shape = r.get_output_shape(n, 0);
  const IntList pads = attr_ints(n, "pads");
  // The node's dilations are not read; the record states a factor of 1 on each axis.
  check_window(name, pads, stride, {}, out_shape);
  check_pool_window(name, "kernel_shape", size, stride);
  r.nxgraph->add_node(name, Attributes{{keys::op, op},
                                       {keys::input, input},
                                       {"size", size},
                                       {"stride", stride},
                                       {"dilation", IntList{1, 1, 1, 1}},
                                       {"head", slice(pads, 0, 4)},
                                       {"tail", slice(pads, 4)},
                                       {keys::output_shape, out_shape}});
  r.nxgraph->add_edge(input, name);
}

// Becomes a matmul followed by an add, with a reshape in front when the input has more than two
// extents. The add carries the node's own name, and the helper layers derive theirs from it.
void import_FullyConnected(MMdnnImporter& r, const IRNode& n) {
  const std::string name = n.name();
  const std::string reshape_name = name + "_reshape", weights_name = name + "_b", bias_name = name + "_bias",
                    matmul_name = name + "_mul";
  const int64_t units = attr_i(n, "units");
  const bool use_bias = attr_b(n, "use_bias");

  const Attributes& in_rec = r.get_node_from_graph(n, 0);
  // Named after resolving, so a producer imported on demand as an identity is
  // looked through like every other input.
  std::string input = r.gen_name(r.get_dnn_node_input(n, 0));
  const IntList in_shape = output_shape_of(in_rec, input);
  const bool flatten = in_shape.size() > 2;
  int64_t p = 1;
  // The product of all extents is the feature count after flattening: [1, 7, 7, 512] gives 25088,
  // and the reshape makes [1, 25088].
  if (flatten) p = checked_numel(in_shape, name);

  const NodeWeights* w = r.node_weights(name);
  Tensor generated;
  if (!w) {
    // Guards the read of extent 1 below; a flattened input has more than two extents and passes.
    if (in_shape.size() < 2)
      throw IndexError("its input " + shown_name(input) + " has the shape " + int_list_text(in_shape) +
                       ", which has no feature extent (extent 1) to size the weights made in place of stored ones");
    generated = random_sample({flatten ? p : in_shape[1], units}, name, "weights");
  }
  Tensor stored_bias;
  if (w) {
    // [input features, units]: the matmul takes it as it stands, so a transposed
    // matrix would compute something else.
    const int64_t features = flatten ? p : in_shape.size() == 2 ? in_shape[1] : -1;
    // A feature count that cannot be told, or units that are absent or not positive, is passed as
    // -1 and accepts what is stored.
    generated = checked_weight(*w, name, "weights", {features, units > 0 ? units : -1});
    // The bias is measured against the matrix's own second extent, which the check above has just
    // shown to exist, so it also holds when units is absent.
    if (use_bias) stored_bias = checked_vector(*w, name, "bias", generated.shape()[1]);
  }
  if (flatten) {
    const IntList shape{1, p};
    r.nxgraph->add_node(reshape_name, Attributes{{keys::op, "reshape"},
                                                 {keys::input, input},
                                                 {"shape", shape},
                                                 {keys::output_shape, shape},
                                                 {"maintain_format", false}});
    r.nxgraph->add_edge(input, reshape_name);
    // From here on the matmul's record and edge refer to the flattened layer instead of the
    // producer.
    input = reshape_name;
  }
  r.add_weight(weights_name, generated, matmul_name);
  // The add needs a second operand even when the node has no bias, so zeros are supplied. They are
  // also used when a bias is asked for but no weights are stored.
  r.add_weight(bias_name, use_bias && w ? stored_bias : filled({units}, 0.0, name), name);

  IntList out_shape = r.get_output_shape(n, 0);
  // A 4-extent output is cut to its last two, the form a matmul yields: [1, 1, 1, 1000] becomes
  // [1, 1000].
  if (out_shape.size() == 4) out_shape = slice(out_shape, 2);
  r.nxgraph->add_node(matmul_name, Attributes{{keys::op, "matmul"},
                                              {keys::A, input},
                                              {keys::B, weights_name},
                                              {"transposeA", false},
                                              {"transposeB", false},
                                              {keys::output_shape, out_shape}});
  r.nxgraph->add_edge(input, matmul_name);
  r.nxgraph->add_edge(weights_name, matmul_name);
  r.nxgraph->add_node(name,
                      Attributes{{keys::op, "add"}, {keys::x, matmul_name}, {keys::y, bias_name}, {keys::output_shape, out_shape}});
  r.nxgraph->add_edge(matmul_name, name);
  r.nxgraph->add_edge(bias_name, name);
}

// Compares the input shapes before the layer is added. The axis is recorded as the node gives it,
// negative or not.
void import_Concat(MMdnnImporter& r, const IRNode& n) {
  const std::string name = n.name();
  if (n.input_size() == 0) throw AssertionError("Concat node " + shown_name(name) + " has no inputs");
  std::vector<const Attributes*> recs;
  StringList values;
  for (int i = 0; i < n.input_size(); ++i) {
    // The records are held by pointer while later inputs are resolved, which can add layers, so
    // this relies on records staying in place as the graph grows.
    recs.push_back(&r.get_node_from_graph(n, i));
    values.push_back(r.gen_name(n.input(i)));
  }
  const int64_t axis = attr_i(n, "axis");
  std::vector<const IntList*> shapes;
  for (size_t i = 0; i < recs.size(); ++i) shapes.push_back(&output_shape_of(*recs[i], values[i]));
  const IntList& ref = *shapes[0];
  const int64_t rank = static_cast<int64_t>(ref.size());
  // A negative axis counts from the end, as the engine reads it.
  const int64_t skip = axis < 0 ? axis + rank : axis;
  // Each extent except the joined one must equal the first input's: [1, 8, 8, 16] and [1, 8, 8,
  // 32] join on axis -1, which is extent 3. An axis outside the rank excludes nothing, so all
  // extents are compared.
  bool same_dims = true;
  for (int64_t d = 0; d < rank && same_dims; ++d) {
    if (d == skip) continue;
    // Extents a shorter shape lacks are passed over, and the rank test below catches that input.
    for (const IntList* s : shapes)
      if (d < static_cast<int64_t>(s->size()) && (*s)[d] != ref[d]) same_dims = false;
  }
  bool same_rank = true;
  for (const IntList* s : shapes) same_rank &= static_cast<int64_t>(s->size()) == rank;
  // When extents and ranks both disagree, the extents are the ones reported, since this call
  // throws.
  if (!same_dims)
    shape_failure(r, name, values, "The shapes of values[i] for all dimensions other than axis must be the same");
  if (!same_rank) shape_failure(r, name, values, "The rank of values[i] must all be the same");
  // The joined extent is the sum of the inputs' extents along the axis.
  if (skip >= 0 && skip < rank) {
    // The sum serves to detect overflow and is then dropped; the recorded shape comes from the
    // node's own output shape.
    int64_t total = 0;
    for (size_t i = 0; i < shapes.size(); ++i)
      if (__builtin_add_overflow(total, (*shapes[i])[static_cast<size_t>(skip)], &total))
        throw ValueError("the extents of its inputs along axis " + std::to_string(axis) +
                         " add up past the largest extent a shape can hold (" + values[i] + " has " +
                         std::to_string((*shapes[i])[static_cast<size_t>(skip)]) + ")");
  }

  const IntList out_shape = r.get_output_shape(n, 0);
  r.nxgraph->add_node(name, Attributes{{keys::op, "concat"}, {"axis", axis}, {keys::values, values}, {keys::output_shape, out_shape}});
  for (const auto& v : values) r.nxgraph->add_edge(v, name);
}

// Resolves and names the inputs in order. The sum is recorded with the first input's shape, and
// the shapes of the others are not compared with it.
void import_AddN(MMdnnImporter& r, const IRNode& n) {
  StringList values;
  IntList shape;
  for (int i = 0; i < n.input_size(); ++i) {
    const Attributes& rec = r.get_node_from_graph(n, i);
    const std::string ref = r.gen_name(n.input(i));
    if (i == 0) shape = output_shape_of(rec, ref);
    values.push_back(ref);
  }
  r.nxgraph->add_node(n.name(), Attributes{{keys::op, "add_n"}, {keys::values, values}, {keys::output_shape, shape}});
  for (const auto& v : values) r.nxgraph->add_edge(v, n.name());
}

// The softmax layer; returns its output shape.
IntList add_softmax(MMdnnImporter& r, const IRNode& n, const std::string& layer) {
  // The layer name is a parameter because the log form needs the softmax under a helper name. The
  // axis is fixed at 1 and not read from the node.
  const Attributes& in_rec = r.get_node_from_graph(n, 0);
  const std::string x = r.gen_name(r.get_dnn_node_input(n, 0));
  IntList shape = output_shape_of(in_rec, x);
  r.nxgraph->add_node(layer, Attributes{{keys::op, "softmax"}, {keys::x, x}, {keys::output_shape, shape}, {"axes", IntList{1}}});
  r.nxgraph->add_edge(x, layer);
  return shape;
}

void import_Softmax(MMdnnImporter& r, const IRNode& n) { add_softmax(r, n, n.name()); }

// Splits into a softmax under a helper name and a log under the node's name, both of the same
// shape. The softmax goes first because the log's record and edge refer to it.
void import_Log_softmax(MMdnnImporter& r, const IRNode& n) {
  const std::string softmax = n.name() + "_softmax";
  IntList shape = add_softmax(r, n, softmax);
  r.nxgraph->add_node(n.name(), Attributes{{keys::op, "log"}, {keys::x, softmax}, {keys::output_shape, shape}});
  r.nxgraph->add_edge(softmax, n.name());
}

// The handlers have internal linkage, so this table is how the dispatch reaches them. An operator
// left out of it is treated as unknown, and a name already registered elsewhere stops the process.
const HandlerRegistration reg{
    {"DataInput", import_DataInput},
    {"Conv", import_Conv},
    {"BatchNorm", import_BatchNorm},
    {"Pool", import_Pool},
    {"FullyConnected", import_FullyConnected},
    {"Concat", import_Concat},
    {"AddN", import_AddN},
    {"Softmax", import_Softmax},
    {"Log_softmax", import_Log_softmax},
};

}  // namespace

}  // namespace ovm::mmdnn_frontend
