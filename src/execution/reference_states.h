// Reference rules over the checked stream: every row's key collected per batch, and at the end of the data one
// sorted merge of the checked keys against the scanned reference keys.
//
// build_reference_states gives each rule an exact store of RowKeys on a child account of the run's, all spilling
// into one shared temporary directory (named only when there is a rule, made by its first run file), sized by the
// run's row-count hint. collect_reference_keys adds (key, absolute row) for every row without a null key part;
// under `nulls` reject each row with a null part is one "$dataset" finding at its row. evaluate_references walks
// each store and the rule's reference keys, where they are (in memory as far as they fit, in runs for the rest), as
// two DistinctCursors side by side, and reports every distinct checked key the reference lacks once, at the
// smallest row it occurs in, up to the sample cap per rule (the rest only counted), and yields the rule's
// ReferenceResult.
//
// Ownership: ReferenceStates owns the stores, their directory and the bound scans; evaluate_references consumes
// it, and every file and directory is gone when it returns or throws. Single-threaded; the cancel flag is read.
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
#include "execution/findings_sink.h"
#include "execution/reference_result.h"
#include "execution/reference_scan.h"

namespace qv {

struct ReferenceRuleState {
  ReferenceRule rule;
  //! (RowKey, absolute row) of every checked row without a null key part: Bytes, or Unsigned numbers of
  //! `number_width` (row_key_number_width) where the key is one such column.
  ExactStore store;
  uint8_t number_width = 0;
  std::string key;  //!< reused for every row
};

//! Members are dropped bottom up: the stores before their shared directory.
struct ReferenceStates {
  std::optional<TempDir> directory;  //!< present exactly when there is a rule
  std::vector<BoundReference> bound;
  std::vector<ReferenceRuleState> states;  //!< same order as `bound`
};

struct ReferenceOutcome {
  std::vector<ReferenceResult> results;  //!< rule order
  uint64_t spill_bytes = 0;              //!< file bytes of the checked sides' runs, saturating
  uint64_t exact_runs = 0;               //!< their number, saturating
};

//! One state per bound rule; the stores' errors (the directory's, when it cannot be made, come with the first
//! run file).
ReferenceStates build_reference_states(std::vector<BoundReference> bound, const ResourceAccount& account,
                                       uint64_t max_memory_bytes, uint64_t max_temp_bytes,
                                       std::optional<uint64_t> row_count_hint, const CancelFlag& cancel);

//! Adds the keys of `batch`, whose first row is `row_offset` in the checked stream. A key encoding or store
//! error ends the call.
void collect_reference_keys(ReferenceStates& states, const arrow::RecordBatch& batch, uint64_t row_offset,
                            FindingsSink& sink);

//! The missing-key findings and the results, rule by rule; consumes `states`. `sample_cap` is the run's
//! findings cap. CorruptData "Reference sample size overflowed" for a cap of 2^61 or more; Cancelled, the
//! run-file and cursor errors, the sample reservation's ResourceLimit, and a latched findings refusal.
ReferenceOutcome evaluate_references(ReferenceStates&& states, uint64_t sample_cap, FindingsSink& sink);

}  // namespace qv
