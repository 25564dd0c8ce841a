/*
 * Brings a file's bytes into one memory block whose lifetime hangs on FileImage::owner. FileReader
 * opens the file and notes its size; read_file allocates that much, fills it and then probes for
 * bytes beyond the noted size.
 */
#include "core/file_image.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/big_pages.h"
#include "core/errors.h"
#include "core/regular_file.h"

namespace ovm {

FileImage FileImage::own(std::vector<uint8_t> bytes) {
  auto store = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  FileImage img;
  // The vector's buffer stays where it is when store moves into owner, so these pointers hold as
  // long as an owner lives.
  img.data = store->data();
  img.writable = store->data();
  img.size = store->size();
  img.owner = std::move(store);
  return img;
}

FileImage FileImage::allocate(size_t size) {
  // Not zeroed: the reader writes every byte, so each page is touched once.
  std::shared_ptr<uint8_t[]> store(new uint8_t[size == 0 ? 1 : size]);
  advise_big_pages(store.get(), size);
  FileImage img;
  img.data = store.get();
  img.writable = store.get();
  img.size = size;
  img.owner = std::move(store);
  return img;
}

FileImage FileImage::copy_of(const void* bytes, size_t size) {
  FileImage img = allocate(size);
  if (size) std::memcpy(img.writable, bytes, size);
  return img;
}

FileImage FileImage::read_file(const std::string& path) {
  FileReader file(path);
  FileImage img = allocate(file.size());
  // A file that shrank gives fewer bytes than noted, so size takes the count actually read.
  img.size = file.read(img.writable, file.size());
  // A file that grew since it was opened: the rest as well.
  uint8_t probe[1 << 12];
  size_t more = file.read(probe, sizeof probe);
  if (more == 0) return img;
  std::vector<uint8_t> bytes(img.data, img.data + img.size);
  do {
    bytes.insert(bytes.end(), probe, probe + more);
  } while ((more = file.read(probe, sizeof probe)) > 0);
  return own(std::move(bytes));
}

FileReader::FileReader(const std::string& path) : fd_(open_regular_file(path)), path_(path) {
  struct stat info {};
  // If the size cannot be had it stays 0, and read_file then gets the whole content through its
  // probe loop.
  if (::fstat(fd_, &info) == 0 && info.st_size > 0) size_ = static_cast<size_t>(info.st_size);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

size_t FileReader::read(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd_, out + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Kept at once, since building the message may change errno.
      const int err = errno;
      throw ValueError(os_error_text(err, path_));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

}  // namespace ovm
