// Opening a model (protocol-buffer parsing within limits, name checks), the
// element-type table, tensor values and the import sequence.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <google/protobuf/arena.h>

#include "core/console.h"
#include "core/errors.h"
#include "core/file_image.h"
#include "core/keys.h"
#include "onnx/onnx_pb.h"
#include "core/text.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

static_assert(std::endian::native == std::endian::little,
              "raw_data is little-endian; tensors view it in place");

namespace {

// Elements past this are no tensor a model can hold in memory; it also keeps
// the products of extents far from overflow.
constexpr int64_t kMaxElements = int64_t{1} << 40;

template <typename To, typename List>
Tensor convert_list(DType dtype, const Shape& shape, const List& list) {
  Tensor t = Tensor::zeros(dtype, shape);
  To* out = t.mutable_data_as<To>();
  for (int i = 0; i < list.size(); ++i) out[i] = static_cast<To>(list.Get(i));
  return t;
}

}  // namespace

// --- element types ----------------------------------------------------------------

const std::vector<std::pair<int, DType>>& onnx_type_rows() {
  using TP = onnx::TensorProto;
  static const std::vector<std::pair<int, DType>> rows{
      {TP::FLOAT, DType::Float32},      {TP::UINT8, DType::UInt8},       {TP::INT8, DType::Int8},
      {TP::UINT16, DType::UInt16},      {TP::INT16, DType::Int16},       {TP::INT32, DType::Int32},
      {TP::INT64, DType::Int64},        {TP::BOOL, DType::Bool},         {TP::FLOAT16, DType::Float16},
      {TP::DOUBLE, DType::Float64},     {TP::COMPLEX64, DType::Complex64}, {TP::COMPLEX128, DType::Complex128},
      {TP::UINT32, DType::UInt32},      {TP::UINT64, DType::UInt64},     {TP::STRING, DType::String},
  };
  return rows;
}

std::optional<DType> onnx_type(int64_t code) {
  for (const auto& [number, dtype] : onnx_type_rows())
    if (number == code) return dtype;
  return std::nullopt;
}

namespace {

// How a message names the element type of a number the table has no row for.
std::string onnx_type_text(int64_t code) {
  // The element types of the published enumeration without a row.
  static const std::vector<std::pair<int64_t, std::string_view>> names{
      {16, "bfloat16"},      {17, "float8e4m3fn"}, {18, "float8e4m3fnuz"}, {19, "float8e5m2"},
      {20, "float8e5m2fnuz"}, {21, "uint4"},        {22, "int4"},           {23, "float4e2m1"},
      {24, "float8e8m0"},
  };
  if (code == 0) return "of no element type (undefined)";
  for (const auto& [number, name] : names)
    if (number == code) return std::string(name);
  return "of the unknown element type " + std::to_string(code);
}

}  // namespace

DType onnx_type_at(int64_t code, const std::string& what) {
  if (auto t = onnx_type(code)) return *t;
  throw ElementTypeError(what + " is " + onnx_type_text(code) + ", which the converter does not read");
}

// --- construction ---------------------------------------------------------------------

ONNXImporter::ONNXImporter(const void* data, size_t size, std::string origin, ImportOptions options)
    : ONNXImporter(
          size,
          [bytes = static_cast<const uint8_t*>(data), size, done = size_t{0}](uint8_t* out, size_t n) mutable {
            n = std::min(n, size - done);
            if (n) std::memcpy(out, bytes + done, n);
            done += n;
            return n;
          },
          std::move(origin), std::move(options)) {}

namespace {

// The parsed model lives in an arena of its own: its tens of thousands of
// messages and strings are laid out one after another as they are parsed, so
// the walks over the nodes read memory in order, and they all go at once when
// the arena does, instead of one free each in whatever order they lie.
std::shared_ptr<onnx::ModelProto> new_model() {
  auto arena = std::make_shared<google::protobuf::Arena>();
  onnx::ModelProto* model = google::protobuf::Arena::CreateMessage<onnx::ModelProto>(arena.get());
  // The handle owns the arena and points at the model in it.
  return std::shared_ptr<onnx::ModelProto>(std::move(arena), model);
}

}  // namespace

ONNXImporter::ONNXImporter(size_t size, const ReadBytes& read, std::string origin, ImportOptions options)
    : nxgraph(std::make_shared<LayerGraph>()),
      import_nxgraph(std::make_shared<LayerGraph>()),
      input_format(std::move(options.input_format)),
      default_shape(std::move(options.default_shape)),
      default_shape_given(options.default_shape_given),
      batch(options.batch),
      trim_input_names(std::move(options.trim_input_names)),
      trim_output_names(std::move(options.trim_output_names)),
      model_input_type(options.model_input_type),
      model_(new_model()),
      transpose_in_place_(options.transpose_in_place),
      origin_(std::move(origin)) {
  load(size, read);

  // Every name becomes a layer name or a Python string.
  const onnx::GraphProto& g = model_->graph();
  auto check = [&](const std::string& name, const char* what) {
    if (!valid_utf8(name)) throw ValueError(origin_ + ": the name of " + what + " is not valid UTF-8");
    // A NUL would end the name wherever it is passed on as C text.
    if (name.find('\0') != std::string::npos)
      throw ValueError(origin_ + ": the name of " + what + " '" + shown_name(name.substr(0, name.find('\0'))) +
                       "\\x00...' holds a NUL byte");
  };
  for (const auto& v : g.input()) check(v.name(), "a graph input");
  for (const auto& v : g.output()) check(v.name(), "a graph output");
  for (const auto& t : g.initializer()) check(t.name(), "an initializer");
  for (const auto& n : g.node()) {
    for (const auto& s : n.input()) check(s, "a node input");
    for (const auto& s : n.output()) check(s, "a node output");
    check(n.op_type(), "an operator type");
    if (n.op_type().empty())
      throw ValueError(origin_ + ": the node giving '" + (n.output_size() ? n.output(0) : std::string()) +
                       "' has no operator type");
  }
}

std::unique_ptr<ONNXImporter> ONNXImporter::from_file(const std::string& path, ImportOptions options) {
  FileReader file(path);
  return std::unique_ptr<ONNXImporter>(new ONNXImporter(
      file.size(), [&file](uint8_t* out, size_t n) { return file.read(out, n); }, "'" + path + "'",
      std::move(options)));
}

ONNXImporter::~ONNXImporter() = default;

const onnx::GraphProto& ONNXImporter::onnx_graph() {
  use_stored_model();
  return model_->graph();
}

void ONNXImporter::onnx_graph_bytes(std::string& out) {
  use_stored_model();
  store_raw_data();
  model_->graph().SerializeToString(&out);
}

std::optional<int64_t> ONNXImporter::opset_version() const {
  for (const onnx::OperatorSetIdProto& id : model_->opset_import())
    if (id.domain().empty() || id.domain() == "ai.onnx") return id.version();
  return std::nullopt;
}

// --- helpers for handlers ----------------------------------------------------------------

namespace {

// A node as a message names it within the model: its op_type and its first
// output (or its place).
std::string node_text(const onnx::NodeProto& node) {
  std::string text = node.op_type() + " node";
  if (node.output_size() > 0) return text + " '" + shown_name(node.output(0)) + "'";
  if (!node.name().empty()) return text + " named '" + shown_name(node.name()) + "'";
  return text;
}

}  // namespace

std::string ONNXImporter::node_label(const onnx::NodeProto& node) const { return origin_ + ": " + node_text(node); }

const std::string& ONNXImporter::input_name(const onnx::NodeProto& node, int i) const {
  if (i < 0 || i >= node.input_size())
    throw ValueError(node_label(node) + " has " + std::to_string(node.input_size()) + " inputs; input " +
                     std::to_string(i) + " is required");
  return node.input(i);
}

const std::string& ONNXImporter::output_name(const onnx::NodeProto& node, int i) const {
  if (i < 0 || i >= node.output_size())
    throw ValueError(node_label(node) + " has " + std::to_string(node.output_size()) + " outputs; output " +
                     std::to_string(i) + " is required");
  return node.output(i);
}

Attributes& ONNXImporter::input_layer(const onnx::NodeProto& node, int i) {
  return nxgraph->attrs(input_name(node, i));
}

std::string ONNXImporter::not_constant(const std::string& name) {
  static const std::string kRemedy = ", not a constant; it must be an initializer (or folded to one)";
  const LayerGraph::Node* layer = nxgraph->find(name);
  if (layer && layer->attrs.op() == "external") return "is a graph input" + kRemedy;
  // Only on failure: a scan of the nodes for the producer.
  for (const onnx::NodeProto& n : onnx_graph().node())
    for (const std::string& out : n.output())
      if (out == name) return "is computed inside the model by the " + node_text(n) + kRemedy;
  return "is computed inside the model" + kRemedy;
}

const Tensor& ONNXImporter::constant_input(const onnx::NodeProto& node, int i, std::string_view param) {
  const std::string& name = input_name(node, i);
  const Value* v = nxgraph->attrs(name).find(keys::np_tensor);
  if (v && v->is<Tensor>()) return std::get<Tensor>(v->variant());
  throw ValueError(node_label(node) + ": the parameter " + std::string(param) + " ('" + shown_name(name) + "') " +
                   not_constant(name));
}

std::optional<std::string> ONNXImporter::explain_failure(const onnx::NodeProto& node, size_t position,
                                                         const Error& error) {
  const auto* key_error = dynamic_cast<const KeyError*>(&error);
  std::vector<std::string> missing;
  for (const std::string& in : node.input())
    if (!in.empty() && !nxgraph->has_node(in)) missing.push_back(in);
  if (!missing.empty()) {
    // A handler cannot import a node whose input has no layer: when unsupported
    // or unconverted nodes left it so, they are the cause to name.
    note_unsupported_after(position + 1);
    if (std::optional<std::string> why = unsupported.explain(missing)) return why;
    // The walk takes the nodes in their stored order, which ONNX requires to be
    // topological; a runtime that sorts them runs such a model all the same.
    const auto& nodes = onnx_graph().node();
    for (size_t k = position + 1; k < static_cast<size_t>(nodes.size()); ++k) {
      const onnx::NodeProto& later = nodes.Get(static_cast<int>(k));
      for (const std::string& out : later.output())
        if (!out.empty() && std::find(missing.begin(), missing.end(), out) != missing.end())
          return node_label(node) + ": input '" + shown_name(out) + "' is given by a later node, the " +
                 node_text(later) + " (node " + std::to_string(k + 1) + "; this is node " +
                 std::to_string(position + 1) + "): the model's nodes are out of order, and the converter reads "
                 "them in their stored order, which ONNX requires to be topological; store each node after the "
                 "nodes that give its inputs";
    }
    if (key_error)
      for (const std::string& name : missing)
        if (name == error.what())
          return node_label(node) + ": input '" + shown_name(name) +
                 "' has no layer: no graph input, initializer or earlier node of the model gives it";
  }
  // A handler that needed a parameter's value and found none.
  if (key_error && std::string_view(error.what()) == keys::np_tensor) {
    std::string text;
    auto note = [&](int i) {
      const std::string& name = node.input(i);
      const LayerGraph::Node* layer = name.empty() ? nullptr : nxgraph->find(name);
      if (!layer || layer->attrs.contains(keys::np_tensor)) return;
      text += (text.empty() ? "" : "; ") + std::string("input ") + std::to_string(i) + " ('" + shown_name(name) +
          "') " +
              not_constant(name);
    };
    // The parameters (inputs 1 on) first; the data input only when none of them is the cause.
    for (int i = 1; i < node.input_size(); ++i) note(i);
    if (text.empty() && node.input_size() > 0) note(0);
    if (!text.empty()) return node_label(node) + ": its value is needed at conversion time, but " + text;
  }
  return std::nullopt;
}

IntList ONNXImporter::full_shape(const Attributes& layer) {
  if (const Value* base = layer.find("base_shape")) return base->as_ints("base_shape");
  return layer.at(keys::output_shape).as_ints(keys::output_shape);
}

void ONNXImporter::apply_five_dim_rule(const std::string& layer_name, bool stored) {
  Attributes& layer = nxgraph->attrs(layer_name);
  IntList shape = layer.at(keys::output_shape).as_ints(keys::output_shape);
  if (shape.size() <= 4) return;
  if (shape[0] != 1) {
    const std::string text = origin_ + ": Unable to handle, 5-dim layer " + shown_name(layer_name) +
                             ", please trim the model before this node.";
    // The extents of a stored value are the model's own, whatever the input shapes.
    if (stored) throw ShapeIndependentError(text);
    throw ValueError(text);
  }
  layer.set("base_shape", shape);
  layer.set(keys::output_shape, IntList(shape.begin() + 1, shape.end()));
}

Tensor ONNXImporter::tensor_value(const onnx::TensorProto& t, const std::string& what) {
  const std::string label = origin_ + ": " + what;
  const DType dtype = onnx_type_at(t.data_type(), label);
  Shape dims;
  int64_t count = 1;
  for (int64_t d : t.dims()) {
    if (d < 0) throw ValueError(label + " has the negative extent " + std::to_string(d));
    if (d > 0 && count > kMaxElements / d)
      throw ValueError(label + " has more elements than the reader can hold");
    count *= d;
    dims.push_back(d);
  }
  auto shaped = [&](int64_t n) -> Shape {
    if (dims.empty()) return Shape{n};
    if (n != count)
      throw ValueError(label + " holds " + std::to_string(n) + " values, but its extents " + shape_str(dims) +
                       " need " + std::to_string(count));
    return dims;
  };

  if (t.data_location() == onnx::TensorProto::EXTERNAL)
    throw ShapeIndependentError(label + " keeps its values in an external data file, which the reader does not read");

  // Large raw_data of initializers stay in the image, aligned.
  const auto kept = in_image_.find(&t);
  const std::string_view raw = kept == in_image_.end()
                                   ? std::string_view(t.raw_data())
                                   : std::string_view(reinterpret_cast<const char*>(image_.data) + kept->second.offset,
                                                      kept->second.size);
  if (!raw.empty()) {
    if (dtype == DType::String) throw ValueError(label + " is a string tensor with raw_data");
    const size_t width = dtype_size(dtype);
    if (raw.size() % width != 0)
      throw ValueError(label + " has " + std::to_string(raw.size()) + " bytes of raw_data, not a whole number of " +
                       std::string(dtype_name(dtype)) + " elements");
    const Shape shape = shaped(static_cast<int64_t>(raw.size() / width));
    const size_t align = dtype_kind(dtype) == DKind::Complex ? width / 2 : width;
    // The parsed model stays alive with the view; bytes that sit unaligned for
    // their element type are copied instead.
    if (kept != in_image_.end() && reinterpret_cast<uintptr_t>(raw.data()) % align == 0)
      return image_view(dtype, shape, t, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    if (view_model_bytes_ && reinterpret_cast<uintptr_t>(raw.data()) % align == 0)
      return constant_view(dtype, shape, t.raw_data());
    return Tensor::from_bytes(dtype, shape, raw.data(), raw.size());
  }

  switch (dtype) {
    case DType::Float32: {
      Shape shape = shaped(t.float_data_size());
      return Tensor::from_bytes(dtype, shape, t.float_data().data(), sizeof(float) * t.float_data_size());
    }
    case DType::Float64: {
      Shape shape = shaped(t.double_data_size());
      return Tensor::from_bytes(dtype, shape, t.double_data().data(), sizeof(double) * t.double_data_size());
    }
    case DType::Int32: return convert_list<int32_t>(dtype, shaped(t.int32_data_size()), t.int32_data());
    case DType::Int8: return convert_list<int8_t>(dtype, shaped(t.int32_data_size()), t.int32_data());
    case DType::UInt8: return convert_list<uint8_t>(dtype, shaped(t.int32_data_size()), t.int32_data());
    case DType::Int64: return convert_list<int64_t>(dtype, shaped(t.int64_data_size()), t.int64_data());
    case DType::UInt64: return convert_list<uint64_t>(dtype, shaped(t.uint64_data_size()), t.uint64_data());
    default:
      throw ValueError(label + " of element type " + std::string(dtype_name(dtype)) +
                       " has no raw_data, and the reader reads no typed value list for that element type");
  }
}

// --- import sequence -----------------------------------------------------------------------

ImportResult ONNXImporter::run() {
  const onnx::GraphProto& g = onnx_graph();
  for (const auto& out : g.output()) output_names.push_back(out.name());
  generate_import_graph();
  check_stated_types();
  import_inputs();
  import_constants();
  import_nodes();
  onnx_nodes = g.input_size() + g.initializer_size() + g.node_size();
  console::print("ONNX model has " + std::to_string(onnx_nodes) + " nodes");
  orig_nodes = static_cast<int64_t>(nxgraph->number_of_nodes());
  console::print("Imported model has " + std::to_string(orig_nodes) + " nodes");
  clean_graph();
  opt_nodes = static_cast<int64_t>(nxgraph->number_of_nodes());
  console::print("Cleaned model has " + std::to_string(opt_nodes) + " nodes");
  set_batch();
  return ImportResult{nxgraph, input_names, output_names};
}

// The outputs and intermediate values the import keeps may state their element
// type; one the converter does not read is refused before any layer is made.
// An unstated type (0) says nothing and passes.
void ONNXImporter::check_stated_types() {
  const onnx::GraphProto& g = onnx_graph();
  auto check = [&](const onnx::ValueInfoProto& v, const char* role) {
    if (!v.type().has_tensor_type() || !import_nxgraph->has_node(v.name())) return;
    const int64_t code = v.type().tensor_type().elem_type();
    if (code != 0) onnx_type_at(code, origin_ + ": " + role + " '" + shown_name(v.name()) + "'");
  };
  for (const onnx::ValueInfoProto& v : g.output()) check(v, "output");
  for (const onnx::ValueInfoProto& v : g.value_info()) check(v, "value");
}

// The first unknown extent of each shape and slice bound list becomes the batch.
// A slice bound on a dimension taken backwards is an index, not an extent: -1
// there means "before index 0" and stays.
void ONNXImporter::set_batch() {
  for (LayerGraph::Node* node : nxgraph->node_list()) {
    const Value* strides = node->attrs.find("strides");
    const IntList* steps = strides && strides->is<IntList>() ? &strides->as_ints() : nullptr;
    auto reversed = [steps](size_t i) { return steps && i < steps->size() && (*steps)[i] < 0; };
    for (const char* key : {keys::output_shape, "begin", "end"}) {
      Value* v = node->attrs.find(key);
      if (!v || !v->is<IntList>()) continue;
      const bool bounds = std::string_view(key) != keys::output_shape;
      auto& list = std::get<IntList>(v->variant());
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == -1 && !(bounds && reversed(i))) {
          list[i] = batch;
          break;
        }
    }
  }
}

}  // namespace ovm::onnx_frontend
