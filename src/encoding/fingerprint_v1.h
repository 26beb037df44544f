// Fingerprint V1: one BLAKE3 hasher over the schema (field names, type display texts, nullability) and then
// every cell in row-major order, each framed by a tag, its column index and its length.
//
// The hashed stream (tags end with their NUL byte; u64 are little-endian):
//   "qv-fp-v1\0"
//   per field:  "qv-schema-field-v1\0", u64 name length, name, u64 type-text length, type text, nullable 0/1
//   "qv-fp-body-v1\0"
//   per batch, row, column c:  "qv-cell-v1\0", u64 c, u64 L, the cell's L-byte encoding (encode_cell)
// Neither the field count, metadata of the schema or its top-level fields, batch boundaries nor the row count
// are hashed; nested fields' metadata and nullability enter through the type text.
//
// FingerprintStateV1 is the whole-stream path: encoders fixed from the schema (unsupported types refused before
// any batch), every batch checked against the schema, cells gathered in a staging buffer and hashed in large
// updates. Rows go in blocks: the cell sizes of a block are summed first, then each column writes its cells
// straight to their places in the buffer, one tight loop per column, 64 validity bits at a time. start_fingerprint_v1 and hash_cell_v1 compute the same digest cell by cell for callers that walk the
// data themselves. One thread at a time per state or hasher.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/data_type.h"
#include "arrow/record_batch.h"
#include "encoding/dataset_fingerprint.h"
#include "encoding/hash_feeder.h"
#include "encoding/value_encoder.h"
#include "hash/blake3.h"

namespace qv {

//! A hasher that has absorbed the schema part and the body tag. Does not check the column types.
Blake3Hasher start_fingerprint_v1(const arrow::Schema& schema);

//! Absorbs one cell (tag, column index, length, encoding); UnsupportedType for a value encode_cell refuses.
void hash_cell_v1(Blake3Hasher& hasher, uint64_t column, const arrow::ArrayView& array, int64_t row);

//! Feeds one cell whose canonical encoding the caller already made, framed exactly as hash_cell_v1 frames it.
void feed_cell_v1(HashFeeder& feeder, uint64_t column, std::string_view encoding);

struct V1CellColumn;

class FingerprintStateV1 {
 public:
  //! Builds the encoders (UnsupportedType for a refused field type) and absorbs the schema part.
  explicit FingerprintStateV1(const arrow::Schema& schema);
  ~FingerprintStateV1();
  FingerprintStateV1(FingerprintStateV1&&) noexcept;
  FingerprintStateV1& operator=(FingerprintStateV1&&) noexcept;

  //! Hashes every cell of the batch; SchemaMismatch "record batch schema changed during V1 fingerprinting"
  //! when the batch's schema is not the state's (then nothing of the batch was hashed).
  void add_batch(const arrow::RecordBatch& batch);

  DatasetFingerprint finish();

 //! Rows sized and written together.
  static constexpr int kBlockRows = 256;

 private:
  int64_t size_block(int64_t row, int count);
  void write_block(int64_t row, int count);
  void put_row(int64_t row);

  arrow::Schema schema_;
  std::vector<ValueEncoder> encoders_;
  Blake3Hasher hasher_;
  HashFeeder feeder_;
  std::string scratch_;
  uint64_t rows_ = 0;
  std::vector<V1CellColumn> columns_;  //!< one per field, resolved per batch
  uint64_t sizes_[kBlockRows];         //!< per row of a block, its bytes beyond the constant ones
  uint64_t places_[kBlockRows + 1];    //!< per row of a block, where its next cell goes; then the end
};

}  // namespace qv
