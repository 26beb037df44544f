#include "execution/reference_states.h"

#include <optional>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/saturating.h"
#include "distinct/cursor.h"
#include "encoding/row_key.h"

namespace qv {
namespace {

//! The sampled rows of one rule cost 8 bytes each; a cap this large cannot be reserved without overflow.
constexpr uint64_t kSampleCapLimit = uint64_t{1} << 61;

bool next_counted(DistinctCursor& cursor, ExactRecord& out, uint64_t& count) {
  if (!next_distinct_value(cursor, out)) return false;
  count = saturating_add(count, 1);
  return true;
}

//! The two walks of one rule, opened together with the sample list's reservation.
struct RuleWalks {
  DistinctCursor checked;
  DistinctCursor reference;
  Reservation samples;
};

RuleWalks open_rule_walks(ExactStore& checked, ExactStore& reference, uint64_t sample_cap, const CancelFlag& cancel) {
  DistinctCursor checked_walk = open_store_cursor(checked, cancel);
  DistinctCursor reference_walk = open_store_cursor(reference, cancel);
  if (sample_cap >= kSampleCapLimit) throw corrupt_data_error("Reference sample size overflowed");
  Reservation samples = reserve_bytes(checked.account(), sample_cap * 8, ResourceKind::Memory);
  return RuleWalks{std::move(checked_walk), std::move(reference_walk), std::move(samples)};
}

//! The distinct keys of each side of one rule and the checked ones the reference lacks.
struct KeyCounts {
  uint64_t checked = 0;
  uint64_t reference = 0;
  uint64_t missing = 0;
};

//! The merge join of the two cursors: every distinct checked key absent from the reference is counted, and its
//! smallest row sampled while fewer than `sample_cap` are.
void join_cursors(RuleWalks& walks, uint64_t sample_cap, const CancelFlag& cancel, KeyCounts& counts,
                  std::vector<uint64_t>& sampled) {
  DistinctCursor& checked = walks.checked;
  DistinctCursor& reference = walks.reference;
  ExactRecord c, f;
  bool has_c = next_counted(checked, c, counts.checked);
  bool has_f = has_c && next_counted(reference, f, counts.reference);
  while (has_c) {
    cancel.throw_if_set();
    const int order = has_f ? compare_exact_record_values(c, f) : -1;
    if (order < 0) {
      if (sampled.size() < sample_cap) sampled.push_back(c.row);
      counts.missing = saturating_add(counts.missing, 1);
      has_c = next_counted(checked, c, counts.checked);
    } else if (order == 0) {
      has_c = next_counted(checked, c, counts.checked);
      has_f = next_counted(reference, f, counts.reference);
    } else {
      has_f = next_counted(reference, f, counts.reference);
    }
  }
  // The rest of the reference walk only counts its keys.
  while (true) {
    cancel.throw_if_set();
    if (!next_counted(reference, f, counts.reference)) break;
  }
}

using Numbers = std::span<const ExactBuffer::NumericEntry>;

//! The same join over two sides wholly in memory as sorted numbers, read where they lie rather than a distinct
//! value at a time through the cursors: entries are in (value, row) order, so a value's first entry holds its
//! smallest row. On the TPC-H-shaped rule of bench_dataset_rules.py (6 M and 1.5 M keys, pinned, best of five)
//! the call takes 0.18-0.19 s so, 0.28-0.31 s through the cursors.
void join_numbers(Numbers checked, Numbers reference, uint64_t sample_cap, const CancelFlag& cancel,
                  KeyCounts& counts, std::vector<uint64_t>& sampled) {
  // Past the entries of the value at `at`.
  auto next_value = [](Numbers side, size_t at) {
    const uint64_t value = side[at].value;
    do {
      ++at;
    } while (at < side.size() && side[at].value == value);
    return at;
  };
  size_t c = 0, f = 0;
  while (c < checked.size()) {
    if (counts.checked % kCancelIntervalEntries == 0) cancel.throw_if_set();
    const uint64_t value = checked[c].value;
    for (; f < reference.size() && reference[f].value < value; ++counts.reference) f = next_value(reference, f);
    if (f < reference.size() && reference[f].value == value) {
      f = next_value(reference, f);
      ++counts.reference;
    } else {
      if (sampled.size() < sample_cap) sampled.push_back(checked[c].row);
      ++counts.missing;
    }
    c = next_value(checked, c);
    ++counts.checked;
  }
  cancel.throw_if_set();
  for (; f < reference.size(); ++counts.reference) f = next_value(reference, f);
}

}  // namespace

ReferenceStates build_reference_states(std::vector<BoundReference> bound, const ResourceAccount& account,
                                       uint64_t max_memory_bytes, uint64_t max_temp_bytes,
                                       std::optional<uint64_t> row_count_hint, const CancelFlag& cancel) {
  ReferenceStates result;
  if (bound.empty()) return result;
  result.directory.emplace(TempDir::for_call());
  result.states.reserve(bound.size());
  for (const BoundReference& reference : bound) {
    const uint8_t number_width = reference_key_number_width(reference.rule.key_fields);
    ExactStore store = new_exact_store(number_width != 0 ? ExactValueKind::Unsigned : ExactValueKind::Bytes,
                                       child_account(account, max_memory_bytes, max_temp_bytes),
                                       result.directory->path(), row_count_hint, cancel);
    std::string key;
    key.reserve(kReferenceKeyBytesPerColumn * reference.rule.indices.size());
    result.states.push_back(ReferenceRuleState{reference.rule, std::move(store), number_width, std::move(key)});
  }
  result.bound = std::move(bound);
  return result;
}

void collect_reference_keys(ReferenceStates& states, const arrow::RecordBatch& batch, uint64_t row_offset,
                            FindingsSink& sink) {
  if (states.states.empty()) return;
  std::vector<arrow::ArrayView> columns;
  columns.reserve(static_cast<size_t>(batch.num_columns()));
  for (int64_t c = 0; c < batch.num_columns(); ++c) columns.push_back(batch.column(c));
  const int64_t rows = batch.num_rows();
  for (ReferenceRuleState& state : states.states) {
    const bool reject = state.rule.nulls == RuleNulls::Reject;
    if (state.number_width != 0) {
      insert_key_numbers(state.store, columns[state.rule.indices[0]], row_offset, state.number_width,
                         [&](uint64_t row) {
                           if (!reject) return;
                           record_violation_with(sink, "references", "$dataset", row, [&] {
                             return "Reference rule `" + state.rule.name + "` rejects null keys";
                           });
                         });
      continue;
    }
    naming_column(refused_key_column(batch.schema().fields, state.rule.indices), [&] {
      for (int64_t i = 0; i < rows; ++i) {
        const uint64_t row = row_offset + static_cast<uint64_t>(i);
        if (encode_row_key(columns, state.rule.indices, i, state.key)) {
          insert_exact_value(state.store, ExactValue::byte_value(state.key), row);
        } else if (reject) {
          record_violation_with(sink, "references", "$dataset", row,
                                [&] { return "Reference rule `" + state.rule.name + "` rejects null keys"; });
        }
      }
    });
  }
}

ReferenceOutcome evaluate_references(ReferenceStates&& states, uint64_t sample_cap, FindingsSink& sink) {
  ReferenceStates owned = std::move(states);
  ReferenceOutcome outcome;
  outcome.results.reserve(owned.states.size());
  for (size_t k = 0; k < owned.states.size(); ++k) {
    ReferenceRuleState& state = owned.states[k];
    const BoundReference& bound = owned.bound.at(k);
    ExactStore& reference_store = bound.scan.keys->store;
    const CancelFlag cancel = state.store.cancel();
    cancel.throw_if_set();

    KeyCounts counts;
    std::vector<uint64_t> sampled;
    {
      // Both sides are walked where they are, in memory as far as they fit. The walks' memory is reserved while
      // the stores hold their buffers; should it be refused, the two stores spill what they buffer, as walks
      // from their runs alone would have had them, and the walks are opened again.
      std::optional<RuleWalks> walks;
      try {
        walks.emplace(open_rule_walks(state.store, reference_store, sample_cap, cancel));
      } catch (const EngineError& error) {
        if (error.code() != ErrorCode::ResourceLimit) throw;
        spill_exact_buffer(state.store);
        spill_exact_buffer(reference_store);
        walks.emplace(open_rule_walks(state.store, reference_store, sample_cap, cancel));
      }
      for (const ExactRun& run : state.store.runs()) {
        outcome.spill_bytes = saturating_add(outcome.spill_bytes, run.file_len());
        outcome.exact_runs = saturating_add(outcome.exact_runs, 1);
      }
      const std::optional<Numbers> checked_numbers = walks->checked.numbers_in_place();
      const std::optional<Numbers> reference_numbers = walks->reference.numbers_in_place();
      if (checked_numbers && reference_numbers && state.store.kind() == ExactValueKind::Unsigned &&
          reference_store.kind() == ExactValueKind::Unsigned) {
        join_numbers(*checked_numbers, *reference_numbers, sample_cap, cancel, counts, sampled);
      } else {
        join_cursors(*walks, sample_cap, cancel, counts, sampled);
      }
    }
    // The checked keys are done with: their memory goes back before the findings take any.
    { ExactStore done = std::move(state.store); }

    const std::string& column = state.rule.key_fields.at(0)->name;
    for (uint64_t row : sampled) {
      record_violation_with(sink, "references", column, row, [&] {
        return "Reference rule `" + state.rule.name + "` found a key absent from `" + state.rule.reference + "`";
      });
    }
    sink.count_violations(counts.missing - sampled.size());
    throw_latched_error(sink);
    outcome.results.push_back(ReferenceResult{state.rule.name, state.rule.reference,
                                              bound.scan.reference_fingerprint, bound.scan.reference_rows,
                                              counts.reference, counts.checked, counts.missing});
  }
  return outcome;
}

}  // namespace qv
