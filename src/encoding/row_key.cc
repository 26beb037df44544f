/*
 * Turns the key cells of a row into one byte string, or, for narrow fixed-width types, into 64-bit
 * numbers read straight from the value buffer. Both routes ask leaf_encoder about the type, so
 * refusals, widths and bytes follow one table. A caller takes the width from row_key_number_width
 * first and calls row_key_numbers only when it is not 0.
 */
#include "encoding/row_key.h"

#include <cstring>
#include <optional>

#include "arrow/display_text.h"
#include "base/byte_order.h"
#include "base/error.h"
#include "encoding/value_encoder.h"

namespace qv {

void encode_key_value(const arrow::ArrayView& column, int64_t row, std::string& out) {
  const std::optional<ValueEncoder> encoder = leaf_encoder(column.type());
  if (!encoder) throw EngineError::unsupported_type("composite uniqueness for " + arrow::display_text(column.type()));
  encode_value(*encoder, column, row, out);
}

uint8_t row_key_number_width(const arrow::DataType& type) {
  const std::optional<ValueEncoder> encoder = leaf_encoder(type);
  if (!encoder || encoder->kind != EncoderKind::Fixed || encoder->width > 8) return 0;
  return encoder->width;
}

void row_key_numbers(const arrow::ArrayView& column, int64_t start, int count, uint8_t width, uint64_t* out) {
  const uint8_t* at = column.buffer<uint8_t>(1) + (column.offset() + start) * width;
  // The cell's bytes, first byte highest: a little-endian load of them, byte-reversed into the top.
  auto load = [&]<class Word>(Word) {
    for (int k = 0; k < count; ++k) {
      Word word;
      std::memcpy(&word, at + k * sizeof(Word), sizeof(Word));
      // An Int16 of 258 is stored as 02 01, loads as 0x0102 and becomes 0x0201000000000000.
      out[k] = byte_swap64(uint64_t{word});
    }
  };
  switch (width) {
    case 1: return load(uint8_t{});
    case 2: return load(uint16_t{});
    case 4: return load(uint32_t{});
    default: return load(uint64_t{});
  }
}

bool encode_row_key(std::span<const arrow::ArrayView> columns, std::span<const size_t> key_columns, int64_t row,
                    std::string& out) {
  out.clear();
  for (size_t position = 0; position < key_columns.size(); ++position) {
    const arrow::ArrayView& column = columns[key_columns[position]];
    // Tested before encoding, since encode_value would write a null as a lone 0 byte and the row
    // would seem to have a key.
    if (is_null_cell(column, row)) return false;
    // The place in the key, not the column's index in the batch.
    append_u64(out, position);
    encode_key_value(column, row, out);
  }
  return true;
}

std::string_view refused_key_column(std::span<const arrow::Field> fields, std::span<const size_t> key_columns) {
  for (size_t column : key_columns) {
    if (!leaf_encoder(fields[column].type)) return fields[column].name;
  }
  return {};
}

}  // namespace qv
