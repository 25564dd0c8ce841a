/*
 * Builds FlatBuffers messages on top of the library's builder, turning bad order, range or size
 * into exceptions that follow the Python builder. Data grows from the end of the buffer towards
 * its front, so an offset is the number of bytes from the end, and children must be written before
 * the table that refers to them. Prepend calls align and then place a value, while Place calls
 * write at the current position without padding. Tables and vectors run from a start call to an
 * end call and share one nested flag, so neither can open inside the other. A finish closes the
 * buffer to further writes until it is cleared or released.
 */
#include "model_writer/builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/errors.h"

namespace ovm {

namespace {

// 32-bit offsets address at most 2 GiB.
constexpr uint64_t kMaxBuffer = (uint64_t{1} << 31) - 1;

struct IntRange {
  int64_t lo;
  int64_t hi;
};

// Uint64 shares the Int64 row because its upper half does not fit in int64_t, so check_int treats
// that type apart. Float types end in the TypeError.
IntRange int_range(NumberType t) {
  switch (t) {
    case NumberType::Bool: return {0, 1};
    case NumberType::Uint8: return {0, 255};
    case NumberType::Int8: return {-128, 127};
    case NumberType::Uint16: return {0, 65535};
    case NumberType::Int16: return {-32768, 32767};
    case NumberType::Uint32: return {0, 4294967295LL};
    case NumberType::Int32: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case NumberType::Uint64:
    case NumberType::Int64: return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    default: break;
  }
  throw TypeError("not an integer number type: " + std::string(number_type_name(t)));
}

bool is_float_type(NumberType t) { return t == NumberType::Float32 || t == NumberType::Float64; }

[[noreturn]] void bad_number(std::string_view value, NumberType t) {
  throw BuilderValueError(BuilderFault::BadNumber,
                          "bad number " + std::string(value) + " for type " + std::string(number_type_name(t)));
}

// Used only for float32: a finite double such as 1e39 has no finite float32 form.
[[noreturn]] void float_overflow(double value) {
  throw BuilderValueError(BuilderFault::FloatOverflow, "bad number " + std::to_string(value) + " for type float32");
}

// Bounds are inclusive: 255 passes for Uint8, 256 and -1 do not. For Uint64 the one possible error
// in a signed argument is a negative value; numbers above the int64_t maximum go through the
// separate uint64_t methods.
void check_int(NumberType t, int64_t v) {
  IntRange r = int_range(t);
  if (t != NumberType::Uint64 && (v < r.lo || v > r.hi)) bad_number(std::to_string(v), t);
  if (t == NumberType::Uint64 && v < 0) bad_number(std::to_string(v), t);
}

}  // namespace

size_t number_width(NumberType t) {
  switch (t) {
    case NumberType::Bool:
    case NumberType::Uint8:
    case NumberType::Int8: return 1;
    case NumberType::Uint16:
    case NumberType::Int16: return 2;
    case NumberType::Uint32:
    case NumberType::Int32:
    case NumberType::Float32: return 4;
    case NumberType::Uint64:
    case NumberType::Int64:
    case NumberType::Float64: return 8;
  }
  // Reached only for a value outside the enumerators, since the switch names no default.
  return 1;
}

std::string_view number_type_name(NumberType t) {
  switch (t) {
    case NumberType::Bool: return "bool";
    case NumberType::Uint8: return "uint8";
    case NumberType::Int8: return "int8";
    case NumberType::Uint16: return "uint16";
    case NumberType::Int16: return "int16";
    case NumberType::Uint32: return "uint32";
    case NumberType::Int32: return "int32";
    case NumberType::Uint64: return "uint64";
    case NumberType::Int64: return "int64";
    case NumberType::Float32: return "float32";
    case NumberType::Float64: return "float64";
  }
  return "?";
}

BetterBuilder::BetterBuilder(size_t initial_size) : BetterBuilder(initial_size, nullptr, false) {}

// A request for 0 bytes reaches the base as 1 and reserves nothing up front. The size test runs
// after the base constructor but before ensure_space, so an oversized request is refused before
// that room is reserved.
BetterBuilder::BetterBuilder(size_t initial_size, flatbuffers::Allocator* allocator, bool own_allocator)
    : flatbuffers::FlatBufferBuilder(initial_size == 0 ? 1 : initial_size, allocator, own_allocator) {
  if (initial_size > kMaxBuffer)
    throw BuilderValueError(BuilderFault::Size, "flatbuffers: Cannot create Builder larger than 2 gigabytes.");
  // The room exists from the start, as in the Python builder, whose head is
  // then the initial size.
  if (initial_size > 0) buf_.ensure_space(initial_size);
}

// The sum is taken in 64 bits so that a large request cannot wrap around and pass. With an empty
// buffer the largest accepted request is 2147483647 - 16 = 2147483631 bytes. Callers run this
// before writing, so a refusal comes as an exception and not from inside the library.
void BetterBuilder::require_room(uint64_t more) const {
  // Padding of up to 16 bytes may come with any write.
  if (static_cast<uint64_t>(GetSize()) + more + 16 > kMaxBuffer)
    throw BuilderValueError(BuilderFault::Size, "flatbuffers: cannot grow buffer beyond 2 gigabytes");
}

void BetterBuilder::require_not_finished() const {
  if (finished) throw AssertionError("flatbuffers: the buffer is already finished");
}

// The finished test comes first, so a finished buffer reports AssertionError whatever the nesting
// flag says.
void BetterBuilder::require_not_nested() const {
  require_not_finished();
  if (nested) throw BuilderOrderError(BuilderFault::Nested, "flatbuffers: object serialization must not be nested");
}

// An open vector sets nested but not in_object_, so slot calls are refused inside a vector too.
void BetterBuilder::require_in_object() const {
  if (!in_object_)
    throw BuilderOrderError(BuilderFault::NotNested, "flatbuffers: object serialization must be nested");
}

// Maps a field index to its byte position in the vtable, whose first two 16-bit entries hold the
// vtable size and the object size. Slot 0 gives 4 and slot 3 gives 10. StartObject caps the field
// count at 32000, so the highest result is 4 + 2 * 31999 = 64002 and fits in 16 bits.
voffset_t BetterBuilder::slot_offset(int64_t slot) const {
  require_in_object();
  if (slot < 0 || slot >= numfields_)
    throw IndexError("slot " + std::to_string(slot) + " out of range for an object of " +
                     std::to_string(numfields_) + " fields");
  return static_cast<voffset_t>(4 + 2 * slot);
}

// --- finishing -------------------------------------------------------------------

uoffset_t BetterBuilder::FinishBuffer(uoffset_t root_table,
                                      const std::optional<std::string>& file_identifier,
                                      bool size_prefixed) {
  require_not_nested();
  if (file_identifier && file_identifier->size() != kFileIdentifierLength)
    throw ValueError("fid must be 4 chars");
  // Offsets count from the buffer end, so 0 cannot name a written table, and a value above
  // GetSize() would point in front of the data.
  if (root_table == 0 || root_table > GetSize())
    throw ValueError("flatbuffers: root table offset " + std::to_string(root_table) +
                     " is outside the buffer");
  // Covers the root offset, the identifier and the size prefix, 4 bytes each; alignment padding
  // falls under the margin that require_room adds.
  require_room(16);
  // The finish forgets the vtables; the Python builder still shows them.
  finished_vtable_offsets_.assign(buf_.scratch_data(), buf_.scratch_end());
  flatbuffers::FlatBufferBuilder::Finish(root_table, file_identifier ? file_identifier->c_str() : nullptr,
                                         size_prefixed);
  // The result is an index from the front of the buffer to the first finished byte, unlike the
  // offsets returned by the other writing methods, which count from the end.
  return static_cast<uoffset_t>(Head());
}

uoffset_t BetterBuilder::FinishWithFileIdentifierx(uoffset_t root_table,
                                                   const std::optional<std::string>& fid) {
  // Four ASCII characters, so that the identifier fills exactly bytes 4 to 7.
  if (!fid || fid->size() != kFileIdentifierLength) throw ValueError("fid must be 4 chars");
  // The loop variable is unsigned because plain char may be signed, and bytes from 0x80 up would
  // then compare as negative.
  for (unsigned char c : *fid)
    if (c >= 0x80) throw ValueError("fid must be 4 chars");
  // The standard finish with an identifier lays out exactly these bytes: padding
  // to minalign for the 8 header bytes, the identifier, then the root offset.
  return FinishBuffer(root_table, fid, false);
}

std::string BetterBuilder::Output() const {
  if (!finished) throw BuilderOrderError(BuilderFault::NotFinished, "flatbuffers: the buffer is not finished yet");
  return std::string(reinterpret_cast<const char*>(buf_.data()), buf_.size());
}

// Hands the raw allocation to the caller, who becomes its owner. The message starts at the
// returned pointer plus offset, not at the pointer itself, because the free room lies in front of
// it; allocated is the size of the whole block.
uint8_t* BetterBuilder::ReleaseOutput(size_t& allocated, size_t& offset) {
  if (!finished) throw AssertionError("flatbuffers: the buffer is not finished yet");
  uint8_t* raw = buf_.release_raw(allocated, offset);
  finished = false;
  return raw;
}

// The string is as long as the whole room. The part before the head is shown as zeros, so scratch
// data kept there by the library does not appear.
std::string BetterBuilder::AllBytes() const {
  std::string out(Head(), '\0');
  out.append(reinterpret_cast<const char*>(buf_.data()), buf_.size());
  return out;
}

// --- objects ---------------------------------------------------------------------

void BetterBuilder::StartObject(int64_t numfields) {
  require_not_nested();
  // The cap keeps a full vtable, 4 + 2 * 32000 = 64004 bytes, within its own 16-bit size field.
  if (numfields < 0 || numfields > 32000)
    throw ValueError("flatbuffers: bad field count " + std::to_string(numfields));
  // StartTable marks the builder as nested and returns the current size, which EndObject later
  // needs to measure the object.
  object_start_ = StartTable();
  object_end_ = object_start_;
  in_object_ = true;
  numfields_ = numfields;
}

// Closes the object by letting EndTable write the vtable or reuse an equal earlier one. Both
// checks run before in_object_ is cleared, so a refused call leaves the object open.
uoffset_t BetterBuilder::EndObject() {
  require_in_object();
  // The object, with its leading vtable offset, must stay within 16-bit vtable offsets.
  uint64_t end = (static_cast<uint64_t>(GetSize()) + 3) / 4 * 4 + 4;
  if (end - object_start_ >= 0x10000)
    throw ValueError("flatbuffers: object too large for 16-bit vtable offsets");
  // Room for the largest possible vtable, two header entries plus one per field, and 4 bytes for
  // the vtable offset.
  require_room(static_cast<uint64_t>(4 + 2 * (numfields_ + 2)));
  in_object_ = false;
  return EndTable(object_start_);
}

// Records the current size as the field's location, so it must directly follow the write of that
// field's value; anything written in between would shift the recorded place.
void BetterBuilder::Slot(int64_t slot) { TrackField(slot_offset(slot), GetSize()); }

// --- vectors ---------------------------------------------------------------------

uoffset_t BetterBuilder::StartVector(int64_t elem_size, int64_t num_elems, int64_t alignment) {
  require_not_nested();
  if (elem_size < 1 || elem_size > 256 || num_elems < 0)
    throw ValueError("flatbuffers: bad vector element size or count");
  if (alignment < 1 || alignment > 256 || (alignment & (alignment - 1)) != 0)
    throw ValueError("flatbuffers: alignment must be a power of two");
  uint64_t bytes = static_cast<uint64_t>(elem_size) * static_cast<uint64_t>(num_elems);
  require_room(bytes + 8 + static_cast<uint64_t>(alignment));
  // Set by hand because the library's own StartVector is not called, while its EndVector expects
  // the flag.
  nested = true;
  in_vector_ = true;
  vector_num_elems_ = num_elems;
  vector_num_elems_opt_ = num_elems;
  vector_elem_size_ = elem_size;
  // Padding goes in before the elements, so that the length field lands aligned right in front of
  // them. For 3 elements of 2 bytes in an empty buffer, 2 bytes of padding bring the total to 8
  // once the elements are in. The second call does the same for the element alignment.
  Prep(4, static_cast<int64_t>(bytes));
  Prep(alignment, static_cast<int64_t>(bytes));
  // Taken after the padding, so that EndVector counts element bytes alone.
  vector_start_ = GetSize();
  return GetSize();
}

// Without an argument the count from StartVector is used. The byte check catches elements left
// out, written twice or spread by padding: 3 elements of 2 bytes must have added exactly 6. A
// failed check leaves the vector open.
uoffset_t BetterBuilder::EndVector(std::optional<int64_t> num_elems) {
  if (!in_vector_) throw BuilderOrderError(BuilderFault::NotNested, "flatbuffers: no vector is open");
  int64_t n = num_elems.value_or(vector_num_elems_);
  if (n != vector_num_elems_)
    throw BuilderValueError(BuilderFault::VectorLength, "flatbuffers: vector closed with " + std::to_string(n) + " elements, started with " +
                     std::to_string(vector_num_elems_));
  if (static_cast<int64_t>(GetSize() - vector_start_) != n * vector_elem_size_)
    throw ValueError("flatbuffers: vector of " + std::to_string(n) + " elements holds " +
                     std::to_string(GetSize() - vector_start_) + " bytes");
  in_vector_ = false;
  vector_num_elems_opt_.reset();
  return flatbuffers::FlatBufferBuilder::EndVector(static_cast<size_t>(n));
}

// --- scalars -----------------------------------------------------------------------

void BetterBuilder::Prep(int64_t size, int64_t additional) {
  require_not_finished();
  if (size < 1 || size > 256 || (size & (size - 1)) != 0)
    throw ValueError("flatbuffers: alignment must be a power of two");
  if (additional < 0 || static_cast<uint64_t>(additional) > kMaxBuffer)
    throw ValueError("flatbuffers: bad byte count " + std::to_string(additional));
  require_room(static_cast<uint64_t>(size));
  TrackMinAlign(static_cast<size_t>(size));
  buf_.fill(flatbuffers::PaddingBytes(GetSize() + static_cast<size_t>(additional), static_cast<size_t>(size)));
}

void BetterBuilder::PadBytes(int64_t n) {
  require_not_finished();
  if (n < 0) throw ValueError("flatbuffers: negative padding");
  require_room(static_cast<uint64_t>(n));
  buf_.fill(static_cast<size_t>(n));
}

void BetterBuilder::PlaceBytes(const void* data, size_t n) {
  require_not_finished();
  require_room(n);
  // An empty run may come with a null pointer, which then never reaches push.
  if (n) buf_.push(static_cast<const uint8_t*>(data), n);
}

void BetterBuilder::PrependInt(NumberType t, int64_t v) {
  if (is_float_type(t)) {
    PrependFloat(t, static_cast<double>(v));
    return;
  }
  // PlaceInt repeats this check, but here it runs before Prep, so a refused value leaves no
  // padding behind.
  check_int(t, v);
  Prep(static_cast<int64_t>(number_width(t)), 0);
  PlaceInt(t, v);
}

void BetterBuilder::PlaceInt(NumberType t, int64_t v) {
  if (is_float_type(t)) {
    PlaceFloat(t, static_cast<double>(v));
    return;
  }
  check_int(t, v);
  require_not_finished();
  const size_t w = number_width(t);
  require_room(w);
  uint8_t bytes[8];
  uint64_t u = static_cast<uint64_t>(v);
  // Emits the low byte first, as FlatBuffers requires on any host. Int16 -2 becomes FE FF, since
  // the cast to unsigned keeps the two's complement bits.
  for (size_t i = 0; i < w; ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
  buf_.push(bytes, w);
}

// Carries the full unsigned range, including values above the int64_t maximum that PrependInt
// cannot take.
void BetterBuilder::PrependUint64(uint64_t v) {
  Prep(8, 0);
  PlaceUint64(v);
}

void BetterBuilder::PlaceUint64(uint64_t v) {
  require_not_finished();
  require_room(8);
  uint8_t bytes[8];
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  buf_.push(bytes, 8);
}

void BetterBuilder::PrependFloat(NumberType t, double v) {
  if (t == NumberType::Float32 || t == NumberType::Float64) {
    // As Python's struct packing: a finite value that rounds to infinity is refused.
    if (t == NumberType::Float32 && std::isinf(static_cast<float>(v)) && !std::isinf(v)) float_overflow(v);
    Prep(static_cast<int64_t>(number_width(t)), 0);
    PlaceFloat(t, v);
    return;
  }
  // Integer types accept whole numbers only: 3.0 passes, 3.5 does not. NaN fails the first test
  // because it is unequal to itself; infinity equals its own floor, so it needs the second.
  if (v != std::floor(v) || !std::isfinite(v)) bad_number(std::to_string(v), t);
  PrependInt(t, static_cast<int64_t>(v));
}

void BetterBuilder::PlaceFloat(NumberType t, double v) {
  require_not_finished();
  require_room(8);
  if (t == NumberType::Float32) {
    float f = static_cast<float>(v);
    if (std::isinf(f) && !std::isinf(v)) float_overflow(v);
    uint32_t bits;
    // Copying the bits avoids reading a float through an integer pointer. The loop then writes
    // them low byte first, so 1.0 becomes 00 00 80 3F.
    std::memcpy(&bits, &f, 4);
    uint8_t bytes[4];
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    buf_.push(bytes, 4);
    return;
  }
  if (t == NumberType::Float64) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    uint8_t bytes[8];
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    buf_.push(bytes, 8);
    return;
  }
  if (v != std::floor(v) || !std::isfinite(v)) bad_number(std::to_string(v), t);
  PlaceInt(t, static_cast<int64_t>(v));
}

void BetterBuilder::PrependUOffsetTRelative(int64_t off) {
  // Alignment has to come first, because the distance below depends on the final position of the
  // field.
  Prep(4, 0);
  if (off <= 0 || off > static_cast<int64_t>(GetSize()))
    throw BuilderValueError(BuilderFault::OffsetArithmetic, "flatbuffers: Offset arithmetic error.");
  // The distance runs from the start of the field to the target, and the field itself adds 4
  // bytes. With 20 bytes written and a target at 12, the stored value is 20 - 12 + 4 = 12.
  PrependInt(NumberType::Uint32, static_cast<int64_t>(GetSize()) - off + 4);
}

// Same distance as the unsigned form, but stored in a signed 32-bit field.
void BetterBuilder::PrependSOffsetTRelative(int64_t off) {
  Prep(4, 0);
  if (off <= 0 || off > static_cast<int64_t>(GetSize()))
    throw BuilderValueError(BuilderFault::OffsetArithmetic, "flatbuffers: Offset arithmetic error.");
  PrependInt(NumberType::Int32, static_cast<int64_t>(GetSize()) - off + 4);
}

void BetterBuilder::PrependVOffsetT(int64_t v) { PrependInt(NumberType::Uint16, v); }

void BetterBuilder::PrependIntSlot(NumberType t, int64_t slot, int64_t v, std::optional<int64_t> def) {
  // Called for its checks alone: a bad slot or a missing object throws even when the value would
  // be skipped as a default.
  slot_offset(slot);
  // A value equal to the default leaves no bytes and no slot entry, and readers supply the default
  // themselves. Without a default, or with force_defaults_ set, the value is written.
  if (def && *def == v && !force_defaults_) return;
  PrependInt(t, v);
  Slot(slot);
}

void BetterBuilder::PrependUint64Slot(int64_t slot, uint64_t v, std::optional<uint64_t> def) {
  slot_offset(slot);
  if (def && *def == v && !force_defaults_) return;
  PrependUint64(v);
  Slot(slot);
}

void BetterBuilder::PrependFloatSlot(NumberType t, int64_t slot, double v, std::optional<double> def) {
  slot_offset(slot);
  // Plain float comparison: a NaN default never matches, so the value is written, while -0.0
  // matches a default of 0.0 and is left out.
  if (def && *def == v && !force_defaults_) return;
  PrependFloat(t, v);
  Slot(slot);
}

void BetterBuilder::PrependUOffsetTRelativeSlot(int64_t slot, int64_t off, std::optional<int64_t> def) {
  slot_offset(slot);
  // force_defaults_ plays no part for offsets. With a default of 0, an offset of 0 means an absent
  // field; without a default, 0 reaches the offset check and throws.
  if (def && *def == off) return;
  PrependUOffsetTRelative(off);
  Slot(slot);
}

void BetterBuilder::PrependStructSlot(int64_t slot, int64_t off, std::optional<int64_t> def) {
  slot_offset(slot);
  if (def && *def == off) return;
  // A struct is written inline, right before its slot is recorded.
  if (off != static_cast<int64_t>(GetSize()))
    throw BuilderValueError(BuilderFault::StructNotInline, "flatbuffers: Tried to write a Struct at an Offset that is different from the "
                     "current Offset of the Builder.");
  Slot(slot);
}

// --- strings and byte vectors ------------------------------------------------------

uoffset_t BetterBuilder::CreateStringChecked(std::string_view s) {
  require_not_nested();
  // Beyond the text this covers the 4-byte length and the terminating zero that CreateString adds.
  require_room(s.size() + 8);
  return CreateString(s.data(), s.size()).o;
}

uoffset_t BetterBuilder::CreateByteVector(std::string_view bytes) {
  return CreateBlockVector(bytes.data(), bytes.size(), 1, 1);
}

// Copies the block in one piece and keeps its byte order, so the elements must already be in
// little-endian form and in reading order.
uoffset_t BetterBuilder::CreateBlockVector(const void* data, size_t n, size_t elem_size, size_t alignment) {
  require_not_nested();
  require_room(static_cast<uint64_t>(n) * elem_size + 8 + alignment);
  StartVector(static_cast<int64_t>(elem_size), static_cast<int64_t>(n), static_cast<int64_t>(alignment));
  PlaceBytes(data, n * elem_size);
  return EndVector(static_cast<int64_t>(n));
}

}  // namespace ovm

namespace ovm {

// --- the Python builder's own operations ---------------------------------------------

void BetterBuilder::Clear() {
  flatbuffers::FlatBufferBuilder::Clear();
  force_defaults_ = false;
  in_object_ = false;
  numfields_ = 0;
  object_start_ = 0;
  in_vector_ = false;
  vector_num_elems_ = 0;
  vector_elem_size_ = 0;
  vector_start_ = 0;
  vector_num_elems_opt_.reset();
  object_end_.reset();
  shared_strings_.clear();
  finished_vtable_offsets_.clear();
}

void BetterBuilder::GrowByteBuffer() {
  const size_t room = buf_.capacity();
  if (room >= kMaxBuffer)
    throw BuilderValueError(BuilderFault::Size, "flatbuffers: cannot grow buffer beyond 2 gigabytes");
  const size_t free = room - buf_.scratch_size() - GetSize();
  // Growing by at least the whole room doubles it.
  buf_.ensure_space(std::max(std::min(room, static_cast<size_t>(kMaxBuffer) - room), free + 1));
}

// The text flag is part of the key, so a string and a byte value with equal keys get separate
// entries. On a hit the earlier offset is returned and bytes is not looked at. An entry is added
// only after the write succeeds.
uoffset_t BetterBuilder::CreateSharedString(bool text, std::string_view key, std::string_view bytes) {
  auto k = std::make_pair(text, std::string(key));
  if (auto it = shared_strings_.find(k); it != shared_strings_.end()) return it->second;
  const uoffset_t off = CreateStringChecked(bytes);
  shared_strings_.emplace(std::move(k), off);
  return off;
}

// Moves the start of the data. In a room of 100 with the head at 80, a head of 70 adds 10 zero
// bytes in front, and a head of 90 drops the 10 bytes written last. The head cannot go below the
// scratch area, which fills the low end of the same buffer.
void BetterBuilder::SetHead(size_t head) {
  const size_t room = buf_.capacity();
  const size_t lowest = buf_.scratch_size();
  if (head > room || head < lowest)
    throw ValueError("flatbuffers: head " + std::to_string(head) + " is outside the free room " +
                     std::to_string(lowest) + " to " + std::to_string(room) + " of the buffer");
  const size_t now = Head();
  if (head < now) {
    buf_.fill(now - head);
    return;
  }
  buf_.pop(head - now);
  // A vtable that no longer lies in the buffer cannot be shared any more.
  if (!in_object_) {
    auto* first = reinterpret_cast<uoffset_t*>(buf_.scratch_data());
    auto* last = reinterpret_cast<uoffset_t*>(buf_.scratch_end());
    // An offset marks the vtable's front, its farthest point from the buffer end, so one within
    // GetSize() still has all its bytes.
    auto* kept = std::remove_if(first, last, [&](uoffset_t vt) { return vt > GetSize(); });
    buf_.scratch_pop(static_cast<size_t>(last - kept) * sizeof(uoffset_t));
  }
}

void BetterBuilder::set_min_align(int64_t align) {
  if (align < 1 || align > 256 || (align & (align - 1)) != 0)
    throw ValueError("flatbuffers: alignment must be a power of two");
  // Replaces the tracked alignment outright, even with a smaller one, whereas Prep can only raise
  // it.
  minalign_ = static_cast<size_t>(align);
}

// Rebuilds the open object's slots from the field records at the end of the scratch area. Unset
// slots stay 0, and a slot recorded twice shows the later location.
std::optional<std::vector<uoffset_t>> BetterBuilder::current_vtable() const {
  if (!in_object_) return std::nullopt;
  std::vector<uoffset_t> slots(static_cast<size_t>(numfields_), 0);
  const uint8_t* end = buf_.scratch_end();
  for (const uint8_t* it = end - num_field_loc * sizeof(FieldLoc); it < end; it += sizeof(FieldLoc)) {
    const auto* loc = reinterpret_cast<const FieldLoc*>(it);
    // Reverses slot_offset: an id of 10 gives slot 3.
    const size_t slot = (loc->id - 4) / 2;
    if (slot < slots.size()) slots[slot] = loc->off;
  }
  return slots;
}

// Reads the written vtables back as keys with their offsets. Before a finish the offsets come from
// the scratch area, without the field records that follow them while an object is open; afterwards
// they come from the copy saved by FinishBuffer.
std::vector<std::pair<std::vector<int64_t>, uoffset_t>> BetterBuilder::vtables() const {
  std::vector<std::pair<std::vector<int64_t>, uoffset_t>> out;
  const size_t field_bytes = in_object_ ? num_field_loc * sizeof(FieldLoc) : 0;
  const uint8_t* first = finished ? finished_vtable_offsets_.data() : buf_.scratch_data();
  const uint8_t* last = finished ? first + finished_vtable_offsets_.size() : buf_.scratch_end() - field_bytes;
  for (const uint8_t* it = first; it + sizeof(uoffset_t) <= last; it += sizeof(uoffset_t)) {
    const uoffset_t vt = flatbuffers::ReadScalar<uoffset_t>(it);
    // Entries whose header or stated length would reach outside the written data are skipped.
    if (vt < 4 || vt > GetSize()) continue;
    const uint8_t* p = buf_.data_at(vt);
    const size_t vt_bytes = flatbuffers::ReadScalar<voffset_t>(p);
    if (vt_bytes < 4 || vt_bytes > vt) continue;
    std::vector<int64_t> key;
    // Slots are listed from last to first, then the object size. A vtable holding 8, 12, 4, 8 has
    // two slots, 4 and 8, and gives the key 8, 4, 12.
    for (size_t i = vt_bytes; i > 4; i -= 2) key.push_back(flatbuffers::ReadScalar<voffset_t>(p + i - 2));
    key.push_back(flatbuffers::ReadScalar<voffset_t>(p + 2));
    out.emplace_back(std::move(key), vt);
  }
  return out;
}

}  // namespace ovm
