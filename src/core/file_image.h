// A model file's bytes, held whole in memory and shared by the views into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovm {

struct FileImage {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<const void> owner;
  // Set when the bytes are the image's own copy that no caller sees: then the
  // reader may rewrite parts of them in place. Null for borrowed bytes.
  uint8_t* writable = nullptr;

  // Takes `bytes` as the image's own copy.
  static FileImage own(std::vector<uint8_t> bytes);
  static FileImage copy_of(const void* bytes, size_t size);
  // `size` bytes of the image's own, left as they are (the caller fills them).
  static FileImage allocate(size_t size);
  // Reads a regular file whole, straight into the image; a missing file is a
  // FileNotFoundError, any other failure a ValueError carrying the system's reason.
  static FileImage read_file(const std::string& path);
};

// A regular file read from its start, in pieces, into memory the caller places.
class FileReader {
 public:
  explicit FileReader(const std::string& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The file's size when it was opened.
  size_t size() const { return size_; }
  // Reads up to `n` bytes into `out`; fewer only at the end of the file.
  size_t read(uint8_t* out, size_t n);

 private:
  int fd_ = -1;
  size_t size_ = 0;
  std::string path_;
};

}  // namespace ovm
