// Compiled dataset rules that watch one column (or, for balance_equal, a pair): null_ratio, distinct_count,
// distinct_ratio, mean and std_dev, sum, balance_equal, gap_detection, monotonicity, max_dominant_value_ratio.
//
// Each compile step resolves the rule's column to its schema position and kind and validates and types the
// rule's parameters, so the dataset-rule state works from positions and native values only. Names are copied,
// not judged. Errors are coded contract errors at "$.dataset_rules..." paths (column texts inserted as written);
// the first one ends the compile. Records own their texts and are immutable once built. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "contract/dataset_rules.h"
#include "plan/schema_columns.h"

namespace qv {

//! Also the DistinctRatioRule.
struct NullRatioRule {
  size_t index = 0;
  std::string column;
  std::optional<double> min;
  std::optional<double> max;
  ValueKind kind;
};
using DistinctRatioRule = NullRatioRule;

struct DistinctCountRule {
  size_t index = 0;
  std::string column;
  std::optional<uint64_t> exact;
  std::optional<uint64_t> min;
  std::optional<uint64_t> max;
  ValueKind kind;
};

enum class StatisticKind : uint8_t { Mean, StdDev };

struct StatisticRule {
  std::string name;
  size_t index = 0;
  std::string column;
  ValueKind kind;  //!< I8 .. U64, F32, F64
  StatisticKind statistic = StatisticKind::Mean;
  std::optional<double> min;  //!< finite
  std::optional<double> max;  //!< finite
};

struct IntegerTotalBounds {
  std::optional<__int128> min;
  std::optional<__int128> max;
};
struct FloatTotalBounds {
  std::optional<double> min;  //!< finite
  std::optional<double> max;  //!< finite
};
//! The alternative index is the digest tag: Integer 0 (integer columns), Float 1 (Float32, Float64).
struct TotalBounds {
  std::variant<IntegerTotalBounds, FloatTotalBounds> value;
};

struct SumRule {
  std::string name;
  size_t index = 0;
  std::string column;
  ValueKind kind;  //!< I8 .. U64, F32, F64
  TotalBounds bounds;
};

struct BalanceEqualRule {
  std::string name;
  size_t left_index = 0;
  size_t right_index = 0;
  ValueKind left_kind;
  ValueKind right_kind;
  double tolerance = 0;  //!< finite, not negative
  std::string left_column;
  std::string right_column;
};

struct GapDetectionRule {
  std::string name;
  size_t index = 0;
  std::string column;
  ValueKind kind;
  double expected_step = 0;  //!< finite, above zero
  double tolerance = 0;      //!< finite, not negative
  uint64_t max_gaps = 0;
  RuleNulls nulls = RuleNulls::Skip;
  const char* unit = "units";  //!< the unit label for messages: units, days, seconds, ..., nanoseconds
};

struct MonotonicityRule {
  std::string name;
  size_t index = 0;
  std::string column;
  ValueKind kind;
  MonotonicDirection direction = MonotonicDirection::Increasing;
  RuleNulls nulls = RuleNulls::Skip;
};

struct DominantValueRule {
  std::string name;
  size_t index = 0;
  std::string column;
  double max = 0;  //!< a finite ratio in [0, 1]
};

//! A null_ratio (kind_text "null_ratio") or distinct_ratio ("distinct_ratio") entry.
NullRatioRule resolve_dataset_rule_column(const SchemaRef& schema, const std::string& column,
                                          const RatioRangeAst& range, std::string_view kind_text);
DistinctCountRule compile_distinct_count_rule(const SchemaRef& schema, const std::string& column,
                                              const CountRangeAst& range);
//! `key` is "mean" or "std_dev"; `position` counts within that list.
StatisticRule compile_statistic_rule(const SchemaRef& schema, const StatisticAst& rule, size_t position,
                                     StatisticKind statistic, std::string_view key);
SumRule compile_sum_rule(const SchemaRef& schema, const SumAst& rule, size_t position);
BalanceEqualRule compile_balance_rule(const SchemaRef& schema, const BalanceEqualAst& rule, size_t position);
GapDetectionRule compile_gap_rule(const SchemaRef& schema, const GapDetectionAst& rule, size_t position);
MonotonicityRule compile_monotonicity_rule(const SchemaRef& schema, const MonotonicityAst& rule, size_t position);
DominantValueRule compile_dominant_value_rule(const SchemaRef& schema, const DominantValueAst& rule, size_t position);

//! An optional sign and ASCII digits within the signed 128-bit range, else "`{}` is not an integer total bound".
__int128 parse_integer_total_bound(std::string_view text, const std::string& path);
//! A float text rounded to a finite double, else "`{}` is not a finite total bound".
double parse_float_total_bound(std::string_view text, const std::string& path);

//! Int8 .. UInt64, Float32, Float64 (Float16 is not numeric here).
inline bool is_numeric_kind(ValueKind kind) {
  return kind.code >= ValueKindCode::I8 && kind.code <= ValueKindCode::F64;
}

}  // namespace qv
