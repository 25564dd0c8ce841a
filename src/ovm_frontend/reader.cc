// Opening an OVM file (verification), the layer-type table, the layer walk and
// the shared reads of the handlers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <unordered_map>

#include "core/console.h"
#include "core/registry.h"
#include "core/text.h"
#include "ovm_frontend/importer.h"

namespace ovm::ovm_frontend {

namespace {


// Measures by the stored size rather than by a terminating NUL, so bytes after an embedded NUL are
// checked too. The string must not be null. The call is qualified because this function hides the
// one of the same name in the outer namespace.
bool valid_utf8(const flatbuffers::String* s) {
  return ovm::valid_utf8(std::string_view(s->data(), s->size()));
}

// Layer types whose handlers add nothing: their layers are named, never made.
bool is_skipped(int code) {
  // These codes must match the handlers that add no node: create_nodes() leaves them out of the
  // duplicate-name check and name_at() refuses to read from them. Codes 101 and 102 lie between
  // two of them but count as node-making, so a range test from 100 upwards would not do.
  switch (code) {
    case 100: case 110: case 120: case 121: case 122: case 123: case 124:
      return true;
    default:
      return false;
  }
}

// Built on the first call, so the static registration objects of the handler files can enrol while
// the library loads, in whatever order those files are initialised.
Registry<std::string, Handler>& registry() {
  static Registry<std::string, Handler> table("OVM handler");
  return table;
}

}  // namespace

// --- the layer-type table ---------------------------------------------------------------

const std::vector<std::pair<int, std::string_view>>& op_table() {
  // A function-local static for the same reason as the registry: HandlerRegistration reads the
  // table during static initialisation. The views point at string literals, so a name taken from
  // the table stays valid for the life of the process.
  static const std::vector<std::pair<int, std::string_view>> table{
      {1, "external"},        {2, "constant"},          {3, "variable"},
      {10, "pad"},            {11, "concat"},           {12, "slice"},
      {13, "transpose"},      {20, "add"},              {21, "sub"},
      {22, "mul"},            {23, "div"},              {30, "abs"},
      {31, "sqrt"},           {32, "rsqrt"},            {40, "sigmoid"},
      {41, "tanh"},           {42, "relu"},             {43, "relu6"},
      {44, "softmax"},        {50, "matmul"},           {60, "conv"},
      {61, "pool"},           {70, "sum_reduce"},       {71, "min_reduce"},
      {72, "max_reduce"},     {73, "mean_reduce"},      {74, "prod_reduce"},
      {100, "cudnn_gru"},     {101, "reshape"},         {102, "batch_normalization"},
      {110, "image_standardize"}, {120, "svm"},         {121, "svm_update_kernel"},
      {122, "svm_decision_stats"}, {123, "svm_soft_probability"}, {124, "final"},
  };
  return table;
}

std::optional<std::string_view> op_name_of(int code) {
  // A plain scan over the rows: 102 gives "batch_normalization", while 103 stands in no row and
  // gives nullopt, which create_nodes() turns into a MissingKeyError.
  for (const auto& [c, name] : op_table())
    if (c == code) return name;
  return std::nullopt;
}

HandlerRegistration::HandlerRegistration(std::initializer_list<std::pair<std::string_view, Handler>> entries) {
  for (const auto& [name, handler] : entries) {
    bool known = false;
    for (const auto& row : op_table()) known = known || row.second == name;
    // An entry under a misspelt name could never be dispatched, since create_nodes() looks
    // handlers up by the names of the table. The message prints with an explicit length because a
    // string_view need not end in a NUL.
    if (!known) {
      std::fprintf(stderr, "OVM handler for an unknown layer type: %.*s\n", static_cast<int>(name.size()),
                   name.data());
      std::abort();
    }
    registry().enrol(std::string(name), handler);
  }
}

Handler find_handler(std::string_view op_name) { return registry().find(op_name); }

// --- construction ---------------------------------------------------------------------------

OVMImporter::OVMImporter(FileImage image, std::string origin)
    : nx_graph(std::make_shared<LayerGraph>()), image_(std::move(image)), origin_(std::move(origin)) {
  // Runs in the body, once image_ and origin_ hold the moved-in values that it reads. If it
  // throws, no importer exists, so the other methods can count on model_ being set.
  open();
}

OVMImporter OVMImporter::from_file(const std::string& path) {
  return OVMImporter(FileImage::read_file(path), "'" + path + "'");
}

void OVMImporter::open() {
  // Every byte is untrusted: the verifier walks the whole buffer (offsets, vector
  // lengths, strings, nesting) before any accessor reads from it.
  if (image_.size < 8)
    throw ValueError(origin_ + ": not an OVM model (" + std::to_string(image_.size) +
                     " bytes are too few to hold one)");
  // The identifier occupies bytes 4 to 7, after the four-byte root offset, so the size test above
  // has to come first. Testing it apart from the verifier lets a file of another format be told
  // from a damaged model.
  if (!flatbuffers::BufferHasIdentifier(image_.data, fmt::ModelIdentifier()))
    throw ValueError(origin_ + ": not an OVM model (the file identifier is not \"OVMx\")");
  flatbuffers::Verifier verifier(image_.data, image_.size);
  if (!fmt::VerifyModelBuffer(verifier))
    throw ValueError(origin_ + ": truncated or corrupt OVM model (the FlatBuffers verifier rejects it)");
  // Both pointers lead into the bytes of image_; nothing is decoded here, so they hold only as
  // long as those bytes stay in place. layers_ is null when the model stores no layer vector,
  // which layer_count() reports as 0.
  model_ = fmt::GetModel(image_.data);
  layers_ = model_->layers();
}

// --- messages and shared reads -----------------------------------------------------------------

namespace {

// A layer name as messages show it: control characters (a NUL would end the
// message where Python reads it) written as \xNN.
std::string shown(const std::string& name) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (const char c : name) {
    // The cast matters where char is signed: a byte of a multi-byte UTF-8 character would be
    // negative, pass the `< 0x20` test and be escaped. As it is, such bytes go through unchanged,
    // while a newline (0x0a) becomes the four characters \x0a.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string OVMImporter::where(const fmt::Layer& layer) const {
  // Position and name both come from current_, so the message is right only while current_ stands
  // for the layer in hand. The name is added only if it has been recorded: before the walk, the
  // index stands alone.
  std::string s = origin_ + ": layer " + std::to_string(current_);
  if (current_ < layer_names.size()) s += " ('" + shown(layer_names[current_]) + "')";
  return s;
}

void OVMImporter::refuse(const fmt::Layer& layer, const std::string& what) const {
  throw ValueError(where(layer) + " " + what);
}

std::string OVMImporter::name_of(const fmt::Layer& layer) const {
  // The walk checked the name before recording it.
  return layer.name()->str();
}

IntList OVMImporter::output_shape(const fmt::Layer& layer) const {
  const auto* shape = layer.shape();
  // An absent shape is refused, but a stored empty one passes and gives an empty list.
  if (!shape) refuse(layer, "has no shape");
  return IntList(shape->begin(), shape->end());
}

size_t OVMImporter::inputs_length(const fmt::Layer& layer) const {
  // An absent vector counts as no inputs, so callers need no null test of their own.
  // params_length() treats parameters the same way.
  return layer.inputs() ? layer.inputs()->size() : 0;
}

bool OVMImporter::makes_node(size_t index) const {
  return !is_skipped(static_cast<int>(layers_->Get(static_cast<flatbuffers::uoffset_t>(index))->type()));
}

// With current_ at 3, indices 0 to 2 pass and 3 or -1 is refused. current_ never exceeds the
// number of recorded names, so the lookup at the end stays in range. The result refers to an
// element of layer_names, which can move when the walk records another layer; a caller that keeps
// the name longer must copy it.
const std::string& OVMImporter::name_at(const fmt::Layer& layer, int64_t index, std::string_view what) const {
  // Only earlier layers: a layer reading itself would make a cycle.
  if (index < 0 || static_cast<uint64_t>(index) >= current_)
    throw MissingKeyError(where(layer) + " reads layer " + std::to_string(index) + " as its " + std::string(what) +
                          ", but no such layer precedes it");
  if (!makes_node(static_cast<size_t>(index)))
    refuse(layer, "reads layer " + std::to_string(index) + " ('" + shown(layer_names[static_cast<size_t>(index)]) +
                    "') as its " + std::string(what) + ", a layer type that is not imported (" +
                    fmt::EnumNameOp(layers_->Get(static_cast<flatbuffers::uoffset_t>(index))->type()) + ")");
  return layer_names[static_cast<size_t>(index)];
}

const std::string& OVMImporter::input_name(const fmt::Layer& layer, size_t pos) const {
  // The position is tested before the vector is touched: `Get` does no range check of its own
  // beyond an assertion, and an absent vector has length 0 here, so it is never dereferenced.
  if (pos >= inputs_length(layer))
    refuse(layer, "has " + std::to_string(inputs_length(layer)) + " inputs; input " + std::to_string(pos) +
                    " is missing");
  return name_at(layer, layer.inputs()->Get(static_cast<flatbuffers::uoffset_t>(pos)),
                 "input " + std::to_string(pos));
}

size_t OVMImporter::params_length(const fmt::Layer& layer) const {
  return layer.params() ? layer.params()->size() : 0;
}

const fmt::Tensor& OVMImporter::param(const fmt::Layer& layer, size_t pos) const {
  // The same order as in input_name(): the length test covers both an absent vector and a position
  // past its end. The returned reference points into the file image.
  if (pos >= params_length(layer))
    refuse(layer, "has " + std::to_string(params_length(layer)) + " parameters; parameter " + std::to_string(pos) +
                    " is missing");
  return *layer.params()->Get(static_cast<flatbuffers::uoffset_t>(pos));
}

std::string OVMImporter::param_name(const fmt::Layer& layer, const fmt::Tensor& t) const {
  if (!t.name()) refuse(layer, "has a parameter without a name");
  if (!valid_utf8(t.name())) refuse(layer, "has a parameter whose name is not valid UTF-8");
  return t.name()->str();
}

IntList OVMImporter::param_shape(const fmt::Layer& layer, const fmt::Tensor& t) const {
  if (!t.shape()) refuse(layer, "has a list parameter without a shape vector");
  return IntList(t.shape()->begin(), t.shape()->end());
}

std::string OVMImporter::param_text(const fmt::Layer& layer, const fmt::Tensor& t) const {
  // The test is on the vector, not on the string: an empty string stored as element 0 passes and
  // comes back as "".
  if (!t.data_str() || t.data_str()->size() == 0) refuse(layer, "has a text parameter without text");
  const flatbuffers::String* s = t.data_str()->Get(0);
  if (!valid_utf8(s)) refuse(layer, "has a text parameter that is not valid UTF-8");
  return s->str();
}

int64_t OVMImporter::param_i16(const fmt::Layer& layer, const fmt::Tensor& t) const {
  if (!t.data_i16() || t.data_i16()->size() == 0) refuse(layer, "has an integer parameter without int16 data");
  return t.data_i16()->Get(0);
}

std::optional<Value> OVMImporter::param_number(const fmt::Tensor& t) const {
  // Float data wins when both vectors are filled. Widening to double is exact, so the value keeps
  // its float32 rounding: a stored 0.1 comes back as about 0.1000000015.
  if (t.data_f32() && t.data_f32()->size() > 0) return Value(static_cast<double>(t.data_f32()->Get(0)));
  // The writer stores an integer value as int16: it comes back as that integer.
  if (t.data_i16() && t.data_i16()->size() > 0) return Value(static_cast<int64_t>(t.data_i16()->Get(0)));
  return std::nullopt;
}

void add_layer(OVMImporter& reader, const std::string& name, Attributes record,
               const std::vector<std::string>& producers) {
  // The node goes in with its record before any edge names it. The edges then follow the order of
  // `producers`, and an empty list leaves the node without incoming edges.
  reader.nx_graph->add_node(name, record);
  for (const std::string& p : producers) reader.nx_graph->add_edge(p, name);
}

// Takes the index as an argument instead of using where(), because refuse_quantized() calls it
// before the walk has set current_ or recorded a name. The returned pointer leads into the file
// image.
const flatbuffers::String* OVMImporter::checked_name(const fmt::Layer& layer, size_t index) const {
  const flatbuffers::String* name = layer.name();
  if (!name) throw ValueError(origin_ + ": layer " + std::to_string(index) + " has no name");
  if (!valid_utf8(name))
    throw ValueError(origin_ + ": the name of layer " + std::to_string(index) + " is not valid UTF-8");
  return name;
}

// --- what the reader does not bring back ---------------------------------------------------------

namespace {

// What of a layer's element type and quantization the reader would drop: empty
// for a float32 layer (or one without a datatype) that has no scale or zero point.
std::string not_float_traits(const fmt::Layer& layer) {
  // Traits are collected rather than returned at the first hit, so one message can name them
  // together. A scale or zero-point vector that is present but empty does not count.
  // refuse_quantized() takes an empty text to mean a plain float32 layer.
  std::vector<std::string> traits;
  const auto datatype = layer.datatype();
  if (datatype.has_value() && *datatype != fmt::Datatype::F32)
    traits.push_back(std::string("datatype ") + fmt::EnumNameDatatype(*datatype));
  if (layer.scale() && layer.scale()->size() > 0) traits.push_back("a scale");
  if (layer.zero() && layer.zero()->size() > 0) traits.push_back("a zero point");
  return and_list_text(traits);
}

}  // namespace

void OVMImporter::refuse_quantized() const {
  // The graph keeps no datatype, scale, zero point or axis of a read layer: a
  // quantized file would come back as a float model computed on its raw codes.
  std::optional<size_t> first;
  // The traits kept are those of the first offending layer only; the loop runs on past it to get
  // the count for the message.
  std::string traits;
  size_t count = 0;
  for (size_t i = 0; i < layer_count(); ++i) {
    std::string t = not_float_traits(*layers_->Get(static_cast<flatbuffers::uoffset_t>(i)));
    if (t.empty()) continue;
    if (!first) {
      first = i;
      traits = std::move(t);
    }
    ++count;
  }
  if (!first) return;
  const fmt::Layer& layer = *layers_->Get(static_cast<flatbuffers::uoffset_t>(*first));
  // This runs before the walk records any name, so the name is read from the layer itself. If it
  // is missing or not valid UTF-8, the error of checked_name() is thrown in place of the one
  // below.
  const std::string name = checked_name(layer, *first)->str();
  const std::string among =
      count == 1 ? "the only layer that is" : "the first of " + std::to_string(count) + " layers that are";
  throw ValueError(origin_ + ": layer " + std::to_string(*first) + " ('" + shown(name) + "') has " + traits + ", " +
                   among + " not plain float32; the OVM reader does not bring back a layer's datatype, scale, "
                   "zero point or axis, so it reads float32 models only: convert the model this file was made "
                   "from instead");
}

void OVMImporter::warn_dropped_model_fields() const {
  const bool named = model_->name() && model_->name()->size() > 0;
  const size_t labels = model_->labels() ? model_->labels()->size() : 0;
  if (!named && labels == 0) return;
  // Builds, for example, "a model name and 3 labels", "a model name" or "1 label", depending on
  // which of the two is present.
  std::string held = named ? "a model name" : "";
  if (labels > 0)
    held += (named ? " and " : "") + std::to_string(labels) + (labels == 1 ? " label" : " labels");
  console::print("WARNING: " + origin_ + " holds " + held +
                 ", which the OVM reader does not read; the converted file holds only the name and labels "
                 "given to this conversion");
}

// --- the walk -----------------------------------------------------------------------------------

void OVMImporter::create_nodes() {
  // Comes before the first handler runs, so a refused file adds no node to the graph.
  refuse_quantized();
  const size_t n = layer_count();
  // Name to layer index, for node-making layers only. It lives for one walk, whereas layer_names
  // outlasts it.
  std::unordered_map<std::string, size_t> node_layers;
  for (size_t i = 0; i < n; ++i) {
    current_ = i;
    const fmt::Layer& layer = *layers_->Get(static_cast<flatbuffers::uoffset_t>(i));
    const flatbuffers::String* name = checked_name(layer, i);
    // Recorded before the dispatch, so a failing layer is still named.
    if (layer_names.size() > i) layer_names.resize(i);
    // From here until the next layer, layer_names holds exactly i + 1 entries and current_ is i,
    // which where() and name_at() rely on. On a repeated walk the resize above drops the old names
    // at layer 0.
    layer_names.push_back(name->str());

    const int code = static_cast<int>(layer.type());
    std::optional<std::string_view> op = op_name_of(code);
    // The enum name is appended only when the schema knows the code; otherwise the message shows
    // the bare number.
    if (!op) {
      const std::string kind = fmt::EnumNameOp(layer.type());
      throw MissingKeyError(where(layer) + " has layer type " + std::to_string(code) +
                            (kind.empty() ? "" : " (" + kind + ")") + ", which the OVM reader does not read");
    }
    // Two layers of one name would become one node.
    if (!is_skipped(code)) {
      // emplace() leaves an existing entry alone, so on a clash `it->second` is still the earlier
      // layer's index. Skipped layers stay out of the map and may share a name with a node.
      auto [it, fresh] = node_layers.emplace(layer_names.back(), i);
      if (!fresh)
        throw ValueError(where(layer) + " repeats the name of layer " + std::to_string(it->second));
    }
    Handler handler = find_handler(*op);
    if (!handler) throw KeyError("import_" + std::string(*op));  // a library built without that handler
    // Skipped types are dispatched as well, so they too need a registered handler even though it
    // adds nothing.
    handler(*this, layer);
  }
}

void OVMImporter::apply(Handler handler, size_t index) {
  if (index >= layer_count()) throw IndexError("layer index " + std::to_string(index) + " out of range");
  // Saved so that the position of a walk in progress can be put back. With 2 names recorded,
  // applying to layer 5 sets current_ to 2, and inputs 0 and 1 resolve; with 10 recorded, applying
  // to layer 1 leaves only input 0.
  const size_t saved = current_;
  // Inputs resolve to the layers recorded so far, the layer itself excluded.
  current_ = std::min(index, layer_names.size());
  try {
    const fmt::Layer& layer = *layers_->Get(static_cast<flatbuffers::uoffset_t>(index));
    // Called for its check alone: a handler may call name_of(), which dereferences the name
    // without a test.
    checked_name(layer, index);
    handler(*this, layer);
  } catch (...) {
    // The position is restored on failure as well as on success; otherwise later messages and
    // input checks would use the wrong layer.
    current_ = saved;
    throw;
  }
  current_ = saved;
}

std::optional<size_t> OVMImporter::layer_at_offset(size_t pos) const {
  // `Get` follows the stored offset to the layer's table, so the difference from the start of the
  // image is that table's byte position. Only an exact start matches; an offset inside a table
  // gives nullopt.
  for (size_t i = 0; i < layer_count(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(layers_->Get(static_cast<flatbuffers::uoffset_t>(i)));
    if (static_cast<size_t>(p - image_.data) == pos) return i;
  }
  return std::nullopt;
}

// Needs a finished walk: it checks indices against layer_names and reads nodes from the graph.
// Clearing both lists first keeps a second call from doubling them.
void OVMImporter::form_name_lists() {
  input_names.clear();
  output_names.clear();
  std::optional<uint32_t> skipped_output;
  auto from_indices = [&](const flatbuffers::Vector<uint32_t>* list, std::vector<std::string>& out,
                          const char* what) {
    for (uint32_t index : *list) {
      // The index is unsigned, so an upper bound is enough. Names keep the order of the stored
      // list, and an index listed twice gives its name twice.
      if (index >= layer_names.size())
        throw ValueError(origin_ + ": the model's " + what + " list names layer " + std::to_string(index) +
                         ", but the model has " + std::to_string(layer_names.size()) + " layers");
      // A layer of a type that is not imported has no node to list.
      if (!makes_node(index)) {
        // Only the first skipped output is remembered, and none for the inputs: it is used for the
        // error raised when no output is left.
        if (&out == &output_names && !skipped_output) skipped_output = index;
        continue;
      }
      out.push_back(layer_names[index]);
    }
  };
  // The test is for presence, not length: a stored but empty list leaves input_names empty and
  // does not fall back to the external nodes. The outputs below follow the same rule.
  if (model_->inputs()) {
    from_indices(model_->inputs(), input_names, "input");
  } else {
    for (LayerGraph::Node* node : nx_graph->node_list())
      if (node->attrs.op() == "external") input_names.push_back(node->name);
  }
  if (model_->outputs()) {
    from_indices(model_->outputs(), output_names, "output");
    // Said here: "the model has no outputs" would not say why.
    if (output_names.empty() && skipped_output)
      throw ValueError(origin_ + ": the model's output is layer " + std::to_string(*skipped_output) + " ('" +
                       shown(layer_names[*skipped_output]) + "'), a layer type that is not imported (" +
                       fmt::EnumNameOp(layers_->Get(*skipped_output)->type()) +
                       "), and the model has no other output");
  } else {
    // Without a stored list, the layers nothing reads are the outputs.
    for (LayerGraph::Node* node : nx_graph->node_list()) {
      // Constants, variables and externals are left out even when nothing reads them, since an
      // unread weight or input is not a result.
      std::string_view op = node->attrs.op();
      if (node->succ.empty() && op != "constant" && op != "variable" && op != "external")
        output_names.push_back(node->name);
    }
  }
}

ImportResult OVMImporter::run() {
  // The order matters: the name lists need the recorded names and the graph, and the warning comes
  // last so that it is printed only for a file that was read successfully.
  create_nodes();
  form_name_lists();
  warn_dropped_model_fields();
  return ImportResult{nx_graph, input_names, output_names};
}

}  // namespace ovm::ovm_frontend
