// The TFLite reader: turns the first subgraph of a TensorFlow Lite model into a
// LayerGraph. The model image is read in place through the FlatBuffers accessors
// (after the verifier has accepted it) and stays alive as long as any constant
// tensor viewing it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/file_image.h"
#include "core/graph.h"
#include "core/tensor.h"
#include "core/unsupported_ops.h"
#include "core/value.h"
#include "tflite_generated.h"

namespace ovm::tflite_frontend {

// The bytes of one model, kept alive by `owner` (a file read whole, or the
// caller's bytes object).
using ModelImage = FileImage;

// Tensor index -> name of the layer holding that tensor's value, in insertion order.
class TensorMap {
 public:
  void set(int32_t index, std::string name);
  bool contains(int32_t index) const { return index_.count(index) != 0; }
  // The layer of a tensor; a tensor without a layer is a KeyError naming its index.
  const std::string& at(int32_t index) const;
  const std::vector<std::pair<int32_t, std::string>>& items() const { return entries_; }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<int32_t, std::string>> entries_;
  std::unordered_map<int32_t, size_t> index_;
};

class TFLiteImporter;

// A handler imports one operator: it reads its operands through `tensor_map`,
// adds its layers (named after its output tensors) with their edges, and maps
// its output tensors.
using Handler = void (*)(TFLiteImporter&, const tflite::Operator&);

// Handlers enter the dispatch table by builtin operator name ("CONV_2D") when the
// library loads; a handler file registers its own with one static object:
//   const HandlerRegistration reg{{"CONV_2D", import_CONV_2D}};
// Registering one name twice is a programming error and stops the process.
struct HandlerRegistration {
  HandlerRegistration(std::initializer_list<std::pair<std::string_view, Handler>> entries);
};

// The handler registered for a builtin operator name, or nullptr.
Handler find_handler(std::string_view name);
// Every registered handler with its builtin operator name, in name order.
std::vector<std::pair<std::string, Handler>> registered_handlers();
// The operator type a user can look up: a custom operator by its custom code.
std::string operator_label(const TFLiteImporter& reader, const tflite::Operator& op);
// The convolution import shared by CONV_2D and DEPTHWISE_CONV_2D (handlers/conv.cc).
void import_convolution(TFLiteImporter& reader, const tflite::Operator& op, bool depthwise);

class TFLiteImporter {
 public:
  // Opens the model in `image`, verifying it first: bytes that are not a sound
  // TFLite model are a ValueError naming `origin` (the path, or a description of
  // the bytes). Prints a warning when the model holds more than one subgraph.
  TFLiteImporter(ModelImage image, std::string origin, std::vector<std::string> trim_inputs = {},
                 std::vector<std::string> trim_outputs = {});
  static TFLiteImporter from_file(const std::string& path, std::vector<std::string> trim_inputs = {},
                                  std::vector<std::string> trim_outputs = {});

  TFLiteImporter(const TFLiteImporter&) = delete;
  TFLiteImporter& operator=(const TFLiteImporter&) = delete;
  TFLiteImporter(TFLiteImporter&&) = default;

  // The import sequence: tensor graph, inputs, constants, operators, clean-up.
  // Returns the reader's own graph and name lists.
  ImportResult run();

  void generate_import_graph();
  void import_inputs();
  void import_constants();
  void import_operations();
  void clean_graph();

  // The clean-up steps, in the order clean_graph runs them (cleanup.cc).
  void modify_to_constants();
  void clean_filters();
  void fold_padding();
  void expand_activations();
  void prune_graph();
  // Cuts the finished graph at the trim names; no step of run() calls it.
  void find_subgraph();

  // The fallback of the dispatch: reports the operator and adds nothing.
  void import_unknown(const tflite::Operator& op);
  // Fills opcode_dict from the model's operator codes (the constructor calls it).
  void gen_opcode_dict();
  // The operator of the first subgraph whose table starts `offset` bytes into the
  // model image, or nullptr.
  const tflite::Operator* operator_at(size_t offset);
  // The model's bytes as stored (image().size of them into `out`), also where the
  // clean-up has rewritten filters in place.
  void write_stored_bytes(uint8_t* out) const;
  // Remembers an operator that was reported and not imported, so that a later
  // failure for want of its results can name it.
  void note_unsupported(const tflite::Operator& op);
  // The error for tensors without a layer that unsupported operators left so:
  // a ValueError naming those operators, the ones from operator `next` on (which
  // the dispatch did not reach) included; nothing when none of them is such.
  void explain_missing(const flatbuffers::Vector<int32_t>& tensors, size_t next);
  // The error for an input of operator `position` without a layer that this
  // operator or a later one writes: a ValueError naming the file, both operators
  // and the tensor; nothing when no such input is found.
  void explain_out_of_order(const tflite::Operator& op, size_t position);
  // Records the unsupported operators from operator `position` on, which the
  // dispatch did not reach, so that a failure names every one of the model.
  void note_unsupported_after(size_t position);
  // Before run(): the types of the operators of the part of the model that run()
  // imports (after trimming) that the reader has no layer for, distinct, in
  // model order. Leaves the reader as it was; trimming errors propagate.
  std::vector<std::string> unsupported_operator_types();

  // --- what handlers read ------------------------------------------------------
  const tflite::Model& model() const { return *model_; }
  const tflite::SubGraph& subgraph() const { return *graph_; }
  const ModelImage& image() const { return image_; }
  const std::string& origin() const { return origin_; }

  int32_t tensor_count() const { return static_cast<int32_t>(tensor_names_.size()); }
  // Tensor `index` of the subgraph (an IndexError outside the tensor list).
  const tflite::Tensor& tensor(int32_t index) const;
  // A tensor's name, decoded once when the model was opened.
  const std::string& tensor_name(int32_t index) const;
  // Element type of a tensor's type code; a code the reader has no type for is a
  // ValueError naming the tensor, as the `role` it plays, and its type.
  DType tensor_dtype(int32_t index, std::string_view role = "tensor") const;
  // The tensor's shape vector; a tensor without one is a ValueError.
  std::vector<int64_t> tensor_shape(int32_t index) const;
  // Builtin operator name of an operator ("CONV_2D").
  const std::string& op_name(const tflite::Operator& op) const;
  // The stored bytes of a tensor's buffer (empty when it holds no data).
  std::pair<const uint8_t*, size_t> buffer_data(int32_t index) const;

  // Sets quant_scale, zero_point and quant_axis when the tensor's quantization
  // table holds both a scale and a zero-point vector (empty ones count).
  // A table whose vectors differ in length, or whose per-axis vectors do not
  // match the extent of their axis, is a ValueError naming the tensor and its
  // operator.
  void copy_quantization(int32_t index, Attributes& record) const;
  // "tensor 5 ('name'), which operator 2 (CONV_2D) writes," (or the first
  // operator that reads it), for messages about a tensor.
  std::string tensor_with_operator(int32_t index) const;
  // The record of an `external` layer standing for a tensor.
  Attributes external_record(int32_t index) const;
  // The extents of model input `index` (a `cut` input: a tensor an operator
  // writes) where its shape signature leaves extents open, which
  // `default_shape` fills (see fit_input_shape); the line naming the input is
  // printed. None where it states every extent or no default shape is given.
  std::optional<std::vector<int64_t>> input_shape_from_default(int32_t index, bool cut);
  // The model's own name for an input tensor, where a signature of the first
  // subgraph gives one; else the tensor's name.
  std::string input_label(int32_t index) const;

  // --- reader state --------------------------------------------------------------
  std::shared_ptr<LayerGraph> nxgraph;
  // One node per tensor name; built and trimmed before any layer exists.
  std::shared_ptr<LayerGraph> import_nxgraph;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  // Operator-code index -> builtin operator name (the code in decimal when the
  // code has no name).
  std::vector<std::string> opcode_dict;
  TensorMap tensor_map;
  std::vector<std::string> trim_input_names;
  std::vector<std::string> trim_output_names;
  // Operators reported as unsupported, keyed by tensor index in decimal.
  UnsupportedOps unsupported;
  // The input shape for inputs made for any size; empty for none (the stored
  // shapes stand).
  std::vector<int64_t> default_shape;
  // Whether the caller gave default_shape; it changes only what the lines
  // naming the filled inputs say (a contradicted given default is warned of).
  bool default_shape_given = true;
  // The model the lines naming filled inputs speak of: "TFLite", or the kind of
  // model a route converted to TFLite ("Keras").
  std::string model_kind = "TFLite";
  // Inputs (graph inputs and cut inputs) whose open extents default_shape
  // filled, in the order the import met them.
  std::vector<std::string> filled_inputs;
  // Set by a host whose reader object replaces a handler (or adds one): runs
  // the replacement on the operator at `index` of the first subgraph and
  // returns true, or returns false to leave the dispatch to the own handlers.
  std::function<bool(size_t index, const std::string& op_name)> handler_override;

 private:
  void open();
  void validate_subgraph();
  // Input trimming may only cut tensors nothing behind the cut reads.
  void check_cut() const;
  // Before a step reads the model again: when filters were rewritten in place,
  // moves to a fresh image holding the stored bytes (the old one lives on while
  // constants view it).
  void use_stored_image();
  // A view of the stored bytes of a constant, whose storage only that constant's
  // tensors share while its bytes overlap no other constant's.
  Tensor constant_view(DType dtype, const Shape& shape, const uint8_t* data, size_t nbytes);
  // Marks the constant regions that overlap another one.
  void mark_overlapping_regions();
  // `stored` moved into the axis order `perm` in its own place in the image, when
  // nothing else sees those bytes; nullopt otherwise.
  std::optional<Tensor> transpose_in_place(const Tensor& stored, const std::vector<int64_t>& perm);

  ModelImage image_;
  std::string origin_;
  const tflite::Model* model_ = nullptr;
  const tflite::SubGraph* graph_ = nullptr;
  std::vector<std::string> tensor_names_;
  // Constant regions of a writable image by start: the token the views hold (so
  // its use count counts the handles on those bytes) and whether they overlap
  // another constant's bytes.
  struct Region {
    size_t nbytes = 0;
    std::weak_ptr<const void> token;
    bool overlaps = false;
  };
  std::map<const uint8_t*, Region> regions_;
  // Filters rewritten in place: where, and how to put the stored order back.
  struct Rewrite {
    size_t offset = 0;
    DType dtype = DType::Float32;
    Shape moved_shape;
    std::vector<int64_t> perm;
  };
  std::vector<Rewrite> rewrites_;
  // Room for one transposed filter on its way back into its place.
  std::vector<uint8_t> scratch_;
};

}  // namespace ovm::tflite_frontend
