// The FlatBuffers builder of the OVM writer.
//
// `BetterBuilder` is the C++ FlatBuffers builder with the operation set of the
// Python FlatBuffers `Builder` on top (StartObject, Prepend*Slot, StartVector,
// EndVector, Prep, Offset, Output, ...), so code generated for Python can drive
// the same buffer the C++ writers fill. Every operation that takes a number or an
// offset checks it: a value that does not fit its field, an offset that points
// outside the buffer or a call out of order is an error, never a corrupt file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "core/errors.h"

namespace ovm {

using flatbuffers::uoffset_t;
using flatbuffers::voffset_t;

// Misuses of the builder that the FlatBuffers Python builder reports with error
// classes of its own; the binding raises those. Default visibility: the binding
// tells them apart by type.
#pragma GCC visibility push(default)
enum class BuilderFault : uint8_t {
  Nested, NotNested, NotFinished, OffsetArithmetic, StructNotInline, VectorLength, Size,
  // A number outside its type's range, a float32 too large, and a value that is
  // no number of the kind asked for.
  BadNumber, FloatOverflow, NotPackable,
};

class BuilderFaultTag {
 public:
  explicit BuilderFaultTag(BuilderFault f) : fault(f) {}
  virtual ~BuilderFaultTag() = default;
  BuilderFault fault;
};

// Calls out of order.
class BuilderOrderError : public AssertionError, public BuilderFaultTag {
 public:
  BuilderOrderError(BuilderFault f, const std::string& what) : AssertionError(what), BuilderFaultTag(f) {}
};

// Offsets, counts and sizes the buffer cannot take.
class BuilderValueError : public ValueError, public BuilderFaultTag {
 public:
  BuilderValueError(BuilderFault f, const std::string& what) : ValueError(what), BuilderFaultTag(f) {}
};
// Values of the wrong kind.
class BuilderTypeError : public TypeError, public BuilderFaultTag {
 public:
  BuilderTypeError(BuilderFault f, const std::string& what) : TypeError(what), BuilderFaultTag(f) {}
};
#pragma GCC visibility pop

// Scalar kinds of the FlatBuffers number types (Int8Flags ... Float64Flags).
enum class NumberType : uint8_t {
  Bool, Uint8, Int8, Uint16, Int16, Uint32, Int32, Uint64, Int64, Float32, Float64,
};
size_t number_width(NumberType t);
std::string_view number_type_name(NumberType t);  // "int16", "float32", ...

class BetterBuilder : public flatbuffers::FlatBufferBuilder {
 public:
  explicit BetterBuilder(size_t initial_size = 0);
  // A builder whose buffer comes from `allocator` (owned when `own_allocator`,
  // from the start: a constructor that fails, as when the first buffer cannot
  // be had, has deleted an owned allocator already).
  BetterBuilder(size_t initial_size, flatbuffers::Allocator* allocator, bool own_allocator);
  BetterBuilder(const BetterBuilder&) = delete;
  BetterBuilder& operator=(const BetterBuilder&) = delete;

  // --- finishing ---
  // Finishes the buffer with `root_table` as root and `fid` (4 characters) as the
  // file identifier in bytes 4 to 7. Anything but 4 characters is a ValueError
  // "fid must be 4 chars", raised before a byte is written.
  uoffset_t FinishWithFileIdentifierx(uoffset_t root_table, const std::optional<std::string>& fid);
  // Finish without an identifier, or with one of exactly 4 bytes.
  uoffset_t FinishBuffer(uoffset_t root_table, const std::optional<std::string>& file_identifier,
                         bool size_prefixed = false);
  bool is_finished() const { return finished; }
  bool is_nested() const { return nested; }
  // The finished buffer from its head to its end.
  std::string Output() const;
  // Hands the finished buffer over without copying it: the caller owns the
  // `allocated` bytes at the returned address (to free through the builder's
  // allocator) and the file is the part from `offset` to the end. The builder
  // is empty afterwards.
  uint8_t* ReleaseOutput(size_t& allocated, size_t& offset);

  // --- positions (Python builder terms) ---
  // Bytes written so far, counted from the end: the offset of what was written last.
  uoffset_t Offset() const { return GetSize(); }
  size_t min_align() const { return minalign_; }

  // Empties the builder for a new buffer; the room it has stays.
  void Clear();
  // Grows the room to about twice its size.
  void GrowByteBuffer();

  // --- objects ---
  void StartObject(int64_t numfields);
  uoffset_t EndObject();
  // Records that field `slot` of the open object is what was written last.
  void Slot(int64_t slot);

  // --- vectors ---
  uoffset_t StartVector(int64_t elem_size, int64_t num_elems, int64_t alignment);
  // Closes the open vector; without a count the count given to StartVector.
  uoffset_t EndVector(std::optional<int64_t> num_elems = std::nullopt);

  // --- scalars, written in front of what is there ---
  // Integer kinds (Bool included) take an int64 and refuse values outside the
  // type's range; float kinds take a double and refuse a finite value that
  // overflows the type.
  void PrependInt(NumberType t, int64_t v);
  void PrependUint64(uint64_t v);
  void PrependFloat(NumberType t, double v);
  // The same without alignment, where the caller prepared the room.
  void PlaceInt(NumberType t, int64_t v);
  void PlaceUint64(uint64_t v);
  void PlaceFloat(NumberType t, double v);
  void PrependUOffsetTRelative(int64_t off);
  void PrependSOffsetTRelative(int64_t off);
  void PrependVOffsetT(int64_t v);
  // The Python slot forms: written (and the slot recorded) unless equal to `def`,
  // or always when `def` is absent (presence-tracked fields) or defaults are forced.
  void PrependIntSlot(NumberType t, int64_t slot, int64_t v, std::optional<int64_t> def);
  void PrependUint64Slot(int64_t slot, uint64_t v, std::optional<uint64_t> def);
  void PrependFloatSlot(NumberType t, int64_t slot, double v, std::optional<double> def);
  void PrependUOffsetTRelativeSlot(int64_t slot, int64_t off, std::optional<int64_t> def);
  void PrependStructSlot(int64_t slot, int64_t off, std::optional<int64_t> def);

  // --- raw space ---
  // Pre-alignment: pads so that after `additional` more bytes the buffer is
  // aligned to `size` (a power of two).
  void Prep(int64_t size, int64_t additional);
  void PadBytes(int64_t n);
  // Moves the head down by `n` bytes and copies `data` there (one block).
  void PlaceBytes(const void* data, size_t n);

  // --- strings and byte vectors ---
  uoffset_t CreateStringChecked(std::string_view s);
  // A string written once per key; `text` tells a text key from a bytes key of
  // the same bytes, as Python's dictionary of shared strings does.
  uoffset_t CreateSharedString(bool text, std::string_view key, std::string_view bytes);
  uoffset_t CreateByteVector(std::string_view bytes);
  // A whole vector of `n` elements of `elem_size` bytes copied in one block.
  uoffset_t CreateBlockVector(const void* data, size_t n, size_t elem_size, size_t alignment);

  void SetForceDefaults(bool fd) { ForceDefaults(fd); }
  bool force_defaults() const { return force_defaults_; }
  // Python's Head(): position of the first written byte in the reserved space.
  size_t Head() const { return buf_.capacity() - buf_.size(); }
  // Python's Bytes: the whole reserved space, unused front included.
  std::string AllBytes() const;
  // Moves the head: down puts zero bytes in front, up drops what lies before
  // the new head. The head stays within the free room and the buffer.
  void SetHead(size_t head);
  void set_min_align(int64_t align);
  void set_finished(bool f) { finished = f; }

  // The Python builder's bookkeeping, as its attributes show it.
  std::optional<uoffset_t> object_end() const { return object_end_; }
  std::optional<int64_t> vector_num_elems() const { return vector_num_elems_opt_; }
  void set_vector_num_elems(std::optional<int64_t> n) { vector_num_elems_opt_ = n; }
  // Offsets of the slots of the open object (0 for a slot not set); none
  // outside an object.
  std::optional<std::vector<uoffset_t>> current_vtable() const;
  // Each vtable written: its fields from the last set one to the first, then
  // the object size, with the vtable's offset.
  std::vector<std::pair<std::vector<int64_t>, uoffset_t>> vtables() const;
  const std::map<std::pair<bool, std::string>, uoffset_t>& shared_strings() const { return shared_strings_; }
  bool has_shared_strings() const { return !shared_strings_.empty(); }

  // Refuses to grow past the 2 GiB that 32-bit offsets can address.
  void require_room(uint64_t more) const;

 private:
  void require_not_nested() const;
  void require_in_object() const;
  void require_not_finished() const;
  voffset_t slot_offset(int64_t slot) const;

  bool in_object_ = false;
  int64_t numfields_ = 0;
  uoffset_t object_start_ = 0;
  bool in_vector_ = false;
  int64_t vector_num_elems_ = 0;
  int64_t vector_elem_size_ = 0;
  uoffset_t vector_start_ = 0;
  std::optional<int64_t> vector_num_elems_opt_;
  std::optional<uoffset_t> object_end_;
  std::map<std::pair<bool, std::string>, uoffset_t> shared_strings_;
  // The vtable offsets of the scratch area as they were before the finish, which
  // forgets them; the vtables themselves stay in the buffer.
  std::vector<uint8_t> finished_vtable_offsets_;
};

}  // namespace ovm
