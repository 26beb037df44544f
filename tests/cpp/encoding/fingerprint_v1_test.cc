// The V1 stream path against the cell-by-cell path over batches cut at different rows.
#include <gtest/gtest.h>

#include "arrow/record_batch.h"
#include "encoding/fingerprint_v1.h"
#include "test_arrays.h"

namespace qv {
namespace {

TEST(FingerprintV1, StreamPathEqualsCellByCellPath) {
  test::ThreeColumnBatch data;
  Blake3Hasher hasher = start_fingerprint_v1(*data.schema);
  {
    const arrow::RecordBatch whole = data.rows(0, 4);
    for (int64_t row = 0; row < 4; ++row) {
      for (int64_t c = 0; c < 3; ++c) hash_cell_v1(hasher, c, whole.column(c), row);
    }
  }
  FingerprintStateV1 state(*data.schema);
  state.add_batch(data.rows(0, 1));
  state.add_batch(data.rows(1, 0));
  state.add_batch(data.rows(1, 3));
  const DatasetFingerprint fingerprint = state.finish();
  EXPECT_EQ(fingerprint.digest, hasher.finalize());
  EXPECT_EQ(fingerprint.rows, 4u);
}

// A batch without columns is only counted: 2^40 claimed rows must not be walked one by one.
TEST(FingerprintV1, ZeroColumnBatchCountsRowsWithoutHashing) {
  auto schema = std::make_shared<const arrow::Schema>();
  std::unique_ptr<test::TestArray> root = test::struct_array(int64_t{1} << 40, {}, {});
  FingerprintStateV1 state(*schema);
  state.add_batch(arrow::RecordBatch::import(schema, root->export_raw()));
  const DatasetFingerprint fingerprint = state.finish();
  EXPECT_EQ(fingerprint.rows, uint64_t{1} << 40);
  EXPECT_EQ(fingerprint.digest, start_fingerprint_v1(*schema).finalize());
}

}  // namespace
}  // namespace qv
