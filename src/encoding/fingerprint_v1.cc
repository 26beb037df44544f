/*
 * Turns record batches into one BLAKE3 digest by framing each cell with a tag, its column index
 * and its encoded length. A batch is handled in blocks of rows: size_block adds up the bytes of
 * each row, add_batch turns those sums into start positions in places_, and write_block lets one
 * column after another write its cells there. Each writer advances a row's position past its cell,
 * so the bytes come out in row-major order although the work goes by column. A row too large for
 * one piece takes put_row instead. Sizing, block writing and put_row must agree byte for byte with
 * the single-cell functions, or equal data would give different digests.
 */
#include "encoding/fingerprint_v1.h"

#include <algorithm>
#include <cstring>

#include "arrow/bits.h"

#include "arrow/display_text.h"
#include "base/byte_order.h"
#include "base/error.h"
#include "encoding/cell_encoding.h"
#include "encoding/hash_fields.h"
#include "encoding/value_writer.h"

namespace qv {
namespace {

constexpr char kCellTag[] = "qv-cell-v1";  // hashed with its NUL: 11 bytes
constexpr size_t kCellTagSize = sizeof kCellTag;
// 11 + 8 + 8 = 27 bytes: the index sits at byte 11, the length at byte 19 and the encoding starts
// at byte 27.
constexpr size_t kCellHeader = kCellTagSize + 8 + 8;  // tag, column index, length
static_assert(ValueWriter::kCellPrefix == kCellTagSize + 8, "a list cell's prefix is its tag and column index");

// Writes the cell header for column `column` and encoding length `length` at p.
void write_cell_header(uint8_t* p, uint64_t column, uint64_t length) {
  std::memcpy(p, kCellTag, kCellTagSize);
  store_u64(p + kCellTagSize, column);
  store_u64(p + kCellTagSize + 8, length);
}

}  // namespace

// One column as the block loops see it: its buffers resolved for the batch and the constant bytes of its cells.
struct V1CellColumn {
  // Keeps a pointer to the encoder, not a copy, so the encoder must outlive the column and stay at
  // its address.
  V1CellColumn(const ValueEncoder& column_encoder, uint64_t column) : encoder(&column_encoder), index(column) {
    // A null is encoded as the single byte 0, so its length is 1 and the whole cell takes 28
    // bytes.
    write_cell_header(null_cell, column, 1);
    null_cell[kCellHeader] = 0;
    // For fixed-width kinds the length and tag never change: header + tag is one constant prefix.
    value_size = column_encoder.kind == EncoderKind::Boolean ? 1 : column_encoder.width;
    // The length counts the tag byte too: an 8-byte value has length 9 and its whole cell takes 27
    // + 1 + 8 = 36 bytes. Only the fixed-width and boolean writers read this prefix.
    write_cell_header(prefix, column, value_size + 1u);
    prefix[kCellHeader] = tag_byte(column_encoder.tag);
  }

  bool fixed_size() const { return encoder->kind == EncoderKind::Fixed || encoder->kind == EncoderKind::Boolean; }
  // Bit i stands for row + i. The result is one 64-bit word, so callers split a block into runs of
  // at most 64 rows.
  uint64_t valid_word(int64_t row, int count) const { return writer.root().valid_bits(row, count); }

  const ValueEncoder* encoder;
  uint64_t index;
  size_t value_size = 0;  //!< Fixed and Boolean: payload bytes after the tag
  ValueWriter writer;
  uint8_t null_cell[kCellHeader + 1];
  uint8_t prefix[kCellHeader + 1];
};

namespace {

constexpr size_t kNullCell = kCellHeader + 1;

// Width is a template argument so that the value copy has a constant size. On entry places[i] is
// where this column's cell of row i goes; on return it is where the next column's cell goes.
template <size_t Width>
void write_fixed_cells(const V1CellColumn& column, int64_t row, int count, uint8_t* base, uint64_t* places) {
  const WriterNode& node = column.writer.root();
  // A sliced array starts node.offset values into its buffer: with offset 3, row 256 and Width 8
  // the first value is at byte 2072.
  const uint8_t* value = node.values + (node.offset + row) * static_cast<int64_t>(Width);
  for (int run = 0; run < count; run += 64) {
    const int n = std::min(64, count - run);
    const uint64_t valid = column.valid_word(row + run, n);
    // value moves on for null rows too, because a null still occupies a slot of Width bytes in the
    // buffer.
    for (int i = run; i < run + n; ++i, value += Width) {
      uint8_t* p = base + places[i];
      if ((valid >> (i - run)) & 1) {
        std::memcpy(p, column.prefix, sizeof column.prefix);
        std::memcpy(p + sizeof column.prefix, value, Width);
        places[i] += sizeof column.prefix + Width;
      } else {
        std::memcpy(p, column.null_cell, kNullCell);
        places[i] += kNullCell;
      }
    }
  }
}

void write_boolean_cells(const V1CellColumn& column, int64_t row, int count, uint8_t* base, uint64_t* places) {
  const WriterNode& node = column.writer.root();
  for (int run = 0; run < count; run += 64) {
    const int n = std::min(64, count - run);
    const uint64_t valid = column.valid_word(row + run, n);
    // The value bits need the array offset added here, while valid_word takes the row without it.
    const uint64_t bits = arrow::bits_word(node.values, node.offset + row + run, n);
    for (int i = run; i < run + n; ++i) {
      uint8_t* p = base + places[i];
      if ((valid >> (i - run)) & 1) {
        std::memcpy(p, column.prefix, sizeof column.prefix);
        // Values are packed as bits in the column but hashed as a whole byte, 0 or 1.
        p[sizeof column.prefix] = static_cast<uint8_t>((bits >> (i - run)) & 1);
        places[i] += sizeof column.prefix + 1;
      } else {
        std::memcpy(p, column.null_cell, kNullCell);
        places[i] += kNullCell;
      }
    }
  }
}

void write_bytes_cells(const V1CellColumn& column, int64_t row, int count, uint8_t* base, uint64_t* places) {
  const WriterNode& node = column.writer.root();
  const bool offsets = node.kind != EncoderKind::View;
  const auto* data = reinterpret_cast<const uint8_t*>(node.data);
  for (int run = 0; run < count; run += 64) {
    const int n = std::min(64, count - run);
    const uint64_t valid = column.valid_word(row + run, n);
    // 64 values need 65 offsets, since each value ends where the next one starts. For View columns
    // the array is neither filled nor read.
    int64_t starts[65];
    if (offsets) node.read_starts(row + run, n, starts);
    for (int i = 0; i < n; ++i) {
      uint8_t* p = base + places[run + i];
      if (((valid >> i) & 1) == 0) {
        std::memcpy(p, column.null_cell, kNullCell);
        places[run + i] += kNullCell;
        continue;
      }
      const uint8_t* bytes;
      size_t size;
      if (offsets) {
        bytes = data + starts[i];
        size = static_cast<size_t>(starts[i + 1] - starts[i]);
      } else {
        const std::string_view view = node.bytes(row + run + i);
        bytes = reinterpret_cast<const uint8_t*>(view.data());
        size = view.size();
      }
      // The 9 bytes are the tag and the u64 size. A 5-byte string thus has cell length 14 and
      // takes 27 + 14 = 41 bytes in all.
      write_cell_header(p, column.index, 9 + size);
      p[kCellHeader] = node.tag;
      store_u64(p + kCellHeader + 1, size);
      copy_value_bytes(p + kCellHeader + 9, bytes, size);
      places[run + i] += kCellHeader + 9 + size;
    }
  }
}

// Picks one of three ways to write nested values. The tests must stay in the same order as in
// size_block, so that a column is written by the method that sized it.
void write_nested_cells(const V1CellColumn& column, int64_t row, int count, uint8_t* base, uint64_t* places) {
  const ValueWriter& writer = column.writer;
  if (writer.fixed_list()) {
    for (int run = 0; run < count; run += 64) {
      const int n = std::min(64, count - run);
      // The list writer emits whole cells, header included. null_cell also serves it for the tag
      // and column index, as those first 19 bytes are the same in every cell of the column.
      writer.write_list_cells(row + run, n, column.valid_word(row + run, n), column.null_cell, base, places + run);
    }
    return;
  }
  if (writer.blocks()) {
    // The values first, then each header with the length they took.
    for (int run = 0; run < count; run += 64) {
      const int n = std::min(64, count - run);
      const uint64_t valid = column.valid_word(row + run, n);
      // Remembers where each header belongs, because places is moved past it before the value's
      // length is known.
      uint64_t starts[64];
      for (int i = 0; i < n; ++i) {
        if ((valid >> i) & 1) {
          starts[i] = places[run + i];
          places[run + i] += kCellHeader;
        } else {
          std::memcpy(base + places[run + i], column.null_cell, kNullCell);
          places[run + i] += kNullCell;
        }
      }
      writer.write_block_rows(row + run, n, valid, base, places + run);
      for (int i = 0; i < n; ++i) {
        if ((valid >> i) & 1) {
          // If a cell starts at 100 and its row's position is now 167, the value took 167 - 100 -
          // 27 = 40 bytes.
          write_cell_header(base + starts[i], column.index, places[run + i] - starts[i] - kCellHeader);
        }
      }
    }
    return;
  }
  for (int i = 0; i < count; ++i) {
    uint8_t* p = base + places[i];
    if (writer.root().is_null(row + i)) {
      std::memcpy(p, column.null_cell, kNullCell);
      places[i] += kNullCell;
      continue;
    }
    // The value goes in behind a gap left for the header, and the returned end supplies the length
    // the header needs.
    uint8_t* end = writer.write(row + i, p + kCellHeader);
    write_cell_header(p, column.index, static_cast<uint64_t>(end - p - kCellHeader));
    places[i] = static_cast<uint64_t>(end - base);
  }
}

}  // namespace

Blake3Hasher start_fingerprint_v1(const arrow::Schema& schema) {
  Blake3Hasher hasher;
  hash_tag(hasher, "qv-fp-v1");
  for (const arrow::Field& field : schema.fields) {
    hash_tag(hasher, "qv-schema-field-v1");
    hash_text(hasher, field.name);
    // The digest depends on the exact text display_text returns, so changing that text for a type
    // changes the fingerprint of every schema using it.
    hash_text(hasher, arrow::display_text(field.type));
    hash_byte(hasher, field.nullable ? 1 : 0);
  }
  // Marks where the fields end and the cells begin, since no field count is hashed.
  hash_tag(hasher, "qv-fp-body-v1");
  return hasher;
}

// Encodes the cell first because its length is hashed ahead of it. Nothing here checks the order
// of calls: the caller must go row by row, and by column within a row, to get the digest of the
// block path.
void hash_cell_v1(Blake3Hasher& hasher, uint64_t column, const arrow::ArrayView& array, int64_t row) {
  const std::string encoding = encode_cell(array, row);
  uint8_t header[kCellHeader];
  write_cell_header(header, column, encoding.size());
  hasher.update(header, sizeof header);
  hasher.update(encoding.data(), encoding.size());
}

void feed_cell_v1(HashFeeder& feeder, uint64_t column, std::string_view encoding) {
  // The header is built directly in the feeder's buffer; commit then counts those bytes before put
  // adds the encoding behind them.
  write_cell_header(feeder.room(kCellHeader), column, encoding.size());
  feeder.commit(kCellHeader);
  feeder.put(encoding.data(), encoding.size());
}

FingerprintStateV1::FingerprintStateV1(const arrow::Schema& schema)
    : schema_(schema), encoders_(build_field_encoders(schema.fields)), hasher_(start_fingerprint_v1(schema)) {
  columns_.reserve(encoders_.size());
  // Each column points into encoders_, so that vector must not be changed or reallocated once this
  // loop has run.
  for (size_t c = 0; c < encoders_.size(); ++c) columns_.emplace_back(encoders_[c], c);
}

// These members are defaulted here because V1CellColumn is incomplete in the header, and
// destroying or moving the vector of columns needs the full type.
FingerprintStateV1::~FingerprintStateV1() = default;
// Moving a vector keeps its elements at their addresses, so the columns' encoder pointers stay
// valid in the new state.
FingerprintStateV1::FingerprintStateV1(FingerprintStateV1&&) noexcept = default;
FingerprintStateV1& FingerprintStateV1::operator=(FingerprintStateV1&&) noexcept = default;

// The rows' sizes beyond the bytes every row has (the cells of fixed-size columns without nulls): sizes_
// gets the variable part, the return value is the constant part.
int64_t FingerprintStateV1::size_block(int64_t row, int count) {
  // Each column adds to these sums, so they must start from zero. They have to match exactly what
  // the writers produce: rows lie back to back in the buffer, and a wrong size would make one row
  // overwrite the next or leave a gap.
  std::fill(sizes_, sizes_ + count, 0);
  int64_t constant = 0;
  for (const V1CellColumn& column : columns_) {
    const WriterNode& node = column.writer.root();
    if (column.fixed_size()) {
      const uint64_t valid_cell = kCellHeader + 1 + column.value_size;
      // Without a validity buffer there are no nulls, so every row gets the same size. Two such
      // 8-byte columns add 72 to the constant and leave sizes_ untouched.
      if (node.validity == nullptr) {
        constant += static_cast<int64_t>(valid_cell);
        continue;
      }
      for (int run = 0; run < count; run += 64) {
        const int n = std::min(64, count - run);
        const uint64_t valid = column.valid_word(row + run, n);
        for (int i = 0; i < n; ++i) sizes_[run + i] += ((valid >> i) & 1) ? valid_cell : kNullCell;
      }
      continue;
    }
    if (column.writer.fixed_list()) {
      for (int run = 0; run < count; run += 64) {
        const int n = std::min(64, count - run);
        column.writer.add_list_cell_sizes(row + run, n, column.valid_word(row + run, n), sizes_ + run);
      }
      continue;
    }
    if (column.writer.blocks()) {
      for (int run = 0; run < count; run += 64) {
        const int n = std::min(64, count - run);
        const uint64_t valid = column.valid_word(row + run, n);
        // Zeroed for each run because the writer adds to the entries. What it adds for a null row
        // is ignored below.
        uint64_t value_sizes[64] = {};
        column.writer.add_block_sizes(row + run, n, value_sizes);
        for (int i = 0; i < n; ++i) sizes_[run + i] += ((valid >> i) & 1) ? kCellHeader + value_sizes[i] : kNullCell;
      }
      continue;
    }
    if (column.encoder->kind == EncoderKind::Offsets32 || column.encoder->kind == EncoderKind::Offsets64) {
      for (int run = 0; run < count; run += 64) {
        const int n = std::min(64, count - run);
        const uint64_t valid = column.valid_word(row + run, n);
        int64_t starts[65];
        node.read_starts(row + run, n, starts);
        for (int i = 0; i < n; ++i) {
          // A null row counts as a null cell even if its offsets span some bytes, just as
          // write_bytes_cells skips those bytes.
          sizes_[run + i] += ((valid >> i) & 1) ? kCellHeader + 9 + static_cast<uint64_t>(starts[i + 1] - starts[i])
                                                : kNullCell;
        }
      }
      continue;
    }
    // What remains is View columns and nested values without a block method, sized row by row. The
    // writer's size already covers the whole encoding, while a view needs 9 bytes added for tag
    // and size.
    const bool bytes = column.encoder->kind == EncoderKind::View;
    for (int i = 0; i < count; ++i) {
      if (node.is_null(row + i)) {
        sizes_[i] += kNullCell;
      } else {
        sizes_[i] += kCellHeader + (bytes ? 9 + node.bytes(row + i).size() : column.writer.size(row + i));
      }
    }
  }
  return constant;
}

// Expects places_ to hold the row starts and, at index count, the total. With rows of 36 and 28
// bytes the starts are 0 and 36; after the last column they have become 36 and 64, each the end of
// its row.
void FingerprintStateV1::write_block(int64_t row, int count) {
  uint8_t* base = feeder_.room(static_cast<size_t>(places_[count]));
  const size_t total = static_cast<size_t>(places_[count]);
  for (const V1CellColumn& column : columns_) {
    switch (column.encoder->kind) {
      case EncoderKind::Fixed:
        switch (column.encoder->width) {
          case 1: write_fixed_cells<1>(column, row, count, base, places_); break;
          case 2: write_fixed_cells<2>(column, row, count, base, places_); break;
          case 4: write_fixed_cells<4>(column, row, count, base, places_); break;
          case 8: write_fixed_cells<8>(column, row, count, base, places_); break;
          // Every width not listed above is copied as 16 bytes, so a new fixed width needs its own
          // case.
          default: write_fixed_cells<16>(column, row, count, base, places_); break;
        }
        break;
      case EncoderKind::Boolean: write_boolean_cells(column, row, count, base, places_); break;
      case EncoderKind::Offsets32:
      case EncoderKind::Offsets64:
      case EncoderKind::View: write_bytes_cells(column, row, count, base, places_); break;
      default: write_nested_cells(column, row, count, base, places_); break;
    }
  }
  feeder_.commit(total);
}

// A row too large for the staging buffer, cell by cell; its large values reach the hasher without a copy.
void FingerprintStateV1::put_row(int64_t row) {
  for (const V1CellColumn& column : columns_) {
    const WriterNode& node = column.writer.root();
    if (node.is_null(row)) {
      feeder_.put(column.null_cell, kNullCell);
      continue;
    }
    if (column.encoder->kind == EncoderKind::Offsets32 || column.encoder->kind == EncoderKind::Offsets64 ||
        column.encoder->kind == EncoderKind::View) {
      const std::string_view bytes = node.bytes(row);
      uint8_t* p = feeder_.room(kCellHeader + 9);
      write_cell_header(p, column.index, 9 + bytes.size());
      p[kCellHeader] = node.tag;
      store_u64(p + kCellHeader + 1, bytes.size());
      feeder_.commit(kCellHeader + 9);
      feeder_.put(bytes.data(), bytes.size());
      continue;
    }
    // The exact size is needed up front, both for the buffer and because the header precedes the
    // value. Fixed-width and boolean cells of an oversized row pass through here too.
    scratch_.resize(column.writer.size(row));
    column.writer.write(row, reinterpret_cast<uint8_t*>(scratch_.data()));
    uint8_t* p = feeder_.room(kCellHeader);
    write_cell_header(p, column.index, scratch_.size());
    feeder_.commit(kCellHeader);
    feeder_.put(scratch_.data(), scratch_.size());
  }
}

void FingerprintStateV1::add_batch(const arrow::RecordBatch& batch) {
  if (!arrow::equal_schemas(batch.schema(), schema_, true)) {
    throw EngineError::schema_mismatch("record batch schema changed during V1 fingerprinting");
  }
  const int64_t row_count = batch.num_rows();
  rows_ = add_rows_saturating(rows_, row_count);
  // A batch without columns has no cells: its rows are only counted, however many it claims.
  if (columns_.empty()) return;
  for (size_t c = 0; c < columns_.size(); ++c) {
    // Must come before any sizing or writing, which read the batch's buffers through the resolved
    // nodes.
    columns_[c].writer.resolve(*columns_[c].encoder, batch.column(static_cast<int64_t>(c)));
  }
  // The staging buffer carries over from batch to batch; only the hasher's address may have moved with us.
  feeder_.attach(hasher_);
  for (int64_t row = 0; row < row_count;) {
    const int count = static_cast<int>(std::min<int64_t>(kBlockRows, row_count - row));
    const int64_t constant = size_block(row, count);
    // The rows that fit the staging buffer together; places_ gets each row's start.
    int fit = 0;
    uint64_t at = 0;
    for (; fit < count; ++fit) {
      const uint64_t next = at + static_cast<uint64_t>(constant) + sizes_[fit];
      // Stops at the first row that would push the piece over the limit. The rows left over are
      // sized again in the next round.
      if (next > HashFeeder::kMaxPiece) break;
      places_[fit] = at;
      at = next;
    }
    // The first row alone exceeds the limit. Writing just that row guarantees the loop moves
    // forward.
    if (fit == 0) {
      put_row(row);
      row += 1;
      continue;
    }
    // Stores the total behind the last row's start. With a full block this is index 256, which is
    // why places_ has one entry more than a block has rows.
    places_[fit] = at;
    write_block(row, fit);
    row += fit;
  }
}

DatasetFingerprint FingerprintStateV1::finish() {
  // Attached again because the state may have moved since the last batch, or may never have seen
  // one. The flush hands over bytes still staged, which finalize would otherwise miss.
  feeder_.attach(hasher_);
  feeder_.flush();
  return DatasetFingerprint{hasher_.finalize(), rows_, FingerprintVersion::V1};
}

}  // namespace qv
