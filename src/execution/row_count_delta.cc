/*
 * Turns reference streams into row counts, then judges the checked row count against them as a
 * relative change. Counting uses up each named stream and leaves only a map of numbers, which the
 * evaluation reads later. Both steps need the same rules, because the second looks up every count
 * by name.
 */
#include "execution/row_count_delta.h"

#include <stdexcept>
#include <utility>

#include "encoding/dataset_fingerprint.h"
#include "text/short_double.h"

namespace qv {
namespace {

uint64_t count_rows(arrow::StreamReader reader, const CancelFlag& cancel) {
  uint64_t rows = 0;
  while (std::optional<arrow::RecordBatch> batch = next_bound_batch(reader, cancel)) {
    rows = add_rows_saturating(rows, batch->num_rows());
  }
  return rows;
}

}  // namespace

ReferenceRowCounts count_reference_rows(const std::vector<RowCountDeltaRule>& rules, BoundDatasets& bound,
                                        const CancelFlag& cancel) {
  ReferenceRowCounts counts;
  for (const RowCountDeltaRule& rule : rules) {
    // A later rule on the same reference reuses the count. This test must precede the lookup,
    // since the first rule already erased the binding.
    if (counts.contains(rule.against_reference)) continue;
    auto entry = bound.find(rule.against_reference);
    if (entry == bound.end()) {
      throw EngineError::contract(
          ErrorCode::ReferenceUnbound,
          "Row count rule `" + rule.name + "` needs a dataset bound to `" + rule.against_reference + "`",
          "$.dataset_rules.row_count_delta[" + rule.name + "]");
    }
    // Moved out before the erase, which destroys the map entry and invalidates its iterator.
    arrow::StreamReader reader = std::move(entry->second);
    bound.erase(entry);
    counts.emplace(rule.against_reference, count_rows(std::move(reader), cancel));
  }
  return counts;
}

void evaluate_row_count_deltas(const std::vector<RowCountDeltaRule>& rules, uint64_t checked_rows,
                               const ReferenceRowCounts& counts, FindingsSink& sink) {
  for (const RowCountDeltaRule& rule : rules) {
    auto found = counts.find(rule.against_reference);
    if (found == counts.end()) throw std::logic_error("row-count delta rule evaluated without its count");
    const uint64_t reference_rows = found->second;
    // An empty reference would mean dividing by zero, so it is a finding of its own, whatever the
    // rule's bounds and even when the checked side is empty too.
    if (reference_rows == 0) {
      record_violation_with(sink, "row_count_delta", "$dataset", std::nullopt, [&] {
        return "Rule `" + rule.name + "` compares against `" + rule.against_reference + "`, which has no rows";
      });
      continue;
    }
    const double c = static_cast<double>(reference_rows);
    // Both counts are doubles before the subtraction, since an unsigned 90 - 100 would wrap. Here
    // it gives -10 / 100 = -0.1, which a minimum of -0.05 rejects.
    const double delta = (static_cast<double>(checked_rows) - c) / c;
    const char* relation = nullptr;
    double bound = 0;
    if (rule.min_ratio && delta < *rule.min_ratio) {
      relation = "below the minimum ";
      bound = *rule.min_ratio;
    } else if (rule.max_ratio && delta > *rule.max_ratio) {
      relation = "above the maximum ";
      bound = *rule.max_ratio;
    } else {
      continue;
    }
    record_violation_with(sink, "row_count_delta", "$dataset", std::nullopt, [&] {
      return "Rule `" + rule.name + "` moved " + positional_double(delta) + " against `" + rule.against_reference +
             "` (" + std::to_string(checked_rows) + " rows against " + std::to_string(reference_rows) +
             "), which is " + relation + positional_double(bound);
    });
  }
}

}  // namespace qv
