// The ONNX reader: turns the graph of an ONNX ModelProto into a LayerGraph.
//
// Adding operator handlers: a handler is a function
//   void import_Foo(ONNXImporter& reader, const onnx::NodeProto& node);
// defined in a family file under src/onnx_frontend/handlers/ and entered into the
// dispatch table, by the exact ONNX op_type, with one static object in that file:
//   const HandlerRegistration registered{{"Foo", import_Foo}, {"Bar", import_Bar}};
// A handler names the layer of each ONNX output after that output, finds its
// inputs with reader.input_layer(node, i), gives every layer it adds `datatype`,
// `format` and `output_shape`, and reports what it cannot convert by throwing.
// Registering one op_type twice stops the process when the library loads.
//
// The protobuf classes are only declared here, so the Python bindings need no
// ONNX headers; handler files include "onnx/onnx_pb.h" themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/file_image.h"
#include "core/graph.h"
#include "core/tensor.h"
#include "core/unsupported_ops.h"
#include "core/value.h"

namespace onnx {
class ModelProto;
class GraphProto;
class NodeProto;
class TensorProto;
}  // namespace onnx

namespace ovm::onnx_frontend {

// Element type of an ONNX TensorProto data-type number; nullopt for numbers the
// reader has no element type for (undefined, bfloat16, the 8-bit float and 4-bit
// types of later releases).
std::optional<DType> onnx_type(int64_t code);
// Like onnx_type, but a number without a row is an ElementTypeError: "<what> is
// bfloat16, which the converter does not read".
DType onnx_type_at(int64_t code, const std::string& what);
// The table's rows (number, element type) in the order the table is built.
const std::vector<std::pair<int, DType>>& onnx_type_rows();

// The output shape of a two-input element-wise layer: NumPy's broadcast of the
// two shapes (an unknown extent, -1, gives way to a known one). Shapes that do
// not broadcast are a ValueError naming both.
IntList calc_binary_shape(const IntList& x, const IntList& y);

class ONNXImporter;
using Handler = void (*)(ONNXImporter&, const onnx::NodeProto&);

struct HandlerRegistration {
  HandlerRegistration(std::initializer_list<std::pair<std::string_view, Handler>> entries);
};

// The handler registered for an ONNX op_type (case counts), or nullptr.
Handler find_handler(std::string_view op_type);
// Every registered op_type, sorted.
std::vector<std::string> handler_names();

struct ImportOptions {
  std::string input_format = "none";
  int64_t batch = 1;
  IntList default_shape{1, 224, 224, 3};
  // Whether the caller gave default_shape. Either fills every open extent of an
  // input of its number of extents; a leading open extent of another input
  // takes a given default's batch, else `batch`. A contradicted given default
  // is warned of.
  bool default_shape_given = false;
  std::vector<std::string> trim_input_names;
  std::vector<std::string> trim_output_names;
  DType model_input_type = DType::Float32;
  // Off only to compare with the path that gives every moved constant a new array.
  bool transpose_in_place = true;
};

class ONNXImporter {
 public:
  // Parses a serialized ModelProto from the reader's own copy of the bytes. Bytes
  // the protocol-buffer parser rejects are a ValueError naming `origin` (the
  // quoted path, or "model bytes").
  ONNXImporter(const void* data, size_t size, std::string origin, ImportOptions options = {});
  // Reads the file straight into the reader's own memory; a missing file is a
  // FileNotFoundError, anything but a regular file a ValueError.
  static std::unique_ptr<ONNXImporter> from_file(const std::string& path, ImportOptions options = {});
  ~ONNXImporter();

  ONNXImporter(const ONNXImporter&) = delete;
  ONNXImporter& operator=(const ONNXImporter&) = delete;

  // The import sequence; returns the reader's own graph and name lists.
  ImportResult run();

  void generate_import_graph();
  void import_inputs();
  void import_constants();
  void import_nodes();
  void set_batch();

  // The clean-up pipeline, in its fixed order.
  void clean_graph();
  void back_propagate_format();
  void clean_pad();
  void clean_clip_to_relu6();
  void clean_expand_mul_to_resize_quant();
  void qdq_resolver();
  void clean_nchw_to_nhwc();
  void clean_transpose();
  void clean_filters();
  void clean_reduce_ops();
  void clean_params();
  void clean_constants();
  void clean_quant_dequant();
  void find_subgraph_inputs();
  void prune_graph();

  // The fallback of the dispatch: prints the node and "Unsupported Op Type: ".
  void import_unknown(const onnx::NodeProto& node);
  // The node's outputs that have no layer, in order (what it leaves unconverted).
  std::vector<std::string> outputs_without_layer(const onnx::NodeProto& node) const;
  // Parses a serialized NodeProto and hands it to the handler of `op_type`, or
  // to import_unknown when `op_type` is empty (the Python face's handler methods).
  void dispatch_serialized(std::string_view op_type, std::string_view node_bytes);
  // Parses a serialized NodeProto and hands it to `step`. The node dies when the
  // call returns, so what the step keeps of it must be copies.
  void with_serialized_node(std::string_view node_bytes, const std::function<void(const onnx::NodeProto&)>& step);

  // --- what handlers use -------------------------------------------------------
  // The graph as stored: constants the layout passes moved in place are put back
  // first (their layers keep the moved bytes).
  const onnx::GraphProto& onnx_graph();
  // The graph message serialized (for callers without the ONNX headers), as stored.
  void onnx_graph_bytes(std::string& out);
  const std::string& origin() const { return origin_; }
  // The model's version of the default operator set; none when it states none.
  std::optional<int64_t> opset_version() const;
  // A node in messages: its op_type and its first output (or its place).
  std::string node_label(const onnx::NodeProto& node) const;
  // Input `i` of the node (a ValueError when the node has fewer inputs).
  const std::string& input_name(const onnx::NodeProto& node, int i) const;
  // Output `i` of the node (a ValueError when the node has fewer outputs).
  const std::string& output_name(const onnx::NodeProto& node, int i) const;
  // The layer of input `i`; a missing layer is a KeyError naming it.
  Attributes& input_layer(const onnx::NodeProto& node, int i);
  // Why the tensor `name`, which a handler needs as a constant, has no value at
  // conversion time: "is a graph input, not a constant; ..." or "is computed
  // inside the model by ..., not a constant; ...".
  std::string not_constant(const std::string& name);
  // The constant value of input `i`, which the node's `param` names; a ValueError
  // naming the node, the parameter and the cause when it is no constant.
  const Tensor& constant_input(const onnx::NodeProto& node, int i, std::string_view param);
  // The error for a node input without a layer, or for a parameter without a
  // value, that the handler of `node` met (called on a handler's failure). No
  // input shape changes the causes it names.
  std::optional<std::string> explain_failure(const onnx::NodeProto& node, size_t position, const Error& error);
  // The extents the model states for the tensor `name` in a graph output or a
  // value_info entry, an open one as -1; none where it states no shape.
  std::optional<IntList> stated_shape(const std::string& name);
  // The inputs (external layers) with open extents that the tensor `name` is
  // computed from, in input order.
  std::vector<std::string> open_inputs_behind(const std::string& name);
  // For a refusal of an open extent in the tensor `name`: "; it comes from the
  // open extents of input 'x' [-1, 3, 1, 1]: give a default_shape of 4 extents
  // for 'x'", or empty where no input with open extents is behind it.
  std::string open_extent_hint(const std::string& name);
  // The shape a consumer computes from: `base_shape` when present, else `output_shape`.
  static IntList full_shape(const Attributes& layer);
  // Drops the leading 1 of a shape with more than four extents into `base_shape`;
  // any other such shape is the "5-dim layer" ValueError (`stored`: of a value
  // the model stores, which no input shape changes).
  void apply_five_dim_rule(const std::string& layer_name, bool stored = false);
  // A tensor's value as an array of its element type: views of the parsed model
  // where the stored bytes allow it, copies otherwise. Every size is checked
  // against the extents; a bad tensor is a ValueError naming `what`.
  Tensor tensor_value(const onnx::TensorProto& tensor, const std::string& what);
  // `value` moved into the axis order `perm` (the layout passes): in the place of
  // its stored bytes when only `value` holds them, else a new array.
  Tensor transpose_constant(const Tensor& value, const IntList& perm);

  // --- reader state ---------------------------------------------------------------
  std::shared_ptr<LayerGraph> nxgraph;
  std::shared_ptr<LayerGraph> import_nxgraph;
  std::string input_format;
  std::vector<std::string> input_names;
  // Graph inputs of the model's own initializers that stay inputs of the file.
  std::unordered_set<std::string> listed_inputs_kept;
  std::vector<std::string> output_names;
  int64_t onnx_nodes = 0;
  int64_t orig_nodes = 0;
  int64_t opt_nodes = 0;
  IntList default_shape;
  bool default_shape_given = false;
  int64_t batch = 1;
  std::vector<std::string> trim_input_names;
  std::vector<std::string> trim_output_names;
  DType model_input_type = DType::Float32;
  // Requested inputs that took default_shape because the model states no shape
  // for them: a refusal behind one names that as its cause.
  std::vector<std::string> defaulted_cut_inputs;
  // Inputs (graph inputs and cut inputs) whose open extents the import filled,
  // in the order it met them.
  std::vector<std::string> filled_inputs;
  // Those of them whose extents no default shape the caller gave filled (the
  // built-in one, the batch, or a given one of another number of extents).
  std::vector<std::string> guessed_inputs;
  // The shape each of them is converted for, in the model's own axis order.
  std::vector<std::pair<std::string, IntList>> filled_shapes;
  // Nodes reported as unsupported, or left without a layer for a stated cause,
  // keyed by tensor name.
  UnsupportedOps unsupported;
  // Records the unsupported nodes from node `position` on, which the dispatch did
  // not reach, so that a failure names every one of the model.
  void note_unsupported_after(size_t position);
  // Set by a host whose reader object replaces methods the reader calls by
  // name (a node's handler import_<op_type>, the generic import_unary and
  // import_binary): runs the replacement of `method` on the node, with the layer
  // kind when the method takes one, and returns true; or returns false to leave
  // the reader's own.
  std::function<bool(const std::string& method, const onnx::NodeProto& node, std::optional<std::string_view> kind)>
      method_override;
  // A node in its serialized form, for a host that hands it on.
  static std::string serialized(const onnx::NodeProto& node);

 private:
  // Reads `size` bytes in order, into memory the reader places; fewer only at the end.
  using ReadBytes = std::function<size_t(uint8_t* out, size_t n)>;
  ONNXImporter(size_t size, const ReadBytes& read, std::string origin, ImportOptions options);
  // Reads the model into image_ and parses it. Large raw_data of initializers
  // stay in the image, each aligned, and the parsed message holds none of them.
  void load(size_t size, const ReadBytes& read);
  // Gives every initializer whose raw_data is in the image its bytes as stored.
  void store_raw_data();
  // Trimming at requested inputs must not cut a tensor that a kept node reads.
  void check_cut();
  // The shape an input takes: its stated extents (none where the model states
  // no shape), with default_shape's where it leaves extents open (see
  // fit_input_shape); the line naming it is printed.
  IntList input_shape(const std::string& name, const std::optional<IntList>& stated, bool cut);
  // The note for a refusal of `node` behind a cut input that took default_shape.
  std::optional<std::string> defaulted_cut_note(const onnx::NodeProto& node) const;
  // Refuses a graph output or intermediate value of the import whose stated
  // element type the converter does not read.
  void check_stated_types();
  // A view of a raw_data string of the model, holding that string's token.
  Tensor constant_view(DType dtype, const Shape& shape, const std::string& raw);
  // A view of raw_data kept in the image, holding that region's token.
  Tensor image_view(DType dtype, const Shape& shape, const onnx::TensorProto& initializer, const uint8_t* data,
                    size_t nbytes);
  // `stored` moved into the axis order `perm` inside its raw_data string, when
  // nothing but `stored` sees those bytes; nullopt otherwise.
  std::optional<Tensor> transpose_in_place(const Tensor& stored, const IntList& perm);
  // Puts the stored bytes back into every raw_data string moved in place; views
  // of the moved bytes take those bytes along.
  void use_stored_model();
  struct Rewrite;
  // Puts one region of the image back as stored, or, when layers still view
  // it, gives its initializer the stored bytes in its own raw_data.
  void restore_image_region(const Rewrite& r);

  std::shared_ptr<onnx::ModelProto> model_;
  // The model's bytes as read; holds the raw_data listed in in_image_.
  FileImage image_;
  struct Span {
    size_t offset = 0;
    size_t size = 0;
  };
  std::unordered_map<const onnx::TensorProto*, Span> in_image_;
  // Room for one transposed constant on its way back into its place.
  std::vector<uint8_t> scratch_;
  // False while a handler runs on a node parsed apart from the model: its tensors
  // die with that node, so their values must be copied, not viewed.
  bool view_model_bytes_ = true;
  bool transpose_in_place_ = true;
  std::string origin_;
  // What the views of one raw_data string hold: the model, and the moved bytes
  // once the string has taken its stored bytes back.
  struct ViewKeep {
    std::shared_ptr<const onnx::ModelProto> model;
    std::shared_ptr<const void> image;
    std::string moved;
  };
  // raw_data viewed by constants (strings, or regions of the image), by their
  // bytes' address. Views of one region share its token, so the token's use
  // count counts every handle on those bytes (regions never overlap).
  struct Region {
    std::string* raw = nullptr;  // null for a region of the image
    const onnx::TensorProto* initializer = nullptr;  // the region's, in the image
    size_t nbytes = 0;
    std::weak_ptr<ViewKeep> token;
  };
  std::unordered_map<const void*, Region> regions_;
  // Strings moved in place, in order: how to put the stored order back.
  struct Rewrite {
    std::string* raw = nullptr;  // null for a region of the image
    uint8_t* image_data = nullptr;
    DType dtype = DType::Float32;
    Shape moved_shape;
    IntList perm;
  };
  std::vector<Rewrite> rewrites_;
};

}  // namespace ovm::onnx_frontend
