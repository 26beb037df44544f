#include "scan/cell_scan.h"

#include "base/error.h"
#include "encoding/fingerprint_v1.h"

namespace qv {

CellScan::CellScan(const arrow::Schema& schema) : schema_(schema), hasher_(start_fingerprint_v1(schema)) {
  encoders_.reserve(schema.fields.size());
  for (const arrow::Field& field : schema.fields) encoders_.push_back(lenient_encoder_for_type(field.type));
  columns_.resize(schema.fields.size());
  feeder_.retarget(hasher_);
}

void CellScan::start_batch(const arrow::RecordBatch& batch, const char* mismatch) {
  if (&batch.schema() != &schema_ && !arrow::equal_schemas(batch.schema(), schema_, true)) {
    throw EngineError::schema_mismatch(mismatch);
  }
  for (size_t c = 0; c < columns_.size(); ++c) columns_[c] = batch.column(static_cast<int64_t>(c));
}

std::string_view CellScan::cell(size_t column_idx, int64_t row) {
  scratch_.clear();
  const arrow::ArrayView& array = columns_[column_idx];
  if (is_null_cell(array, row)) {
    scratch_.push_back('\0');
  } else {
    encode_value(encoders_[column_idx], array, row, scratch_);
  }
  feed_cell_v1(feeder_, column_idx, scratch_);
  return scratch_;
}

Digest32 CellScan::finish() {
  feeder_.flush();
  return hasher_.finalize();
}

}  // namespace qv
