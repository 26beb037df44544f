// Key parts of the uniqueness and dominant-value rules: how one row's values become the bytes a store or a
// count map compares.
//
// A key part is the single byte 0 for a null cell, else the byte 1 followed by the value's canonical key
// encoding (encode_key_value). A TupleKey is, per key column in the rule's order, the column's schema index as
// u64 little-endian and then its key part, so two rows have the same key exactly when every key column is null
// in both or holds the same canonical value in both: under nulls = equal, nulls equal each other and no value.
//
// A KeyColumns is made once per batch: it looks up each key column's encoder once, so building a row's key
// costs no per-cell type dispatch. A type without a key encoding fails with encode_key_value's UnsupportedType
// ("composite uniqueness for {type}") when a non-null cell of it is met. Valid while the batch lives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/record_batch.h"
#include "encoding/value_encoder.h"

namespace qv {

//! One column of a key in one batch, with its encoder.
struct KeyColumn {
  uint64_t index = 0;
  arrow::ArrayView array;
  std::optional<ValueEncoder> encoder;  //!< absent for a type without a key encoding
  std::string_view name;                //!< the field name, which the unsupported-type error names

  // For a fixed-width column (encoder kind Fixed): its validity bitmap (null when no slot is null), the bit of
  // slot 0 in it, its first value and the width of each, looked up once per batch.
  const uint8_t* validity = nullptr;
  int64_t validity_offset = 0;
  const char* values = nullptr;
  uint8_t width = 0;

  KeyColumn(uint64_t index, const arrow::ArrayView& array, std::string_view name);
  //! Appends the key part of `row`; returns whether the cell was null.
  bool append_part(int64_t row, std::string& out) const;
};

class KeyColumns {
 public:
  KeyColumns(const arrow::RecordBatch& batch, std::span<const size_t> indices);
  //! Clears `out` and writes the row's TupleKey; returns whether any key column was null.
  bool tuple_key(int64_t row, std::string& out) const;
  //! Clears `out` and writes the row's TupleKey without the bytes every key of the same columns has at the same
  //! place (each column's schema index, and the tag of a fixed-width value); returns whether any key column was
  //! null. Where two TupleKeys first differ, in a null byte or a value's bytes, every earlier part is equal and
  //! so as long in both: the bytes left out sit at the same places in both and never decide. So two compact keys
  //! order and compare as their TupleKeys do, in fewer bytes (14 for an int64 and an int32, not 32).
  bool compact_key(int64_t row, std::string& out) const;

 private:
  std::vector<KeyColumn> columns_;
  //! When every key column is fixed-width: the length of a key without nulls (1 + width per column); else 0.
  size_t fixed_length_ = 0;
};

}  // namespace qv
