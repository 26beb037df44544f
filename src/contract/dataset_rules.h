// Dataset-rule documents: the `dataset_rules` object of a version 2 contract, sixteen optional rule kinds.
//
// Every record here is declared on the typed-reader framework (typed_reader.h), so the object and array forms,
// the member order, defaults, null handling and messages are those of every other contract record. The readers
// judge shape and JSON types only: bounds in either order, empty or repeated names and columns, ratios outside
// zero to one all pass. The version 2 reader then checks ratio ranges, composite key counts and reference rules;
// the plan compiler judges the rest against the schema.
//
// Numbers: u64 members take a plain digit run within 64 bits ("invalid number" otherwise); f64 members take any
// number as the nearest double, an infinity beyond the range. Readers throw ReaderError; pure, thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contract/bound_ast.h"
#include "contract/contract_enums.h"
#include "contract/row_rules.h"
#include "json/value.h"

namespace qv {

struct CountRangeAst {
  std::optional<uint64_t> exact;
  std::optional<uint64_t> min;
  std::optional<uint64_t> max;
  bool operator==(const CountRangeAst&) const = default;
};

struct RatioRangeAst {
  std::optional<double> min;
  std::optional<double> max;
  bool operator==(const RatioRangeAst&) const = default;
};

//! An element of `mean` or `std_dev`; the key alone says which statistic it bounds.
struct StatisticAst {
  std::string name;
  std::string column;
  std::optional<double> min;
  std::optional<double> max;
  bool operator==(const StatisticAst&) const = default;
};

//! An element of `sum`: bounds typed later against the column, so they stay as written.
struct SumAst {
  std::string name;
  std::string column;
  std::optional<BoundAst> min;
  std::optional<BoundAst> max;
  bool operator==(const SumAst&) const = default;
};

struct BalanceEqualAst {
  std::string name;
  std::string left_column;
  std::string right_column;
  double tolerance = 0;
  bool operator==(const BalanceEqualAst&) const = default;
};

//! An element of `max_dominant_value_ratio`.
struct DominantValueAst {
  std::string name;
  std::string column;
  double max = 0;
  bool operator==(const DominantValueAst&) const = default;
};

struct GapDetectionAst {
  std::string name;
  std::string column;
  double expected_step = 0;
  double tolerance = 0;
  uint64_t max_gaps = 0;
  RuleNulls nulls = RuleNulls::Skip;
  bool operator==(const GapDetectionAst&) const = default;
};

struct MonotonicityAst {
  std::string name;
  std::string column;
  MonotonicDirection direction = MonotonicDirection::Increasing;
  RuleNulls nulls = RuleNulls::Skip;
  bool operator==(const MonotonicityAst&) const = default;
};

struct ReferenceAst {
  std::string name;
  std::vector<std::string> columns;            //!< local key columns
  std::string reference;                       //!< name of the bound reference dataset
  std::vector<std::string> reference_columns;  //!< key columns in the reference, paired by position
  RuleNulls nulls = RuleNulls::Skip;
  bool operator==(const ReferenceAst&) const = default;
};

struct CompositeUniqueAst {
  std::string name;
  std::vector<std::string> columns;
  KeyNulls nulls = KeyNulls::Equal;
  bool operator==(const CompositeUniqueAst&) const = default;
};

struct ConditionalUniqueAst {
  std::string name;
  std::vector<std::string> columns;
  CompareAst when;
  KeyNulls nulls = KeyNulls::Equal;
  bool operator==(const ConditionalUniqueAst&) const = default;
};

struct MutuallyExclusiveAst {
  std::string name;
  std::vector<std::string> columns;
  ExclusiveMode mode = ExclusiveMode::AtMostOne;
  bool operator==(const MutuallyExclusiveAst&) const = default;
};

struct RowCountDeltaAst {
  std::string name;
  std::string against_reference;
  std::optional<double> min_ratio;
  std::optional<double> max_ratio;
  bool operator==(const RowCountDeltaAst&) const = default;
};

//! The sixteen kinds in declaration order (the order of the array form and of the member list in messages).
//! The default holds no rule of any kind.
struct DatasetRulesAst {
  std::optional<CountRangeAst> row_count;
  std::vector<MonotonicityAst> monotonicity;
  std::vector<GapDetectionAst> gap_detection;
  std::vector<MutuallyExclusiveAst> mutually_exclusive;
  std::vector<SumAst> sum;
  std::vector<StatisticAst> mean;
  std::vector<StatisticAst> std_dev;
  std::vector<CompositeUniqueAst> composite_unique;
  std::vector<ConditionalUniqueAst> conditional_unique;
  std::vector<RowCountDeltaAst> row_count_delta;
  std::vector<BalanceEqualAst> balance_equal;
  std::vector<DominantValueAst> max_dominant_value_ratio;
  std::vector<ReferenceAst> references;
  std::map<std::string, RatioRangeAst> null_ratio;
  std::map<std::string, CountRangeAst> distinct_count;
  std::map<std::string, RatioRangeAst> distinct_ratio;
  bool operator==(const DatasetRulesAst&) const = default;
};

//! The value of `dataset_rules` (null refused: "invalid type: null, expected struct DatasetRulesAst").
DatasetRulesAst read_dataset_rules(const JsonValue& value);

CountRangeAst read_count_range(const JsonValue& value);
std::map<std::string, RatioRangeAst> read_ratio_range_map(const JsonValue& value);

ExclusiveMode read_exclusive_mode(const JsonValue& value);
MonotonicDirection read_monotonic_direction(const JsonValue& value);
RuleNulls read_rule_nulls(const JsonValue& value);
KeyNulls read_key_nulls(const JsonValue& value);

// The list readers, each "a sequence" of its element record.
std::vector<StatisticAst> read_statistic_rules(const JsonValue& value);
std::vector<SumAst> read_sum_rules(const JsonValue& value);
std::vector<BalanceEqualAst> read_balance_equal_rules(const JsonValue& value);
std::vector<DominantValueAst> read_dominant_value_rules(const JsonValue& value);
std::vector<GapDetectionAst> read_gap_detection_rules(const JsonValue& value);
std::vector<MonotonicityAst> read_monotonicity_rules(const JsonValue& value);
std::vector<ReferenceAst> read_reference_rules(const JsonValue& value);
std::vector<CompositeUniqueAst> read_composite_unique_rules(const JsonValue& value);
std::vector<ConditionalUniqueAst> read_conditional_unique_rules(const JsonValue& value);
std::vector<MutuallyExclusiveAst> read_mutually_exclusive_rules(const JsonValue& value);
std::vector<RowCountDeltaAst> read_row_count_delta_rules(const JsonValue& value);

}  // namespace qv
