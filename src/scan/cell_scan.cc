/*
 * Feeds batches into a V1 fingerprint along one of two paths that the constructor picks once:
 * whole_ when every field type has an encoding, otherwise feeder_ and hasher_ cell by cell. For
 * each batch, start_batch checks the schema, renews the column views and returns the bound; finish
 * closes the chosen path.
 */
#include "scan/cell_scan.h"

#include "base/error.h"

namespace qv {
namespace {

bool every_type_encodes(const arrow::Schema& schema) {
  try {
    (void)build_field_encoders(schema.fields);
    return true;
  } catch (const EngineError& error) {
    if (error.code() != ErrorCode::UnsupportedType) throw;
    return false;
  }
}

}  // namespace

CellScan::CellScan(const arrow::Schema& schema) : schema_(schema), hasher_(start_fingerprint_v1(schema)) {
  encoders_.reserve(schema.fields.size());
  for (const arrow::Field& field : schema.fields) encoders_.push_back(lenient_encoder_for_type(field.type));
  columns_.resize(schema.fields.size());
  if (every_type_encodes(schema)) {
    whole_.emplace(schema);
  } else {
    feeder_.retarget(hasher_);
  }
}

BatchBound CellScan::start_batch(const arrow::RecordBatch& batch, const char* mismatch) {
  // The address test spares the full comparison when the batch refers to the same schema object.
  if (&batch.schema() != &schema_ && !arrow::equal_schemas(batch.schema(), schema_, true)) {
    throw EngineError::schema_mismatch(mismatch);
  }
  for (size_t c = 0; c < columns_.size(); ++c) columns_[c] = batch.column(static_cast<int64_t>(c));
  BatchBound bound(batch.num_rows());
  if (whole_) {
    whole_->add_batch(batch);
  } else {
    feed_cells(bound, batch.num_rows());
  }
  return bound;
}

void CellScan::feed_cells(BatchBound& bound, int64_t rows) {
  for (int64_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < columns_.size(); ++c) {
      scratch_.clear();
      const arrow::ArrayView& array = columns_[c];
      // Nulls never reach the encoder, so a column of nulls passes whatever its type.
      if (is_null_cell(array, r)) {
        scratch_.push_back('\0');
      } else {
        try {
          encode_value(encoders_[c], array, r, scratch_);
        } catch (const EngineError&) {
          // The cells before this one are already fed; the rest of the batch stays out.
          bound.fail_at(r, c, std::current_exception());
          return;
        }
      }
      feed_cell_v1(feeder_, c, scratch_);
    }
  }
}

Digest32 CellScan::finish() {
  if (whole_) return whole_->finish().digest;
  feeder_.flush();
  return hasher_.finalize();
}

}  // namespace qv
