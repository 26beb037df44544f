#include "execution/reference_states.h"

#include <optional>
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

    uint64_t checked_keys = 0, reference_keys = 0, missing = 0;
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
      DistinctCursor& checked = walks->checked;
      DistinctCursor& reference = walks->reference;

      ExactRecord c, f;
      bool has_c = next_counted(checked, c, checked_keys);
      bool has_f = has_c && next_counted(reference, f, reference_keys);
      while (has_c) {
        cancel.throw_if_set();
        const int order = has_f ? compare_exact_record_values(c, f) : -1;
        if (order < 0) {
          if (sampled.size() < sample_cap) sampled.push_back(c.row);
          missing = saturating_add(missing, 1);
          has_c = next_counted(checked, c, checked_keys);
        } else if (order == 0) {
          has_c = next_counted(checked, c, checked_keys);
          has_f = next_counted(reference, f, reference_keys);
        } else {
          has_f = next_counted(reference, f, reference_keys);
        }
      }
      // The rest of the reference walk only counts its keys.
      while (true) {
        cancel.throw_if_set();
        if (!next_counted(reference, f, reference_keys)) break;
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
    sink.count_violations(missing - sampled.size());
    throw_latched_error(sink);
    outcome.results.push_back(ReferenceResult{state.rule.name, state.rule.reference,
                                              bound.scan.reference_fingerprint, bound.scan.reference_rows,
                                              reference_keys, checked_keys, missing});
  }
  return outcome;
}

}  // namespace qv
