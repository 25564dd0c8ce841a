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
  // Reads a file whole; a missing file is a FileNotFoundError, any other failure
  // a ValueError carrying the system's reason.
  static FileImage read_file(const std::string& path);
};

}  // namespace ovm
