// The OVM reader: reads an OVM file (the format the model writer produces) back
// into a LayerGraph. The file is verified whole before any accessor reads it; the
// layers are then read in place, in stored order, each through the handler that
// its layer-type code selects.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/file_image.h"
#include "core/graph.h"
#include "core/tensor.h"
#include "core/value.h"
#include "ovm_generated.h"

namespace ovm::ovm_frontend {

namespace fmt = orvane::ovmx;

// A file that names what it does not hold: a layer-type code outside the table,
// or an input index of no layer read so far. Python sees it as both a KeyError
// (a missing key of the reader's tables) and a ValueError (a bad file).
class MissingKeyError : public ValueError {
 public:
  using ValueError::ValueError;
};


class OVMImporter;

// A handler turns one layer into at most one node, named after the layer, with an
// edge from each layer it names as an input.
using Handler = void (*)(OVMImporter&, const fmt::Layer&);

// Handlers enter the dispatch by op name ("conv") when the library loads; a
// handler file registers its own with one static object. Registering one name
// twice, or a name outside the layer-type table, stops the process.
struct HandlerRegistration {
  HandlerRegistration(std::initializer_list<std::pair<std::string_view, Handler>> entries);
};

// The layer-type table: code -> op name, in code order.
const std::vector<std::pair<int, std::string_view>>& op_table();
// The op name of a code, or nullopt for a code outside the table.
std::optional<std::string_view> op_name_of(int code);
// The handler of an op name of the table (nullptr before registration).
Handler find_handler(std::string_view op_name);

class OVMImporter {
 public:
  // Verifies the buffer as an OVM model ("OVMx"): anything else is a ValueError
  // naming `origin` (the quoted path, or a description of the bytes).
  OVMImporter(FileImage image, std::string origin);
  static OVMImporter from_file(const std::string& path);

  OVMImporter(const OVMImporter&) = delete;
  OVMImporter& operator=(const OVMImporter&) = delete;
  OVMImporter(OVMImporter&&) = default;

  // create_nodes(), then the graph with the model's input and output names.
  ImportResult run();
  // Visits every layer in stored order: records its name, then dispatches it.
  // A file with a layer that is not plain float32 (another datatype, a scale or
  // a zero point) is refused first, naming that layer.
  void create_nodes();
  // Runs `handler` on the layer at `index` outside the walk: it sees the names
  // recorded so far (a handler called before the walk resolves no input).
  void apply(Handler handler, size_t index);
  // The index of the layer table at byte offset `pos` of the image, if any.
  std::optional<size_t> layer_at_offset(size_t pos) const;

  const fmt::Model& model() const { return *model_; }
  const FileImage& image() const { return image_; }
  const std::string& origin() const { return origin_; }
  size_t layer_count() const { return layers_ ? layers_->size() : 0; }

  // --- what handlers read --------------------------------------------------------
  // Index of the layer being dispatched.
  size_t current_index() const { return current_; }
  // The decoded name of a layer (checked when the layer was recorded).
  std::string name_of(const fmt::Layer& layer) const;
  // The layer's stored shape as a list.
  IntList output_shape(const fmt::Layer& layer) const;
  size_t inputs_length(const fmt::Layer& layer) const;
  // The name of the layer feeding input `pos`: a missing position is a ValueError,
  // an index of no layer read so far a MissingKeyError, and a layer whose type
  // adds no node a ValueError (an edge from it would invent an empty layer).
  const std::string& input_name(const fmt::Layer& layer, size_t pos) const;
  size_t params_length(const fmt::Layer& layer) const;
  // Parameter `pos`; a missing one is a ValueError.
  const fmt::Tensor& param(const fmt::Layer& layer, size_t pos) const;
  // A parameter's name, decoded (a ValueError when absent or not UTF-8).
  std::string param_name(const fmt::Layer& layer, const fmt::Tensor& t) const;
  // An integer list travelling in a parameter's shape vector.
  IntList param_shape(const fmt::Layer& layer, const fmt::Tensor& t) const;
  // Element 0 of a parameter's data; a ValueError when that vector is empty or absent.
  std::string param_text(const fmt::Layer& layer, const fmt::Tensor& t) const;
  int64_t param_i16(const fmt::Layer& layer, const fmt::Tensor& t) const;
  // Element 0 of the float32 data, or of the int16 data for a number stored as an
  // integer; nullopt when the parameter holds neither.
  std::optional<Value> param_number(const fmt::Tensor& t) const;
  // A layer name for an index read from a parameter (alt_input), checked as
  // input_name() checks input indices.
  const std::string& name_at(const fmt::Layer& layer, int64_t index, std::string_view what) const;

  // The file's origin, the layer and its index, for messages.
  std::string where(const fmt::Layer& layer) const;
  // Refuses the layer: a ValueError, where(layer) then `what`.
  [[noreturn]] void refuse(const fmt::Layer& layer, const std::string& what) const;

  // --- reader state ----------------------------------------------------------------
  std::shared_ptr<LayerGraph> nx_graph;
  // Layer index -> name, one entry per visited layer, in index order.
  std::vector<std::string> layer_names;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;

 private:
  void open();
  void form_name_lists();
  // The ValueError for a file with a quantized or integer layer, naming the
  // first one and the count.
  void refuse_quantized() const;
  // One warning when the file holds a model name or labels, which are not read.
  void warn_dropped_model_fields() const;
  // The layer's name, present and valid UTF-8, or a ValueError.
  const flatbuffers::String* checked_name(const fmt::Layer& layer, size_t index) const;
  // Whether the handler of the layer at `index` adds a node.
  bool makes_node(size_t index) const;

  FileImage image_;
  std::string origin_;
  const fmt::Model* model_ = nullptr;
  size_t current_ = 0;
  const flatbuffers::Vector<flatbuffers::Offset<fmt::Layer>>* layers_ = nullptr;
};

// Adds `name` with `record`, then one edge from each producer, in order.
void add_layer(OVMImporter& reader, const std::string& name, Attributes record,
               const std::vector<std::string>& producers);

}  // namespace ovm::ovm_frontend
