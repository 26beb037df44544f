// CellScan: the pass over one stream that the column profile and the contract suggestion share. It checks each
// batch's schema, feeds the V1 fingerprint with the batch's cells in row-major order, and hands the batch to the
// caller, who works through it a column at a time.
//
// Results must be what a row-major walk, cell by cell, would give, errors included: the first failing cell in
// row-major order decides the error. A BatchBound carries that position through the batch. It starts after the
// last cell, or at the first cell without a canonical encoding (UnsupportedType: only a non-null value of such a
// type fails, so a stream without rows is walked whatever its types); a column's own failure at an earlier cell
// moves it there; columns later in the schema then stop at the row before. What a column did past the bound
// never shows, because the call ends with the error at the bound.
//
// When every field type has an encoding the fingerprint is fed by the whole-batch encoder behind
// fingerprint_arrow; otherwise cell by cell through the lenient encoders. Both give fingerprint_arrow's V1
// digest. Owns its hasher; the column views are valid while the current batch lives. One thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/data_type.h"
#include "arrow/record_batch.h"
#include "arrow/stream_reader.h"
#include "base/error.h"
#include "encoding/dataset_fingerprint.h"
#include "encoding/fingerprint_v1.h"
#include "encoding/hash_feeder.h"
#include "encoding/value_encoder.h"
#include "hash/blake3.h"

namespace qv {

//! Where a batch's work ends in row-major order: before the cell (row, column), whose error ends the call; or
//! after the last row, without an error.
class BatchBound {
 public:
  explicit BatchBound(int64_t rows) : row_(rows) {}
  //! Rows [0, end_for(c)) of column c lie before the bound.
  int64_t end_for(size_t column_idx) const { return row_ + (column_idx < column_ ? 1 : 0); }
  //! Moves the bound back to the cell (row, column_idx), which lies before it, failing with `error`.
  void fail_at(int64_t row, size_t column_idx, std::exception_ptr error) {
    row_ = row;
    column_ = column_idx;
    error_ = std::move(error);
  }
  //! Throws the error at the bound, if there is one, naming its column of `schema` when it is about a type.
  void rethrow(const arrow::Schema& schema) const {
    if (error_) naming_column(schema.fields[column_].name, [&] { std::rethrow_exception(error_); });
  }

 private:
  int64_t row_;
  size_t column_ = 0;
  std::exception_ptr error_;
};

class CellScan {
 public:
  //! Absorbs the schema part of the V1 fingerprint; cannot fail.
  explicit CellScan(const arrow::Schema& schema);
  CellScan(const CellScan&) = delete;
  CellScan& operator=(const CellScan&) = delete;

  size_t column_count() const { return columns_.size(); }
  const arrow::ArrayView& column(size_t column_idx) const { return columns_[column_idx]; }
  //! The column's lenient encoder: it refuses only non-null values of a type without an encoding.
  const ValueEncoder& encoder(size_t column_idx) const { return encoders_[column_idx]; }

  //! The V1 digest of everything fed so far.
  Digest32 finish();

  //! Reads `reader` to its end. Per batch: SchemaMismatch `mismatch` unless its schema equals the stream's
  //! (fields and metadata); then the fingerprint takes the cells before the bound and on_batch(bound,
  //! first absolute row) does the columns' work; then the error at the bound, if any, ends the pass. Returns
  //! the rows read.
  template <class OnBatch>
  uint64_t walk(arrow::StreamReader& reader, const char* mismatch, OnBatch&& on_batch) {
    uint64_t rows = 0;
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      BatchBound bound = start_batch(*batch, mismatch);
      on_batch(bound, rows);
      bound.rethrow(schema_);
      rows = add_rows_saturating(rows, batch->num_rows());
    }
    return rows;
  }

 private:
  BatchBound start_batch(const arrow::RecordBatch& batch, const char* mismatch);
  //! Cell by cell, for schemas with a type without an encoding; stops the bound at the first refused cell.
  void feed_cells(BatchBound& bound, int64_t rows);

  const arrow::Schema& schema_;
  std::vector<ValueEncoder> encoders_;
  std::vector<arrow::ArrayView> columns_;
  std::optional<FingerprintStateV1> whole_;  //!< when every field type has an encoding
  Blake3Hasher hasher_;                      //!< otherwise these, cell by cell
  HashFeeder feeder_;
  std::string scratch_;
};

}  // namespace qv
