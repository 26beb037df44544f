// The V2 state over batches cut at different rows, and its refusal of a changed schema.
#include <gtest/gtest.h>

#include <memory>

#include "arrow/record_batch.h"
#include "base/error.h"
#include "encoding/fingerprint_v2.h"
#include "test_arrays.h"

namespace qv {
namespace {

TEST(FingerprintV2, BatchBoundariesAndSchemaChanges) {
  test::ThreeColumnBatch data;
  FingerprintStateV2 whole = start_fingerprint_v2(*data.schema);
  fingerprint_batch_v2(whole, data.rows(0, 4));
  FingerprintStateV2 split = start_fingerprint_v2(*data.schema);
  fingerprint_batch_v2(split, data.rows(0, 3));

  // A batch of another schema is refused and leaves the state as it was.
  test::ThreeColumnBatch renamed;
  auto other = std::make_shared<arrow::Schema>(*renamed.schema);
  other->fields[0].name = "m";
  renamed.schema = other;
  try {
    fingerprint_batch_v2(split, renamed.rows(0, 1));
    FAIL() << "a changed schema must be refused";
  } catch (const EngineError& error) {
    EXPECT_EQ(error_message(error), "Schemas differ; record batch schema changed during V2 fingerprinting");
  }
  fingerprint_batch_v2(split, data.rows(3, 1));
  const DatasetFingerprint a = finish_fingerprint_v2(std::move(whole));
  const DatasetFingerprint b = finish_fingerprint_v2(std::move(split));
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(b.rows, 4u);
  EXPECT_EQ(b.version, FingerprintVersion::V2);
}

}  // namespace
}  // namespace qv
