// The fingerprinted partitions of the partitioned check with evidence: a batch that cannot be folded into its
// partition's fingerprint, a failing read and a set cancel flag, and which slots a run leaves filled.
#include "evidence/partition_evidence_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error_text.h"
#include "execution/bound_streams.h"

namespace qv {
namespace {

using test::BatchCells;

arrow::StreamReader x_stream(const std::vector<BatchCells>& batches, const char* name = "x") {
  return test::owned_stream(test::cells_stream({{name}}, batches));
}

arrow::StreamReader failing_x_stream() {
  ArrowArrayStream raw = test::cells_stream({{"x"}}, {{{1}}});
  arrow::testing::storage_of(raw).fail_next_at = 0;
  arrow::testing::storage_of(raw).error = "source went away";
  return test::owned_stream(raw);
}

std::shared_ptr<FingerprintSlots> empty_slots(size_t count) {
  auto slots = std::make_shared<FingerprintSlots>();
  slots->slots.resize(count);
  return slots;
}

// Reads every batch: the text of what a read threw (its code checked), or "accepted".
std::string drain(FingerprintedPartitions& source, const CancelFlag& cancel, ErrorCode code) {
  return test::error_text([&] { while (source.next(cancel)) {} }, code);
}

TEST(FingerprintedPartitions, FoldFailureIsAnArrowErrorUnlessCancelled) {
  // Every batch the importer yields carries its reader's schema, so the state is started from another one.
  const SchemaRef renamed = x_stream({}, "y").schema();
  for (const bool cancelled : {false, true}) {
    std::vector<arrow::StreamReader> partitions;
    partitions.push_back(x_stream({{{1, 2}}}));
    FingerprintedPartitions source(std::move(partitions), start_fingerprint_v2(*renamed), renamed, empty_slots(1));
    CancelFlag cancel;
    if (cancelled) cancel.set();
    EXPECT_EQ(drain(source, cancel, cancelled ? ErrorCode::Cancelled : ErrorCode::Arrow),
              cancelled ? "Operation cancelled"
                        : "External error: Schemas differ; record batch schema changed during V2 fingerprinting");
  }
}

TEST(FingerprintedPartitions, ReadErrorPassesThroughUnlessCancelled) {
  for (const bool cancelled : {false, true}) {
    std::vector<arrow::StreamReader> partitions;
    partitions.push_back(failing_x_stream());
    const SchemaRef schema = partitions.front().schema();
    FingerprintedPartitions source(std::move(partitions), start_fingerprint_v2(*schema), schema, empty_slots(1));
    CancelFlag cancel;
    if (cancelled) cancel.set();
    const std::string text = drain(source, cancel, cancelled ? ErrorCode::Cancelled : ErrorCode::Arrow);
    if (cancelled) EXPECT_EQ(text, "Operation cancelled");
    else EXPECT_NE(text.find("source went away"), std::string::npos) << text;
  }
}

TEST(FingerprintedPartitions, EachEndedPartitionFillsItsSlotInOrder) {
  std::vector<arrow::StreamReader> partitions;
  partitions.push_back(x_stream({{{1, 2}}, {{3}}}));
  partitions.push_back(x_stream({}));
  partitions.push_back(failing_x_stream());
  partitions.push_back(x_stream({{{4}}}));
  const SchemaRef schema = partitions.front().schema();
  const auto slots = empty_slots(4);
  FingerprintedPartitions source(std::move(partitions), start_fingerprint_v2(*schema), schema, slots);
  EXPECT_NE(drain(source, CancelFlag(), ErrorCode::Arrow).find("source went away"), std::string::npos);

  // Partitions 0 and 1 ended and hold their own fingerprints; the failed one and the one after it hold none.
  auto alone = [&](std::vector<BatchCells> batches) {
    arrow::StreamReader reader = x_stream(batches);
    FingerprintStateV2 state = start_fingerprint_v2(*reader.schema());
    while (const auto batch = reader.next()) fingerprint_batch_v2(state, *batch);
    return finish_fingerprint_v2(std::move(state));
  };
  ASSERT_TRUE(slots->slots[0] && slots->slots[1]);
  EXPECT_EQ(slots->slots[0]->rows, 3u);
  EXPECT_EQ(slots->slots[0]->digest, alone({{{1, 2, 3}}}).digest);  // batch boundaries do not matter
  EXPECT_EQ(slots->slots[1]->rows, 0u);
  EXPECT_EQ(slots->slots[1]->digest, alone({}).digest);
  EXPECT_NE(slots->slots[0]->digest, slots->slots[1]->digest);
  EXPECT_FALSE(slots->slots[2] || slots->slots[3]);
}

}  // namespace
}  // namespace qv
