/*
 * Tests how a findings sink counts violations, keeps a bounded sample of them and charges that
 * sample to a memory account. The violation count goes up whether or not a finding is kept, while
 * retention stops at the cap or at the first refused reservation. A refusal does not throw while
 * recording: it is latched in the sink until it is taken, thrown on request or dropped at the end.
 * finish_findings consumes the sink, returns the sample and the count, and releases the memory
 * charged. The byte totals come from the text lengths of null_finding and the size of the list's
 * slots, so a change to either shifts the expected numbers.
 */
#include "execution/findings_sink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv {
namespace {

// A max_samples of 0 gives a sink that counts without keeping anything; the default of 100 leaves
// the cap to the other limit or to memory.
ResourceAccount account_with(uint64_t max_memory, uint64_t max_samples = 100) {
  ResourceLimits limits;
  limits.max_memory_bytes = max_memory;
  limits.max_samples = max_samples;
  return root_account(limits);
}

Finding null_finding(uint64_t row) { return Finding{"not_null", "c", row, "Null value is not allowed"}; }

TEST(FindingsSink, ChargesTextsAndListGrowth) {
  ResourceAccount account = account_with(1 << 20);
  FindingsSink sink = new_findings_sink(account, 1000, 0);
  // Each finding: 1 byte of column and 25 of message; the list grows to 4, 8 and 16 slots of 80 bytes.
  const std::vector<uint64_t> expected = {346, 26, 26, 26, 346, 26, 26, 26, 666};
  uint64_t before = account.memory_used();
  for (size_t i = 0; i < expected.size(); ++i) {
    record_finding(sink, null_finding(i));
    EXPECT_EQ(account.memory_used() - before, expected[i]) << "finding " << i + 1;
    before = account.memory_used();
  }
  // An empty message charges only the column name (no growth due at the 10th finding).
  record_finding(sink, Finding{"max", "col", 9, ""});
  // The three bytes are those of "col"; the rule name "max" is not charged.
  EXPECT_EQ(account.memory_used() - before, 3u);
  EXPECT_EQ(sink.retained(), 10u);

  const uint64_t held = account.memory_used();
  FindingsSummary summary = finish_findings(std::move(sink));
  EXPECT_EQ(held, 346u + 6 * 26 + 346 + 666 + 3);
  // Finishing gives the whole charge back although the summary still holds the findings, so the
  // peak is what remains to show the 1,517 bytes.
  EXPECT_EQ(account.memory_used(), 0u);
  EXPECT_EQ(account.memory_peak(), held);
  ASSERT_EQ(summary.findings.size(), 10u);
  EXPECT_EQ(summary.findings[9].rule, "max");
  EXPECT_EQ(summary.violation_count, 10u);
  EXPECT_FALSE(summary.truncated);
}

TEST(FindingsSink, CapIsTheSmallerLimitAndKeepsRecordingOrder) {
  struct Case {
    uint64_t max_samples, max_findings, cap;
  };
  // In the last case neither limit binds. Slots for such a cap could never be reserved up front,
  // so the list has to grow as findings arrive.
  for (const Case& c : {Case{100, 2, 2}, Case{2, 100, 2}, Case{0, 100, 0}, Case{100, 0, 0},
                        Case{UINT64_MAX, UINT64_MAX, UINT64_MAX}}) {
    ResourceAccount account = account_with(1 << 20, c.max_samples);
    FindingsSink sink = new_findings_sink(account, c.max_findings, 3);
    EXPECT_EQ(sink.cap(), c.cap);
    EXPECT_EQ(sink.evaluated(), std::vector<uint64_t>(3, 0));
    for (uint64_t row : {5, 1, 9}) record_finding(sink, null_finding(row));
    // Three findings were recorded, so the sample is full for caps 0 and 2 and still open for the
    // unlimited one.
    EXPECT_EQ(sink.sample_full(), c.cap <= 3);
    if (c.cap == 0) {
      EXPECT_EQ(account.memory_used(), 0u);
    }
    FindingsSummary summary = finish_findings(std::move(sink));
    EXPECT_EQ(summary.violation_count, 3u);
    const size_t kept = c.cap < 3 ? c.cap : 3;
    ASSERT_EQ(summary.findings.size(), kept);
    const uint64_t rows[] = {5, 1, 9};  // the first ones recorded, not the lowest rows
    for (size_t i = 0; i < kept; ++i) EXPECT_EQ(summary.findings[i].row, rows[i]);
    EXPECT_EQ(summary.truncated, kept < 3);
  }
}

TEST(FindingsSink, CapZeroIsTruncatedFromTheFirstViolation) {
  ResourceAccount account = account_with(1 << 20, 0);
  FindingsSink sink = new_findings_sink(account, 100, 0);
  // A second sink that saw no violation shows that a cap of 0 does not by itself mean truncated;
  // something must have been dropped.
  FindingsSummary empty = finish_findings(new_findings_sink(account, 100, 0));
  EXPECT_TRUE(empty.findings.empty());
  EXPECT_EQ(empty.violation_count, 0u);
  EXPECT_FALSE(empty.truncated);

  EXPECT_FALSE(sink.wants_finding());
  record_violation(sink, "min", "c", 0, "Value is below the compiled minimum");
  FindingsSummary summary = finish_findings(std::move(sink));
  EXPECT_TRUE(summary.findings.empty());
  EXPECT_EQ(summary.violation_count, 1u);
  EXPECT_TRUE(summary.truncated);
  EXPECT_EQ(account.memory_peak(), 0u);
}

TEST(FindingsSink, RefusalIsCountedDroppedAndLatched) {
  ResourceAccount account = account_with(300);
  FindingsSink sink = new_findings_sink(account, 100, 0);
  record_finding(sink, null_finding(0));  // needs 346 bytes
  EXPECT_EQ(sink.violation_count(), 1u);
  EXPECT_EQ(sink.retained(), 0u);
  EXPECT_TRUE(sink.has_latched_error());
  EXPECT_FALSE(sink.wants_finding());
  // Later findings are counted but never reserved, even one that would fit.
  record_finding(sink, Finding{"min", "", 1, ""});
  record_violation(sink, "min", "c", 2, "x");
  EXPECT_EQ(sink.violation_count(), 3u);
  EXPECT_EQ(sink.retained(), 0u);
  EXPECT_EQ(account.memory_peak(), 0u);

  std::optional<EngineError> error = sink.take_latched_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), ErrorCode::ResourceLimit);
  EXPECT_EQ(error_message(*error), "Resource limit exceeded for memory: requested 346 with 0 used and 300 allowed");
  // Taking the error clears the latch, so a second take finds nothing and throw_latched_error has
  // nothing to throw.
  EXPECT_FALSE(sink.take_latched_error().has_value());
  EXPECT_NO_THROW(throw_latched_error(sink));

  // With the latch cleared, the sink tries to reserve again, is refused again for 346 bytes, and
  // latches a new error.
  record_finding(sink, null_finding(3));
  try {
    throw_latched_error(sink);
    ADD_FAILURE() << "no latched error";
  } catch (const EngineError& thrown) {
    EXPECT_EQ(thrown.requested(), 346u);
  }
  FindingsSummary summary = finish_findings(std::move(sink));
  // One refused finding, two recorded while the error was latched and one after it was taken make
  // 4.
  EXPECT_EQ(summary.violation_count, 4u);
  EXPECT_TRUE(summary.truncated);
}

TEST(FindingsSink, RefusalAfterRetainedFindingsKeepsThem) {
  // Exactly enough for four findings: 346 for the first with its four slots and 26 for each of the
  // next three, 424 in all.
  ResourceAccount account = account_with(346 + 3 * 26);
  FindingsSink sink = new_findings_sink(account, 100, 0);
  for (uint64_t row = 0; row < 5; ++row) record_finding(sink, null_finding(row));  // the 5th needs 346 more
  EXPECT_EQ(sink.retained(), 4u);
  EXPECT_TRUE(sink.has_latched_error());
  FindingsSummary summary = finish_findings(std::move(sink));  // a latched error still present is discarded
  EXPECT_EQ(summary.findings.size(), 4u);
  EXPECT_EQ(summary.violation_count, 5u);
  EXPECT_EQ(account.memory_used(), 0u);
}

TEST(FindingsSink, CountersSaturate) {
  ResourceAccount account = account_with(1 << 20, 0);
  FindingsSink sink = new_findings_sink(account, 100, 1);
  // Starting one below the maximum, the first finding reaches it, and the second and the further 5
  // must leave it there instead of wrapping to a small number.
  sink.count_violations(UINT64_MAX - 1);
  record_finding(sink, null_finding(0));
  record_finding(sink, null_finding(1));
  sink.count_violations(5);
  EXPECT_EQ(sink.violation_count(), UINT64_MAX);
  sink.add_evaluated(0, UINT64_MAX - 1);
  // Plain unsigned addition would wrap to 5 here.
  sink.add_evaluated(0, 7);
  EXPECT_EQ(sink.evaluated()[0], UINT64_MAX);
  EXPECT_TRUE(finish_findings(std::move(sink)).truncated);
}

}  // namespace
}  // namespace qv
