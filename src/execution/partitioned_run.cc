/*
 * Validates several streams against one compiled plan and returns a single report. When no rule
 * needs to see more than one row, worker threads pull partitions from a locked queue, publish each
 * result in the slot of its index, and the reports are merged in index order, so the order of
 * findings does not depend on which worker finished first. Any other plan reads the partitions one
 * after another as one stream, so that the state of its rules spans all rows. Schemas are checked
 * before either path starts.
 */
#include "execution/partitioned_run.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/saturating.h"
#include "plan/plan_digest.h"

namespace qv {
namespace {

#ifdef QV_FAULT_INJECTION
std::atomic<PartitionFault> g_fault{PartitionFault::None};
std::atomic<uint64_t> g_fault_index{0};

bool fault_is(PartitionFault fault, uint64_t index) {
  return g_fault.load() == fault && g_fault_index.load() == index;
}
#endif

// Does nothing unless QV_FAULT_INJECTION is defined. Neither exception is an EngineError, so it
// ends the worker instead of becoming the partition's result.
void inject_worker_fault([[maybe_unused]] uint64_t partition) {
#ifdef QV_FAULT_INJECTION
  if (fault_is(PartitionFault::WorkerLogicError, partition)) throw std::logic_error("injected worker fault");
  if (fault_is(PartitionFault::WorkerOutOfMemory, partition)) throw std::bad_alloc();
#endif
}

void inject_spawn_failure([[maybe_unused]] uint64_t worker) {
#ifdef QV_FAULT_INJECTION
  // std::system_error is what the std::thread constructor throws when no thread can be started, so
  // run_threaded handles both the same way.
  if (fault_is(PartitionFault::SpawnFails, worker))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
#endif
}

struct PartitionEntry {
  // The partition's place in the caller's list, which also selects its result slot.
  uint64_t index;
  arrow::StreamReader reader;
};

struct PartitionQueue {
  std::mutex lock;
  std::deque<PartitionEntry> entries;
};

//! One slot per partition, written once by the worker that took the partition.
struct PartitionSlot {
  // If both members are still absent after the join, no worker published this partition.
  std::optional<ValidationReport> report;
  std::optional<EngineError> error;
};

struct PartitionSlots {
  std::mutex lock;
  std::vector<PartitionSlot> slots;
};

// Borrowed pointers to the locals and arguments of run_threaded, which joins every started worker
// before any of them goes away.
struct WorkerContext {
  PartitionQueue* queue;
  PartitionSlots* slots;
  const ResourceAccount* root;
  const RunOptions* options;
  const CompiledPlan* plan;
};

std::optional<PartitionEntry> take_partition(PartitionQueue& queue) {
  const std::lock_guard<std::mutex> guard(queue.lock);
  // An empty queue is the workers' only signal to stop, so clearing it ends them after their
  // current partition.
  if (queue.entries.empty()) return std::nullopt;
  PartitionEntry entry = std::move(queue.entries.front());
  queue.entries.pop_front();
  return entry;
}

// One partition's own validation run: its child account, no bound datasets, no fingerprint, rows from 0.
ValidationReport validate_partition(const WorkerContext& context, arrow::StreamReader reader) {
  const RunOptions& options = *context.options;
  const ResourceAccount account =
      child_account(*context.root, options.limits.max_memory_bytes, options.limits.max_temp_bytes);
  const BatchLoop loop = [&](BatchContext& batch_context) {
    return validate_batches(reader, *context.plan, options.cancel, batch_context);
  };
  return run_validation_on(account, *reader.schema(), loop, *context.plan, options, /*want_fingerprint=*/false,
                           BoundDatasets{})
      .report;
}

void run_partition_worker(const WorkerContext& context) {
  while (std::optional<PartitionEntry> entry = take_partition(*context.queue)) {
    inject_worker_fault(entry->index);
    PartitionSlot result;
    try {
      result.report = validate_partition(context, std::move(entry->reader));
    } catch (const EngineError& error) {
      // The error ends this partition only; the worker goes on to the next one, and run_threaded
      // decides later which error to throw.
      result.error = error;
    }
    // The lock is taken after validation and covers just the move, so workers do not wait for each
    // other's validation.
    const std::lock_guard<std::mutex> guard(context.slots->lock);
    context.slots->slots[entry->index] = std::move(result);
  }
}

// Nothing may escape a thread's entry function: that would end the process. An engine error never gets here
// (it is the partition's result); whatever does marks the worker as ended abnormally for the waiting caller.
void partition_worker_main(const WorkerContext& context, std::atomic<bool>& ended_abnormally) noexcept {
  try {
    run_partition_worker(context);
  } catch (...) {
    ended_abnormally.store(true);
  }
}

uint64_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it counts the processors this thread may use: 2 when
  // pinned to two of sixteen. hardware_concurrency may return 0 when the number is unknown, hence
  // the final fallback to 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint64_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

ValidationReport run_threaded(std::vector<arrow::StreamReader> partitions, const CompiledPlan& plan,
                              const RunOptions& options) {
  const uint64_t thread_count = partition_thread_count(options.threads, partitions.size());
  PartitionQueue queue;
  for (size_t i = 0; i < partitions.size(); ++i) queue.entries.push_back({i, std::move(partitions[i])});
  partitions.clear();
  PartitionSlots slots;
  // Sized while the queue still holds every partition and not resized while workers run, so each
  // entry's index stays in range.
  slots.slots.resize(queue.entries.size());
  const ResourceAccount root = root_account(options.limits);
  const WorkerContext context{&queue, &slots, &root, &options, &plan};

  std::optional<std::string> spawn_failure;
  // One flag per worker, each written only by its own thread and read after the join.
  const std::unique_ptr<std::atomic<bool>[]> abnormal(new std::atomic<bool>[thread_count]);
  {
    std::vector<std::thread> workers;
    workers.reserve(thread_count);
    for (uint64_t w = 0; w < thread_count; ++w) {
      // Cleared before the thread starts, so this store cannot overwrite the worker's own true.
      abnormal[w].store(false);
      try {
        inject_spawn_failure(w);
        // std::thread copies its arguments, so the wrappers are needed to share the context and
        // this worker's flag by reference.
        workers.emplace_back(partition_worker_main, std::cref(context), std::ref(abnormal[w]));
      } catch (const std::system_error& failure) {
        // The failure is only noted here. Throwing now would destroy joinable threads, which calls
        // std::terminate, so the throw waits until after the join.
        spawn_failure = "failed to spawn thread: " + failure.code().message();
      } catch (const std::exception& failure) {
        spawn_failure = std::string("failed to spawn thread: ") + failure.what();
      }
      if (spawn_failure) {
        // The call fails whatever the started workers find, so they need not take any further partition.
        const std::lock_guard<std::mutex> guard(queue.lock);
        queue.entries.clear();
        break;
      }
    }
    for (std::thread& worker : workers) worker.join();
  }
  // A failed start is reported before an abnormal end, and both before the engine error of a
  // partition.
  if (spawn_failure) throw std::runtime_error(*spawn_failure);
  for (uint64_t w = 0; w < thread_count; ++w)
    if (abnormal[w].load()) throw std::runtime_error("a scoped thread panicked");

  std::vector<ValidationReport> reports;
  {
    const std::lock_guard<std::mutex> guard(slots.lock);
    for (size_t i = 0; i < slots.slots.size(); ++i) {
      PartitionSlot& slot = slots.slots[i];
      // The scan runs by index, so if partitions 3 and 1 both failed, the error of 1 is thrown
      // whichever came first in time. One error discards the reports of all partitions.
      if (slot.error) throw *slot.error;
      if (!slot.report)
        throw EngineError::corrupt_data("partition worker did not publish logical result " + std::to_string(i));
      reports.push_back(std::move(*slot.report));
    }
  }
  // The cap applies to the merged list as a whole: with a cap of 10 and two reports of 8 findings
  // each, the first keeps 8 and the second 2.
  const uint64_t cap = std::min(options.limits.max_samples, plan.max_findings);
  ValidationReport merged = merge_partition_reports(std::move(reports), cap, options.limits);
  // The merge never sees the plan, so the digests are filled in here.
  merged.compiled_plan_digest = digest_compiled_plan(plan);
  merged.schema_digest = digest_schema(plan);
  return merged;
}

ValidationReport run_sequential(std::vector<arrow::StreamReader> partitions, const CompiledPlan& plan,
                                const RunOptions& options, BoundDatasets bound) {
  const ResourceAccount account = root_account(options.limits);
  ChainedPartitions chain(std::move(partitions));
  const BatchLoop loop = [&](BatchContext& context) {
    return validate_chained_batches(chain, plan, options.cancel, context);
  };
  // The plan's schema stands for all partitions, which check_partition_schemas has compared with
  // it, and it is there even when the list of partitions is empty.
  return run_validation_on(account, *plan.schema, loop, plan, options, /*want_fingerprint=*/false,
                           std::move(bound))
      .report;
}

}  // namespace

#ifdef QV_FAULT_INJECTION
void set_partition_fault(PartitionFault fault, uint64_t index) {
  // The index is stored first, so a thread that reads the newly stored fault does not pair it with
  // an earlier index.
  g_fault_index.store(index);
  g_fault.store(fault);
}
#endif

void check_partition_schemas(const std::vector<arrow::StreamReader>& partitions, const CompiledPlan& plan) {
  for (const arrow::StreamReader& reader : partitions)
    if (!arrow::equal_schemas(*reader.schema(), *plan.schema, /*with_metadata=*/true))
      throw EngineError::schema_mismatch("partition schema differs from the schema used to compile the contract");
}

bool is_row_local(const CompiledPlan& plan, size_t partition_count) {
  // An empty list takes the sequential path, since the threaded one would start no worker.
  if (partition_count == 0 || plan.row_count.has_value()) return false;
  const bool no_dataset_rules =
      plan.null_ratio.empty() && plan.distinct_count.empty() && plan.distinct_ratio.empty() &&
      plan.composite_unique.empty() && plan.references.empty() && plan.monotonicity.empty() &&
      plan.gap_detection.empty() && plan.mutually_exclusive.empty() && plan.sum.empty() &&
      plan.statistic.empty() && plan.conditional_unique.empty() && plan.row_count_delta.empty() &&
      plan.balance_equal.empty() && plan.max_dominant_value_ratio.empty();
  if (!no_dataset_rules) return false;
  // Uniqueness needs all rows together: a 7 in each of two partitions passes in both when they are
  // judged apart.
  return std::none_of(plan.column_kernels.begin(), plan.column_kernels.end(),
                      [](const ColumnKernel& kernel) { return kernel.unique; });
}

uint64_t partition_thread_count(uint64_t threads, size_t partition_count) {
  const uint64_t wanted = threads != 0 ? threads : available_processors();
  // More threads than partitions would find nothing to take: 8 threads for 3 partitions gives 3.
  return std::min<uint64_t>(wanted, partition_count);
}

ValidationReport merge_partition_reports(std::vector<ValidationReport>&& reports, uint64_t cap,
                                         const ResourceLimits& limits) {
  ValidationReport merged;
  for (ValidationReport& report : reports) {
    merged.violation_count = saturating_add(merged.violation_count, report.violation_count);
    // The longest list is taken whole rather than joined, so columns evaluated in several
    // partitions are not listed twice.
    if (merged.evaluated_indices.size() < report.evaluated_indices.size())
      merged.evaluated_indices = report.evaluated_indices;
    if (merged.evaluated_columns.size() < report.evaluated_columns.size())
      merged.evaluated_columns.resize(report.evaluated_columns.size(), 0);
    for (size_t k = 0; k < report.evaluated_columns.size(); ++k)
      merged.evaluated_columns[k] = saturating_add(merged.evaluated_columns[k], report.evaluated_columns[k]);
    for (Finding& finding : report.findings) {
      // This leaves only the findings loop; the rows and metrics of the report are still added
      // below.
      if (merged.findings.size() >= cap) break;
      // merged.rows is the number of rows in the earlier partitions: row 5 after 100 such rows
      // becomes 105.
      if (finding.row) finding.row = saturating_add(*finding.row, merged.rows);
      merged.findings.push_back(std::move(finding));
    }
    // After the findings: a partition's own rows never offset its own findings.
    merged.rows = saturating_add(merged.rows, report.rows);
    ReportMetrics& metrics = merged.metrics;
    // Peaks take the largest value of a single partition, while amounts of work are summed.
    metrics.peak_memory_bytes = std::max(metrics.peak_memory_bytes, report.metrics.peak_memory_bytes);
    metrics.peak_temp_bytes = std::max(metrics.peak_temp_bytes, report.metrics.peak_temp_bytes);
    metrics.spill_bytes = saturating_add(metrics.spill_bytes, report.metrics.spill_bytes);
    metrics.exact_runs = saturating_add(metrics.exact_runs, report.metrics.exact_runs);
    metrics.capacity_growth_events =
        saturating_add(metrics.capacity_growth_events, report.metrics.capacity_growth_events);
  }
  // The count includes violations whose findings a partition had already dropped, so truncation
  // inside a partition shows here too.
  merged.truncated = merged.findings.size() < merged.violation_count;
  merged.valid = merged.violation_count == 0;
  merged.mode = "rules_only";
  merged.resources = limits;
  merged.references.clear();
  return merged;
}

ChainedPartitions::ChainedPartitions(std::vector<arrow::StreamReader> partitions) {
  for (arrow::StreamReader& reader : partitions) partitions_.push_back(std::move(reader));
}

std::optional<arrow::RecordBatch> ChainedPartitions::next(const CancelFlag& cancel) {
  while (!partitions_.empty()) {
    std::optional<arrow::RecordBatch> batch = next_batch_unless_cancelled(partitions_.front(), cancel);
    if (batch) return batch;
    // A used-up reader is removed at once and the loop tries the next, so partitions without
    // batches are passed over and nullopt means that all are finished.
    partitions_.pop_front();
  }
  return std::nullopt;
}

uint64_t validate_chained_batches(ChainedPartitions& chain, const CompiledPlan& plan, const CancelFlag& cancel,
                                  BatchContext& context) {
  uint64_t row_offset = 0;
  // The returned offset feeds the next call, so rows are numbered on across partition borders.
  while (const std::optional<arrow::RecordBatch> batch = chain.next(cancel))
    row_offset = validate_chained_batch(*batch, plan, row_offset, context);
  return row_offset;
}

uint64_t validate_chained_batch(const arrow::RecordBatch& batch, const CompiledPlan& plan, uint64_t row_offset,
                                BatchContext& context) {
  // Each batch is checked before process_batch runs, because the plan's kernels are fixed from the
  // schema it was compiled with.
  if (!arrow::equal_schemas(batch.schema(), *plan.schema, /*with_metadata=*/true))
    throw EngineError::schema_mismatch("record batch schema changed after contract compilation");
  process_batch(plan, batch, row_offset, context);
  return saturating_add(row_offset, static_cast<uint64_t>(batch.num_rows()));
}

ValidationReport run_partitioned_validation(std::vector<arrow::StreamReader> partitions, const CompiledPlan& plan,
                                            const RunOptions& options, BoundDatasets bound) {
  options.cancel.throw_if_set();
  check_partition_schemas(partitions, plan);
  if (!is_row_local(plan, partitions.size()))
    return run_sequential(std::move(partitions), plan, options, std::move(bound));
  // A row-local plan has no reference rules, so bound datasets would go unused; the call fails
  // before any thread starts.
  if (!bound.empty())
    throw EngineError::contract(ErrorCode::ReferenceUnbound, "No reference rule uses the bound reference datasets");
  return run_threaded(std::move(partitions), plan, options);
}

}  // namespace qv
