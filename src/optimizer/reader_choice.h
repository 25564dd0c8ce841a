// How the conversion object decides what its model argument is and which reader
// or conversion takes it. The binding asks the questions that need the host
// (types, the toolkit's probes) and makes the calls; the rules live here.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A model that converts by itself, found among the files a folder or an archive
// holds where the converter looked for a model of another kind.
struct HeldModel {
  std::string path;     // as the folder or archive holds it
  std::string kind;     // "a TFLite model"
  std::string convert;  // what to give the converter: the file, its folder or its path prefix
};

// The models among `paths` (relative, '/'-separated files), in name order: .tflite,
// .onnx, .h5 and .hdf5 files, NNEF graph folders (graph.nnef) and MMdnn IR graphs
// (X.pb with X.npy or X.json beside it, given by the prefix X). Hidden names are
// not models (tools leave "._x" copies of metadata beside files).
std::vector<HeldModel> held_models(std::vector<std::string> paths);

// The models named as a sentence does, and what to give the converter: "m.tflite,
// a TFLite model, which converts by itself: <verb> m.tflite", or "a.tflite (a TFLite
// model) and b.onnx (an ONNX model), each of which converts by itself: <verb> one of
// them, as a.tflite". The first kNamedModels are named, then how many more; what to
// convert is given below `base` (empty: as the archive holds it). Empty for none.
inline constexpr size_t kNamedModels = 4;
std::string held_models_text(const std::vector<HeldModel>& models, const std::string& base, const std::string& verb);

// For a folder that no reader takes: the files it holds that convert by
// themselves, and one to give instead ("it holds ...: convert one of them, as
// <folder>/a.tflite"); nullopt when it holds no such file.
std::optional<std::string> folder_models(const std::string& folder);

}  // namespace ovm
