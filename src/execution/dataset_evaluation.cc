/*
 * Turns the state gathered over a dataset's rows into findings and returns the totals of its exact
 * stores. evaluate_dataset_state takes ownership of the state and goes through the rule families
 * in a fixed order, which is also the order of the findings. Most findings concern the dataset as
 * a whole and carry no row; gaps and duplicates name one. The stores behind distinct counts and
 * unique keys are consumed when finished, so each is finished once and its summary serves every
 * check that depends on it.
 */
#include "execution/dataset_evaluation.h"

#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "base/saturating.h"
#include "execution/ratio_bounds.h"
#include "text/integer_text.h"
#include "text/short_double.h"

namespace qv {
namespace {

constexpr std::string_view kDataset = "$dataset";

std::string count_text(uint64_t n) { return std::to_string(n); }
std::string number_text(double x) { return positional_double(x); }
// std::to_string has no overload for __int128, hence the separate path; sharing one name with the
// double version lets `outside` print either type.
std::string number_text(__int128 x) { return i128_text(x); }

//! The relation text of a value outside [min, max]; the minimum is tested first. Absent when inside.
template <class T>
std::optional<std::string> outside(T value, const std::optional<T>& min, const std::optional<T>& max) {
  // The bounds are inclusive, so a value equal to either one gives no text, and an absent bound is
  // never broken.
  if (min && value < *min) return "below the minimum " + number_text(*min);
  if (max && value > *max) return "above the maximum " + number_text(*max);
  return std::nullopt;
}

bool count_outside(uint64_t n, const RowCountRange& range) {
  // Any one broken condition is enough, and the limits themselves pass: with min 10 and max 20,
  // the counts 10 and 20 are inside and 21 is outside.
  return (range.exact && n != *range.exact) || (range.min && n < *range.min) || (range.max && n > *range.max);
}

//! n of `rows` as the messages print it: 0 when there is no row.
double printed_ratio(uint64_t n, uint64_t rows) {
  // Serves the message text only; the verdict comes from ratio_outside, which receives the two
  // counts. The zero case keeps a 0/0 NaN out of the message.
  return rows == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(rows);
}

// The result is both the finding's rule kind and a word in its message. Every kind but Mean yields
// "std_dev", so a further StatisticKind would need its own branch.
const char* statistic_text(StatisticKind statistic) { return statistic == StatisticKind::Mean ? "mean" : "std_dev"; }

void add_store_totals(DatasetTotals& totals, const ExactSummary& summary) {
  // Saturating, so that a huge total stays at the maximum instead of wrapping to a small number.
  totals.spill_bytes = saturating_add(totals.spill_bytes, summary.spill_bytes);
  totals.exact_runs = saturating_add(totals.exact_runs, summary.runs_merged);
}

// Finishes a uniqueness store: a finding per sample at its later row, the duplicates beyond it only counted.
void finish_keys(CompositeUniqueState& keys, std::string_view rule_kind, std::string_view message_head,
                 std::string_view message_tail, DatasetTotals& totals, FindingsSink& sink) {
  // Only the store is moved from; keys.name stays intact and is still read for the messages below.
  const ExactSummary summary = finish_exact_store(std::move(keys.store));
  add_store_totals(totals, summary);
  for (const ExactSummary::Sample& sample : summary.duplicate_samples) {
    record_violation_with(sink, rule_kind, kDataset, sample.duplicate_row, [&] {
      std::string message(message_head);
      message += keys.name;
      message += message_tail;
      return message;
    });
  }
  const uint64_t samples = summary.duplicate_samples.size();
  // Samples and remainder together account for every duplicate: 1000 duplicates with 10 samples
  // give 10 findings and a further count of 990. The comparison also keeps the unsigned
  // subtraction from wrapping.
  if (summary.duplicate_count > samples) sink.count_violations(summary.duplicate_count - samples);
}

}  // namespace

DatasetTotals evaluate_dataset_state(DatasetState&& state, uint64_t rows, FindingsSink& sink) {
  // Owned here, so that the stores and then the temporary directory go when this returns or throws.
  DatasetState owned = std::move(state);
  DatasetTotals totals;

  for (const BalanceState& balance : owned.balances) {
    // Both totals are compared as doubles, whatever the columns hold. A difference equal to the
    // tolerance is balanced: 100 against 100.5 with tolerance 0.5 gives no finding.
    const double left = balance.left_total.float_value();
    const double right = balance.right_total.float_value();
    if (!(std::fabs(left - right) > balance.rule.tolerance)) continue;
    const BalanceEqualRule& rule = balance.rule;
    record_violation_with(sink, "balance_equal", kDataset, std::nullopt, [&] {
      return "Rule `" + rule.name + "` has `" + rule.left_column + "` totalling " + number_text(left) + " and `" +
             rule.right_column + "` totalling " + number_text(right);
    });
  }

  for (const DominantValueState& dominant : owned.dominant_values) {
    // With nothing counted there is no share to take, so the rule passes; this also avoids
    // dividing by zero.
    if (dominant.rows == 0) continue;
    const uint64_t largest = dominant.largest_count();
    // The share is taken of the rows this rule counted, not of the dataset's `rows`. A value seen
    // in 6 of 8 has share 0.75, which breaks a maximum of 0.5 but not one of 0.75.
    const double share = static_cast<double>(largest) / static_cast<double>(dominant.rows);
    if (!(share > dominant.rule.max)) continue;
    record_violation_with(sink, "max_dominant_value_ratio", dominant.rule.column, std::nullopt, [&] {
      return "Rule `" + dominant.rule.name + "` has one value in " + count_text(largest) + " row(s), a share of " +
             number_text(share) + ", above the maximum " + number_text(dominant.rule.max);
    });
  }

  for (const StatisticState& statistic : owned.statistics) {
    const StatisticRule& rule = statistic.rule;
    const char* what = statistic_text(rule.statistic);
    // Unlike the dominant share above, a statistic without values is itself a violation, reported
    // before value() is asked for a result.
    if (statistic.count == 0) {
      record_violation_with(sink, what, rule.column, std::nullopt, [&] {
        return "Rule `" + rule.name + "` had no value to take a " + what + " from";
      });
      continue;
    }
    const double value = statistic.value();
    const std::optional<std::string> relation = outside(value, rule.min, rule.max);
    if (!relation) continue;
    record_violation_with(sink, what, rule.column, std::nullopt, [&] {
      return "Rule `" + rule.name + "` has " + what + " " + number_text(value) + " over " +
             count_text(statistic.count) + " value(s), which is " + *relation;
    });
  }

  for (const SumState& sum : owned.sums) {
    std::optional<std::string> relation;
    std::string total_text;
    // The form of the bounds decides the arithmetic: integer bounds are compared with the exact
    // 128-bit total, float bounds with the total as a double. The text is made inside the branch
    // because the type of the total is known only there, and only when a bound is broken.
    if (const auto* bounds = std::get_if<IntegerTotalBounds>(&sum.rule.bounds.value)) {
      relation = outside(sum.total.total, bounds->min, bounds->max);
      if (relation) total_text = number_text(sum.total.total);
    } else {
      const auto& float_bounds = std::get<FloatTotalBounds>(sum.rule.bounds.value);
      relation = outside(sum.total.float_value(), float_bounds.min, float_bounds.max);
      if (relation) total_text = number_text(sum.total.float_value());
    }
    if (!relation) continue;
    record_violation_with(sink, "sum", sum.rule.column, std::nullopt, [&] {
      return "Rule `" + sum.rule.name + "` totals " + total_text + ", which is " + *relation;
    });
  }

  for (const GapState& gap : owned.gap_detection) {
    const GapDetectionRule& rule = gap.rule;
    // Exactly max_gaps gaps are still allowed. Beyond that, the rule gives one finding for all its
    // gaps, placed at the first: 3 gaps with 2 allowed yield a single finding that mentions 3.
    if (gap.gaps <= rule.max_gaps) continue;
    record_violation_with(sink, "gap_detection", rule.column, gap.first_gap_row, [&] {
      return "Rule `" + rule.name + "` found " + count_text(gap.gaps) + " step(s) longer than " +
             number_text(rule.expected_step) + " " + rule.unit + " (allowed " + count_text(rule.max_gaps) + ")";
    });
  }

  // An empty dataset is judged like any other, so 0 rows break a minimum of 1.
  if (owned.row_count && count_outside(rows, *owned.row_count)) {
    record_violation_with(sink, "row_count", kDataset, std::nullopt,
                          [&] { return "Dataset row count `" + count_text(rows) + "` is outside the contract range"; });
  }

  // Rules and counts are parallel lists paired by index, so they must be in the same order; the
  // loop ends with the shorter one.
  for (size_t r = 0; r < owned.null_ratio_rules.size() && r < owned.null_counts.size(); ++r) {
    const NullRatioRule& rule = owned.null_ratio_rules[r];
    const uint64_t n = owned.null_counts[r];
    if (!ratio_outside(n, rows, rule.min, rule.max)) continue;
    record_violation_with(sink, "null_ratio", rule.column, std::nullopt, [&] {
      return "Null ratio `" + number_text(printed_ratio(n, rows)) + "` is outside the contract range";
    });
  }

  for (DistinctColumnState& distinct : owned.distinct_columns) {
    const ExactSummary summary = finish_exact_store(std::move(distinct.store));
    add_store_totals(totals, summary);
    // Null counts as one more distinct value, however often it occurs. For the cells a, b, null,
    // null this gives 2 + 1 = 3, and over 4 rows a ratio of 0.75.
    const uint64_t d = saturating_add(summary.distinct_count, distinct.saw_null ? 1 : 0);
    if (distinct.count_range && count_outside(d, *distinct.count_range)) {
      record_violation_with(sink, "distinct_count", distinct.column, std::nullopt, [&] {
        return "Exact distinct count `" + count_text(d) + "` is outside the contract range";
      });
    }
    // Independent of the count check, so one column can yield both findings. The denominator is
    // all rows of the dataset, null cells included.
    if (distinct.ratio_range && ratio_outside(d, rows, distinct.ratio_range->min, distinct.ratio_range->max)) {
      record_violation_with(sink, "distinct_ratio", distinct.column, std::nullopt, [&] {
        return "Exact distinct ratio `" + number_text(printed_ratio(d, rows)) + "` is outside the contract range";
      });
    }
  }

  // The head and tail enclose the rule's name, as in "Composite rule `k` found a duplicate key".
  for (CompositeUniqueState& keys : owned.composite_unique) {
    finish_keys(keys, "composite_unique", "Composite rule `", "` found a duplicate key", totals, sink);
  }
  // The keys have the same state type as composite ones and finish the same way, so only the rule
  // kind and wording differ.
  for (ConditionalUniqueState& conditional : owned.conditional_unique) {
    finish_keys(conditional.keys, "conditional_unique", "Rule `", "` found a duplicate among the rows it selects",
                totals, sink);
  }
  return totals;
}

}  // namespace qv
