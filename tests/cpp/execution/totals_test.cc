// Column totals (exact 128-bit integers, compensated floats) and the running mean and deviation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "execution/column_total.h"
#include "execution/column_arrays.h"
#include "execution/running_statistic.h"

namespace qv {
namespace {

using arrow::TypeId;
using test::fixed_array;

// Clearing the top bit of an all-ones unsigned value before the cast leaves 2^127 - 1, so no
// signed shift or overflow is involved.
constexpr __int128 kInt128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ValueKind kind(ValueKindCode code) { return ValueKind{code}; }

// Each expected value casts to __int128 before multiplying, because INT64_MAX * 2 or UINT64_MAX *
// 3 would not fit in 64 bits. The null between the two INT64_MAX values adds nothing.
TEST(ColumnTotal, IntegerTotalsAreExactNearTheTypeLimits) {
  ColumnTotal total = ColumnTotal::integer();
  auto big = fixed_array<int64_t>(TypeId::Int64, {INT64_MAX, std::nullopt, INT64_MAX});
  add_column_total(total, kind(ValueKindCode::I64), big->view());
  EXPECT_TRUE(total.total == static_cast<__int128>(INT64_MAX) * 2);

  ColumnTotal unsigned_total = ColumnTotal::integer();
  auto u = fixed_array<uint64_t>(TypeId::UInt64, {UINT64_MAX, UINT64_MAX, UINT64_MAX});
  add_column_total(unsigned_total, kind(ValueKindCode::U64), u->view());
  EXPECT_TRUE(unsigned_total.total == static_cast<__int128>(UINT64_MAX) * 3);

  // Narrow signed values are sign-extended, carried over from batch to batch.
  auto narrow = fixed_array<int8_t>(TypeId::Int8, {-128, -128, 5});
  // The total that took UInt64 values now takes Int8 ones, so the form is tied to integers and not
  // to one width or sign. The batch adds -128 - 128 + 5 = -251; zero-extended bytes would add 128
  // + 128 + 5 = 261 instead.
  add_column_total(unsigned_total, kind(ValueKindCode::I8), narrow->view());
  EXPECT_TRUE(unsigned_total.total == static_cast<__int128>(UINT64_MAX) * 3 - 251);
}

// An addition that would leave the range throws before it is stored, so the total still holds the
// sum of the values ahead of it.
TEST(ColumnTotal, IntegerOverflowFailsAndKeepsTheValuesBeforeIt) {
  for (bool negative : {false, true}) {
    ColumnTotal total = ColumnTotal::integer();
    // Both starts lie 15 inside a limit and the steps are 10, so the first value fits with 5 to
    // spare and the second goes 5 past the limit. The minimum is written as -kInt128Max - 1
    // because its positive counterpart cannot be represented.
    const __int128 start = negative ? -kInt128Max - 1 + 15 : kInt128Max - 15;
    total.total = start;
    const int64_t step = negative ? -10 : 10;
    auto values = fixed_array<int64_t>(TypeId::Int64, {step, step, step});
    try {
      add_column_total(total, kind(ValueKindCode::I64), values->view());
      FAIL() << "no overflow";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.code(), ErrorCode::CorruptPartition);
      EXPECT_EQ(error_message(error), "Column total left the 128-bit integer range");
    }
    // Only the first of the three steps has been applied.
    EXPECT_TRUE(total.total == start + step);
  }
}

// The total keeps a running sum and a separate compensation for the low bits lost in rounding, and
// float_value() combines them. In the first case 1e16 + 1.0 rounds back to 1e16, the lost 1.0 goes
// to the compensation, and it remains once -1e16 cancels the sum.
TEST(ColumnTotal, FloatTotalsCompensateAndHandleInfinities) {
  struct Case {
    std::vector<std::optional<double>> values;
    double expected;
  };
  const Case cases[] = {
      {{1e16, 1.0, -1e16}, 1.0},                       // plain addition gives 0
      {{0.1, 0.2}, 0.30000000000000004},
      {{1.0, kInf}, kInf},                              // not NaN: a max bound must fail
      {{-kInf, 1.0, 5.0}, -kInf},
      {{1.7976931348623157e308, 1.7976931348623157e308}, kInf},  // overflow in a step
      {{kInf, -kInf}, kNaN},
      {{1.0, kNaN, 2.0}, kNaN},
      {{std::nullopt, std::nullopt}, 0.0},
  };
  for (const Case& c : cases) {
    ColumnTotal total = ColumnTotal::floating();
    auto values = fixed_array<double>(TypeId::Float64, c.values);
    add_column_total(total, kind(ValueKindCode::F64), values->view());
    // NaN compares unequal to itself, so EXPECT_EQ could not check these cases.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(total.float_value()));
    } else {
      EXPECT_EQ(total.float_value(), c.expected) << c.values.size();
    }
  }
  // The same three values split over two batches must keep the lost 1.0 between calls, which is
  // why the two parts are checked separately here.
  ColumnTotal split = ColumnTotal::floating();
  // The temporary array lives until the end of the full expression, so its view stays valid during
  // the call.
  add_column_total(split, kind(ValueKindCode::F64), fixed_array<double>(TypeId::Float64, {1e16, 1.0})->view());
  add_column_total(split, kind(ValueKindCode::F64), fixed_array<double>(TypeId::Float64, {-1e16})->view());
  EXPECT_EQ(split.sum, 0.0);
  EXPECT_EQ(split.compensation, 1.0);
}

TEST(ColumnTotal, FloatTotalsTakeIntegersRoundedToDoubles) {
  ColumnTotal total = ColumnTotal::floating();
  add_column_total(total, kind(ValueKindCode::I64),
                   fixed_array<int64_t>(TypeId::Int64, {INT64_MAX, 1})->view());
  add_column_total(total, kind(ValueKindCode::F32), fixed_array<float>(TypeId::Float32, {0.1f})->view());
  // INT64_MAX rounds up to 2^63 as a double. Doubles above that are 2048 apart, so adding 1 and
  // 0.1 still gives 2^63 on the expected side.
  EXPECT_EQ(total.float_value(), (9223372036854775808.0 + 1.0) + static_cast<double>(0.1f));
}

// The form of the total decides what it accepts: the integer form refuses Float64, and the float
// form, which takes integers too, refuses Boolean. The error text names the refused kind.
TEST(ColumnTotal, WrongKindsAreUnsupported) {
  ColumnTotal integer = ColumnTotal::integer();
  auto floats = fixed_array<double>(TypeId::Float64, {1.0});
  try {
    add_column_total(integer, kind(ValueKindCode::F64), floats->view());
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), ErrorCode::UnsupportedType);
    EXPECT_EQ(error.text(), "total for Float64");
  }
  auto flags = test::bool_array({true});
  ColumnTotal floating = ColumnTotal::floating();
  try {
    add_column_total(floating, kind(ValueKindCode::Boolean), flags->view());
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.text(), "total for Boolean");
  }
}

// The alternative held in the rule's bounds selects the form of the total, so integer bounds are
// compared with an exact sum. A balance rule gets float totals on both sides.
TEST(ColumnTotal, SumStateFormFollowsTheBounds) {
  SumRule rule;
  rule.bounds.value = IntegerTotalBounds{};
  EXPECT_EQ(make_sum_state(rule).total.form, ColumnTotal::Form::Integer);
  rule.bounds.value = FloatTotalBounds{};
  EXPECT_EQ(make_sum_state(rule).total.form, ColumnTotal::Form::Float);
  BalanceState balance = make_balance_state(BalanceEqualRule{});
  EXPECT_EQ(balance.left_total.form, ColumnTotal::Form::Float);
  EXPECT_EQ(balance.right_total.form, ColumnTotal::Form::Float);
}

// Only the rule is filled in; the count, mean and m2 keep their initial values until the first
// update.
StatisticState statistic(StatisticKind which, ValueKindCode code) {
  StatisticState state;
  state.rule.statistic = which;
  state.rule.kind = kind(code);
  return state;
}

// The eight non-null values sum to 40, giving mean 5. Their squared deviations are 9 + 1 + 1 + 1 +
// 0 + 0 + 4 + 16 = 32, and dividing by the count of 8, not 7, gives variance 4 and deviation 2.
// The empty batch in the middle must change nothing.
TEST(RunningStatistic, MeanAndPopulationDeviationAcrossBatches) {
  StatisticState state = statistic(StatisticKind::StdDev, ValueKindCode::I32);
  update_statistic_state(state, fixed_array<int32_t>(TypeId::Int32, {2, 4, std::nullopt, 4})->view());
  update_statistic_state(state, fixed_array<int32_t>(TypeId::Int32, {})->view());
  update_statistic_state(state, fixed_array<int32_t>(TypeId::Int32, {4, 5, 5, 7, 9})->view());
  EXPECT_EQ(state.count, 8u);
  EXPECT_EQ(state.mean, 5.0);
  EXPECT_EQ(state.m2, 32.0);
  EXPECT_EQ(state.value(), 2.0);
  // The accumulators are the same for both statistics, and value() looks at the rule when called,
  // so switching it needs no new pass over the data.
  state.rule.statistic = StatisticKind::Mean;
  EXPECT_EQ(state.value(), 5.0);
}

// With nulls only, the count stays 0 and the mean stays at its initial 0.0.
TEST(RunningStatistic, NullsAreSkippedAndNaNSpreads) {
  StatisticState empty = statistic(StatisticKind::Mean, ValueKindCode::F64);
  update_statistic_state(empty, fixed_array<double>(TypeId::Float64, {std::nullopt, std::nullopt})->view());
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(empty.mean, 0.0);

  StatisticState state = statistic(StatisticKind::StdDev, ValueKindCode::F64);
  update_statistic_state(state, fixed_array<double>(TypeId::Float64, {1.0, kNaN, 3.0})->view());
  // NaN is a value, not a null: it is counted, and the 3.0 after it cannot bring the mean or m2
  // back to a number.
  EXPECT_EQ(state.count, 3u);
  EXPECT_TRUE(std::isnan(state.mean));
  EXPECT_TRUE(std::isnan(state.m2));
}

// Building the state with an unsupported kind succeeds; the update is what throws.
TEST(RunningStatistic, NonNumericKindsAreUnsupported) {
  StatisticState state = statistic(StatisticKind::Mean, ValueKindCode::Boolean);
  try {
    update_statistic_state(state, test::bool_array({true})->view());
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), ErrorCode::UnsupportedType);
    EXPECT_EQ(error.text(), "statistic for Boolean");
  }
}

}  // namespace
}  // namespace qv
