#include "optimizer/reader_choice.h"

#include <filesystem>

#include "core/errors.h"
#include "optimizer/tar_input.h"

namespace ovm {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool path_exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// os.path.join(a, b) for a relative b.
std::string path_join(const std::string& a, const std::string& b) {
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

bool is_keras_saved_model(const std::string& dir) {
  return path_exists(path_join(dir, "fingerprint.pb")) && path_exists(path_join(dir, "keras_metadata.pb")) &&
         path_exists(path_join(dir, "saved_model.pb"));
}

}  // namespace

void check_model_kind(ModelKind kind, std::string_view type_text) {
  if (kind != ModelKind::Other) return;
  throw ValueError("filename parameter must be a string, GraphDef, or TFLite flatbuffer: " + std::string(type_text));
}

void require_reader(bool chosen) {
  if (!chosen) throw ValueError(std::string(kNoReaderMessage));
}

void check_import_result_size(size_t count) {
  if (count > 3) throw ValueError("too many values to unpack (expected 3)");
  if (count < 3) throw ValueError("not enough values to unpack (expected 3, got " + std::to_string(count) + ")");
}

void check_imported_model(std::string_view source, size_t layers, size_t outputs) {
  // A file of the right name but without content (an empty .onnx parses as an
  // empty model) would otherwise give a file that holds nothing to run.
  if (layers == 0) throw ValueError(std::string(source) + ": the model has no layers, so there is nothing to convert");
  if (outputs == 0)
    throw ValueError(std::string(source) + ": the model has no outputs, so there is nothing to convert");
}

std::string from_archive(const std::string& message, const std::string& archive) {
  if (message.find(archive) != std::string::npos) return message;
  return message + " (extracted from the archive " + archive + ")";
}

ReaderRoute choose_reader(const std::string& path, const std::function<bool(PathProbe)>& probe) {
  using R = ReaderRoute;
  if (ends_with(path, ".h5") || ends_with(path, ".hdf5") || is_keras_saved_model(path)) return R::Keras;
  if (probe(PathProbe::SavedModel) || path.starts_with(kTFHubPrefix)) return R::SavedModel;
  if (ends_with(path, ".ovm")) return R::OVM;
  if (ends_with(path, ".pb")) return R::FrozenGraph;
  if (ends_with(path, ".tflite")) return R::TFLite;
  if (ends_with(path, ".onnx")) return R::ONNX;
  if (ends_with(path, ".pth")) return R::PyTorch;
  if (probe(PathProbe::NNEF)) return R::NNEF;
  if (probe(PathProbe::MMdnn)) return R::MMdnn;
  if (probe(PathProbe::MXNet)) return R::MXNet;
  if (probe(PathProbe::Caffe)) return R::Caffe;
  return R::None;
}

bool converted_through_tensorflow(const std::string& path, const std::function<bool(PathProbe)>& probe) {
  if (archive_target_dir(path) != path) return true;
  const ReaderRoute r = choose_reader(path, probe);
  return r == ReaderRoute::Keras || r == ReaderRoute::SavedModel || r == ReaderRoute::FrozenGraph;
}

}  // namespace ovm
