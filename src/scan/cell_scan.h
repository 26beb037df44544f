// CellScan: the row-major walk over the cells of one stream that the column profile and the contract
// suggestion share. Each cell is encoded once (encode_cell's bytes, into a reused buffer) and that encoding
// both feeds the V1 fingerprint and is handed back to the caller for its exact stores.
//
// The encoders are the lenient ones behind encode_cell, so a column type without a canonical encoding fails
// only at its first non-null cell (UnsupportedType), and a stream without rows is walked whatever its types.
// Visiting every cell of every batch in row-major order gives exactly fingerprint_arrow's V1 digest.
//
// Owns its hasher and staging buffer; the column views are valid while the current batch lives. Neither
// copyable nor movable: the staging buffer points at the hasher it owns. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/data_type.h"
#include "arrow/record_batch.h"
#include "arrow/stream_reader.h"
#include "encoding/dataset_fingerprint.h"
#include "encoding/hash_feeder.h"
#include "encoding/value_encoder.h"
#include "hash/blake3.h"

namespace qv {

class CellScan {
 public:
  //! Absorbs the schema part of the V1 fingerprint; cannot fail.
  explicit CellScan(const arrow::Schema& schema);
  CellScan(const CellScan&) = delete;
  CellScan& operator=(const CellScan&) = delete;

  //! Checks the batch's schema against the stream's (fields and metadata): SchemaMismatch `mismatch` when it
  //! differs. Then makes the batch current; `batch` must outlive the calls for its cells.
  void start_batch(const arrow::RecordBatch& batch, const char* mismatch);

  const arrow::ArrayView& column(size_t column_idx) const { return columns_[column_idx]; }
  bool is_null(size_t column_idx, int64_t row) const { return is_null_cell(columns_[column_idx], row); }

  //! Encodes the cell of the current batch, feeds it to the fingerprint and returns the encoding, valid until
  //! the next call. UnsupportedType for a non-null value without an encoding (nothing is fed then).
  std::string_view cell(size_t column_idx, int64_t row);

  //! The V1 digest of everything fed so far.
  Digest32 finish();

  //! Reads `reader` to its end: per batch start_batch (SchemaMismatch `mismatch`) and on_batch(), then per
  //! row and column on_cell(column, row in batch, absolute row, encoding, null). Returns the rows read.
  template <class OnBatch, class OnCell>
  uint64_t walk(arrow::StreamReader& reader, const char* mismatch, OnBatch&& on_batch, OnCell&& on_cell) {
    uint64_t rows = 0;
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      start_batch(*batch, mismatch);
      on_batch();
      const int64_t batch_rows = batch->num_rows();
      for (int64_t r = 0; r < batch_rows; ++r) {
        const uint64_t absolute_row = rows + static_cast<uint64_t>(r);
        for (size_t c = 0; c < columns_.size(); ++c) {
          const std::string_view encoding = cell(c, r);
          on_cell(c, r, absolute_row, encoding, is_null(c, r));
        }
      }
      rows = add_rows_saturating(rows, batch_rows);
    }
    return rows;
  }

 private:
  const arrow::Schema& schema_;
  std::vector<ValueEncoder> encoders_;
  std::vector<arrow::ArrayView> columns_;
  Blake3Hasher hasher_;
  HashFeeder feeder_;
  std::string scratch_;
};

}  // namespace qv
