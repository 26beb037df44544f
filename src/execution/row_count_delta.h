// Row-count delta rules: the checked dataset's row count R against the row count C of a bound reference
// dataset, as the relative change (R - C) / C in doubles, bounded by optional minimum and maximum ratios.
//
// Two phases. count_reference_rows runs before the reference scan and the batch loop: it takes every dataset a
// rule names out of BoundDatasets and counts its rows, reading it once however many rules name it (batches are
// dropped as soon as they are counted, so any size counts in constant memory). evaluate_row_count_deltas runs
// at the end of the data and records at most one "$dataset" finding, without a row, per rule. Bounds are
// inclusive; the minimum is tested first, so a rule fails once even when its bounds are crossed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "execution/bound_datasets.h"
#include "execution/findings_sink.h"
#include "plan/dataset_key_rules.h"

namespace qv {

//! Rows of every dataset named by a row-count delta rule, by its binding name (saturating sums).
using ReferenceRowCounts = std::map<std::string, uint64_t>;

//! Counts the rows of the datasets the rules name, taking them out of `bound`. Fails with ReferenceUnbound at
//! "$.dataset_rules.row_count_delta[{name}]" for a dataset that is not (or no longer) bound, with the stream's
//! Arrow error, or with Cancelled. No rules: an empty map, nothing touched.
ReferenceRowCounts count_reference_rows(const std::vector<RowCountDeltaRule>& rules, BoundDatasets& bound,
                                        const CancelFlag& cancel);

//! Records one finding per failing rule, comparing `checked_rows` with the counts. Never fails.
void evaluate_row_count_deltas(const std::vector<RowCountDeltaRule>& rules, uint64_t checked_rows,
                               const ReferenceRowCounts& counts, FindingsSink& sink);

}  // namespace qv
