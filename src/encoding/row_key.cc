#include "encoding/row_key.h"

#include <optional>

#include "arrow/display_text.h"
#include "base/error.h"
#include "encoding/byte_order.h"
#include "encoding/value_encoder.h"

namespace qv {

void encode_key_value(const arrow::ArrayView& column, int64_t row, std::string& out) {
  const std::optional<ValueEncoder> encoder = leaf_encoder(column.type());
  if (!encoder) throw EngineError::unsupported_type("composite uniqueness for " + arrow::display_text(column.type()));
  encode_value(*encoder, column, row, out);
}

bool encode_row_key(std::span<const arrow::ArrayView> columns, std::span<const size_t> key_columns, int64_t row,
                    std::string& out) {
  out.clear();
  for (size_t position = 0; position < key_columns.size(); ++position) {
    const arrow::ArrayView& column = columns[key_columns[position]];
    if (is_null_cell(column, row)) return false;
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
