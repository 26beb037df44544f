// Row identities of leakage detection: the BLAKE3 digest of a domain tag and, per identity column, its position,
// name, type display text, nullability and the length-prefixed canonical encoding of the cell.
//
// A slice of rows is turned into identities at once: the messages are written one after another into a reused
// buffer, each on its own 64-byte blocks, zero-padded (as blake3_short_digests reads them), and hashed side by
// side. The constant parts of a message are laid out once per schema; per cell only the encoding is written, by
// a loop of its own for fixed-width values, booleans and byte strings, through encode_value for the other types.
// Where every cell is fixed-width or boolean and the batch has no validity bitmap, each message has the same
// length and place from slice to slice, so a slot already holding one gets only its values written again.
//
// Valid for one schema; start_batch before each batch of it. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/binary_array.h"
#include "arrow/data_type.h"
#include "arrow/record_batch.h"
#include "encoding/value_encoder.h"
#include "hash/blake3.h"

namespace qv {

class IdentityBuilder {
 public:
  //! Slices hold at most this many rows. Leakage of 4 M train and 1 M test rows (bench_leakage.py's tables, CPU
  //! time, best of 3, medians of 4 alternating runs): 256 rows took 1.02 times as long in both modes; 4,096 the
  //! same in key mode and 1.10 times as long for full rows.
  static constexpr size_t kSliceRows = 1024;

  //! `tag` is hashed as it is (the caller includes its terminating NUL).
  IdentityBuilder(const arrow::Schema& schema, const std::vector<size_t>& columns, std::string_view tag);

  //! The batch the next slices come from; it must have the builder's schema and outlive those calls.
  void start_batch(const arrow::RecordBatch& batch);

  //! The identities of rows [first, first + count) of the batch, count <= kSliceRows. UnsupportedType for a
  //! non-null cell without a canonical encoding.
  void identities(int64_t first, size_t count, Digest32* out);

 private:
  //! Constant bytes, stored padded to whole copy steps (see identity_builder.cc).
  struct Piece {
    std::string bytes;
    size_t length = 0;
  };
  // How a column's cells are written: the kinds with a loop of their own, and the rest through encode_value.
  enum class CellKind : uint8_t { Fixed, Boolean, Offsets32, Offsets64, View, Encoded };
  struct Column {
    size_t index = 0;  //!< in the schema
    CellKind kind = CellKind::Encoded;
    uint8_t tag = 0;
    uint8_t width = 0;  //!< Fixed
    ValueEncoder encoder;
    std::string name;  //!< the field name, for the column of an encoding failure
    Piece after;  //!< the constant bytes after the cell: the next column's prefix, or nothing
    size_t value_at = 0;  //!< in a fixed layout: where the cell's value bytes lie in the message
    // Of the current batch.
    arrow::ArrayView view;
    const uint8_t* validity = nullptr;
    const uint8_t* values = nullptr;  //!< fixed values, boolean bits, offsets or view entries
    const char* data = nullptr;       //!< Offsets32 and Offsets64: the bytes
    std::optional<arrow::BinaryViewArray> views;  //!< View
  };

  static Piece piece(std::string bytes);
  void reserve_slice(int64_t first, size_t count);
  //! Grows the buffer for `more` bytes beyond the slice's estimate; returns `p` where the buffer now is.
  uint8_t* make_room(uint8_t* p, size_t more);
  //! Writes the cell of `row` at p + 8 (its length goes at p) and returns its size; may move the buffer, and `p`.
  size_t put_cell(Column& column, int64_t row, uint8_t*& p);
  void hash_slice(size_t count, Digest32* out);
  //! Writes rows [first + from, first + count) as a whole, from slot `pos`; returns the end of the last.
  void write_rows(int64_t first, size_t from, size_t count, size_t pos);

  Piece head_;  //!< the tag and the first column's prefix
  std::vector<Column> columns_;
  size_t row_bound_ = 0;  //!< bytes a row takes in the buffer at most, besides its byte strings and encoded cells
  // A layout of fixed-width and boolean cells only: without nulls every message has one length and its constant
  // bytes stay where the rows before left them, so only the values are written again (see identities()).
  bool fixed_layout_ = false;
  size_t fixed_length_ = 0;  //!< a message's length in that layout, without nulls
  size_t fixed_slot_ = 0;    //!< the blocks it takes, in bytes
  bool batch_fixed_ = false;  //!< the batch has the fixed layout and no validity bitmap
  size_t template_rows_ = 0;  //!< leading slots of messages_ holding a message of that layout whole
  std::vector<uint8_t> messages_;
  size_t needed_ = 0;  //!< bytes of messages_ the slice may use
  std::string cell_;
  size_t starts_[kSliceRows] = {};
  size_t lengths_[kSliceRows] = {};
  uint32_t short_lengths_[kSliceRows] = {};
  const uint8_t* pointers_[kSliceRows] = {};
};

}  // namespace qv
