#include "leakage/identity_builder.h"

#include <algorithm>
#include <cstring>

#include "arrow/binary_array.h"
#include "arrow/bits.h"
#include "arrow/display_text.h"
#include "base/byte_order.h"
#include "base/copy_bytes.h"
#include "base/error.h"
#include "hash/blake3_short.h"

namespace qv {
namespace {

// Constant pieces are copied 16 bytes at a time from storage padded to whole steps: a call to memcpy per piece
// cost more than the copy. The copy may write up to 15 bytes past the piece, which what follows overwrites (the
// buffer keeps room for it). A memcpy of each piece's length instead: leakage of 4 M train and 1 M test rows 1.03
// (key) and 1.05 (full rows) times as long (CPU time, best of 3, medians of 5 alternating runs).
constexpr size_t kCopyStep = 16;

}  // namespace

IdentityBuilder::Piece IdentityBuilder::piece(std::string bytes) {
  Piece out;
  out.length = bytes.size();
  bytes.resize((bytes.size() + kCopyStep - 1) / kCopyStep * kCopyStep, '\0');
  out.bytes = std::move(bytes);
  return out;
}

namespace {

uint8_t* put_piece(uint8_t* to, const std::string& bytes, size_t length) {
  const auto* from = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t at = 0; at < length; at += kCopyStep) std::memcpy(to + at, from + at, kCopyStep);
  return to + length;
}

template <class OffsetT>
OffsetT offset_at(const uint8_t* offsets, int64_t slot) {
  OffsetT value;
  std::memcpy(&value, offsets + slot * static_cast<int64_t>(sizeof(OffsetT)), sizeof value);
  return value;
}

// Writes tag, u64 length and the bytes at p; returns the cell's size.
size_t put_bytes_cell(uint8_t* p, uint8_t tag, const char* bytes, size_t length) {
  p[0] = tag;
  store_u64(p + 1, length);
  copy_value_bytes(p + 9, reinterpret_cast<const uint8_t*>(bytes), length);
  return 9 + length;
}

// The same for the bytes [start, end) of an offsets column, whose data buffer may be absent when it holds none.
template <class OffsetT>
size_t put_offset_cell(uint8_t* p, uint8_t tag, const char* data, OffsetT start, OffsetT end) {
  return put_bytes_cell(p, tag, end == start ? nullptr : data + start, static_cast<size_t>(end - start));
}

}  // namespace

IdentityBuilder::IdentityBuilder(const arrow::Schema& schema, const std::vector<size_t>& columns,
                                 std::string_view tag) {
  std::vector<std::string> prefixes;
  for (size_t j = 0; j < columns.size(); ++j) {
    const arrow::Field& field = schema.fields[columns[j]];
    std::string prefix;
    append_u64(prefix, j);
    append_u64(prefix, field.name.size());
    prefix += field.name;
    const std::string type_text = arrow::display_text(field.type);
    append_u64(prefix, type_text.size());
    prefix += type_text;
    prefix.push_back(field.nullable ? 1 : 0);
    prefixes.push_back(std::move(prefix));
    Column column;
    column.index = columns[j];
    column.encoder = lenient_encoder_for_type(field.type);
    column.name = field.name;
    column.tag = tag_byte(column.encoder.tag);
    switch (column.encoder.kind) {
      case EncoderKind::Fixed:
        column.kind = CellKind::Fixed;
        column.width = column.encoder.width;
        break;
      case EncoderKind::Boolean: column.kind = CellKind::Boolean; break;
      case EncoderKind::Offsets32: column.kind = CellKind::Offsets32; break;
      case EncoderKind::Offsets64: column.kind = CellKind::Offsets64; break;
      case EncoderKind::View: column.kind = CellKind::View; break;
      default: column.kind = CellKind::Encoded; break;
    }
    columns_.push_back(std::move(column));
  }
  head_ = piece(std::string(tag) + (prefixes.empty() ? std::string() : prefixes[0]));
  for (size_t j = 0; j + 1 < columns_.size(); ++j) columns_[j].after = piece(prefixes[j + 1]);
  // Per piece its padded bytes; per cell its length, tag and fixed bytes (byte strings and encoded cells are
  // added per slice or per cell); per row the zero padding, written as one block, and the rounding up to the
  // next block.
  row_bound_ = head_.bytes.size() + 64 + 63;
  for (const Column& column : columns_) {
    row_bound_ += column.after.bytes.size() + 8 + 1 + (column.kind == CellKind::Fixed ? column.width : 8);
  }
  fixed_layout_ = true;
  size_t at = head_.length;
  for (Column& column : columns_) {
    if (column.kind != CellKind::Fixed && column.kind != CellKind::Boolean) fixed_layout_ = false;
    column.value_at = at + 8 + 1;
    at += 8 + 1 + (column.kind == CellKind::Fixed ? column.width : 1) + column.after.length;
  }
  fixed_length_ = at;
  fixed_slot_ = (at + 63) / 64 * 64;
}

void IdentityBuilder::start_batch(const arrow::RecordBatch& batch) {
  for (Column& column : columns_) {
    column.view = batch.column(static_cast<int64_t>(column.index));
    column.validity = column.view.validity();
    switch (column.kind) {
      case CellKind::Fixed:
      case CellKind::Boolean:
      case CellKind::Offsets32:
      case CellKind::Offsets64:
      case CellKind::View: column.values = column.view.buffer<uint8_t>(1); break;
      case CellKind::Encoded: break;
    }
    if (column.kind == CellKind::View) column.views.emplace(column.view);
    column.data = column.kind == CellKind::Offsets32 || column.kind == CellKind::Offsets64
                      ? column.view.buffer<char>(2)
                      : nullptr;
  }
  batch_fixed_ = fixed_layout_ && std::all_of(columns_.begin(), columns_.end(),
                                              [](const Column& column) { return column.validity == nullptr; });
}

// Room for every row's constant parts and the slice's byte strings; view bytes and encoded cells make more as
// they come (make_room).
void IdentityBuilder::reserve_slice(int64_t first, size_t count) {
  needed_ = count * row_bound_;
  for (const Column& column : columns_) {
    const int64_t from = column.view.offset() + first;
    const auto to = from + static_cast<int64_t>(count);
    if (column.kind == CellKind::Offsets32) {
      needed_ += static_cast<size_t>(offset_at<int32_t>(column.values, to) - offset_at<int32_t>(column.values, from));
    } else if (column.kind == CellKind::Offsets64) {
      needed_ += static_cast<size_t>(offset_at<int64_t>(column.values, to) - offset_at<int64_t>(column.values, from));
    }
  }
  if (messages_.size() < needed_) messages_.resize(needed_);
}

uint8_t* IdentityBuilder::make_room(uint8_t* p, size_t more) {
  const size_t at = static_cast<size_t>(p - messages_.data());
  needed_ += more;
  if (messages_.size() < needed_) messages_.resize(std::max(needed_, 2 * messages_.size()));
  return messages_.data() + at;
}

size_t IdentityBuilder::put_cell(Column& column, int64_t row, uint8_t*& p) {
  uint8_t* const cell = p + 8;
  const int64_t slot = column.view.offset() + row;
  if (column.validity != nullptr && !arrow::get_bit(column.validity, slot)) {
    *cell = 0;
    return 1;
  }
  switch (column.kind) {
    case CellKind::Fixed:
      *cell = column.tag;
      copy_value_bytes(cell + 1, column.values + slot * column.width, column.width);
      return 1 + size_t{column.width};
    case CellKind::Boolean:
      cell[0] = column.tag;
      cell[1] = arrow::get_bit(column.values, slot) ? 1 : 0;
      return 2;
    case CellKind::Offsets32:
      return put_offset_cell(cell, column.tag, column.data, offset_at<int32_t>(column.values, slot),
                             offset_at<int32_t>(column.values, slot + 1));
    case CellKind::Offsets64:
      return put_offset_cell(cell, column.tag, column.data, offset_at<int64_t>(column.values, slot),
                             offset_at<int64_t>(column.values, slot + 1));
    case CellKind::View: {
      const std::string_view bytes = column.views->value_unchecked(row);
      p = make_room(p, bytes.size());
      return put_bytes_cell(p + 8, column.tag, bytes.data(), bytes.size());
    }
    case CellKind::Encoded:
      cell_.clear();
      naming_column(column.name, [&] { encode_value(column.encoder, column.view, row, cell_); });
      p = make_room(p, cell_.size());
      std::memcpy(p + 8, cell_.data(), cell_.size());
      return cell_.size();
  }
  return 0;
}

// Rows of a fixed layout whose slot holds such a message already get their values written and nothing else:
// their lengths, tags, prefixes and zero padding are those of the message before. Leakage of 10 M train and 2 M
// test rows in key mode under 64 MiB (bench_leakage.py's tables): making the identities took 0.66 s writing every
// message whole and 0.58 s so (medians of the least of three calls, four alternating processes), and 16 % fewer
// instructions (callgrind, 2.5 M and 0.5 M rows).
void IdentityBuilder::identities(int64_t first, size_t count, Digest32* out) {
  reserve_slice(first, count);
  if (!batch_fixed_) {
    template_rows_ = 0;
    write_rows(first, 0, count, 0);
    return hash_slice(count, out);
  }
  const size_t kept = std::min(count, template_rows_);
  uint8_t* const base = messages_.data();
  for (size_t i = 0; i < kept; ++i) {
    const int64_t slot = first + static_cast<int64_t>(i);
    uint8_t* const message = base + i * fixed_slot_;
    for (const Column& column : columns_) {
      const int64_t at = column.view.offset() + slot;
      if (column.kind == CellKind::Fixed) {
        copy_value_bytes(message + column.value_at, column.values + at * column.width, column.width);
      } else {
        message[column.value_at] = arrow::get_bit(column.values, at) ? 1 : 0;
      }
    }
    starts_[i] = i * fixed_slot_;
    lengths_[i] = fixed_length_;
  }
  write_rows(first, kept, count, kept * fixed_slot_);
  template_rows_ = std::max(template_rows_, count);
  hash_slice(count, out);
}

void IdentityBuilder::write_rows(int64_t first, size_t from, size_t count, size_t pos) {
  for (size_t i = from; i < count; ++i) {
    const int64_t row = first + static_cast<int64_t>(i);
    uint8_t* p = put_piece(messages_.data() + pos, head_.bytes, head_.length);
    for (Column& column : columns_) {
      const size_t size = put_cell(column, row, p);
      store_u64(p, size);
      p = put_piece(p + 8 + size, column.after.bytes, column.after.length);
    }
    const size_t end = static_cast<size_t>(p - messages_.data());
    starts_[i] = pos;
    lengths_[i] = end - pos;
    std::memset(p, 0, 64);
    pos = (end + 63) / 64 * 64;
  }
}

// Consecutive short messages are hashed together; a longer one (several chunks) on its own.
void IdentityBuilder::hash_slice(size_t count, Digest32* out) {
  const uint8_t* const base = messages_.data();
  size_t pending = 0;
  auto flush = [&](size_t upto) {
    if (upto == pending) return;
    for (size_t i = pending; i < upto; ++i) {
      pointers_[i] = base + starts_[i];
      short_lengths_[i] = static_cast<uint32_t>(lengths_[i]);
    }
    blake3_short_digests(pointers_ + pending, short_lengths_ + pending, upto - pending, out[pending].data());
    pending = upto;
  };
  for (size_t i = 0; i < count; ++i) {
    if (lengths_[i] <= kShortMessageMax) continue;
    flush(i);
    out[i] = blake3_digest({reinterpret_cast<const char*>(base) + starts_[i], lengths_[i]});
    pending = i + 1;
  }
  flush(count);
}

}  // namespace qv
