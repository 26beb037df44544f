// The rows of a keyed diff: column descriptors, key bytes, display keys, and the compact records both strategies
// keep and the partition files hold.
//
// Key bytes identify a row: for each key column, in the caller's key order, its schema position (u64), the
// length of the cell's canonical encoding (u64) and the encoding (a null cell is the single byte 0). They order
// the events and choose a row's partition (BLAKE3 of them), but are built only where that is needed: a record
// keeps its key compactly and can give the key bytes back (DiffRowLayout::append_key_bytes). The display key
// shows the key to people: the cells' display texts ("<null>" for a null) joined by U+001F. Key texts are
// neither quoted nor escaped, so two keys can share a display key; identity is always the key bytes.
//
// A record, every length a varint (varint.h):
//   R            the bytes that follow
//   K, key       the compact key: per key column, in key order, a byte 0 (null) or 1, then the cell
//   [D, display] only when a key column is nested, whose display cannot be rebuilt from its cell
//   values       the other columns, in schema order: a bitmap of their nulls (bit i of byte i / 8 for the i-th
//                such column), then each present cell
// A cell is its value's bytes as the canonical encoding has them, less what its column already says: a
// fixed-width value as stored (floats by their bits), a Boolean as one byte 0 or 1, a text or binary value as
// its length and bytes, a nested value as the length and bytes of its whole canonical encoding. So two records
// with equal keys have equal values exactly when all their cells have equal canonical encodings and equal
// nullness: values are compared as bytes, in place, and no row digest is needed. Display keys are rendered from
// the key only when an event or an error shows them.
//
// A DiffRowLayout is built once per side from its schema and key positions and is immutable after; the two
// sides of a diff whose column lists are the same have equal layouts. A DiffRowEncoder builds the records of
// that side's batches, one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/data_type.h"
#include "arrow/record_batch.h"
#include "arrow/value_display.h"
#include "diff/varint.h"
#include "encoding/leaf_column.h"
#include "encoding/value_encoder.h"

namespace qv {

//! One column of a diff side.
struct DiffColumn {
  std::string name;
  std::string type_text;  //!< the data type's display text
  bool nullable = true;
  bool operator==(const DiffColumn&) const = default;
};

//! One descriptor per top-level field, in schema order.
std::vector<DiffColumn> diff_columns(const arrow::Schema& schema);
//! Same length and, position by position, equal name, type text and nullability.
bool same_diff_columns(const std::vector<DiffColumn>& a, const std::vector<DiffColumn>& b);
std::vector<std::string> diff_column_names(const std::vector<DiffColumn>& columns);

//! The schema position of each key name, in key order (the first field of that name); MissingColumn for the
//! first name that is absent. A key listed twice yields its position twice.
std::vector<size_t> resolve_diff_key_columns(const std::vector<std::string>& keys, const arrow::Schema& schema);

//! The most rows built together (DiffRowEncoder::encode_group, row_groups.h). At 2 M rows a side, 16, 32, 64 and
//! 128 rows a group made the in-memory diff equally fast (within 3 %, measured); 32 also fills the eight hash
//! lanes four times.
inline constexpr size_t kGroupRows = 32;

//! The parts of a record (views into it).
struct DiffRecord {
  std::string_view key;      //!< compact
  std::string_view display;  //!< the kept display key; empty unless the layout keeps displays
  std::string_view values;
};

//! The record at `at`, which this process built or verified; *end (when given) is set past it.
[[gnu::always_inline]] inline DiffRecord read_record(const char* at, bool keeps_display,
                                                   const char** end = nullptr) {
  const char* p = at;
  const uint64_t rest = take_varint(p);
  const char* stop = p + rest;
  DiffRecord record;
  const uint64_t key_size = take_varint(p);
  record.key = std::string_view(p, static_cast<size_t>(key_size));
  p += key_size;
  if (keeps_display) {
    const uint64_t display_size = take_varint(p);
    record.display = std::string_view(p, static_cast<size_t>(display_size));
    p += display_size;
  }
  record.values = std::string_view(p, static_cast<size_t>(stop - p));
  if (end != nullptr) *end = stop;
  return record;
}
//! The compact key of the record at `at`.
[[gnu::always_inline]] inline std::string_view record_key(const char* at) {
  const char* p = at;
  take_varint(p);
  const uint64_t key_size = take_varint(p);
  return std::string_view(p, static_cast<size_t>(key_size));
}
//! The bytes of the record at `at`, its length included.
[[gnu::always_inline]] inline size_t record_size(const char* at) {
  const char* p = at;
  const uint64_t rest = take_varint(p);
  return static_cast<size_t>(p - at) + static_cast<size_t>(rest);
}

//! Throws CorruptData "Diff partition is truncated".
[[noreturn]] void record_truncated();

//! The bytes of a record read back from a file, taken front to back; what would run past their end is refused
//! (record_truncated).
struct CheckedBytes {
  const char* at;
  const char* end;

  uint64_t varint() {
    uint64_t value;
    if (!read_varint(at, end, value)) record_truncated();
    return value;
  }
  //! Skips n bytes; returns where they start.
  const char* skip(uint64_t n) {
    if (n > static_cast<uint64_t>(end - at)) record_truncated();
    const char* start = at;
    at += n;
    return start;
  }
  char byte() {
    if (at == end) record_truncated();
    return *at++;
  }
};

//! Refuses, with CorruptData, a kept display key read back from a file that is not UTF-8.
void check_display_text(std::string_view display);

//! How a column's cells are kept.
enum class CellKind : uint8_t { Fixed, Boolean, Bytes32, Bytes64, View, Nested, Refused };

class DiffRowLayout {
 public:
  DiffRowLayout(const arrow::Schema& schema, std::vector<size_t> key_positions);

  size_t column_count() const { return columns_.size(); }
  const std::vector<size_t>& key_positions() const { return key_positions_; }
  //! Whether records keep their display keys (a key column is nested).
  bool keeps_display() const { return keeps_display_; }
  //! Whether every column is of a scalar kind (or refused): the records are then built column by column.
  bool all_scalar() const { return all_scalar_; }
  size_t value_bitmap_bytes() const { return (value_columns_.size() + 7) / 8; }

  //! The display key of a record: the kept one, or rendered from its key.
  std::string display(const DiffRecord& record) const;
  //! Appends the key bytes of a compact key.
  void append_key_bytes(std::string_view key, std::string& out) const;
  //! The length of the key bytes of a compact key.
  uint64_t key_bytes_size(std::string_view key) const;
  //! Refuses, with CorruptData, a record read back from a file (its bytes after its length) whose parts do not
  //! follow this layout.
  void check_record(std::string_view record) const;
  //! Refuses, with CorruptData, a compact key read back from a file that does not follow this layout.
  void check_key(std::string_view key) const;
  //! The names of the columns whose values differ between two records' values (exactly one null, or different
  //! bytes), in schema order; `names` are the column names.
  std::vector<std::string> changed_columns(std::string_view a, std::string_view b,
                                           const std::vector<std::string>& names) const;
  //! The same as schema positions, into `out`.
  void changed_column_indexes(std::string_view a, std::string_view b, std::vector<uint32_t>& out) const;

 private:
  friend class DiffRowEncoder;
  struct Column {
    CellKind kind = CellKind::Refused;
    uint8_t width = 0;  //!< Fixed: bytes per value
    uint8_t tag = 0;    //!< the canonical encoding's type tag
    bool is_key = false;
    size_t value_index = 0;  //!< among the value columns (not keys)
  };
  //! Appends the display of the key cell at `cell` (present) of key column k; returns where the cell ends.
  const char* append_display(size_t k, const char* cell, std::string& out) const;
  //! Where a present cell of `column` that starts at `cell` ends.
  static const char* skip_cell(const Column& column, const char* cell);

  std::vector<Column> columns_;
  std::vector<size_t> key_positions_;
  std::vector<size_t> value_columns_;  //!< schema positions of the value columns, in order
  std::vector<arrow::DataType> key_types_;
  std::vector<arrow::ValueDisplay> displays_;         //!< one per key position
  std::vector<std::exception_ptr> display_failures_;  //!< per key position: what showing any value of it throws
  bool keeps_display_ = false;
  bool all_scalar_ = true;
};

//! A group of built rows: their records back to back and, when asked for, their key bytes, each in a slot of
//! whole 64-byte blocks with zeros after it (as blake3_short_digests reads them).
struct RowGroup {
  size_t size = 0;
  std::string records;
  size_t record_at[kGroupRows + 1] = {};
  std::string key_bytes;
  size_t key_at[kGroupRows] = {};
  size_t key_size[kGroupRows] = {};

  std::string_view record(size_t i) const { return {records.data() + record_at[i], record_at[i + 1] - record_at[i]}; }
  std::string_view key_bytes_of(size_t i) const { return {key_bytes.data() + key_at[i], key_size[i]}; }
};

class DiffRowEncoder {
 public:
  DiffRowEncoder(const arrow::Schema& schema, const DiffRowLayout& layout);

  //! Makes `batch` (a batch of the side's schema) the one the encoders read; it must outlive those calls.
  void set_batch(const arrow::RecordBatch& batch);
  //! Appends the record of row `row` of the current batch to `record` and, when given, its key bytes to
  //! `key_bytes`. Throws UnsupportedType for a non-null cell without an encoding, Arrow for a key cell that
  //! cannot be displayed; on a throw, what was appended is unspecified.
  void encode_row(int64_t row, std::string& record, std::string* key_bytes);
  //! Builds rows first, first + 1, ... of the current batch into `group` as encode_row does: at most `n` (at
  //! most kGroupRows) and none after the row whose record brings the group's bytes to `byte_cap`, with their key
  //! bytes when `with_key_bytes`. Returns how many rows were built; when building one fails, the rows before it
  //! are built and its error is put in `failure` (else it stays empty).
  size_t encode_group(int64_t first, size_t n, uint64_t byte_cap, RowGroup& group, bool with_key_bytes,
                      std::exception_ptr& failure);

 private:
  using Column = DiffRowLayout::Column;
  //! The column-by-column form of encode_group, for layouts whose columns are all scalar.
  size_t encode_scalar_group(int64_t first, size_t n, uint64_t byte_cap, RowGroup& group, bool with_key_bytes,
                             std::exception_ptr& failure);
  //! Throws what encoding a non-null cell of a refused column throws.
  [[noreturn]] void refuse(size_t c, int64_t row) const;
  //! The canonical encoding of a nested cell (not null).
  void encode_nested(size_t c, int64_t row, std::string& out) const;
  //! Appends the compact cell of a present value (not nested) of column c.
  void append_cell(size_t c, int64_t row, std::string& out) const;

  const DiffRowLayout& layout_;
  std::vector<ValueEncoder> encoders_;  //!< lenient: a refused type fails only at a non-null cell
  std::vector<std::string> names_;      //!< the field names, for the column of such a failure
  std::vector<arrow::ArrayView> columns_;
  std::vector<LeafColumn> leaves_;  //!< per column, for the scalar kinds (valid while the batch lives)
  std::string scratch_;
};

}  // namespace qv
