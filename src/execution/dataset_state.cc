/*
 * Turns a compiled plan into running state and folds record batches into it, one call per batch.
 * The build merges a column's count and ratio rules so that its values are stored once, and opens
 * a store for each uniqueness rule. Plain and conditional uniqueness share one path: a row source
 * yields row numbers, the key fold gathers them in blocks of 64, and the blocks go to the store.
 * Mutual exclusion keeps nothing between batches and works on validity bitmaps. Stores and
 * findings use absolute rows, so the caller must pass the running row offset with each batch.
 */
#include "execution/dataset_state.h"

#include <bit>
#include <map>
#include <utility>

#include "arrow/bits.h"
#include "base/error.h"
#include "base/saturating.h"
#include "execution/row_rules.h"
#include "execution/tuple_key.h"
#include "execution/unique_store.h"
#include "execution/valid_slots.h"

namespace qv {
namespace {

// Reads the path from the state, so `state.temp_dir` has to be settled before the first store is
// made; a store made earlier would get no directory.
ExactStore new_state_store(ExactValueKind kind, const ResourceAccount& child, const DatasetState& state,
                           std::optional<uint64_t> row_count_hint, const CancelFlag& cancel) {
  std::optional<std::string> dir;
  if (state.temp_dir) dir = state.temp_dir->path();
  return new_exact_store(kind, child, dir, row_count_hint, cancel);
}

CompositeUniqueState new_key_state(std::string name, std::vector<size_t> key_columns, KeyNulls nulls,
                                   const ResourceAccount& account, const DatasetState& state,
                                   std::optional<uint64_t> row_count_hint, const CancelFlag& cancel) {
  // The child account gets the run's full memory and temp limits, not a share of them. The store
  // is made on it first, then both move into the same state.
  const ResourceLimits& limits = account.limits();
  ResourceAccount child = child_account(account, limits.max_memory_bytes, limits.max_temp_bytes);
  ExactStore store = new_state_store(ExactValueKind::Bytes, child, state, row_count_hint, cancel);
  // One string for each bit of the 64-bit mask in fold_keys. A rule over 3 columns reserves 72
  // bytes per string, so short keys need no allocation while rows are folded.
  std::vector<std::string> block_keys(64);
  for (std::string& key : block_keys) key.reserve(24 * key_columns.size());
  return CompositeUniqueState{std::move(name), std::move(key_columns), nulls, std::move(child), std::move(store),
                              std::move(block_keys)};
}

// Builds each row's key (its compact TupleKey) and either rejects it (a null key part under nulls = reject) or
// inserts it. `rows` yields the batch rows to visit, ascending. The keys of each 64 rows from a multiple of 64 go
// into the store as one block where it takes them whole, one at a time where not.
template <class Rows, class RecordNull>
void fold_keys(CompositeUniqueState& state, const arrow::RecordBatch& batch, uint64_t row_offset, Rows&& rows,
               RecordNull&& record_null) {
  const KeyColumns keys(batch, state.key_columns);
  // The views point into `state.block_keys`. A slot's string is written once per block, so a view
  // stays good until the flush that hands it on.
  std::string_view views[64];
  uint64_t valid = 0;
  int64_t base = 0;
  // Bit i of `valid` stands for row `first + i`. Slots with a clear bit may hold a view from an
  // earlier block or none at all, so the mask alone says which views count, and zeroing it is
  // enough to start a new block.
  auto flush = [&] {
    const uint64_t first = row_offset + static_cast<uint64_t>(base);
    insert_exact_byte_values(state.store, views, valid, first);
    valid = 0;
  };
  rows([&](int64_t row) {
    // A row beyond the current block pushes that block out, and `base` jumps straight to the row's
    // own block, so gaps in a selection cost nothing. With base 0, row 200 flushes, sets base to
    // 200 / 64 * 64 = 192 and takes slot 8. Rows must ascend: one below `base` would give a
    // negative slot.
    if (row >= base + 64) {
      flush();
      base = row / 64 * 64;
    }
    const int slot = static_cast<int>(row - base);
    std::string& key = state.block_keys[static_cast<size_t>(slot)];
    const bool any_null = keys.compact_key(row, key);
    // A rejected row leaves its bit clear, so its key never reaches the store and cannot count as
    // a duplicate later. Under the other null modes a key with a null part is inserted like the
    // rest.
    if (any_null && state.nulls == KeyNulls::Reject) {
      record_null(row_offset + static_cast<uint64_t>(row));
      return;
    }
    views[slot] = key;
    valid |= uint64_t{1} << slot;
  });
  // The last block has no later row to push it out. When no row was visited this passes an empty
  // mask.
  flush();
}

// The violating rows of one mutually_exclusive rule, one bit per row in 64-row words: seen_two collects rows
// where a second filled column turned up, seen_one rows where any did.
void exclusive_violations(const MutuallyExclusiveRule& rule, const arrow::RecordBatch& batch,
                          std::vector<uint64_t>& violating) {
  const int64_t length = batch.num_rows();
  // Rounds up, so a partly filled last word is kept: 130 rows give 3 words.
  const size_t words = static_cast<size_t>((length + 63) / 64);
  std::vector<uint64_t> seen_one(words, 0), seen_two(words, 0);
  for (size_t index : rule.indices) {
    for_each_validity_block(batch.column(static_cast<int64_t>(index)),
                            [&](int64_t base, int, uint64_t filled, uint64_t) {
                              const size_t k = static_cast<size_t>(base / 64);
                              // The order of these two lines matters: `seen_two` must look at the
                              // columns before this one. If `seen_one` took the column first, a
                              // single filled column would count as its own second. A row filled
                              // in the first and third columns enters `seen_one` at the first and
                              // `seen_two` at the third.
                              seen_two[k] |= seen_one[k] & filled;
                              seen_one[k] |= filled;
                            });
  }
  violating.assign(words, 0);
  for (size_t k = 0; k < words; ++k) {
    const int64_t count = length - static_cast<int64_t>(k) * 64;
    // Masks off the bits past the last row. With 130 rows the third word holds 2 rows and the mask
    // is binary 11. A full word is a case of its own because shifting a 64-bit value by 64 is
    // undefined.
    const uint64_t full = count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    // A row with no filled column passes under AtMostOne and fails under the other mode. There
    // `~seen_one` also sets the bits past the end of the batch, and without the mask they would be
    // reported as rows.
    violating[k] = rule.mode == ExclusiveMode::AtMostOne ? seen_two[k] : (seen_two[k] | ~seen_one[k]) & full;
  }
}

// A column without a validity bitmap has no nulls. Bits are numbered from the start of the buffer,
// so a slice's offset is added: row 5 of a slice at offset 10 reads bit 15.
bool is_filled(const arrow::ArrayView& column, int64_t row) {
  return column.validity() == nullptr || arrow::get_bit(column.validity(), column.offset() + row);
}

// Finds the violating rows of the whole batch by bits first, then looks at single cells just for
// those rows, so a batch that keeps the rule costs no per-row work.
void update_mutually_exclusive(const MutuallyExclusiveRule& rule, const arrow::RecordBatch& batch,
                               uint64_t row_offset, FindingsSink& sink) {
  std::vector<uint64_t> violating;
  exclusive_violations(rule, batch, violating);
  std::vector<std::string_view> filled;
  for (size_t k = 0; k < violating.size(); ++k) {
    // Clearing the lowest set bit each time visits the rows in ascending order: binary 1010 gives
    // row 1, then row 3.
    for (uint64_t rest = violating[k]; rest != 0; rest &= rest - 1) {
      const int64_t row = static_cast<int64_t>(k * 64) + std::countr_zero(rest);
      const uint64_t absolute = row_offset + static_cast<uint64_t>(row);
      // Once the sink wants no more findings the row still counts towards the total, but its
      // column names are not gathered.
      if (!sink.wants_finding()) {
        sink.count_violations(1);
        continue;
      }
      filled.clear();
      for (size_t j = 0; j < rule.indices.size(); ++j) {
        // `columns` runs parallel to `indices`. The views borrow the rule's own names, so the list
        // must not outlive the rule.
        if (is_filled(batch.column(static_cast<int64_t>(rule.indices[j])), row)) filled.push_back(rule.columns[j]);
      }
      record_exclusive_violation(sink, absolute, rule, filled);
    }
  }
}

}  // namespace

DatasetState build_dataset_state(const CompiledPlan& plan, const ResourceAccount& account,
                                 std::optional<uint64_t> row_count_hint, const CancelFlag& cancel,
                                 bool keep_state_in_memory) {
  // On any failure below, `state` unwinds: stores and accounts first, the directory last.
  DatasetState state;
  // Lists the rule kinds whose state holds an ExactStore. A new kind that uses one has to be added
  // here, or a plan with that kind alone would give its store no directory.
  const bool needs_stores = !plan.composite_unique.empty() || !plan.distinct_count.empty() ||
                            !plan.distinct_ratio.empty() || !plan.conditional_unique.empty();
  if (needs_stores && !keep_state_in_memory) state.temp_dir.emplace(TempDir::for_call());

  // Gathers what both rule lists say about one column before its store is made. Either range may
  // be absent, but not both.
  struct DistinctEntry {
    std::optional<RowCountRange> count_range;
    std::optional<RatioRange> ratio_range;
    std::string column;
    ValueKind kind;
  };
  // The map's order makes `distinct_columns` ascend by schema index. Count rules on column 4 with
  // ratio rules on columns 4 and 2 give two entries: 2, then 4.
  std::map<size_t, DistinctEntry> distinct;
  for (const DistinctCountRule& rule : plan.distinct_count) {
    // A later count rule for the same index replaces the whole entry. This loop runs before the
    // ratio loop, so no ratio range is lost that way.
    distinct.insert_or_assign(rule.index,
                              DistinctEntry{RowCountRange{rule.exact, rule.min, rule.max}, std::nullopt, rule.column,
                                            rule.kind});
  }
  for (const DistinctRatioRule& rule : plan.distinct_ratio) {
    auto found = distinct.find(rule.index);
    if (found != distinct.end()) {
      found->second.ratio_range = RatioRange{rule.min, rule.max};
    } else {
      distinct.emplace(rule.index, DistinctEntry{std::nullopt, RatioRange{rule.min, rule.max}, rule.column, rule.kind});
    }
  }
  const ResourceLimits& limits = account.limits();
  state.distinct_columns.reserve(distinct.size());
  for (auto& [index, entry] : distinct) {
    ResourceAccount child = child_account(account, limits.max_memory_bytes, limits.max_temp_bytes);
    ExactStore store = new_state_store(exact_value_kind_of(entry.kind), child, state, row_count_hint, cancel);
    // The map entry gives up its column name here and is not read again. The last field is
    // `saw_null`, which starts false.
    state.distinct_columns.push_back(DistinctColumnState{entry.count_range, entry.ratio_range, std::move(entry.column),
                                                         entry.kind, index, std::move(child), std::move(store),
                                                         false});
  }

  for (const CompositeUniqueRule& rule : plan.composite_unique) {
    state.composite_unique.push_back(
        new_key_state(rule.name, rule.indices, rule.nulls, account, state, row_count_hint, cancel));
  }

  state.row_count = plan.row_count;
  state.null_ratio_rules = plan.null_ratio;
  // Paired with `null_ratio_rules` by position, so the two lists must keep the same length and
  // order.
  state.null_counts.assign(plan.null_ratio.size(), 0);
  state.mutually_exclusive = plan.mutually_exclusive;

  for (const MonotonicityRule& rule : plan.monotonicity) state.monotonicity.push_back(MonotonicityState{rule, {}});
  for (const GapDetectionRule& rule : plan.gap_detection) state.gap_detection.push_back(GapState{rule, {}, {}, 0});
  for (const BalanceEqualRule& rule : plan.balance_equal) state.balances.push_back(make_balance_state(rule));
  for (const StatisticRule& rule : plan.statistic) state.statistics.push_back(StatisticState{rule, 0, 0, 0});
  for (const SumRule& rule : plan.sum) state.sums.push_back(make_sum_state(rule));

  for (const DominantValueRule& rule : plan.max_dominant_value_ratio) {
    // Every dominant-value rule derives its budget from the same run limit; the limit is not split
    // between them.
    state.dominant_values.push_back(make_dominant_value_state(rule, limits.max_memory_bytes));
  }

  for (const ConditionalUniqueRule& rule : plan.conditional_unique) {
    state.conditional_unique.push_back(ConditionalUniqueState{
        rule.when, new_key_state(rule.name, rule.indices, rule.nulls, account, state, row_count_hint, cancel)});
  }
  return state;
}

// An exception part way leaves the rules already folded with this batch and the rest without it,
// so the same batch cannot be folded again without counting rows twice.
void update_dataset_state(DatasetState& state, const arrow::RecordBatch& batch, uint64_t row_offset,
                          FindingsSink& sink) {
  auto column = [&](size_t index) { return batch.column(static_cast<int64_t>(index)); };
  auto every_row = [&](auto&& visit) {
    for (int64_t row = 0; row < batch.num_rows(); ++row) visit(row);
  };
  // A rule's update that meets a value of a type it cannot read fails naming the rule's column.
  auto for_column = [&](size_t index, auto&& update) { naming_column(batch.schema().fields[index].name, update); };

  for (size_t r = 0; r < state.null_ratio_rules.size(); ++r) {
    state.null_counts[r] = saturating_add(state.null_counts[r],
                                          static_cast<uint64_t>(bitmap_null_count(column(state.null_ratio_rules[r].index))));
  }
  for (DistinctColumnState& distinct : state.distinct_columns) {
    for_column(distinct.index, [&] { update_distinct_column(distinct, column(distinct.index), row_offset); });
  }
  for (MonotonicityState& monotonicity : state.monotonicity) {
    for_column(monotonicity.rule.index, [&] {
      update_monotonicity_state(monotonicity, column(monotonicity.rule.index), row_offset, sink);
    });
  }
  // Gaps, totals and statistics take only the column types their compile accepts: nothing to name there.
  for (GapState& gap : state.gap_detection) update_gap_state(gap, column(gap.rule.index), row_offset, sink);
  for (SumState& sum : state.sums) add_column_total(sum.total, sum.rule.kind, column(sum.rule.index));
  for (StatisticState& statistic : state.statistics) update_statistic_state(statistic, column(statistic.rule.index));
  for (BalanceState& balance : state.balances) {
    add_column_total(balance.left_total, balance.rule.left_kind, column(balance.rule.left_index));
    add_column_total(balance.right_total, balance.rule.right_kind, column(balance.rule.right_index));
  }
  for (DominantValueState& dominant : state.dominant_values) update_dominant_values(dominant, column(dominant.rule.index));
  // The column views are gathered once per batch and shared by the conditional rules, and not at
  // all when the plan has none. Every column is listed, since conditions address columns by schema
  // position.
  if (!state.conditional_unique.empty()) {
    std::vector<arrow::ArrayView> columns;
    columns.reserve(static_cast<size_t>(batch.num_columns()));
    for (int64_t k = 0; k < batch.num_columns(); ++k) columns.push_back(batch.column(k));
    std::vector<uint64_t> selected;
    for (ConditionalUniqueState& conditional : state.conditional_unique) {
      selected.clear();
      select_condition_rows(conditional.when, columns, selected);
      // Has the same shape as `every_row`, so fold_keys runs unchanged on a subset. Row numbers
      // stay those of the batch: selected rows 3 and 70 fall into different blocks. A repeated key
      // outside the selection is not a duplicate, because it never enters the store.
      auto selected_rows = [&](auto&& visit) {
        for (uint64_t row : selected) visit(static_cast<int64_t>(row));
      };
      fold_keys(conditional.keys, batch, row_offset, selected_rows,
                [&](uint64_t row) { record_conditional_null_key(sink, row, conditional.keys.name); });
    }
  }
  for (const MutuallyExclusiveRule& rule : state.mutually_exclusive) {
    update_mutually_exclusive(rule, batch, row_offset, sink);
  }
  for (CompositeUniqueState& keys : state.composite_unique) {
    fold_keys(keys, batch, row_offset, every_row,
              [&](uint64_t row) { record_composite_null_key(sink, row, keys.name); });
  }
}

void record_composite_null_key(FindingsSink& sink, uint64_t row, const std::string& rule_name) {
  record_violation_with(sink, "composite_unique", "$dataset", row,
                        [&] { return "Composite rule `" + rule_name + "` rejects null keys"; });
}

void record_conditional_null_key(FindingsSink& sink, uint64_t row, const std::string& rule_name) {
  record_violation_with(sink, "conditional_unique", "$dataset", row,
                        [&] { return "Rule `" + rule_name + "` rejects null keys"; });
}

// A rule `r` with columns a, b and c under AtMostOne and a row filling a and c gives "Rule `r`
// allows at most one of its columns; this row fills a, c".
void record_exclusive_violation(FindingsSink& sink, uint64_t row, const MutuallyExclusiveRule& rule,
                                const std::vector<std::string_view>& filled) {
  record_violation_with(sink, "mutually_exclusive", "$dataset", row, [&] {
    std::string message = "Rule `" + rule.name + "` ";
    message += rule.mode == ExclusiveMode::AtMostOne ? "allows at most one of its columns; this row fills "
                                                     : "needs exactly one of its columns; this row fills ";
    // Reached from the batch update just under the mode that needs exactly one column, since
    // AtMostOne reports rows with two or more.
    if (filled.empty()) return message + "none";
    for (size_t j = 0; j < filled.size(); ++j) {
      if (j > 0) message += ", ";
      message += filled[j];
    }
    return message;
  });
}

}  // namespace qv
