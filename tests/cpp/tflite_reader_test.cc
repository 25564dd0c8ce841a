// The TFLite reader on converter-made fixtures and on damaged copies of them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/errors.h"
#include "tflite_frontend/importer.h"

namespace ovm::tflite_frontend {
namespace {

std::string fixture_path(const char* stem) {
  return std::string(OVM_SOURCE_DIR) + "/tests/fixtures/tflite/" + stem + ".tflite";
}

// A copy of `model` with one to six bytes set at random.
std::vector<uint8_t> damaged_copy(const ModelImage& model, std::mt19937& rng) {
  std::vector<uint8_t> bytes(model.data, model.data + model.size);
  int edits = 1 + static_cast<int>(rng() % 6);
  // Offsets may repeat and a drawn value may equal the old byte, so a copy can differ in fewer
  // places than edits, or in none. The modulo needs a non-empty model.
  for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
  return bytes;
}

// Collects console output in text instead of printing it. The writer holds a pointer to this
// object, so the destructor must replace it before the object goes away.
struct QuietConsole {
  std::string text;
  QuietConsole() {
    console::set_writer([this](std::string_view s) { text += s; });
  }
  ~QuietConsole() {
    console::set_writer([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); });
  }
};

TEST(TFLiteReader, ConstantsViewTheModelImage) {
  QuietConsole quiet;
  TFLiteImporter reader = TFLiteImporter::from_file(fixture_path("int8_model"));
  // The import steps are called one by one here, in this order, to look at the constants without
  // going through run().
  reader.generate_import_graph();
  reader.import_inputs();
  reader.import_constants();
  const ModelImage& image = reader.image();
  int constants = 0;
  for (const auto* node : reader.nxgraph->node_list()) {
    if (node->attrs.op() != "constant") continue;
    ++constants;
    const Tensor& t = node->attrs.at("np_tensor").as_tensor();
    auto* p = static_cast<const uint8_t*>(t.data());
    // A read-only tensor whose bytes lie wholly inside the image is a view of it, not a copy. The
    // end may equal the image's end, hence the inclusive comparison below.
    EXPECT_TRUE(t.readonly());
    EXPECT_GE(p, image.data);
    EXPECT_LE(p + t.nbytes(), image.data + image.size);
  }
  EXPECT_EQ(constants, 7);
}

TEST(TFLiteReader, RunReturnsTheReadersGraph) {
  QuietConsole quiet;
  TFLiteImporter reader = TFLiteImporter::from_file(fixture_path("float_model"));
  ImportResult result = reader.run();
  // The result shares the reader's graph: this compares the pointers, not the contents.
  EXPECT_EQ(result.graph, reader.nxgraph);
  EXPECT_EQ(result.inputs, (std::vector<std::string>{"serving_default_image:0", "serving_default_aux:0"}));
  EXPECT_NE(quiet.text.find("Imported model has "), std::string::npos);
}

TEST(TFLiteReader, DamagedImagesAreValueErrors) {
  ModelImage good = ModelImage::read_file(fixture_path("float_model"));
  std::vector<uint8_t> bytes(good.data, good.data + good.size);
  auto open = [](std::vector<uint8_t> b) {
    return TFLiteImporter(ModelImage::copy_of(b.data(), b.size()), "fixture");
  };
  // Nothing here calls run(), so damage this coarse has to be caught while the reader is being
  // built.
  EXPECT_THROW(open({}), ValueError);
  EXPECT_THROW(open(std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2)), ValueError);
  auto wrong_id = bytes;
  // Bytes 4 to 7 of a FlatBuffers file hold its identifier, so this spoils the identifier and
  // leaves the rest intact.
  wrong_id[4] = 'X';
  EXPECT_THROW(open(wrong_id), ValueError);
  EXPECT_THROW(ModelImage::read_file(fixture_path("no_such_model")), FileNotFoundError);
}

// Random damage must end in one of the reader's exceptions, never in a crash.
TEST(TFLiteReader, MutatedModelsNeverCrash) {
  QuietConsole quiet;
  ModelImage good = ModelImage::read_file(fixture_path("int8_model"));
  // The fixed seed gives the same sequence of damaged models on every run, so a failing round can
  // be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes = damaged_copy(good, rng);
    try {
      TFLiteImporter reader(ModelImage::copy_of(bytes.data(), bytes.size()), "mutant");
      // A mutant may also import without error. Only Error is caught; an exception outside that
      // family escapes and fails the test.
      reader.run();
    } catch (const Error&) {
    }
  }
}

TEST(TFLiteReader, HandlersAreFoundByOperatorName) {
  EXPECT_NE(find_handler("CUSTOM"), nullptr);
  EXPECT_NE(find_handler("DEPTH_TO_SPACE"), nullptr);
  EXPECT_NE(find_handler("BATCH_MATMUL"), nullptr);
  EXPECT_EQ(find_handler("NOT_AN_OPERATOR"), nullptr);
}

// Filters cleaned in the reader's own image: a write through a handle still
// copies first, and the stored bytes stay recoverable.
TEST(TFLiteReader, FiltersCleanedInPlaceCopyBeforeWrites) {
  QuietConsole quiet;
  ModelImage file = ModelImage::read_file(fixture_path("conv_float"));
  // Taken before the move below, because run() may rewrite filter bytes inside the image that the
  // reader now owns.
  const std::vector<uint8_t> stored(file.data, file.data + file.size);
  TFLiteImporter reader(std::move(file), "fixture");
  reader.run();
  const ModelImage& image = reader.image();
  int in_image = 0;
  for (const auto* node : reader.nxgraph->node_list()) {
    if (node->attrs.op() != "conv") continue;
    const Tensor& filter = reader.nxgraph->attrs(node->attrs.str("filter")).at("np_tensor").as_tensor();
    const auto* p = static_cast<const uint8_t*>(filter.data());
    // A filter stored outside the image says nothing about in-place cleaning, so it is skipped;
    // the count checked after the loop keeps the test from passing with every filter skipped.
    if (p < image.data || p >= image.data + image.size) continue;
    ++in_image;
    // The handle starts on the same storage as filter. Asking for mutable data must move it to its
    // own copy, so the addresses differ and the graph's value stays at before.
    Tensor handle = filter;
    const float before = filter.data_as<float>()[0];
    handle.mutable_data_as<float>()[0] = before + 1.0f;
    EXPECT_NE(handle.data(), filter.data());
    EXPECT_EQ(filter.data_as<float>()[0], before);
  }
  EXPECT_GT(in_image, 0);
  std::vector<uint8_t> recovered(image.size);
  reader.write_stored_bytes(recovered.data());
  EXPECT_EQ(recovered, stored);
}

// Damaged models cleaned in place: the stored bytes come back exactly, and a
// second import reads them, never the rewritten ones.
TEST(TFLiteReader, MutatedModelsCleanedInPlaceKeepTheirStoredBytes) {
  QuietConsole quiet;
  ModelImage good = ModelImage::read_file(fixture_path("conv_float"));
  std::mt19937 rng(4321);
  for (int round = 0; round < 1000; ++round) {
    std::vector<uint8_t> bytes = damaged_copy(good, rng);
    try {
      TFLiteImporter reader(ModelImage::copy_of(bytes.data(), bytes.size()), "mutant");
      reader.run();
      std::vector<uint8_t> recovered(reader.image().size);
      reader.write_stored_bytes(recovered.data());
      // A failed assertion is not an Error, so the catch below cannot hide it; it ends the test at
      // the first bad round.
      ASSERT_EQ(recovered, bytes);
      // Starts a second import on the same reader. By the time operator 0 has been read, the image
      // must again hold the bytes it was given, not the cleaned filters left by run().
      reader.generate_import_graph();
      reader.operator_at(0);
      const ModelImage& image = reader.image();
      EXPECT_EQ(std::vector<uint8_t>(image.data, image.data + image.size), bytes);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace ovm::tflite_frontend
