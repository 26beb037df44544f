#include "encoding/fingerprint_v2.h"

#include <algorithm>
#include <cstring>

#include "arrow/bits.h"

#include "base/byte_order.h"
#include "base/error.h"
#include "encoding/fixed_cells.h"
#include "encoding/schema_digest_v2.h"

namespace qv {
namespace {

constexpr char kColumnTag[] = "qv-fp-v2-column";  // hashed with its NUL: 16 bytes

// Cells are written in pieces of this many rows: large enough that the call per piece is lost in the work.
constexpr int64_t kFixedPiece = 2048;

void feed_fixed(HashFeeder& feeder, const WriterNode& column, int64_t rows) {
  const size_t width = column.width;
  const encoding_detail::FixedCellsFn write_cells = encoding_detail::fixed_cells_backend(column.width);
  const uint8_t* values = column.values + column.offset * static_cast<int64_t>(width);
  for (int64_t row = 0; row < rows; row += kFixedPiece) {
    const int64_t count = std::min(kFixedPiece, rows - row);
    uint8_t* const start = feeder.room(static_cast<size_t>(count) * (1 + width) + encoding_detail::kFixedCellSlack);
    uint8_t* const end = write_cells(start, values + row * static_cast<int64_t>(width), column.validity,
                                     column.offset + row, count);
    feeder.commit(static_cast<size_t>(end - start));
  }
}

// The encodings of 8 valid booleans, (1, bit) each, for every byte of value bits: two words per byte.
struct BooleanPairs {
  uint64_t words[256][2];
  constexpr BooleanPairs() : words{} {
    for (unsigned byte = 0; byte < 256; ++byte) {
      for (unsigned bit = 0; bit < 8; ++bit) {
        words[byte][bit / 4] |= (uint64_t{1} | uint64_t{(byte >> bit) & 1} << 8) << (16 * (bit % 4));
      }
    }
  }
};
constexpr BooleanPairs kBooleanPairs;

void feed_boolean(HashFeeder& feeder, const WriterNode& column, int64_t rows) {
  for (int64_t row = 0; row < rows; row += 64) {
    const int count = static_cast<int>(std::min<int64_t>(64, rows - row));
    const uint64_t valid = column.valid_bits(row, count);
    const uint64_t bits = arrow::bits_word(column.values, column.offset + row, count);
    uint8_t* const start = feeder.room(64 * 2);
    uint8_t* p = start;
    if (count == 64 && valid == ~uint64_t{0}) {
      for (int k = 0; k < 8; ++k, p += 16) std::memcpy(p, kBooleanPairs.words[(bits >> (8 * k)) & 0xFF], 16);
      feeder.commit(128);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      const uint8_t is_valid = static_cast<uint8_t>((valid >> i) & 1);
      p[0] = is_valid;
      p[1] = static_cast<uint8_t>((bits >> i) & 1);
      p += 1 + is_valid;
    }
    feeder.commit(static_cast<size_t>(p - start));
  }
}

// Short values are copied into the staging buffer next to their length; long ones go through put, which
// hands large ones to the hasher from their own memory.
constexpr size_t kShortBytes = 512;

// Calls value(row) for every non-null row of a column of variable-size values, after writing the byte 0 of
// every null one.
template <class Value>
void each_value(HashFeeder& feeder, const WriterNode& column, int64_t rows, Value&& value) {
  for (int64_t row = 0; row < rows; row += 64) {
    const int count = static_cast<int>(std::min<int64_t>(64, rows - row));
    const uint64_t valid = column.valid_bits(row, count);
    for (int i = 0; i < count; ++i) {
      if (((valid >> i) & 1) == 0) {
        feeder.put_byte(0);
      } else {
        value(row + i);
      }
    }
  }
}

void feed_bytes(HashFeeder& feeder, const WriterNode& column, int64_t rows) {
  each_value(feeder, column, rows, [&](int64_t row) {
    const std::string_view bytes = column.bytes(row);
    const bool short_value = bytes.size() <= kShortBytes;
    uint8_t* p = feeder.room(9 + (short_value ? bytes.size() : 0));
    p[0] = 1;
    store_u64(p + 1, bytes.size());
    if (short_value) {
      if (!bytes.empty()) std::memcpy(p + 9, bytes.data(), bytes.size());
      feeder.commit(9 + bytes.size());
    } else {
      feeder.commit(9);
      feeder.put(bytes.data(), bytes.size());
    }
  });
}

// Utf8 and Binary kinds: a value of up to 16 bytes is copied as one 16-byte move, which reads past its end
// but never past the column's last byte (the last offset of the batch's rows) and writes past it only
// into room the next value overwrites. Longer values, and the last few short ones, take the general path.
template <class OffsetT>
void feed_offset_bytes(HashFeeder& feeder, const WriterNode& column, int64_t rows) {
  constexpr size_t kWide = 16;
  constexpr size_t kSlot = 9 + kWide;
  if (rows == 0) return;  // an empty array may come without buffers
  const uint8_t* offsets = column.values + column.offset * static_cast<int64_t>(sizeof(OffsetT));
  const auto* data = reinterpret_cast<const uint8_t*>(column.data);
  auto offset_at = [offsets](int64_t i) {
    OffsetT value;
    std::memcpy(&value, offsets + i * static_cast<int64_t>(sizeof(OffsetT)), sizeof value);
    return static_cast<int64_t>(value);
  };
  const int64_t wide_limit = offset_at(rows) - static_cast<int64_t>(kWide);
  int64_t begin = offset_at(0);
  for (int64_t row = 0; row < rows; row += 64) {
    const int count = static_cast<int>(std::min<int64_t>(64, rows - row));
    const uint64_t valid = column.valid_bits(row, count);
    // The next runs' offsets and short values, ahead of the loads that wait on them; long values are hashed
    // from their own memory, so a run asks for at most 1 KiB of bytes.
    prefetch_ahead(offsets + row * static_cast<int64_t>(sizeof(OffsetT)), 64 * sizeof(OffsetT));
    const int64_t run_bytes = offset_at(row + count) - begin;
    if (run_bytes > 0) prefetch_ahead(data + begin, static_cast<size_t>(std::min<int64_t>(run_bytes, 1024)));
    uint8_t* start = feeder.room(static_cast<size_t>(count) * kSlot);
    uint8_t* p = start;
    // Checked: the run may hold nulls or values near the column's end. Otherwise only the size is tested.
    auto write_run = [&]<bool Checked>() {
      for (int i = 0; i < count; ++i) {
        const int64_t end = offset_at(row + i + 1);
        if (Checked && ((valid >> i) & 1) == 0) {
          *p++ = 0;
          begin = end;
          continue;
        }
        const size_t size = static_cast<size_t>(end - begin);
        p[0] = 1;
        store_u64(p + 1, size);
        if (size <= kWide && (!Checked || begin <= wide_limit)) {
          std::memcpy(p + 9, data + begin, kWide);
          p += 9 + size;
        } else {
          feeder.commit(static_cast<size_t>(p + 9 - start));
          if (size != 0) feeder.put(data + begin, size);
          start = p = feeder.room(static_cast<size_t>(count - i - 1) * kSlot);
        }
        begin = end;
      }
    };
    // Offsets ascend, so the run's last value starts furthest along.
    const uint64_t all_valid = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    if (valid == all_valid && offset_at(row + count - 1) <= wide_limit) {
      write_run.template operator()<false>();
    } else {
      write_run.template operator()<true>();
    }
    feeder.commit(static_cast<size_t>(p - start));
  }
}

// Nested values are written in place when they fit the staging buffer comfortably, else through the scratch.
constexpr size_t kInPlaceNested = size_t{64} * 1024;

// A struct of leaf fields or a list of numbers, 64 rows at a time (ValueWriter::write_framed_rows). Returns
// false, having written nothing, for a block too large for the staging buffer.
bool feed_block(HashFeeder& feeder, const ValueWriter& writer, int64_t row, int count) {
  const size_t bound = writer.framed_bound(row, count);
  if (bound > kInPlaceNested) return false;
  uint8_t* const start = feeder.room(bound);
  const uint64_t valid = writer.root().valid_bits(row, count);
  feeder.commit(static_cast<size_t>(writer.write_framed_rows(row, count, valid, start) - start));
  return true;
}

// One valid value of a nested column: in place when it fits the staging buffer comfortably, else through
// the scratch.
void feed_nested_value(FingerprintStateV2& state, int64_t row) {
  HashFeeder& feeder = state.feeder;
  const ValueWriter& writer = state.writer;
  const size_t size = writer.size(row);
  if (size <= kInPlaceNested) {
    uint8_t* p = feeder.room(9 + size);
    p[0] = 1;
    store_u64(p + 1, size);
    writer.write(row, p + 9);
    feeder.commit(9 + size);
    return;
  }
  state.scratch.resize(size);
  writer.write(row, reinterpret_cast<uint8_t*>(state.scratch.data()));
  uint8_t* p = feeder.room(9);
  p[0] = 1;
  store_u64(p + 1, size);
  feeder.commit(9);
  feeder.put(state.scratch.data(), size);
}

void feed_nested(FingerprintStateV2& state, int64_t rows) {
  const ValueWriter& writer = state.writer;
  const WriterNode& root = writer.root();
  const bool blocks = writer.blocks();
  for (int64_t row = 0; row < rows; row += 64) {
    const int count = static_cast<int>(std::min<int64_t>(64, rows - row));
    if (blocks && feed_block(state.feeder, writer, row, count)) continue;
    const uint64_t valid = root.valid_bits(row, count);
    for (int i = 0; i < count; ++i) {
      if (((valid >> i) & 1) == 0) {
        state.feeder.put_byte(0);
      } else {
        feed_nested_value(state, row + i);
      }
    }
  }
}

void feed_column(FingerprintStateV2& state, const ValueEncoder& encoder, const arrow::ArrayView& array,
                 int64_t rows) {
  state.writer.resolve(encoder, array);
  HashFeeder& feeder = state.feeder;
  const WriterNode& column = state.writer.root();
  switch (encoder.kind) {
    case EncoderKind::Fixed: return feed_fixed(feeder, column, rows);
    case EncoderKind::Boolean: return feed_boolean(feeder, column, rows);
    case EncoderKind::Offsets32: return feed_offset_bytes<int32_t>(feeder, column, rows);
    case EncoderKind::Offsets64: return feed_offset_bytes<int64_t>(feeder, column, rows);
    case EncoderKind::View: return feed_bytes(feeder, column, rows);
    default: return feed_nested(state, rows);
  }
}

}  // namespace

FingerprintStateV2 start_fingerprint_v2(const arrow::Schema& schema) {
  FingerprintStateV2 state;
  state.encoders = build_field_encoders(schema.fields);
  state.schema_digest = hash_schema_v2(schema);
  state.column_hashers.resize(schema.fields.size());
  // The seeds wait in the tails, so every hasher starts its first update on a chunk boundary.
  state.tails.resize(schema.fields.size());
  for (size_t c = 0; c < state.tails.size(); ++c) {
    FeedTail& seed = state.tails[c];
    std::memcpy(seed.bytes, kColumnTag, sizeof kColumnTag);
    store_u64(seed.bytes + sizeof kColumnTag, c);
    seed.size = sizeof kColumnTag + 8;
  }
  state.schema = schema;
  return state;
}

void fingerprint_batch_v2(FingerprintStateV2& state, const arrow::RecordBatch& batch) {
  if (!arrow::equal_schemas(batch.schema(), state.schema, true)) {
    throw EngineError::schema_mismatch("record batch schema changed during V2 fingerprinting");
  }
  const int64_t rows = batch.num_rows();
  for (size_t c = 0; c < state.encoders.size(); ++c) {
    state.feeder.resume(state.column_hashers[c], state.tails[c]);
    feed_column(state, state.encoders[c], batch.column(static_cast<int64_t>(c)), rows);
    state.feeder.park(state.tails[c]);
  }
  state.rows = add_rows_saturating(state.rows, rows);
}

DatasetFingerprint finish_fingerprint_v2(FingerprintStateV2&& state) {
  const size_t columns = state.column_hashers.size();
  std::string record;
  record.reserve(9 + 32 + 16 + 40 * columns);
  record.append("qv-fp-v2", sizeof "qv-fp-v2");
  record.append(reinterpret_cast<const char*>(state.schema_digest.data()), state.schema_digest.size());
  append_u64(record, state.rows);
  append_u64(record, columns);
  for (size_t c = 0; c < columns; ++c) {
    append_u64(record, c);
    Blake3Hasher& hasher = state.column_hashers[c];
    hasher.update(state.tails[c].bytes, state.tails[c].size);
    const Digest32 digest = hasher.finalize();
    record.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return DatasetFingerprint{blake3_digest(record), state.rows, FingerprintVersion::V2};
}

}  // namespace qv
