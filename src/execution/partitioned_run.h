// Partitioned validation: several streams checked as the ordered partitions of one logical dataset, with rows
// numbered across the partitions as if they were one stream.
//
// run_partitioned_validation compares every partition's schema with the compiled one before any batch is read,
// then picks a strategy. A row-local plan (no row-count range, no dataset rule, no `unique` column) keeps no
// state across rows, so each partition gets a validation run of its own on a worker thread, charged to a child
// of the call's root account, and the per-partition reports are merged in partition order. Any other plan needs
// one pass over the whole dataset: it runs once on the calling thread over the partitions chained into one
// stream.
//
// Worker threads never let anything escape: an engine error of a partition goes into that partition's slot and
// the other partitions still run; anything else (memory exhaustion, an internal fault) ends the worker and
// fails the call as an internal fault (std::runtime_error "a scoped thread panicked"), as does a thread that
// cannot be started ("failed to spawn thread: " and the system's description). Every started worker is joined
// before the function returns, on every path.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/stream_reader.h"
#include "execution/bound_datasets.h"
#include "execution/validation_report.h"
#include "execution/validation_run.h"
#include "plan/compiled_plan.h"

namespace qv {

//! Takes ownership of the readers and the bound datasets; returns after every worker it started has ended.
//! Throws the EngineError of the run, or std::runtime_error for a worker that could not start or faulted.
ValidationReport run_partitioned_validation(std::vector<arrow::StreamReader> partitions, const CompiledPlan& plan,
                                            const RunOptions& options, BoundDatasets bound);

//! SchemaMismatch "partition schema differs from the schema used to compile the contract" for the first
//! partition, in index order, whose schema (metadata included) is not the compiled one. Reads no batch.
void check_partition_schemas(const std::vector<arrow::StreamReader>& partitions, const CompiledPlan& plan);

//! Whether every rule of `plan` looks at one row at a time (and there is at least one partition).
bool is_row_local(const CompiledPlan& plan, size_t partition_count);

//! Workers for a row-local run: `threads` (0 is absent, then the processors available to the process, or 1
//! when that is unknown), at most one per partition.
uint64_t partition_thread_count(uint64_t threads, size_t partition_count);

//! The partition reports merged in index order: counters summed (saturating), findings re-numbered by the rows
//! of the earlier partitions and capped at `cap`, peaks the largest single-partition peaks. The digests are left
//! empty for the caller; `resources` are `limits`, `references` empty.
ValidationReport merge_partition_reports(std::vector<ValidationReport>&& reports, uint64_t cap,
                                         const ResourceLimits& limits);

//! The partitions as one stream: every batch of partition 0, then of partition 1, ... The reader of a
//! partition is released as soon as the chain moves past it.
class ChainedPartitions {
 public:
  explicit ChainedPartitions(std::vector<arrow::StreamReader> partitions);
  //! The next batch, or nothing once every partition has ended. The flag is tested when a batch or read error
  //! arrives (a set flag wins over the error), not when a partition ends.
  std::optional<arrow::RecordBatch> next(const CancelFlag& cancel);

 private:
  std::deque<arrow::StreamReader> partitions_;
};

//! The batch loop of the sequential strategy: validate_batches over the chain, with one absolute row offset.
uint64_t validate_chained_batches(ChainedPartitions& chain, const CompiledPlan& plan, const CancelFlag& cancel,
                                  BatchContext& context);

//! One batch of a chained run at absolute row `row_offset`: the batch schema check ("record batch schema
//! changed after contract compilation"), then process_batch. Returns the offset of the next batch (saturating).
uint64_t validate_chained_batch(const arrow::RecordBatch& batch, const CompiledPlan& plan, uint64_t row_offset,
                                BatchContext& context);

#ifdef QV_FAULT_INJECTION
//! Test builds only: make the worker that takes partition `index` fault, or the spawn of worker `index` fail.
enum class PartitionFault : uint8_t { None, WorkerLogicError, WorkerOutOfMemory, SpawnFails };
void set_partition_fault(PartitionFault fault, uint64_t index);
#endif

}  // namespace qv
