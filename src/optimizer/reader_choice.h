// How the conversion object decides what its model argument is and which reader
// or conversion takes it. The binding asks the questions that need the host
// (types, the toolkit's probes) and makes the calls; the rules live here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ovm {

// The scheme and host of the TensorFlow Hub model site.
inline constexpr std::string_view kTFHubPrefix = "https://tfhub.dev";

inline constexpr std::string_view kNoReaderMessage =
    "Incorrect model format or file not found (If using SavedModel, please specify directory)";

// The kinds a model argument may be, told apart by exact type.
enum class ModelKind { Path, Bytes, GraphDef, Other };

// Refuses a model argument of any other kind with the ValueError that names its
// type (`type_text`, the type as the host prints it).
void check_model_kind(ModelKind kind, std::string_view type_text);

// Refuses a finished reader choice that left no reader.
void require_reader(bool chosen);

// Refuses a reader result that is not exactly the graph and its two name lists.
void check_import_result_size(size_t count);

// Refuses what a reader returned when it is no model to convert: no layers, or no
// output to read. `source` names the model (its path, or "the model" for bytes).
void check_imported_model(std::string_view source, size_t layers, size_t outputs);

// The text of an error that a conversion of the SavedModel extracted from
// `archive` raised, naming the archive too (the text names the extracted folder).
std::string from_archive(const std::string& message, const std::string& archive);

// The toolkit's questions about a path, asked in the order the rules need them.
enum class PathProbe { SavedModel, NNEF, MMdnn, MXNet, Caffe };

enum class ReaderRoute {
  None,         // no rule matches
  Keras,        // import_keras_model
  SavedModel,   // import_saved_model (SavedModel directories and TensorFlow Hub)
  OVM,          // the OVM reader
  FrozenGraph,  // import_tf_1_x_model
  TFLite,       // the TFLite reader
  ONNX,         // the ONNX reader
  PyTorch,      // import_pytorch_model
  NNEF,         // the NNEF reader
  MMdnn,        // import_mmdnn_model
  MXNet,        // import_mxnet_model
  Caffe,        // import_caffe_model
};

// The route of a path model, trying the rules in their fixed order; a probe is
// asked only when the rules before it did not match.
ReaderRoute choose_reader(const std::string& path, const std::function<bool(PathProbe)>& probe);

// Whether a path model is converted through TensorFlow: a tar archive (which
// holds a SavedModel), a Keras file or folder, a SavedModel or TensorFlow Hub
// address, or a frozen graph. Only such models are quantized while converting.
bool converted_through_tensorflow(const std::string& path, const std::function<bool(PathProbe)>& probe);

}  // namespace ovm
