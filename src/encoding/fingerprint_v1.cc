#include "encoding/fingerprint_v1.h"

#include <cstring>

#include "arrow/display_text.h"
#include "base/error.h"
#include "encoding/byte_order.h"
#include "encoding/cell_encoding.h"
#include "encoding/hash_fields.h"
#include "encoding/leaf_column.h"

namespace qv {
namespace {

constexpr char kCellTag[] = "qv-cell-v1";  // hashed with its NUL: 11 bytes
constexpr size_t kCellTagSize = sizeof kCellTag;
constexpr size_t kCellHeader = kCellTagSize + 8 + 8;  // tag, column index, length

// Writes the cell header for column `column` and encoding length `length` at p.
void write_cell_header(uint8_t* p, uint64_t column, uint64_t length) {
  std::memcpy(p, kCellTag, kCellTagSize);
  store_u64(p + kCellTagSize, column);
  store_u64(p + kCellTagSize + 8, length);
}

}  // namespace

// One column of a batch as the row-major loop sees it: its leaf pointers and the constant bytes of its cells.
struct V1CellColumn {
  V1CellColumn(const ValueEncoder& encoder, const arrow::ArrayView& view, uint64_t column) : leaf(encoder, view) {
    write_cell_header(null_cell, column, 1);
    null_cell[kCellHeader] = 0;
    // For fixed-width kinds the length and tag never change: header + tag is one constant prefix.
    const uint64_t fixed_length = encoder.kind == EncoderKind::Boolean ? 2 : encoder.width + 1u;
    write_cell_header(prefix, column, fixed_length);
    prefix[kCellHeader] = tag_byte(encoder.tag);
  }

  LeafColumn leaf;
  uint8_t null_cell[kCellHeader + 1];
  uint8_t prefix[kCellHeader + 1];
};

Blake3Hasher start_fingerprint_v1(const arrow::Schema& schema) {
  Blake3Hasher hasher;
  hash_tag(hasher, "qv-fp-v1");
  for (const arrow::Field& field : schema.fields) {
    hash_tag(hasher, "qv-schema-field-v1");
    hash_text(hasher, field.name);
    hash_text(hasher, arrow::display_text(field.type));
    hash_byte(hasher, field.nullable ? 1 : 0);
  }
  hash_tag(hasher, "qv-fp-body-v1");
  return hasher;
}

void hash_cell_v1(Blake3Hasher& hasher, uint64_t column, const arrow::ArrayView& array, int64_t row) {
  const std::string encoding = encode_cell(array, row);
  uint8_t header[kCellHeader];
  write_cell_header(header, column, encoding.size());
  hasher.update(header, sizeof header);
  hasher.update(encoding.data(), encoding.size());
}

void feed_cell_v1(HashFeeder& feeder, uint64_t column, std::string_view encoding) {
  write_cell_header(feeder.room(kCellHeader), column, encoding.size());
  feeder.commit(kCellHeader);
  feeder.put(encoding.data(), encoding.size());
}

FingerprintStateV1::FingerprintStateV1(const arrow::Schema& schema)
    : schema_(schema), encoders_(build_field_encoders(schema.fields)), hasher_(start_fingerprint_v1(schema)) {}

template <size_t Width>
void FingerprintStateV1::put_fixed(const V1CellColumn& column, int64_t row) {
  uint8_t* p = feeder_.room(sizeof column.prefix + Width);
  std::memcpy(p, column.prefix, sizeof column.prefix);
  std::memcpy(p + sizeof column.prefix, column.leaf.fixed_value(row), Width);
  feeder_.commit(sizeof column.prefix + Width);
}

void FingerprintStateV1::add_batch(const arrow::RecordBatch& batch) {
  if (!arrow::equal_schemas(batch.schema(), schema_, true)) {
    throw EngineError::schema_mismatch("record batch schema changed during V1 fingerprinting");
  }
  std::vector<V1CellColumn> columns;
  columns.reserve(encoders_.size());
  for (size_t c = 0; c < encoders_.size(); ++c) {
    columns.emplace_back(encoders_[c], batch.column(static_cast<int64_t>(c)), c);
  }
  const int64_t row_count = batch.num_rows();
  rows_ = add_rows_saturating(rows_, row_count);
  // A batch without columns has no cells: its rows are only counted, however many it claims.
  if (columns.empty()) return;
  feeder_.retarget(hasher_);
  for (int64_t row = 0; row < row_count; ++row) {
    for (size_t c = 0; c < columns.size(); ++c) {
      const V1CellColumn& column = columns[c];
      const LeafColumn& leaf = column.leaf;
      if (leaf.is_null(row)) {
        std::memcpy(feeder_.room(sizeof column.null_cell), column.null_cell, sizeof column.null_cell);
        feeder_.commit(sizeof column.null_cell);
        continue;
      }
      switch (leaf.encoder->kind) {
        case EncoderKind::Fixed:
          // Constant sizes let the compiler use plain moves; a variable-length copy of a few bytes costs more
          // than the rest of the cell.
          switch (leaf.encoder->width) {
            case 1: put_fixed<1>(column, row); break;
            case 2: put_fixed<2>(column, row); break;
            case 4: put_fixed<4>(column, row); break;
            case 8: put_fixed<8>(column, row); break;
            default: put_fixed<16>(column, row); break;
          }
          break;
        case EncoderKind::Boolean: {
          uint8_t* p = feeder_.room(sizeof column.prefix + 1);
          std::memcpy(p, column.prefix, sizeof column.prefix);
          p[sizeof column.prefix] = leaf.bool_value(row) ? 1 : 0;
          feeder_.commit(sizeof column.prefix + 1);
          break;
        }
        case EncoderKind::Offsets32:
        case EncoderKind::Offsets64:
        case EncoderKind::View: {
          const std::string_view bytes = leaf.bytes_value(row);
          uint8_t* p = feeder_.room(kCellHeader + 9);
          write_cell_header(p, c, 9 + bytes.size());
          p[kCellHeader] = tag_byte(leaf.encoder->tag);
          store_u64(p + kCellHeader + 1, bytes.size());
          feeder_.commit(kCellHeader + 9);
          feeder_.put(bytes.data(), bytes.size());
          break;
        }
        default: {
          scratch_.clear();
          encode_value(*leaf.encoder, leaf.view, row, scratch_);
          uint8_t* p = feeder_.room(kCellHeader);
          write_cell_header(p, c, scratch_.size());
          feeder_.commit(kCellHeader);
          feeder_.put(scratch_.data(), scratch_.size());
          break;
        }
      }
    }
  }
  feeder_.flush();
}

DatasetFingerprint FingerprintStateV1::finish() {
  feeder_.retarget(hasher_);
  feeder_.flush();
  return DatasetFingerprint{hasher_.finalize(), rows_, FingerprintVersion::V1};
}

}  // namespace qv
