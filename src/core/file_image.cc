#include "core/file_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/regular_file.h"

namespace ovm {

FileImage FileImage::own(std::vector<uint8_t> bytes) {
  auto store = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  FileImage img;
  img.data = store->data();
  img.writable = store->data();
  img.size = store->size();
  img.owner = std::move(store);
  return img;
}

FileImage FileImage::copy_of(const void* bytes, size_t size) {
  return own(std::vector<uint8_t>(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size));
}

FileImage FileImage::read_file(const std::string& path) {
  const int fd = open_regular_file(path);
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    throw ValueError("could not read '" + path + "'");
  }
  std::vector<uint8_t> store;
  // Room for the whole file up front: growing by doubling would hold the old
  // and the new copy of a large model at once.
  struct stat info {};
  if (fstat(fileno(f), &info) == 0 && info.st_size > 0) store.reserve(static_cast<size_t>(info.st_size));
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) store.insert(store.end(), chunk, chunk + got);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) throw ValueError("could not read '" + path + "'");
  return own(std::move(store));
}

}  // namespace ovm
