// Reading a model once: its bytes go from the file (or the caller's buffer)
// straight into the reader's image, and the protocol-buffer parser sees all of
// them but the large raw_data of initializers. Those stay where they were read,
// each moved to an aligned start as it arrives, and constants view them there;
// the parsed message is the model without them.
//
// The message is built by merging the parts between those raw_data fields in
// order, which is what parsing the whole does. Anything the walk does not follow
// (groups, malformed lengths, a parser refusal of a part) falls back to parsing
// every byte at once, so the parser alone decides what is a valid model.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "core/errors.h"
#include "onnx/onnx_pb.h"
#include "onnx_frontend/importer.h"

namespace ovm::onnx_frontend {

namespace {

// Nesting deeper than this (graphs inside attributes inside graphs) is no model
// the reader can use, and it bounds the parser's recursion.
constexpr int kRecursionLimit = 64;
// raw_data of at least this many bytes stays in the image; smaller ones are
// parsed into the message as usual (a model of many small tensors reads as fast
// as before, and holds what it always held).
constexpr size_t kInImageBytes = size_t{16} << 10;
// Start of every raw_data kept in the image: any element type, and a cache line.
constexpr size_t kAlign = 64;
// Bytes read ahead while walking the structure.
constexpr size_t kReadAhead = size_t{1} << 16;

// Field numbers followed by the walk.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kTensorRawData = 9;
constexpr int kLengthDelimited = 2;

struct Field {
  uint32_t number = 0;
  int wire = 0;
  size_t start = 0;  // the tag
  size_t body = 0;   // the value (after the length, for length-delimited fields)
  size_t end = 0;
};

// The model's bytes arriving in order. Offsets are the model's own; before each
// raw_data kept in the image a gap of up to kAlign - 1 bytes may open, so the
// image offset of a byte is its model offset plus the gaps before it.
class Stream {
 public:
  Stream(size_t size, const std::function<size_t(uint8_t*, size_t)>& read)
      : size_(size),
        read_(read),
        image_(FileImage::allocate(size + kAlign * (size / kInImageBytes + 1))) {}

  size_t size() const { return size_; }
  FileImage& image() { return image_; }
  // Every model byte present and gaps closed: the bytes as stored, in one piece.
  std::vector<uint8_t> contiguous() {
    fill_to(size_);
    std::vector<uint8_t> out;
    out.reserve(size_);
    size_t from = 0, shift = 0;
    for (const auto& [at, gap] : gaps_) {
      out.insert(out.end(), image_.data + from + shift, image_.data + at + shift);
      from = at;
      shift += gap;
    }
    out.insert(out.end(), image_.data + from + shift, image_.data + size_ + shift);
    return out;
  }

  // Bytes from `begin` (past the last gap) to `end`, present.
  const uint8_t* span(size_t begin, size_t end) {
    if (!fill_to(end)) return nullptr;
    return image_.data + begin + shift_;
  }

  // Makes every byte before `end` present; false when the source ends first.
  bool fill_to(size_t end) {
    while (filled_ < end) {
      const size_t want = std::min(std::max(kReadAhead, end - filled_), size_ - filled_);
      if (want == 0) return false;
      const size_t got = read_(image_.writable + filled_ + shift_, want);
      filled_ += got;
      if (got < want) {
        // The source ended early (a file cut short meanwhile): the model is what arrived.
        size_ = filled_;
        return filled_ >= end;
      }
    }
    return true;
  }

  // The varint at `off`, moving `off` past it; false when it is cut or too long.
  bool varint(size_t& off, size_t end, uint64_t& value) {
    fill_to(std::min(end, off + 10));
    value = 0;
    for (int shift = 0; shift < 64 && off < end && off < filled_; shift += 7) {
      const uint8_t byte = image_.data[off + shift_];
      ++off;
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  }

  // The next field of a message that ends at `end`; false for what the walk
  // does not follow.
  bool next_field(size_t& off, size_t end, Field& f) {
    f.start = off;
    uint64_t tag = 0, value = 0;
    if (!varint(off, end, tag) || tag > UINT32_MAX) return false;
    f.number = static_cast<uint32_t>(tag >> 3);
    f.wire = static_cast<int>(tag & 7);
    if (f.number == 0) return false;
    switch (f.wire) {
      case 0:
        if (!varint(off, end, value)) return false;
        break;
      case 1:
        if (end - off < 8) return false;
        off += 8;
        break;
      case 5:
        if (end - off < 4) return false;
        off += 4;
        break;
      case kLengthDelimited:
        if (!varint(off, end, value) || value > end - off) return false;
        f.body = off;
        off += static_cast<size_t>(value);
        break;
      default:
        return false;
    }
    if (f.wire != kLengthDelimited) f.body = off;
    f.end = off;
    return true;
  }

  // Places the value of a raw_data field at an aligned image offset, reading
  // what has not arrived straight there; returns that offset.
  size_t place(size_t begin, size_t end) {
    if (!fill_to(begin)) return SIZE_MAX;
    const size_t at = begin + shift_;
    // Aligned as an address: the image's own start need not be.
    const auto base = reinterpret_cast<uintptr_t>(image_.writable);
    const size_t aligned = (base + at + kAlign - 1) / kAlign * kAlign - base;
    if (aligned != at) {
      // Bytes already read from `begin` on move along with the gap.
      if (filled_ > begin) std::memmove(image_.writable + aligned, image_.writable + at, filled_ - begin);
      shift_ += aligned - at;
      gaps_.emplace_back(begin, aligned - at);
    }
    return fill_to(end) ? aligned : SIZE_MAX;
  }

 private:
  size_t size_;
  const std::function<size_t(uint8_t*, size_t)>& read_;
  FileImage image_;
  size_t filled_ = 0;
  size_t shift_ = 0;
  std::vector<std::pair<size_t, size_t>> gaps_;
};

// The walk over the three levels: model, graph, initializer.
class Walk {
 public:
  explicit Walk(Stream& in) : in_(in) {}

  bool model(onnx::ModelProto& model) {
    size_t off = 0, run = 0;
    Field f;
    while (off < in_.size()) {
      if (!in_.next_field(off, in_.size(), f)) return false;
      if (f.number != kModelGraph || f.wire != kLengthDelimited) continue;
      if (!merge(model, run, f.start, 0) || !graph(*model.mutable_graph(), f.body, f.end)) return false;
      run = f.end;
    }
    return merge(model, run, in_.size(), 0);
  }

  // Initializers whose raw_data stays in the image: (image offset, size).
  std::vector<std::pair<onnx::TensorProto*, std::pair<size_t, size_t>>> kept;

 private:
  bool merge(google::protobuf::MessageLite& message, size_t begin, size_t end, int depth) {
    if (begin == end) return true;
    const uint8_t* bytes = in_.span(begin, end);
    if (!bytes) return false;
    google::protobuf::io::CodedInputStream part(bytes, static_cast<int>(end - begin));
    part.SetRecursionLimit(kRecursionLimit - depth);
    return message.MergeFromCodedStream(&part) && part.ConsumedEntireMessage();
  }

  bool large_raw_data(const Field& f) const {
    return f.number == kTensorRawData && f.wire == kLengthDelimited && f.end - f.body >= kInImageBytes;
  }

  // True when the initializer at [begin, end) holds raw_data to keep in the
  // image. Looks no further than the first such field: its bytes must not be
  // read before their place is chosen.
  bool holds_large_raw_data(size_t begin, size_t end) {
    Field f;
    for (size_t off = begin; off < end;) {
      if (!in_.next_field(off, end, f)) return false;
      if (large_raw_data(f)) return true;
    }
    return false;
  }

  bool graph(onnx::GraphProto& g, size_t begin, size_t end) {
    size_t off = begin, run = begin;
    Field f;
    while (off < end) {
      if (!in_.next_field(off, end, f)) return false;
      if (f.number != kGraphInitializer || f.wire != kLengthDelimited || f.end - f.body < kInImageBytes ||
          !holds_large_raw_data(f.body, f.end))
        continue;
      if (!merge(g, run, f.start, 1) || !initializer(*g.add_initializer(), f.body, f.end)) return false;
      run = f.end;
    }
    return merge(g, run, end, 1);
  }

  bool initializer(onnx::TensorProto& t, size_t begin, size_t end) {
    size_t off = begin, run = begin;
    std::optional<std::pair<size_t, size_t>> span;
    Field f;
    while (off < end) {
      if (!in_.next_field(off, end, f)) return false;
      if (f.number == kTensorRawData && f.wire == kLengthDelimited && !large_raw_data(f)) {
        span.reset();  // a later raw_data replaces an earlier one
        continue;
      }
      if (!large_raw_data(f)) continue;
      if (!merge(t, run, f.start, 2)) return false;
      const size_t at = in_.place(f.body, f.end);
      if (at == SIZE_MAX) return false;
      span = {at, f.end - f.body};
      run = f.end;
    }
    if (!merge(t, run, end, 2)) return false;
    if (span) {
      t.clear_raw_data();
      kept.push_back({&t, *span});
    }
    return true;
  }

  Stream& in_;
};

}  // namespace

void ONNXImporter::load(size_t size, const ReadBytes& read) {
  if (size > static_cast<size_t>(INT_MAX))
    throw ValueError(origin_ + ": " + std::to_string(size) +
                     " bytes are more than a serialized ONNX model can hold (2 GiB)");
  Stream in(size, read);
  Walk walk(in);
  if (walk.model(*model_)) {
    for (const auto& [tensor, span] : walk.kept) in_image_[tensor] = Span{span.first, span.second};
    if (!in_image_.empty()) image_ = std::move(in.image());
    return;
  }
  // The parser alone decides on what the walk does not follow.
  std::vector<uint8_t> bytes = in.contiguous();
  model_->Clear();
  google::protobuf::io::CodedInputStream whole(bytes.data(), static_cast<int>(bytes.size()));
  whole.SetRecursionLimit(kRecursionLimit);
  whole.SetTotalBytesLimit(static_cast<int>(bytes.size()));
  if (!model_->ParseFromCodedStream(&whole) || !whole.ConsumedEntireMessage())
    throw ValueError(origin_ + ": not a valid ONNX model (the protocol-buffer parser rejects the bytes)");
}

}  // namespace ovm::onnx_frontend
