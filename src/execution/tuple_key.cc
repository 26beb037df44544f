#include "execution/tuple_key.h"

#include <cstring>

#include "arrow/bits.h"
#include "base/byte_order.h"
#include "base/error.h"
#include "encoding/row_key.h"

namespace qv {

KeyColumn::KeyColumn(uint64_t index, const arrow::ArrayView& array, std::string_view name)
    : index(index), array(array), encoder(leaf_encoder(array.type())), name(name) {
  if (encoder && encoder->kind == EncoderKind::Fixed) {
    validity = array.validity();
    validity_offset = array.offset();
    width = encoder->width;
    const char* data = array.buffer<char>(1);
    if (data != nullptr) values = data + array.offset() * width;
  }
}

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
  size_t fixed = 0;
  for (const KeyColumn& column : columns_) {
    if (!column.encoder || column.encoder->kind != EncoderKind::Fixed) return;
    fixed += 1 + column.width;
  }
  fixed_length_ = fixed;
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
  if (fixed_length_ != 0) {
    // Fixed-width columns only: the key is written in place, at most fixed_length_ bytes, and cut to its length,
    // from pointers looked up once per batch. For an int64 and an int32 this took a key from 198 instructions to
    // 84 (callgrind, 2 M rows), and bench_dataset_rules.py's composite_unique call at 10 M rows from 1.38 s to
    // 1.21 s (medians of 5 alternating best-of-3 runs; 1.31-1.64 s against 1.13-1.28 s).
    out.resize(fixed_length_);
    char* const start = out.data();
    char* at = start;
    bool any_null = false;
    for (const KeyColumn& column : columns_) {
      if (column.validity != nullptr && !arrow::get_bit(column.validity, column.validity_offset + row)) {
        *at++ = '\0';
        any_null = true;
        continue;
      }
      *at++ = '\1';
      const char* value = column.values + row * column.width;
      switch (column.width) {
        case 8: std::memcpy(at, value, 8); break;
        case 4: std::memcpy(at, value, 4); break;
        case 2: std::memcpy(at, value, 2); break;
        case 1: *at = *value; break;
        default: std::memcpy(at, value, column.width); break;
      }
      at += column.width;
    }
    out.resize(static_cast<size_t>(at - start));
    return any_null;
  }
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
