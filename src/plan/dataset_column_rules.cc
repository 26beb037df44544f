/*
 * Resolves the column names of dataset rules to schema positions and kinds, and checks the numbers
 * that go with them, giving flat rule records that can be evaluated without another lookup by
 * name. Each compile function either returns a complete record or throws a contract error whose
 * path points into `$.dataset_rules`. Where a rule has limits checked here, most functions test
 * those before the column; a sum is the exception, because the column's kind decides how its
 * bounds are parsed.
 */
#include "plan/dataset_column_rules.h"

#include <cmath>

#include "arrow/display_text.h"
#include "plan/typed_bound.h"

namespace qv {

namespace {

using u128 = unsigned __int128;

EngineError invalid_bound(std::string message, std::string path) {
  return EngineError::contract(ErrorCode::ContractInvalidBound, std::move(message), std::move(path));
}

EngineError missing(std::string message, std::string path) {
  return EngineError::contract(ErrorCode::MissingColumn, std::move(message), std::move(path));
}

//! "{prefix}`{column}` is `{type}`", code UnsupportedType.
EngineError unsupported(std::string_view prefix, const ResolvedColumn& column, std::string path) {
  return EngineError::contract(ErrorCode::UnsupportedType,
                               std::string(prefix) + "`" + column.field->name + "` is `" +
                                   arrow::display_text(column.field->type) + "`",
                               std::move(path));
}

// Positions count from 0, so the third sum rule gives `$.dataset_rules.sum[2]`.
std::string indexed(std::string_view base, size_t position) {
  return std::string(base) + "[" + std::to_string(position) + "]";
}

// NaN and both infinities fail the first test. Negative zero passes, since -0.0 < 0 is false.
bool finite_non_negative(double value) { return std::isfinite(value) && !(value < 0); }

// Returns a string literal, which the rule can keep without owning it, or null for a kind on which
// a gap has no meaning. compile_gap_rule relies on that null as its kind check.
const char* gap_unit(ValueKind kind) {
  if (is_numeric_kind(kind)) return "units";
  switch (kind.code) {
    case ValueKindCode::Date32: return "days";
    case ValueKindCode::Date64: return "milliseconds";
    case ValueKindCode::Timestamp:
      switch (kind.unit) {
        case arrow::TimeUnit::Second: return "seconds";
        case arrow::TimeUnit::Millisecond: return "milliseconds";
        case arrow::TimeUnit::Microsecond: return "microseconds";
        case arrow::TimeUnit::Nanosecond: return "nanoseconds";
      }
      return "seconds";
    default: return nullptr;
  }
}

}  // namespace

// Also serves distinct_ratio, which is why `kind_text` is passed in; it appears only in the error
// path. The range is carried over without a check here.
NullRatioRule resolve_dataset_rule_column(const SchemaRef& schema, const std::string& column,
                                          const RatioRangeAst& range, std::string_view kind_text) {
  const std::optional<ResolvedColumn> resolved = resolve_column(schema, column);
  if (!resolved) {
    throw missing("Dataset rule column `" + column + "` is absent",
                  "$.dataset_rules." + std::string(kind_text) + "." + column);
  }
  return NullRatioRule{resolved->index, column, range.min, range.max, resolved->kind};
}

// All three limits are carried over as optional parts of the range; which of them apply is left to
// the evaluation.
DistinctCountRule compile_distinct_count_rule(const SchemaRef& schema, const std::string& column,
                                              const CountRangeAst& range) {
  const std::optional<ResolvedColumn> resolved = resolve_column(schema, column);
  if (!resolved) {
    throw missing("Distinct-count column `" + column + "` is absent", "$.dataset_rules.distinct_count." + column);
  }
  return DistinctCountRule{resolved->index, column, range.exact, range.min, range.max, resolved->kind};
}

// `key` is the contract's name for the list and shapes the path, while `statistic` tells the
// evaluator what to compute. The two must agree, or errors would point at the wrong list.
StatisticRule compile_statistic_rule(const SchemaRef& schema, const StatisticAst& rule, size_t position,
                                     StatisticKind statistic, std::string_view key) {
  const std::string base = indexed("$.dataset_rules." + std::string(key), position);
  // An absent limit is left alone; a present one must be neither NaN nor infinite, as a comparison
  // with NaN is always false.
  if (rule.min && !std::isfinite(*rule.min)) throw invalid_bound("`min` must be a finite number", base + ".min");
  if (rule.max && !std::isfinite(*rule.max)) throw invalid_bound("`max` must be a finite number", base + ".max");
  const std::optional<ResolvedColumn> column = resolve_column(schema, rule.column);
  if (!column) throw missing("Statistic column `" + rule.column + "` is absent", base + ".column");
  if (!is_numeric_kind(column->kind)) throw unsupported("A statistic needs a numeric column; ", *column, base + ".column");
  return StatisticRule{rule.name, column->index, rule.column, column->kind, statistic, rule.min, rule.max};
}

__int128 parse_integer_total_bound(std::string_view text, const std::string& path) {
  bool negative = false;
  u128 magnitude = 0;
  const bool read = parse_integer_text(text, negative, magnitude);
  // The signed range is lopsided: a negative total may reach a magnitude of 2^127, a positive one
  // only 2^127 - 1. Testing the magnitude before the cast keeps larger values from wrapping into
  // the wrong sign.
  if (!read || magnitude > (u128{1} << 127) - (negative ? 0 : 1)) {
    throw invalid_bound("`" + std::string(text) + "` is not an integer total bound", path);
  }
  // Negation happens in unsigned arithmetic because -2^127 has no positive signed counterpart. For
  // that value 0 - 2^127 wraps to 2^127, whose bits read as signed are -2^127; for -5 the result
  // is 2^128 - 5, read as -5.
  return negative ? static_cast<__int128>(u128{0} - magnitude) : static_cast<__int128>(magnitude);
}

double parse_float_total_bound(std::string_view text, const std::string& path) {
  double value = 0;
  // The finiteness test also refuses text that parses to NaN or infinity.
  if (!parse_float_bound_text(text, value) || !std::isfinite(value)) {
    throw invalid_bound("`" + std::string(text) + "` is not a finite total bound", path);
  }
  return value;
}

SumRule compile_sum_rule(const SchemaRef& schema, const SumAst& rule, size_t position) {
  const std::string base = indexed("$.dataset_rules.sum", position);
  const std::optional<ResolvedColumn> column = resolve_column(schema, rule.column);
  if (!column) throw missing("Sum column `" + rule.column + "` is absent", base + ".column");
  if (!is_numeric_kind(column->kind)) throw unsupported("A total needs a numeric column; ", *column, base + ".column");
  TotalBounds bounds;
  // Float columns get double bounds and every other numeric kind gets 128-bit integers, so large
  // integer totals are compared without rounding. For example, 2^53 + 1 is exact as an integer but
  // not as a double.
  if (is_float_kind(column->kind)) {
    FloatTotalBounds typed;
    if (rule.min) typed.min = parse_float_total_bound(rule.min->text, base + ".min");
    if (rule.max) typed.max = parse_float_total_bound(rule.max->text, base + ".max");
    bounds.value = typed;
  } else {
    IntegerTotalBounds typed;
    if (rule.min) typed.min = parse_integer_total_bound(rule.min->text, base + ".min");
    if (rule.max) typed.max = parse_integer_total_bound(rule.max->text, base + ".max");
    // Stored even when neither limit is declared, so the alternative held always tells whether the
    // total is float or integer.
    bounds.value = typed;
  }
  return SumRule{rule.name, column->index, rule.column, column->kind, bounds};
}

namespace {

// The caller passes the full path, so the same check can point at either `left_column` or
// `right_column`.
ResolvedColumn resolve_balance_column(const SchemaRef& schema, const std::string& column, const std::string& path) {
  std::optional<ResolvedColumn> resolved = resolve_column(schema, column);
  if (!resolved) throw missing("Column `" + column + "` is absent", path);
  if (!is_numeric_kind(resolved->kind)) throw unsupported("A balance needs numeric columns; ", *resolved, path);
  return std::move(*resolved);
}

}  // namespace

BalanceEqualRule compile_balance_rule(const SchemaRef& schema, const BalanceEqualAst& rule, size_t position) {
  const std::string base = indexed("$.dataset_rules.balance_equal", position);
  if (!finite_non_negative(rule.tolerance)) {
    throw invalid_bound("`tolerance` must be a finite non-negative number", base + ".tolerance");
  }
  // Left is resolved before right, so if both are absent the error names the left one. The two
  // kinds may differ, for instance an integer against a float, and the rule therefore carries
  // both.
  const ResolvedColumn left = resolve_balance_column(schema, rule.left_column, base + ".left_column");
  const ResolvedColumn right = resolve_balance_column(schema, rule.right_column, base + ".right_column");
  return BalanceEqualRule{rule.name,     left.index,       right.index,      left.kind,
                          right.kind,    rule.tolerance,   rule.left_column, rule.right_column};
}

GapDetectionRule compile_gap_rule(const SchemaRef& schema, const GapDetectionAst& rule, size_t position) {
  const std::string base = indexed("$.dataset_rules.gap_detection", position);
  // Zero is refused as well as negative values, since a step of 0 describes no spacing between
  // neighbours. The tolerance below may be 0, which asks for an exact step.
  if (!std::isfinite(rule.expected_step) || !(rule.expected_step > 0)) {
    throw invalid_bound("`expected_step` must be a finite positive number", base + ".expected_step");
  }
  if (!finite_non_negative(rule.tolerance)) {
    throw invalid_bound("`tolerance` must be a finite non-negative number", base + ".tolerance");
  }
  const std::optional<ResolvedColumn> column = resolve_column(schema, rule.column);
  if (!column) throw missing("Gap detection column `" + rule.column + "` is absent", base + ".column");
  // One lookup does two jobs: it yields the unit text stored in the rule, and null marks a kind
  // that has no unit and is refused.
  const char* unit = gap_unit(column->kind);
  if (unit == nullptr) {
    throw unsupported("Gap detection needs an ordered numeric or temporal column; ", *column, base + ".column");
  }
  return GapDetectionRule{rule.name,      column->index,  rule.column, column->kind, rule.expected_step,
                          rule.tolerance, rule.max_gaps, rule.nulls,  unit};
}

// No kind is refused at this point; the kind goes into the rule for the evaluation to act on. The
// path is built only on failure, as the absent column is the sole error raised here.
MonotonicityRule compile_monotonicity_rule(const SchemaRef& schema, const MonotonicityAst& rule, size_t position) {
  const std::optional<ResolvedColumn> column = resolve_column(schema, rule.column);
  if (!column) {
    throw missing("Monotonicity column `" + rule.column + "` is absent",
                  indexed("$.dataset_rules.monotonicity", position) + ".column");
  }
  return MonotonicityRule{rule.name, column->index, rule.column, column->kind, rule.direction, rule.nulls};
}

DominantValueRule compile_dominant_value_rule(const SchemaRef& schema, const DominantValueAst& rule,
                                              size_t position) {
  const std::string base = indexed("$.dataset_rules.max_dominant_value_ratio", position);
  // Both ends are allowed, so 0 and 1 pass. The isfinite test is needed for NaN, which would slip
  // through the two comparisons because both are false for it.
  if (!std::isfinite(rule.max) || rule.max < 0 || rule.max > 1) {
    throw invalid_bound("`max` must be a ratio between 0 and 1", base + ".max");
  }
  const std::optional<ResolvedColumn> column = resolve_column(schema, rule.column);
  if (!column) throw missing("Column `" + rule.column + "` is absent", base + ".column");
  return DominantValueRule{rule.name, column->index, rule.column, rule.max};
}

}  // namespace qv
