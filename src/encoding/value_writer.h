// ValueWriter: one column of one batch with every buffer pointer of its encoder tree resolved once, so the
// canonical encoding of a value (the bytes of encode_value) can be sized and then written straight into a
// byte buffer, without typed views, type checks or string appends per value. The fingerprints' bulk paths
// write through it; encode_value stays the per-cell path and the reference for these bytes.
//
// `resolve` reuses the writer's node storage, so a writer kept across batches allocates only when a batch
// needs more nodes than any before (never, for one schema). Valid while the batch lives; only for arrays of
// the encoder's type, which the fingerprints check per batch. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/binary_array.h"
#include "arrow/bits.h"
#include "base/copy_bytes.h"
#include "base/prefetch.h"
#include "encoding/value_encoder.h"

namespace qv {

//! One node of an encoder tree over one array: slot `offset + i` of the buffers is value i.
struct WriterNode {
  EncoderKind kind = EncoderKind::Fixed;
  uint8_t tag = 0;
  uint8_t width = 0;                  //!< Fixed: bytes per value
  const uint8_t* validity = nullptr;  //!< NULL when no slot is null
  int64_t offset = 0;
  const uint8_t* values = nullptr;    //!< fixed values, Boolean bits, offsets (32 or 64 bit) or view entries
  const char* data = nullptr;         //!< Offsets32 and Offsets64: the bytes
  const void* const* buffers = nullptr;  //!< View: the array's buffers (data buffers from index 2)
  int64_t list_size = 0;              //!< FixedSizeList
  uint32_t first_child = 0;           //!< index of the first child node; each child's subtree is contiguous
  uint32_t child_count = 0;
  uint32_t subtree_end = 0;           //!< one past the last node of this node's subtree (its next sibling)

  bool is_null(int64_t i) const { return validity != nullptr && !arrow::get_bit(validity, offset + i); }
  //! Bit i set when value row + i is valid, for i < count <= 64.
  uint64_t valid_bits(int64_t row, int count) const {
    if (validity == nullptr) return count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    return arrow::bits_word(validity, offset + row, count);
  }
  //! Offsets32, Offsets64 and View: the bytes of value i.
  std::string_view bytes(int64_t i) const {
    switch (kind) {
      case EncoderKind::Offsets32: return offset_bytes<int32_t>(i);
      case EncoderKind::Offsets64: return offset_bytes<int64_t>(i);
      default: return view_bytes(i);
    }
  }
  //! Offsets32, Offsets64, list kinds and Map: value row + i spans [starts[i], starts[i + 1]) of the bytes or
  //! of the child, for i < count <= 64 (count + 1 entries).
  void read_starts(int64_t row, int count, int64_t* starts) const;
  //! List kinds and Map: elements [start, end) of the child node for value i.
  void element_range(int64_t i, int64_t& start, int64_t& end) const;

 private:
  template <class OffsetT>
  std::string_view offset_bytes(int64_t i) const {
    return arrow::OffsetBinaryArray<OffsetT>::slot_value(values, data, offset + i);
  }
  std::string_view view_bytes(int64_t i) const;
};

//! Asks for the cache lines of [p + 4 KiB, + bytes) to be loaded: the bulk loops read Arrow buffers once,
//! front to back, and the hardware prefetcher alone falls behind them. The lines may lie past a buffer's end,
//! so their addresses are formed by prefetch_line_past.
inline void prefetch_ahead(const void* p, size_t bytes) {
  constexpr size_t kAhead = 4096;
  for (size_t at = 0; at < bytes; at += 64) prefetch_line_past(p, kAhead + at);
}

class ValueWriter {
 public:
  //! For a strict encoder tree (encoder_for_type); a Refused node gives UnsupportedType here.
  void resolve(const ValueEncoder& encoder, const arrow::ArrayView& column);

  const WriterNode& root() const { return nodes_.front(); }
  //! Whether the block calls below serve the root: a struct whose fields are all leaves (numbers, booleans,
  //! bytes), or a list (List, LargeList, FixedSizeList) of fixed-width numbers.
  bool blocks() const;
  bool leaf_struct() const;
  //! Adds to sizes[i] the byte size of the encoding of value row + i as if it were valid, for i < count <= 64.
  void add_block_sizes(int64_t row, int count, uint64_t* sizes) const;
  //! Structs (`leaf_struct`; lists take write_list_cells): for each i < count with bit i of `valid` set
  //! (count <= 64), writes the encoding of value row + i at
  //! base + places[i] and moves places[i] past it. Part by part (struct fields, list elements), each in one
  //! loop of its own kind: for short values this costs far less than a dispatch per value.
  void write_block_rows(int64_t row, int count, uint64_t valid, uint8_t* base, uint64_t* places) const;
  //! Bytes of the constant part that starts each cell of write_list_cells.
  static constexpr size_t kCellPrefix = 19;
  //! For roots that are lists of fixed-width numbers (`fixed_list`): for each i < count <= 64, writes at
  //! base + places[i] the kCellPrefix bytes of `prefix`, the u64 size of value row + i's encoding and the
  //! encoding, where a value whose bit in `valid` is clear is encoded as the byte 0; places[i] moves past them.
  void write_list_cells(int64_t row, int count, uint64_t valid, const uint8_t* prefix, uint8_t* base,
                        uint64_t* places) const;
  //! The same roots: adds to sizes[i], for i < count <= 64, the bytes write_list_cells writes for value row + i.
  void add_list_cell_sizes(int64_t row, int count, uint64_t valid, uint64_t* sizes) const;
  bool fixed_list() const;
  //! For the roots `blocks` serves: at least the bytes write_framed_rows writes for rows row .. row + count,
  //! count <= 64.
  size_t framed_bound(int64_t row, int count) const;
  //! For the roots `blocks` serves, row by row: the byte 0 for a row whose bit in `valid` is clear, else the
  //! byte 1, the u64 size of the row's encoding and the encoding. Returns the end.
  uint8_t* write_framed_rows(int64_t row, int count, uint64_t valid, uint8_t* p) const;
  //! Byte size of the encoding of value `row` (a null is 1).
  size_t size(int64_t row) const { return size_at(nodes_.front(), row); }
  //! Writes the encoding of value `row` at p (size(row) bytes) and returns the end.
  uint8_t* write(int64_t row, uint8_t* p) const { return write_at(nodes_.front(), row, p); }

 private:
  uint32_t add(const ValueEncoder& encoder, const arrow::ArrayView& array);
  uint8_t* write_framed_list_rows(int64_t row, int count, uint64_t valid, uint8_t* p) const;
  uint8_t* write_framed_struct_rows(int64_t row, int count, uint64_t valid, uint8_t* p) const;
  void add_struct_sizes(int64_t row, int count, uint64_t* sizes) const;
  void write_struct_rows(int64_t row, int count, uint64_t valid, uint8_t* base, uint64_t* places) const;
  uint8_t* write_leaf_struct(int64_t r, uint8_t* p) const;
  size_t size_at(const WriterNode& node, int64_t i) const;
  uint8_t* write_at(const WriterNode& node, int64_t i, uint8_t* p) const;
  uint8_t* write_elements(const WriterNode& child, int64_t start, int64_t end, uint8_t* p) const;

  std::vector<WriterNode> nodes_;
};

}  // namespace qv
