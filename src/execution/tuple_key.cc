#include "execution/tuple_key.h"

#include "base/byte_order.h"
#include "base/error.h"
#include "encoding/row_key.h"

namespace qv {

KeyColumn::KeyColumn(uint64_t index, const arrow::ArrayView& array, std::string_view name)
    : index(index), array(array), encoder(leaf_encoder(array.type())), name(name) {}

bool KeyColumn::append_part(int64_t row, std::string& out) const {
  if (is_null_cell(array, row)) {
    out.push_back('\0');
    return true;
  }
  out.push_back('\1');
  if (encoder) {
    encode_value(*encoder, array, row, out);
  } else {
    naming_column(name, [&] { encode_key_value(array, row, out); });  // throws its unsupported-type error
  }
  return false;
}

KeyColumns::KeyColumns(const arrow::RecordBatch& batch, std::span<const size_t> indices) {
  columns_.reserve(indices.size());
  for (size_t index : indices) {
    columns_.emplace_back(index, batch.column(static_cast<int64_t>(index)), batch.schema().fields[index].name);
  }
}

bool KeyColumns::tuple_key(int64_t row, std::string& out) const {
  out.clear();
  bool any_null = false;
  for (const KeyColumn& column : columns_) {
    append_u64(out, column.index);
    any_null = column.append_part(row, out) || any_null;
  }
  return any_null;
}

bool KeyColumns::compact_key(int64_t row, std::string& out) const {
  out.clear();
  bool any_null = false;
  for (const KeyColumn& column : columns_) {
    if (is_null_cell(column.array, row)) {
      out.push_back('\0');
      any_null = true;
      continue;
    }
    out.push_back('\1');
    if (column.encoder && column.encoder->kind == EncoderKind::Fixed) {
      const uint8_t width = column.encoder->width;
      out.append(column.array.buffer<char>(1) + (column.array.offset() + row) * width, width);
    } else if (column.encoder) {
      encode_value(*column.encoder, column.array, row, out);
    } else {
      naming_column(column.name, [&] { encode_key_value(column.array, row, out); });  // throws its error
    }
  }
  return any_null;
}

}  // namespace qv
