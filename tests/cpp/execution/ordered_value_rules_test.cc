// Monotonicity and gap detection over batches: directions, nulls, floats in the total order, gaps by unit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "execution/column_arrays.h"
#include "execution/ordered_value_rules.h"

namespace qv {
namespace {

using arrow::TypeId;
using test::fixed_array;
using test::TestArray;

// Feeds small Arrow arrays into the monotonicity and gap rules and reads back the findings or
// counters. Helpers build a rule state and a sink with a sample cap; the tests then call an update
// function per batch, passing the absolute row number of the batch's first row. The state carries
// the previous value between calls, so batches must arrive in row order with a running offset.
// Rows out of order become findings in the sink, while gaps are only counted in the state; under
// Reject, nulls become findings for both rules.
struct Recorded {
  std::optional<uint64_t> row;
  std::string message;
  bool operator==(const Recorded&) const = default;
};

// The default cap lies far above what these tests produce, so findings are dropped only where a
// test passes a smaller cap.
FindingsSink new_sink(uint64_t cap = 100) { return FindingsSink(root_account(ResourceLimits{}), cap, 0); }

// Rule and column are checked here with non-fatal expectations, so a mismatch is reported while
// the rest are still collected. The result keeps the sink's order, which callers compare exactly.
std::vector<Recorded> recorded(const FindingsSink& sink, std::string_view rule, std::string_view column) {
  std::vector<Recorded> out;
  for (const Finding& finding : sink.findings()) {
    EXPECT_EQ(finding.rule, rule);
    EXPECT_EQ(finding.column, column);
    out.push_back({finding.row, finding.message});
  }
  return out;
}

// Leaves `previous` empty, so the first non-null value has nothing to be compared with and cannot
// be out of order.
MonotonicityState monotonic(MonotonicDirection direction, ValueKind kind, RuleNulls nulls = RuleNulls::Skip) {
  MonotonicityState state;
  state.rule.name = "order";
  state.rule.column = "v";
  state.rule.kind = kind;
  state.rule.direction = direction;
  state.rule.nulls = nulls;
  return state;
}

// Feeds batches of int64 values and returns the rows found out of order.
std::vector<uint64_t> out_of_order_rows(MonotonicDirection direction,
                                        const std::vector<std::vector<std::optional<int64_t>>>& batches,
                                        RuleNulls nulls = RuleNulls::Skip) {
  // One state serves all batches; a new one per batch would lose the value that the first row of
  // the next batch is compared with.
  MonotonicityState state = monotonic(direction, ValueKind{ValueKindCode::I64}, nulls);
  FindingsSink sink = new_sink();
  uint64_t offset = 0;
  for (const auto& values : batches) {
    auto array = fixed_array<int64_t>(TypeId::Int64, values);
    update_monotonicity_state(state, array->view(), offset, sink);
    // Nulls count towards the offset, so rows stay absolute: after {8, 10} and an empty batch, the
    // 9 is row 2.
    offset += values.size();
  }
  std::vector<uint64_t> rows;
  for (const Finding& finding : sink.findings()) {
    // Rejected nulls are findings too, but with a different message, so this filter keeps them out
    // of the result.
    if (finding.message.find("out of order") != std::string::npos) rows.push_back(*finding.row);
  }
  return rows;
}

TEST(Monotonicity, EachDirectionAgainstTheImmediatePredecessor) {
  using D = MonotonicDirection;
  struct Case {
    D direction;
    std::vector<std::vector<std::optional<int64_t>>> batches;
    std::vector<uint64_t> rows;
  };
  // In {5, null, 3} the null is skipped and 3 is compared with 5, which is a legal fall. In {5, 5,
  // 4, 4} under StrictlyDecreasing, rows 1 and 3 repeat their predecessor while row 2 falls,
  // giving {1, 3}. In the last case the leading null sets no previous value, so the 7 in row 1
  // passes and the 7 in row 2 equals it.
  const Case cases[] = {
      {D::Increasing, {{1, 1, 2}}, {}},
      {D::StrictlyIncreasing, {{1, 1, 2}}, {1}},
      {D::Increasing, {{3, 1, 2}}, {1}},  // 2 is compared with 1, not with 3
      {D::Decreasing, {{5, std::nullopt, 3}}, {}},
      {D::Decreasing, {{5, 5, 6}}, {2}},
      {D::StrictlyDecreasing, {{5, 5, 4, 4}}, {1, 3}},
      // the previous value crosses batches, also across an empty one
      {D::Increasing, {{8, 10}, {}, {9, 11}}, {2}},
      {D::StrictlyIncreasing, {{std::nullopt}, {7}, {}, {7}}, {2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(out_of_order_rows(c.direction, c.batches), c.rows) << static_cast<int>(c.direction);
  }
}

TEST(Monotonicity, MessagesNameTheDirectionAndRejectedNulls) {
  MonotonicityState state = monotonic(MonotonicDirection::StrictlyIncreasing, ValueKind{ValueKindCode::I64},
                                      RuleNulls::Reject);
  FindingsSink sink = new_sink();
  auto first = fixed_array<int64_t>(TypeId::Int64, {5, std::nullopt});
  auto second = fixed_array<int64_t>(TypeId::Int64, {3});
  // The offset 10 puts the null at row 11. It gets its own finding but does not clear the previous
  // value, so the 3 at row 12 is still compared with 5.
  update_monotonicity_state(state, first->view(), 10, sink);
  update_monotonicity_state(state, second->view(), 12, sink);
  EXPECT_EQ(recorded(sink, "monotonicity", "v"),
            (std::vector<Recorded>{{11, "Rule `order` rejects null values"},
                                   {12, "Rule `order` must increase but this row is out of order"}}));
  const std::pair<MonotonicDirection, const char*> texts[] = {
      {MonotonicDirection::Increasing, "must not decrease"},
      {MonotonicDirection::Decreasing, "must not increase"},
      {MonotonicDirection::StrictlyDecreasing, "must decrease"}};
  for (const auto& [direction, text] : texts) {
    MonotonicityState s = monotonic(direction, ValueKind{ValueKindCode::I64});
    FindingsSink one = new_sink();
    // Each pair breaks its own direction: Increasing gets 2 then 1, and both decreasing directions
    // get 1 then 2.
    auto values = fixed_array<int64_t>(TypeId::Int64, {direction == MonotonicDirection::Increasing ? 2 : 1,
                                                       direction == MonotonicDirection::Increasing ? 1 : 2});
    update_monotonicity_state(s, values->view(), 0, one);
    // This must be fatal, because the next line indexes the first finding.
    ASSERT_EQ(one.findings().size(), 1u);
    EXPECT_EQ(one.findings()[0].message, std::string("Rule `order` ") + text + " but this row is out of order");
  }
}

TEST(Monotonicity, FloatsInTheTotalOrderAndStrings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<std::optional<double>> values;
    size_t findings;
  };
  // The direction is strict, so equal neighbours count as findings. -0.0 sorts below 0.0, which
  // makes one order pass and the other fail. A positive NaN sorts above 1e300, a negative one
  // below -1e300, and a NaN equals itself, so {nan, nan} gives one finding.
  const Case cases[] = {
      {{-0.0, 0.0}, 0}, {{0.0, -0.0}, 1}, {{1e300, nan}, 0}, {{-1e300, -nan}, 1}, {{nan, nan}, 1}};
  for (const Case& c : cases) {
    MonotonicityState state = monotonic(MonotonicDirection::StrictlyIncreasing, ValueKind{ValueKindCode::F64});
    FindingsSink sink = new_sink();
    // The temporary array lives until the end of the full expression, so its view stays valid
    // throughout the call.
    update_monotonicity_state(state, fixed_array<double>(TypeId::Float64, c.values)->view(), 0, sink);
    EXPECT_EQ(sink.findings().size(), c.findings);
  }
  // Float32 widens exactly: a NaN with the sign bit set sorts below everything.
  MonotonicityState f32 = monotonic(MonotonicDirection::Increasing, ValueKind{ValueKindCode::F32});
  FindingsSink f32_sink = new_sink();
  update_monotonicity_state(f32, fixed_array<float>(TypeId::Float32, {-1.0f, -std::numeric_limits<float>::quiet_NaN()})->view(), 0, f32_sink);
  EXPECT_EQ(f32_sink.findings().size(), 1u);

  MonotonicityState texts = monotonic(MonotonicDirection::Increasing, ValueKind{ValueKindCode::Utf8});
  FindingsSink sink = new_sink();
  // "abc" is copied out of its batch, which is then gone, before "b" is compared with it.
  {
    auto first = test::utf8_array({"ab", "abc"});
    update_monotonicity_state(texts, first->view(), 0, sink);
  }
  // Row 2, "abd", rises from "abc"; the null in row 3 is skipped; "abc" in row 4 is below "abd"
  // and is the single finding.
  auto second = test::utf8_array({"abd", std::nullopt, "abc"});
  update_monotonicity_state(texts, second->view(), 2, sink);
  EXPECT_EQ(recorded(sink, "monotonicity", "v"),
            (std::vector<Recorded>{{4, "Rule `order` must not decrease but this row is out of order"}}));
}

TEST(Monotonicity, KindsWithoutOrderFailOnlyOnAValue) {
  MonotonicityState state = monotonic(MonotonicDirection::Increasing, ValueKind{ValueKindCode::Binary});
  FindingsSink sink = new_sink();
  // Both rows are null and the rule skips nulls, so no value has to be ordered and the Binary kind
  // raises no error yet.
  auto nulls = TestArray::make(test::type_of(TypeId::Binary), 2, {false, false},
                               {test::bytes_of(std::vector<int32_t>{0, 0, 0}), {}});
  update_monotonicity_state(state, nulls->view(), 0, sink);
  auto value = TestArray::make(test::type_of(TypeId::Binary), 1, {}, {test::bytes_of(std::vector<int32_t>{0, 1}), {'a'}});
  try {
    update_monotonicity_state(state, value->view(), 2, sink);
    // FAIL returns from the test instead of throwing, so reaching it cannot be mistaken for the
    // expected error below.
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), ErrorCode::UnsupportedType);
    EXPECT_EQ(error_message(error), "Unsupported Arrow type `monotonicity for Binary` for canonical fingerprinting");
  }
}

TEST(OrderedRules, MixedFormsAreCorruptData) {
  MonotonicityState state = monotonic(MonotonicDirection::Increasing, ValueKind{ValueKindCode::I64});
  // Plants a bytes value as the previous one by hand, while the rule reads the column as I64, so
  // the first comparison meets two different forms.
  state.previous.emplace();
  state.previous->assign(OrderedCell::of_bytes("x"));
  FindingsSink sink = new_sink();
  auto values = fixed_array<int64_t>(TypeId::Int64, {1});
  try {
    update_monotonicity_state(state, values->view(), 0, sink);
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), ErrorCode::CorruptPartition);
    EXPECT_EQ(error_message(error), "Monotonicity compared two different value kinds");
  }
  // The first pair mixes signed and unsigned. The second has matching forms, but bytes have no
  // numeric difference, so it ends in the same error.
  for (const auto& [a, b] : {std::pair{OrderedCell::of_signed(1), OrderedCell::of_unsigned(2)},
                             std::pair{OrderedCell::of_bytes("a"), OrderedCell::of_bytes("b")}}) {
    try {
      gap_step(a, b);
      FAIL();
    } catch (const EngineError& error) {
      EXPECT_EQ(error_message(error), "Gap detection compared two different value kinds");
    }
  }
}

// A step is a gap when it exceeds `expected_step` plus `tolerance`, both given as doubles in the
// column's own unit.
GapState gap_state(ValueKind kind, double step, double tolerance = 0, RuleNulls nulls = RuleNulls::Skip) {
  GapState state;
  state.rule.name = "steps";
  state.rule.column = "t";
  state.rule.kind = kind;
  state.rule.expected_step = step;
  state.rule.tolerance = tolerance;
  state.rule.nulls = nulls;
  return state;
}

TEST(GapDetection, CountsStepsStrictlyLongerThanTheLimit) {
  struct Case {
    std::vector<std::vector<std::optional<int64_t>>> batches;
    double step, tolerance;
    uint64_t gaps;
    std::optional<uint64_t> first;
  };
  // In the first case the steps are 1, 2, 1 and 3; the 2 and the 3 exceed 1, so there are two
  // gaps, the first at row 2. With tolerance 0.5 the limit is 1.5 and a step of 2 is over it. In
  // the case across batches, 9 is row 3 and is compared with 2, a step of 7.
  const Case cases[] = {
      {{{1, 2, 4, 5, 8}}, 1, 0, 2, 2},
      {{{5, 1}}, 1, 0, 0, std::nullopt},           // falling steps are never gaps
      {{{1, 3}}, 1, 1, 0, std::nullopt},           // exactly step + tolerance
      {{{1, 3}}, 1, 0.5, 1, 1},
      {{{1, 2}, {}, {std::nullopt, 9}}, 1, 0, 1, 3},  // across batches and nulls
      // the exact difference 2; rounding both values first would give 0
      {{{(int64_t{1} << 60) - 1, (int64_t{1} << 60) + 1}}, 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    GapState state = gap_state(ValueKind{ValueKindCode::I64}, c.step, c.tolerance);
    FindingsSink sink = new_sink();
    uint64_t offset = 0;
    for (const auto& values : c.batches) {
      auto array = fixed_array<int64_t>(TypeId::Int64, values);
      update_gap_state(state, array->view(), offset, sink);
      offset += values.size();
    }
    EXPECT_EQ(state.gaps, c.gaps);
    EXPECT_EQ(state.first_gap_row, c.first);
    // Gaps live in the state's counters, so the sink stays empty even in the cases that have gaps.
    EXPECT_TRUE(sink.findings().empty());
  }
}

TEST(GapDetection, DatesTimestampsUnsignedAndFloats) {
  // The same raw numbers and step give the same result for every unit, so the step is taken in the
  // column's unit without conversion. The differences are 1000, 1001 and 1000; only the middle one
  // is over the limit, at row 2.
  for (arrow::TimeUnit unit : {arrow::TimeUnit::Second, arrow::TimeUnit::Millisecond, arrow::TimeUnit::Microsecond,
                               arrow::TimeUnit::Nanosecond}) {
    ValueKind kind{ValueKindCode::Timestamp};
    kind.unit = unit;
    GapState state = gap_state(kind, 1000);
    FindingsSink sink = new_sink();
    auto stamps = fixed_array<int64_t>(test::timestamp_type(unit), {0, 1000, 2001, 3001});
    update_gap_state(state, stamps->view(), 0, sink);
    EXPECT_EQ(state.gaps, 1u);
    EXPECT_EQ(state.first_gap_row, 2u);
  }
  GapState days = gap_state(ValueKind{ValueKindCode::Date32}, 1);
  FindingsSink sink = new_sink();
  update_gap_state(days, fixed_array<int32_t>(TypeId::Date32, {19000, 19001, 19003})->view(), 0, sink);
  EXPECT_EQ(days.gaps, 1u);
  // The step is one day in milliseconds. The second difference is 86400001, one over the limit, so
  // the gap is at row 2.
  GapState millis = gap_state(ValueKind{ValueKindCode::Date64}, 86400000);
  update_gap_state(millis, fixed_array<int64_t>(TypeId::Date64, {0, 86400000, 172800001})->view(), 0, sink);
  EXPECT_EQ(millis.gaps, 1u);
  EXPECT_EQ(millis.first_gap_row, 2u);

  // Unsigned values are rounded before the subtraction: 2^64 - 1001 and 2^64 - 1 are the same double.
  GapState big = gap_state(ValueKind{ValueKindCode::U64}, 1);
  // The first step becomes 0 after rounding, the second falls, and 0 to 2 exceeds the limit of 1
  // at row 3.
  update_gap_state(big, fixed_array<uint64_t>(TypeId::UInt64, {UINT64_MAX - 1000, UINT64_MAX, 0, 2})->view(), 0, sink);
  EXPECT_EQ(big.gaps, 1u);
  EXPECT_EQ(big.first_gap_row, 3u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  GapState floats = gap_state(ValueKind{ValueKindCode::F64}, 0.5);
  // The NaN replaces 0.0 as the previous value; if it were passed over, 0.0 to 10.0 would be a gap
  // at row 2. Later, 10.0 to 10.25 is within 0.5 and 10.25 to 11.0 is 0.75.
  update_gap_state(floats, fixed_array<double>(TypeId::Float64, {0.0, nan, 10.0, 10.25, 11.0})->view(), 0, sink);
  EXPECT_EQ(floats.gaps, 1u);  // NaN steps are no gaps; 10.25 -> 11 is
  EXPECT_EQ(floats.first_gap_row, 4u);
}

TEST(GapDetection, NullsUnderRejectAndAllNullColumns) {
  GapState state = gap_state(ValueKind{ValueKindCode::I32}, 1, 0, RuleNulls::Reject);
  FindingsSink sink = new_sink();
  // The offset 4 makes the two nulls rows 4 and 5. Neither becomes a previous value, so the state
  // still has none afterwards.
  update_gap_state(state, fixed_array<int32_t>(TypeId::Int32, {std::nullopt, std::nullopt})->view(), 4, sink);
  EXPECT_EQ(recorded(sink, "gap_detection", "t"),
            (std::vector<Recorded>{{4, "Rule `steps` rejects null values"}, {5, "Rule `steps` rejects null values"}}));
  EXPECT_EQ(state.gaps, 0u);
  EXPECT_FALSE(state.previous.has_value());
}

TEST(OrderedRules, AFullSampleOnlyCounts) {
  MonotonicityState state = monotonic(MonotonicDirection::Increasing, ValueKind{ValueKindCode::I64}, RuleNulls::Reject);
  FindingsSink sink = new_sink(1);
  // The 2 after 3, the rejected null and the 1 after 2 make three violations. With a cap of 1 only
  // one is stored, but all three are counted.
  update_monotonicity_state(state, fixed_array<int64_t>(TypeId::Int64, {3, 2, std::nullopt, 1})->view(), 0, sink);
  EXPECT_EQ(sink.findings().size(), 1u);
  EXPECT_EQ(sink.violation_count(), 3u);
}

}  // namespace
}  // namespace qv
