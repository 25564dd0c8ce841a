/*
 * Picks the reader for a model path, refuses arguments and reader results that cannot be
 * converted, and words the hints about models lying inside a folder or an archive. The choice
 * combines name suffixes, files on disk and the answers of a probe callback the caller supplies.
 * For the hints, held_models sorts file names into kinds, held_models_text turns the result into a
 * sentence, and folder_models runs both over a directory listing. No state is kept between calls.
 */
#include "optimizer/reader_choice.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "core/errors.h"
#include "core/text.h"
#include "optimizer/tar_input.h"

namespace ovm {

namespace {

// The comparison is case-sensitive, so "M.ONNX" does not match ".onnx".
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool path_exists(const std::string& p) {
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
  // path simply does not match.
  return std::filesystem::exists(p, ec);
}

// os.path.join(a, b) for a relative b.
std::string path_join(const std::string& a, const std::string& b) {
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

// All three files must be present; a folder with saved_model.pb alone is left to the SavedModel
// probe.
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
  // These texts follow the errors Python raises when a sequence is unpacked into three names.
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
  // A message that already contains the archive's path is returned unchanged, so the path is not
  // told twice.
  if (message.find(archive) != std::string::npos) return message;
  return message + " (extracted from the archive " + archive + ")";
}

ReaderRoute choose_reader(const std::string& path, const std::function<bool(PathProbe)>& probe) {
  using R = ReaderRoute;
  // Keras is tested before the SavedModel probe because its folders hold a saved_model.pb too; the
  // other way round, such a folder could be taken by the SavedModel route.
  if (ends_with(path, ".h5") || ends_with(path, ".hdf5") || is_keras_saved_model(path)) return R::Keras;
  // This probe is asked before the remaining suffixes are looked at, so a directory named "m.onnx"
  // that it accepts goes to the SavedModel reader.
  if (probe(PathProbe::SavedModel) || path.starts_with(kTFHubPrefix)) return R::SavedModel;
  if (ends_with(path, ".ovm")) return R::OVM;
  if (ends_with(path, ".pb")) return R::FrozenGraph;
  if (ends_with(path, ".tflite")) return R::TFLite;
  if (ends_with(path, ".onnx")) return R::ONNX;
  if (ends_with(path, ".pth")) return R::PyTorch;
  // From here on the name decides nothing by itself; the first probe to say yes wins, so the order
  // matters for a path that several would accept.
  if (probe(PathProbe::NNEF)) return R::NNEF;
  if (probe(PathProbe::MMdnn)) return R::MMdnn;
  if (probe(PathProbe::MXNet)) return R::MXNet;
  if (probe(PathProbe::Caffe)) return R::Caffe;
  return R::None;
}

bool converted_through_tensorflow(const std::string& path, const std::function<bool(PathProbe)>& probe) {
  // A changed name means a tar suffix was stripped, as "m.tar.gz" becomes "m". The test goes by
  // name alone and returns before any probe is asked.
  if (archive_target_dir(path) != path) return true;
  const ReaderRoute r = choose_reader(path, probe);
  return r == ReaderRoute::Keras || r == ReaderRoute::SavedModel || r == ReaderRoute::FrozenGraph;
}

std::vector<HeldModel> held_models(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  // The whole list is kept as a set so that a graph file can be checked for its siblings wherever
  // they sort.
  const std::unordered_set<std::string> held(paths.begin(), paths.end());
  std::vector<HeldModel> out;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in '/' has an empty leaf and names no file.
    if (leaf.empty() || leaf.front() == '.') continue;
    // The suffixes the reader choice takes files by.
    if (ends_with(leaf, ".tflite")) {
      out.push_back({path, "a TFLite model", path});
    } else if (ends_with(leaf, ".onnx")) {
      out.push_back({path, "an ONNX model", path});
    } else if (ends_with(leaf, ".h5") || ends_with(leaf, ".hdf5")) {
      out.push_back({path, "a Keras model", path});
    } else if (leaf == "graph.nnef") {
      // Its weights and quantization lie beside it: the folder is the model.
      out.push_back({path, "an NNEF model", slash == std::string::npos ? "" : path.substr(0, slash)});
    } else if (ends_with(leaf, ".pb") && leaf != "saved_model.pb") {
      // As a folder's IR graph is told by name: MMdnn writes the weights beside it.
      const std::string prefix = path.substr(0, path.size() - 3);
      // For "d/m.pb" the prefix is "d/m", and "d/m.npy" or "d/m.json" must be in the list. A .pb
      // with neither beside it is left out.
      if (held.count(prefix + ".npy") || held.count(prefix + ".json"))
        out.push_back({path, "an MMdnn IR model", prefix});
    }
  }
  return out;
}

namespace {

// What to give the converter for `model`, below `base`.
std::string convert_text(const HeldModel& model, const std::string& base) {
  // An empty convert means the model is the top folder itself, so base stands alone. With base
  // "out", convert "sub/m.onnx" gives "out/sub/m.onnx"; with no base it stays "sub/m.onnx".
  const std::string place = model.convert.empty() ? base : base.empty() ? model.convert : path_join(base, model.convert);
  // The kind is compared as text, so these literals must stay equal to the ones held_models
  // writes.
  if (model.kind == "an NNEF model")
    return place.empty() ? "the folder it is extracted into" : "the folder " + place;
  if (model.kind == "an MMdnn IR model") return place + " (its path prefix)";
  return place;
}

}  // namespace

std::string held_models_text(const std::vector<HeldModel>& models, const std::string& base, const std::string& verb) {
  if (models.empty()) return "";
  const std::string first = convert_text(models.front(), base);
  if (models.size() == 1)
    return models.front().path + ", " + models.front().kind + ", which converts by itself: " + verb + " " + first;
  std::vector<std::string> named;
  for (size_t k = 0; k < models.size() && k < kNamedModels; ++k)
    named.push_back(models[k].path + " (" + models[k].kind + ")");
  // Six models give four names and then "2 more"; the suggestion still uses the first in name
  // order.
  if (models.size() > kNamedModels) named.push_back(std::to_string(models.size() - kNamedModels) + " more");
  return and_list_text(named) + ", each of which converts by itself: " + verb + " one of them, as " + first;
}

std::optional<std::string> folder_models(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  // The listing does not descend into subfolders. An error in opening or advancing ends the loop
  // without throwing, and the names gathered up to then are still used; a missing folder therefore
  // yields nullopt.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // An entry whose type cannot be read counts as no regular file and is passed over.
    if (it->is_regular_file(kind_ec)) names.push_back(it->path().filename().string());
  }
  // These are bare file names, so a graph.nnef here has an empty convert and the text names the
  // folder itself.
  const std::vector<HeldModel> models = held_models(std::move(names));
  if (models.empty()) return std::nullopt;
  return "it holds " + held_models_text(models, folder, "convert");
}

}  // namespace ovm
