// Row-count delta rules: counting bound datasets once, and the delta verdicts and texts.
#include "execution/row_count_delta.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "execution/bound_streams.h"

namespace qv {
namespace {

// Either bound may be left out: nullopt means that side is not limited, whereas 0.0 is a real
// bound.
RowCountDeltaRule delta_rule(std::string name, std::string against, std::optional<double> min_ratio,
                             std::optional<double> max_ratio) {
  return RowCountDeltaRule{std::move(name), std::move(against), min_ratio, max_ratio};
}

// The cap limits how many findings are retained; violations past it are still counted.
FindingsSink test_sink(uint64_t cap = 100) {
  ResourceLimits limits;
  limits.max_memory_bytes = 1 << 20;
  limits.max_samples = cap;
  return new_findings_sink(root_account(limits), cap, 0);
}

TEST(RowCountDelta, CountsEachNamedDatasetOnceAndTakesItOut) {
  BoundDatasets bound;
  // The batch of zero rows must not be taken for the end of the stream: 3 + 0 + 4 = 7.
  bound.emplace("prev", test::rows_stream({3, 0, 4}));
  bound.emplace("other", test::rows_stream({1}));
  test::g_get_next_calls = 0;
  // Two rules name the same dataset with different bounds. Counting goes by dataset name, so the
  // result has one entry and the stream is read once.
  const std::vector<RowCountDeltaRule> rules = {delta_rule("a", "prev", 0.0, std::nullopt),
                                                delta_rule("b", "prev", std::nullopt, 1.0)};
  ReferenceRowCounts counts = count_reference_rows(rules, bound, CancelFlag());
  EXPECT_EQ(counts, (ReferenceRowCounts{{"prev", 7}}));
  EXPECT_EQ(test::g_get_next_calls, 4);  // three batches and the end, once
  // The counted dataset leaves the map while the unnamed one stays, so a later phase can still
  // claim it or report it as unused.
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_TRUE(bound.contains("other"));

  // No rules: nothing is touched.
  EXPECT_TRUE(count_reference_rows({}, bound, CancelFlag()).empty());
  EXPECT_EQ(bound.size(), 1u);
}

TEST(RowCountDelta, CountingFailures) {
  {
    BoundDatasets bound;
    try {
      count_reference_rows({delta_rule("growth", "prev", 0.0, 0.5)}, bound, CancelFlag());
      // FAIL returns from the whole test function, so the blocks further down do not run once this
      // one goes wrong.
      FAIL() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), ErrorCode::ReferenceUnbound);
      EXPECT_EQ(e.text(), "Row count rule `growth` needs a dataset bound to `prev`");
      // The path holds the rule's own name in brackets, not the name of the dataset it wanted.
      EXPECT_EQ(e.path(), "$.dataset_rules.row_count_delta[growth]");
    }
  }
  {
    // The stream's own error surfaces as an Arrow error, but a set cancel flag wins over it.
    ArrowArrayStream raw = test::cells_stream({{"x"}}, {{{1}}, {{2}}});
    // Zero-based: the first batch is counted, then the second pull fails, so the error arrives
    // with a partial count that must not be returned.
    arrow::testing::storage_of(raw).fail_next_at = 1;
    arrow::testing::storage_of(raw).error = "disk went away";
    BoundDatasets bound;
    bound.emplace("prev", test::owned_stream(raw));
    try {
      count_reference_rows({delta_rule("r", "prev", 0.0, 0.5)}, bound, CancelFlag());
      FAIL() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), ErrorCode::Arrow);
      EXPECT_NE(error_message(e).find("disk went away"), std::string::npos) << error_message(e);
    }
    // The dataset is taken out of the map before it has been read through, so a failed read leaves
    // no half-consumed stream behind.
    EXPECT_TRUE(bound.empty());
  }
  {
    BoundDatasets bound;
    bound.emplace("prev", test::rows_stream({2}));
    CancelFlag cancel;
    // The stream itself is healthy here, so the set flag alone has to stop the count.
    cancel.set();
    try {
      count_reference_rows({delta_rule("r", "prev", 0.0, 0.5)}, bound, cancel);
      FAIL() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), ErrorCode::Cancelled);
    }
  }
}

TEST(RowCountDelta, Verdicts) {
  struct Case {
    uint64_t checked, reference;
    std::optional<double> min_ratio, max_ratio;
    std::optional<std::string> message;  // nullopt: the rule holds
  };
  // The movement is (checked - reference) / reference, signed: 0 against 4 gives -1. The first
  // case must print 0.1; dividing first and then subtracting 1 would give 0.10000000000000009 in
  // doubles. A reference of zero rows has no ratio and is a violation even without bounds. Small
  // numbers print in plain decimals, not with an exponent.
  const std::vector<Case> cases = {
      {110, 100, std::nullopt, 0.05,
       "Rule `r` moved 0.1 against `prev` (110 rows against 100), which is above the maximum 0.05"},
      {0, 4, -0.5, std::nullopt,
       "Rule `r` moved -1 against `prev` (0 rows against 4), which is below the minimum -0.5"},
      {150, 100, std::nullopt, 0.5, std::nullopt},  // equal to the maximum: inclusive
      {50, 100, -0.5, std::nullopt, std::nullopt},  // equal to the minimum
      {1, 10000000, 0.0000001, std::nullopt,
       "Rule `r` moved -0.9999999 against `prev` (1 rows against 10000000), which is below the minimum 0.0000001"},
      {500, 1, std::nullopt, std::nullopt, std::nullopt},  // no bounds
      {5, 0, std::nullopt, std::nullopt, "Rule `r` compares against `prev`, which has no rows"},
      {0, 0, -1.0, 1.0, "Rule `r` compares against `prev`, which has no rows"},
      // Unordered bounds: below the minimum and above the maximum, reported once against the minimum.
      {100, 100, 0.5, -0.5, "Rule `r` moved 0 against `prev` (100 rows against 100), which is below the minimum 0.5"},
  };
  for (const Case& c : cases) {
    // A new sink per case keeps the counts below from adding up across cases.
    FindingsSink sink = test_sink();
    evaluate_row_count_deltas({delta_rule("r", "prev", c.min_ratio, c.max_ratio)}, c.checked, {{"prev", c.reference}},
                              sink);
    SCOPED_TRACE(std::to_string(c.checked) + " against " + std::to_string(c.reference));
    if (!c.message) {
      EXPECT_EQ(sink.violation_count(), 0u);
      continue;
    }
    // A fatal check, because the next line reads the first finding. It also proves that unordered
    // bounds yield one violation, not two.
    ASSERT_EQ(sink.violation_count(), 1u);
    const Finding& f = sink.findings().at(0);
    EXPECT_EQ(f.rule, "row_count_delta");
    EXPECT_EQ(f.column, "$dataset");
    // The finding concerns the dataset as a whole, so it has no row and uses `$dataset` as its
    // column.
    EXPECT_FALSE(f.row.has_value());
    EXPECT_EQ(f.message, *c.message);
  }
}

TEST(RowCountDelta, RulesShareOneCountAndAFullSampleOnlyCounts) {
  FindingsSink sink = test_sink(1);
  const std::vector<RowCountDeltaRule> rules = {delta_rule("a", "prev", std::nullopt, 0.0),
                                                delta_rule("b", "prev", std::nullopt, 0.0)};
  // 3 against 2 moves (3 - 2) / 2 = 0.5, above a maximum of 0. Both rules read the same map entry
  // and both are counted, but the sink has room for the first finding alone.
  evaluate_row_count_deltas(rules, 3, {{"prev", 2}}, sink);
  EXPECT_EQ(sink.violation_count(), 2u);
  ASSERT_EQ(sink.retained(), 1u);
  EXPECT_EQ(sink.findings()[0].message, "Rule `a` moved 0.5 against `prev` (3 rows against 2), which is above the maximum 0");
}

}  // namespace
}  // namespace qv
