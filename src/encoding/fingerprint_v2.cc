#include "encoding/fingerprint_v2.h"

#include <cstring>

#include "base/error.h"
#include "encoding/byte_order.h"
#include "encoding/leaf_column.h"
#include "encoding/schema_digest_v2.h"

namespace qv {
namespace {

constexpr char kColumnTag[] = "qv-fp-v2-column";  // hashed with its NUL: 16 bytes

template <size_t Width>
void feed_fixed(HashFeeder& feeder, const LeafColumn& column, int64_t rows) {
  for (int64_t row = 0; row < rows; ++row) {
    uint8_t* p = feeder.room(1 + Width);
    if (column.is_null(row)) {
      p[0] = 0;
      feeder.commit(1);
      continue;
    }
    p[0] = 1;
    std::memcpy(p + 1, column.fixed_value(row), Width);
    feeder.commit(1 + Width);
  }
}

void feed_column(FingerprintStateV2& state, const LeafColumn& column, int64_t rows) {
  HashFeeder& feeder = state.feeder;
  switch (column.encoder->kind) {
    case EncoderKind::Fixed:
      switch (column.encoder->width) {
        case 1: return feed_fixed<1>(feeder, column, rows);
        case 2: return feed_fixed<2>(feeder, column, rows);
        case 4: return feed_fixed<4>(feeder, column, rows);
        case 8: return feed_fixed<8>(feeder, column, rows);
        default: return feed_fixed<16>(feeder, column, rows);
      }
    case EncoderKind::Boolean:
      for (int64_t row = 0; row < rows; ++row) {
        uint8_t* p = feeder.room(2);
        if (column.is_null(row)) {
          p[0] = 0;
          feeder.commit(1);
          continue;
        }
        p[0] = 1;
        p[1] = column.bool_value(row) ? 1 : 0;
        feeder.commit(2);
      }
      return;
    case EncoderKind::Offsets32:
    case EncoderKind::Offsets64:
    case EncoderKind::View:
      for (int64_t row = 0; row < rows; ++row) {
        uint8_t* p = feeder.room(9);
        if (column.is_null(row)) {
          p[0] = 0;
          feeder.commit(1);
          continue;
        }
        const std::string_view bytes = column.bytes_value(row);
        p[0] = 1;
        store_u64(p + 1, bytes.size());
        feeder.commit(9);
        feeder.put(bytes.data(), bytes.size());
      }
      return;
    default:
      for (int64_t row = 0; row < rows; ++row) {
        if (column.is_null(row)) {
          feeder.put_byte(0);
          continue;
        }
        state.scratch.clear();
        encode_value(*column.encoder, column.view, row, state.scratch);
        uint8_t* p = feeder.room(9);
        p[0] = 1;
        store_u64(p + 1, state.scratch.size());
        feeder.commit(9);
        feeder.put(state.scratch.data(), state.scratch.size());
      }
      return;
  }
}

}  // namespace

FingerprintStateV2 start_fingerprint_v2(const arrow::Schema& schema) {
  FingerprintStateV2 state;
  state.encoders = build_field_encoders(schema.fields);
  state.schema_digest = hash_schema_v2(schema);
  state.column_hashers.resize(schema.fields.size());
  for (size_t c = 0; c < state.column_hashers.size(); ++c) {
    uint8_t seed[sizeof kColumnTag + 8];
    std::memcpy(seed, kColumnTag, sizeof kColumnTag);
    store_u64(seed + sizeof kColumnTag, c);
    state.column_hashers[c].update(seed, sizeof seed);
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
    state.feeder.retarget(state.column_hashers[c]);
    feed_column(state, LeafColumn(state.encoders[c], batch.column(static_cast<int64_t>(c))), rows);
  }
  state.feeder.flush();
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
    const Digest32 digest = state.column_hashers[c].finalize();
    record.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return DatasetFingerprint{blake3_digest(record), state.rows, FingerprintVersion::V2};
}

}  // namespace qv
