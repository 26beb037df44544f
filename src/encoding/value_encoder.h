// ValueEncoder: how one field's values become canonical tagged bytes, decided once from the schema.
//
// `encoder_for_type` mirrors a data type as a tree of encoders (one child for the list kinds and Map, one per
// field for Struct) and refuses every type without a canonical encoding, depth first in field order, before
// any data is read. `encode_value` then appends a value's encoding to a caller-owned buffer trusting the
// encoder instead of probing the array, so it has no failure of its own: callers must only pass arrays of the
// type the encoder was built from (the fingerprints check every batch's schema first).
//
// The bytes (tag, then payload; u64 little-endian lengths and counts; a null at any depth is the single byte 0):
//   fixed width   tag, value bytes as stored (floats by their bits, Decimal128 as 16 bytes, Boolean 0 or 1)
//   bytes kinds   tag, u64 byte length, bytes (Utf8, LargeUtf8, Utf8View, Binary, LargeBinary, BinaryView)
//   list kinds    tag, u64 count, then per element a u64 length and the element's encoding
//   Struct        tag 26, u64 field count, then per field a u64 length and the field's encoding at the row
//   Map           tag 27, u64 entry count, then per entry a u64 length and its Struct encoding (key, value)
//
// Encoders are immutable values, safe to share between threads. Nesting follows the data type, whose depth
// the Arrow import bounds (kMaxTypeDepth), so building and encoding recurse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/data_type.h"
#include "encoding/value_tag.h"

namespace qv {

enum class EncoderKind : uint8_t {
  Fixed,     //!< integers, floats, dates, timestamps, Decimal128: `width` bytes as stored
  Boolean,   //!< one byte from the value bitmap
  Offsets32, //!< Utf8, Binary
  Offsets64, //!< LargeUtf8, LargeBinary
  View,      //!< Utf8View, BinaryView
  List,      //!< List (int32 offsets)
  LargeList, //!< LargeList (int64 offsets)
  FixedSizeList,
  Struct,
  Map,
  //! Only in the lenient trees behind encode_cell: a type without an encoding, refused when a non-null value
  //! of it is met. `encoder_for_type` never builds it.
  Refused,
};

struct ValueEncoder {
  EncoderKind kind = EncoderKind::Fixed;
  ValueTag tag = ValueTag::Null;
  uint8_t width = 0;                   //!< Fixed: bytes per value
  std::vector<ValueEncoder> children;  //!< list kinds and Map: one; Struct: one per field
  std::string refused_type;            //!< Refused: the display text of the refused type
};

//! The encoder of a data type, or EngineError UnsupportedType naming the first refused type (the innermost
//! one: a list of Float16 names "Float16").
ValueEncoder encoder_for_type(const arrow::DataType& type);

//! The encoder of a scalar type (every accepted type but the list kinds, Struct and Map), or nothing. Owns no
//! heap memory, so callers may build it per value.
std::optional<ValueEncoder> leaf_encoder(const arrow::DataType& type);

//! One encoder per field, in field order, or the error of the first field that fails.
std::vector<ValueEncoder> build_field_encoders(const std::vector<arrow::Field>& fields);

//! Like encoder_for_type, but a refused type becomes a Refused node instead of an error, so that a cell
//! fails only when a non-null value of that type is reached.
ValueEncoder lenient_encoder_for_type(const arrow::DataType& type);

//! Appends the encoding of `array`'s value at `row` (0 <= row < array.length()). Throws UnsupportedType only
//! for a Refused node of a lenient tree.
void encode_value(const ValueEncoder& encoder, const arrow::ArrayView& array, int64_t row, std::string& out);

//! Appends tag, u64 length and the bytes.
void encode_bytes_value(std::string& out, ValueTag tag, std::string_view bytes);

//! Appends tag, u64 element count, then per element of `elements` (a slice of the child values) a u64 length
//! and its encoding.
void encode_sequence(std::string& out, ValueTag tag, const arrow::ArrayView& elements, const ValueEncoder& child);

//! True when the cell at `row` is null by the array's validity bitmap. NOTE: a Null-type array has no bitmap,
//! so its cells are not null here (they are refused instead).
inline bool is_null_cell(const arrow::ArrayView& array, int64_t row) {
  const uint8_t* validity = array.validity();
  return validity != nullptr && !arrow::get_bit(validity, array.offset() + row);
}

}  // namespace qv
