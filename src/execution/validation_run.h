// The validation run: one stream of record batches checked against one compiled plan, from the run's root
// account to the finished report. Every single-stream check (check_arrow, validate_arrow, validate_fast_arrow,
// benchmark_check_arrow, the check with evidence) is this one path; partitioned checks drive the same per-batch
// work (process_batch) from loops of their own.
//
// run_validation builds the run's state in a fixed order (account, schema check, optional V2 fingerprint,
// findings sink, dataset-rule state, unique stores, row counts of the row-count delta datasets, reference scans
// and states), runs the batch loop, then the end-of-data phases in a fixed order (unique duplicates,
// references, row-count deltas, dataset rules), takes any memory refusal the sink latched and builds the
// report. The first failing step ends the run; everything it made (stores with their run files, temporary
// directories, reservations, the reader and every bound stream not yet read) is released on the way out, and
// nothing partial is returned.
//
// The run never touches the interpreter: callers release the lock first. It runs on one thread; the plan is only
// read, so runs on other threads may share it. The cancel flag is tested each time the reader yields an item,
// before the item is looked at, so a set flag wins over a read error; a stream that yields nothing finishes
// normally even with the flag set.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/stream_reader.h"
#include "base/cancel.h"
#include "base/resource.h"
#include "distinct/store.h"
#include "encoding/dataset_fingerprint.h"
#include "encoding/fingerprint_v2.h"
#include "execution/bound_datasets.h"
#include "execution/dataset_state.h"
#include "execution/findings_sink.h"
#include "execution/reference_states.h"
#include "execution/validation_report.h"
#include "plan/compiled_plan.h"

namespace qv {

struct RunOptions {
  std::optional<uint64_t> row_count_hint;  //!< only sizes the exact stores
  CancelFlag cancel;
  ResourceLimits limits;  //!< max_output_records is only echoed in the report
  uint64_t threads = 0;   //!< absent is 0; read only by partitioned runs
  bool keep_state_in_memory = false;  //!< no temporary directories: exact stores never spill
};

//! What the per-batch work reads and updates. The run owns all of it and lends it to the loop.
struct BatchContext {
  FingerprintStateV2* fingerprint = nullptr;  //!< present when the run computes the V2 fingerprint
  FindingsSink* sink = nullptr;
  std::vector<std::optional<ExactStore>>* unique_stores = nullptr;  //!< one per column kernel
  DatasetState* dataset_state = nullptr;
  ReferenceStates* reference_states = nullptr;  //!< absent in runs without reference phases
};

struct RunResult {
  ValidationReport report;
  std::optional<DatasetFingerprint> fingerprint;  //!< present exactly when it was asked for
};

//! One run; takes ownership of `reader` and `bound`. Throws the first EngineError of any step.
RunResult run_validation(arrow::StreamReader reader, const CompiledPlan& plan, const RunOptions& options,
                         bool want_fingerprint, BoundDatasets bound);

//! A batch loop: feeds every batch of its source to process_batch and returns the rows read (saturating).
using BatchLoop = std::function<uint64_t(BatchContext&)>;

//! The steps of run_validation after its root account is made: every reservation charges `account`, the
//! reader schema check is made against `reader_schema` and `batch_loop` reads the data. Partitioned runs use it
//! with a child account per partition, or with a loop over the chained partitions.
RunResult run_validation_on(const ResourceAccount& account, const arrow::Schema& reader_schema,
                            const BatchLoop& batch_loop, const CompiledPlan& plan, const RunOptions& options,
                            bool want_fingerprint, BoundDatasets bound);

//! The batch loop: reads `reader` to its end and feeds every batch to process_batch with its absolute first
//! row. Returns the rows read (saturating).
uint64_t validate_batches(arrow::StreamReader& reader, const CompiledPlan& plan, const CancelFlag& cancel,
                          BatchContext& context);

//! The work on one batch whose schema equals the compiled schema: fingerprint, column kernels, row rules,
//! dataset-state update, reference keys, each followed by the test of the sink's latched memory refusal.
void process_batch(const CompiledPlan& plan, const arrow::RecordBatch& batch, uint64_t row_offset,
                   BatchContext& context);

}  // namespace qv
