// A model file's bytes, held whole in memory and shared by the views into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ovm {

struct FileImage {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<const void> owner;

  static FileImage copy_of(const void* bytes, size_t size);
  // Reads a file whole; a missing file is a FileNotFoundError, any other failure
  // a ValueError carrying the system's reason.
  static FileImage read_file(const std::string& path);
};

}  // namespace ovm
