/*
 * Checks that opening a path or walking a model folder accepts regular files and refuses FIFOs,
 * devices and, for a single open, directories. Each test gets its own temporary directory from the
 * fixture, fills it with files, pipes and links, and compares exact error texts. Two helpers turn
 * a thrown error into its message and success into an empty string, so acceptance and refusal are
 * both checked as string comparisons.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/file_image.h"
#include "core/regular_file.h"

using namespace ovm;

namespace {

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/regular_file_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern is a writable array and is copied
    // to dir_ only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Names a test never made just fail to unlink. rmdir needs an empty directory, so a test that
    // creates anything else must remove it itself.
    for (const char* name : {"/file", "/fifo", "/zero"}) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

std::string refusal(const std::string& path) {
  try {
    ::close(open_regular_file(path));
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST_F(RegularFileTest, OpensOnlyRegularFiles) {
  const std::string file = dir_ + "/file", fifo = dir_ + "/fifo", zero = dir_ + "/zero";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("abc", f);
  std::fclose(f);
  // Nothing ever opens the write end, so a plain blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);

  EXPECT_EQ(refusal(file), "");
  EXPECT_EQ(FileImage::read_file(file).size, 3u);
  // Neither open blocks nor a read runs without end.
  EXPECT_EQ(refusal(fifo), "'" + fifo + "' is a FIFO, not a regular file");
  // The link is followed to judge the type, but the message names the link's own path.
  EXPECT_EQ(refusal(zero), "'" + zero + "' is a character device, not a regular file");
  EXPECT_THROW(FileImage::read_file(fifo), ValueError);
  EXPECT_EQ(refusal(dir_), "[Errno 21] Is a directory: '" + dir_ + "'");
  EXPECT_THROW(open_regular_file(dir_ + "/missing"), FileNotFoundError);
  // The non-throwing form reports the same failure as fd -1 plus the errno value.
  const OpenedFile missing = try_open_regular_file(dir_ + "/missing");
  EXPECT_EQ(missing.fd, -1);
  EXPECT_EQ(missing.error, ENOENT);
}

std::string folder_refusal(const std::string& folder) {
  try {
    check_folder_holds_only_files(folder, "the SavedModel");
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST_F(RegularFileTest, FolderTreeHoldsOnlyFilesAndFolders) {
  namespace fs = std::filesystem;
  const std::string root = dir_ + "/model", vars = root + "/variables";
  fs::create_directories(vars);
  fs::create_directories(root + "/assets");
  for (const std::string& name : {root + "/saved_model.pb", vars + "/variables.index"})
    std::fclose(std::fopen(name.c_str(), "wb"));
  // A link back up the tree is walked once; a link to a file counts as the file.
  fs::create_directory_symlink("..", vars + "/up");
  fs::create_symlink("variables.index", vars + "/same.index");
  // A link whose target does not exist is accepted.
  fs::create_symlink("missing", root + "/dangling");
  EXPECT_EQ(folder_refusal(root), "");

  const std::string data = vars + "/variables.data-00000-of-00001";
  ASSERT_EQ(::mkfifo(data.c_str(), 0600), 0);
  EXPECT_EQ(folder_refusal(root), "'" + data + "' is a FIFO, not a regular file; the SavedModel " + root +
                                      " may hold only regular files and folders: replace it with the file it "
                                      "stands for, or remove it");
  // The FIFO has to go first, because a symlink cannot be created over an existing name.
  fs::remove(data);
  fs::create_symlink("/dev/zero", data);
  // rfind with position 0 returns 0 only when the text starts with the prefix. The folder is
  // echoed with its trailing slash, while the entry's path gets no doubled one.
  EXPECT_EQ(folder_refusal(root + "/").rfind("'" + root + "/variables/variables.data-00000-of-00001' is a link to "
                                             "a character device, not a regular file; the SavedModel " + root + "/ ",
                                             0),
            0u);
  // TearDown cannot remove a nested tree.
  fs::remove_all(root);
}

}  // namespace
