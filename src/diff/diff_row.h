// The rows of a keyed diff: column descriptors, key bytes, display keys, packed values and row digests.
//
// Key bytes identify a row: for each key column, in the caller's key order, its schema position (u64), the
// length of the cell's canonical encoding (u64) and the encoding (a null cell is the single byte 0). The
// display key shows the key to people: the cells' display texts ("<null>" for a null) joined by U+001F. Key
// texts are neither quoted nor escaped, so two keys can share a display key; identity is always the key bytes.
//
// A row's values are kept packed, one entry per column in schema order: a u64 length and the cell's encoding,
// or the length 0xFFFFFFFFFFFFFFFF and no bytes for a null cell. This is also how partition files store them.
// The row digest is BLAKE3 over "quorvalent:diff-row:v2" with its NUL, then per value 0x00 for a null or
// 0x01, the u64 length and the bytes.
//
// A DiffRowEncoder is built once per side from its schema and key positions; it holds the per-column encoders
// and display renderers and reusable buffers. One thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/data_type.h"
#include "arrow/record_batch.h"
#include "arrow/value_display.h"
#include "encoding/leaf_column.h"
#include "encoding/value_encoder.h"
#include "hash/blake3.h"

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

//! The null marker of a packed value.
inline constexpr uint64_t kNullValueLength = UINT64_MAX;

//! The most rows built together (DiffRowEncoder::encode_group, row_groups.h). At 2 M rows a side, 16, 32, 64 and
//! 128 rows a group made the in-memory diff equally fast (within 3 %, measured); 32 also fills the eight hash
//! lanes four times.
inline constexpr size_t kGroupRows = 32;

//! The inputs of the row digests of a group of rows, laid out as blake3_short_digests reads them: row i's input
//! is sizes[i] bytes from bytes + offsets[i], which is a multiple of 64, and zeros follow it to the end of its
//! last 64-byte block.
struct RowDigestInputs {
  std::string bytes;
  size_t offsets[kGroupRows] = {};
  size_t sizes[kGroupRows] = {};
};

//! One built row; the buffers are reused from row to row.
struct EncodedDiffRow {
  std::string key;
  std::string display;
  std::string values;  //!< packed, one entry per column
  uint64_t value_count = 0;
  uint64_t present_value_bytes = 0;  //!< the summed lengths of the non-null values
  Digest32 digest{};
};

class DiffRowEncoder {
 public:
  DiffRowEncoder(const arrow::Schema& schema, std::vector<size_t> key_positions);

  //! Makes `batch` (a batch of the side's schema) the one encode() reads; it must outlive those calls.
  void set_batch(const arrow::RecordBatch& batch);
  //! Builds row `row` of the current batch: key bytes and display key, then the values, then (unless
  //! `with_digest` is false, which leaves out.digest as it was) the digest. Throws UnsupportedType for a non-null
  //! cell without an encoding, Arrow for a key cell that cannot be displayed.
  void encode(int64_t row, EncodedDiffRow& out, bool with_digest = true);
  //! Builds rows first, first + 1, ... of the current batch into rows[0], rows[1], ... as encode() does without
  //! digests: at most `n` (at most kGroupRows) and none after the row whose key, display and value bytes bring
  //! the rows built to `byte_cap`. With `inputs`, each row's digest input is written there as well. Returns how
  //! many rows were built; when building one fails, the rows before it are built and its error is put in
  //! `failure` (else it stays empty).
  size_t encode_group(int64_t first, size_t n, uint64_t byte_cap, EncodedDiffRow* rows, RowDigestInputs* inputs,
                      std::exception_ptr& failure);

 private:
  //! The key bytes and display key of `row`.
  void encode_key(int64_t row, EncodedDiffRow& out);
  //! encode_group's column-by-column form, for schemas whose columns are all scalar.
  size_t encode_leaf_group(int64_t first, size_t n, uint64_t byte_cap, EncodedDiffRow* rows,
                           RowDigestInputs* inputs, std::exception_ptr& failure);
  //! Writes column c's entries of n rows from `first` at packed[i] (and, with kInputs, marked at input[i]),
  //! moving each pointer past what it wrote.
  template <bool kInputs>
  void write_leaf_column(size_t c, int64_t first, size_t n, char** packed, char** input) const;
  //! Appends the encoding of column c's cell (null or not).
  void append_cell(size_t c, int64_t row, std::string& out) const;
  //! Writes the key bytes of a scalar column's cell at `at` in `out` (grown when too short): its position, the
  //! length of its encoding and the encoding. Returns where they end.
  size_t write_leaf_key_cell(size_t c, int64_t row, bool is_null, std::string& out, size_t at) const;

  std::vector<arrow::ArrayView> columns_;
  std::vector<LeafColumn> leaves_;  //!< per column, for the scalar kinds (valid while the batch lives)
  std::vector<uint8_t> is_leaf_;
  bool all_leaves_ = true;
  std::vector<size_t> key_positions_;
  std::vector<ValueEncoder> encoders_;          //!< lenient: a refused type fails only at a non-null cell
  std::vector<std::string> names_;              //!< the field names, for the column of such a failure
  std::vector<arrow::ValueDisplay> displays_;   //!< one per key position
};

//! The row digest of packed values (`count` entries).
Digest32 digest_packed_values(std::string_view packed, uint64_t count);
//! The bytes the row digest of packed values hashes: the tag with its NUL, then per value 0x00 for a null or
//! 0x01 and the packed entry. Appended to `out`.
void append_digest_input(std::string_view packed, uint64_t count, std::string& out);
//! The most bytes write_digest_input writes for these packed values: a marker per value beside the entries.
size_t digest_input_bound(std::string_view packed, uint64_t count);
//! Writes the same bytes as append_digest_input at `out` (room for digest_input_bound); returns how many.
size_t write_digest_input(std::string_view packed, uint64_t count, char* out);

//! Reads packed values entry by entry. The caller guarantees the layout (built by DiffRowEncoder or verified
//! by the partition reader).
class PackedValueCursor {
 public:
  explicit PackedValueCursor(std::string_view packed) : rest_(packed) {}
  //! The next value, or nothing for a null. Must not be called past the last entry.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
};

//! The names of the columns whose values differ (exactly one null, or different bytes), in column order, over
//! the first min(count_a, count_b, names.size()) entries.
std::vector<std::string> changed_column_names(std::string_view a, uint64_t count_a, std::string_view b,
                                              uint64_t count_b, const std::vector<std::string>& names);

}  // namespace qv
