// The ONNX reader opened from a path.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/errors.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {
namespace {

// Swallows console output for the scope of one test. The destructor installs a plain stdout
// writer; it does not bring back whatever writer was set before.
struct QuietConsole {
  QuietConsole() {
    console::set_writer([](std::string_view) {});
  }
  ~QuietConsole() {
    console::set_writer([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); });
  }
};

TEST(ONNXReader, FromFileReadsWhatTheBytesHold) {
  QuietConsole quiet;
  const std::string path = std::string(OVM_SOURCE_DIR) + "/tests/fixtures/onnx/chain.onnx";
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A path that cannot be opened also yields an empty vector, so this stops the test before an
  // importer is built on zero bytes.
  ASSERT_FALSE(bytes.empty());

  auto from_path = ONNXImporter::from_file(path);
  ONNXImporter from_bytes(bytes.data(), bytes.size(), "'" + path + "'");
  ImportResult a = from_path->run();
  ImportResult b = from_bytes.run();
  // Both importers ran separately over the same bytes, so nodes, inputs and outputs must agree by
  // value although the graphs are separate.
  EXPECT_EQ(a.graph->nodes(), b.graph->nodes());
  EXPECT_EQ(a.inputs, b.inputs);
  EXPECT_EQ(a.outputs, b.outputs);
}

TEST(ONNXReader, FromFileNamesAMissingFile) {
  const std::string path = std::string(OVM_SOURCE_DIR) + "/tests/fixtures/onnx/no_such_model.onnx";
  try {
    ONNXImporter::from_file(path);
    // Reached only if from_file returns. An exception of another type passes the catch below and
    // fails the test too.
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + path + "'");
  }
}

}  // namespace
}  // namespace ovm::onnx_frontend
