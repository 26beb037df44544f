// Row keys: the key columns of one row as one byte string, for reference rules and for the composite keys of
// uniqueness and dominant-value state (which use the per-value step, encode_key_value).
//
// A RowKey is, for each key position k in the rule's order, k as u64 little-endian followed by the key value:
// the ValueTag byte and payload of a non-null scalar cell (the same bytes encode_cell gives). A row with a null
// in any key column has no key. Nested types and the null type are refused, with the phrase
// "composite uniqueness for {type}" inside the unsupported-type message.
//
// Callers pass one buffer and reuse it for every row, so a key allocates only when the buffer grows. Works on
// validated arrays only; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "arrow/array_view.h"
#include "arrow/data_type.h"

namespace qv {

//! Appends the tag and payload of `column`'s cell at `row`, which must not be null; EngineError
//! UnsupportedType for a type that cannot be a key.
void encode_key_value(const arrow::ArrayView& column, int64_t row, std::string& out);

//! Clears `out`, then builds the row's key from columns[key_columns[0]], columns[key_columns[1]], ... Returns
//! false as soon as a key column is null at the row (the buffer content is then meaningless). A key over no
//! columns is empty and always present.
bool encode_row_key(std::span<const arrow::ArrayView> columns, std::span<const size_t> key_columns, int64_t row,
                    std::string& out);

//! The width of a one-column RowKey over `type` held as a number, or 0. For a fixed-width type of at most 8
//! bytes, every such RowKey is the same 9 bytes (position 0 and the type's tag) followed by the cell's `width`
//! bytes; read big-endian and left-aligned in 64 bits, those bytes make an unsigned number that orders and
//! compares as the RowKey does.
uint8_t row_key_number_width(const arrow::DataType& type);

//! The numbers of the RowKeys of rows [start, start + count) of `column` (count at most 64, the column's type of
//! that `width`); a null row's number is meaningless.
void row_key_numbers(const arrow::ArrayView& column, int64_t start, int count, uint8_t width, uint64_t* out);

//! The name of the field that encode_row_key's unsupported-type error is about: the first key column without a
//! key encoding (a later one is never reached before it fails), or empty when every key column has one.
std::string_view refused_key_column(std::span<const arrow::Field> fields, std::span<const size_t> key_columns);

}  // namespace qv
