// DatasetState: the cross-batch state of the dataset rules of one validation run.
//
// The run builds it once before the first batch (build_dataset_state), folds every record batch into it in
// stream order (update_dataset_state) and hands it to evaluate_dataset_state at the end of the data
// (dataset_evaluation.h). The update records the findings that concern single rows: rejected null keys, rows
// out of order, rejected nulls of the ordered rules and rows that break a mutual exclusion. Row numbers are
// absolute over the whole stream.
//
// Each batch is folded in eleven fixed steps, each step over its rules in list order and each rule over the
// rows in ascending order, so one batch's findings come grouped by step, then rule, then row: null counts,
// distinct columns, monotonicity, gap detection, sums, statistics, balances, dominant values, conditional
// uniqueness, mutual exclusion, composite uniqueness. The first error ends the update; what was recorded
// before it stays recorded.
//
// Distinct values and uniqueness keys live in exact stores, each on its own child account of the run's account,
// which spill into one temporary directory of the state (exclusive, owner-only, random name, made by the first
// spill); none is named when state is kept in memory or no rule needs a store. A failed build drops what it made, stores first, and
// removes the directory; dropping the state does the same. Single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arrow/record_batch.h"
#include "base/cancel.h"
#include "base/resource.h"
#include "base/temp_dir.h"
#include "distinct/store.h"
#include "execution/column_total.h"
#include "execution/distinct_column.h"
#include "execution/dominant_values.h"
#include "execution/findings_sink.h"
#include "execution/ordered_value_rules.h"
#include "execution/running_statistic.h"
#include "plan/compiled_plan.h"

namespace qv {

//! The keys of one composite_unique rule: one TupleKey per accepted row.
struct CompositeUniqueState {
  std::string name;
  std::vector<size_t> key_columns;  //!< schema indices, in the rule's order
  KeyNulls nulls = KeyNulls::Equal;
  ResourceAccount account;
  ExactStore store;  //!< Bytes: compact TupleKeys (KeyColumns::compact_key)
  //! The keys of the 64 rows being gathered, one per slot; 24 bytes per key column at first, never shrunk.
  std::vector<std::string> block_keys;
};

//! The keys of one conditional_unique rule, over the rows its `when` selects.
struct ConditionalUniqueState {
  CompiledCompare when;
  CompositeUniqueState keys;
};

struct DatasetState {
  //! Declared first so that it is dropped last, after the stores whose run files it holds.
  std::optional<TempDir> temp_dir;
  std::optional<RowCountRange> row_count;
  std::vector<NullRatioRule> null_ratio_rules;
  std::vector<uint64_t> null_counts;  //!< one per null_ratio rule, saturating
  std::vector<DistinctColumnState> distinct_columns;  //!< ascending schema index
  std::vector<CompositeUniqueState> composite_unique;
  std::vector<MonotonicityState> monotonicity;
  std::vector<GapState> gap_detection;
  std::vector<MutuallyExclusiveRule> mutually_exclusive;
  std::vector<SumState> sums;
  std::vector<StatisticState> statistics;  //!< the mean rules, then the std_dev rules
  std::vector<ConditionalUniqueState> conditional_unique;
  std::vector<BalanceState> balances;
  std::vector<DominantValueState> dominant_values;
};

//! The state of `plan`'s dataset rules. `account` is the run's; its limits give the stores' child accounts and
//! the dominant-value budgets. `row_count_hint` sizes each store's buffer (with a directory).
DatasetState build_dataset_state(const CompiledPlan& plan, const ResourceAccount& account,
                                 std::optional<uint64_t> row_count_hint, const CancelFlag& cancel,
                                 bool keep_state_in_memory);

//! Folds one batch (schema equal to the plan's; first row `row_offset`) into the state.
void update_dataset_state(DatasetState& state, const arrow::RecordBatch& batch, uint64_t row_offset,
                          FindingsSink& sink);

//! Per-row findings of the uniqueness and mutual-exclusion rules; texts are built only when the sink keeps them.
void record_composite_null_key(FindingsSink& sink, uint64_t row, const std::string& rule_name);
void record_conditional_null_key(FindingsSink& sink, uint64_t row, const std::string& rule_name);
//! `filled` is the rule's filled columns in this row, joined by ", " (empty: none).
void record_exclusive_violation(FindingsSink& sink, uint64_t row, const MutuallyExclusiveRule& rule,
                                const std::vector<std::string_view>& filled);

}  // namespace qv
