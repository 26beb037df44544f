/*
 * Runs a keyed diff of two Arrow streams by one of two strategies and returns the result document.
 * run_diff checks the request, picks the strategy from the policy, the size hints and the memory
 * limit, and hands over to run_in_memory or run_partitioned. Both keep the same order: read
 * `before`, read `after`, compare the column lists, open a DiffSink, feed it the differences and
 * close through finish_run. One root account per run collects the charges, and its peaks end up in
 * the metrics.
 */
#include "diff/diff.h"

#include <algorithm>

#include "arrow/schema_difference.h"
#include "base/error.h"
#include "base/saturating.h"
#include "base/temp_dir.h"
#include "diff/record_run.h"
#include "diff/diff_row.h"
#include "diff/in_memory_diff.h"
#include "diff/partition_merge.h"
#include "diff/partitioned_diff.h"

namespace qv {
namespace {

// run_diff recognises a column mismatch by this very text before it adds a note, so both
// strategies must throw it unchanged.
const char* kColumnListDiffers = "normalize columns before row-level diff";

// The result once the sink has every event: metrics from the budget, the root's peaks and the sink.
JsonValue finish_run(DiffSink& sink, uint64_t partitions, const ChunkedReservation& temp_budget,
                     const ResourceAccount& root) {
  // The peaks are read before sink.finish runs, so memory taken while finishing is not part of
  // them.
  DiffMetrics metrics;
  metrics.partitions = partitions;
  metrics.temp_bytes = temp_budget.used();
  metrics.peak_memory_bytes = root.memory_peak();
  metrics.peak_temp_bytes = root.temp_peak();
  metrics.output_records = sink.output_records();
  return sink.finish(metrics);
}

JsonValue run_in_memory(arrow::StreamReader& before, arrow::StreamReader& after, const DiffRequest& request,
                        const CancelFlag& cancel) {
  const ResourceAccount root = root_account(request.limits);
  std::unique_ptr<InMemoryDiffSide> old_side = load_diff_side(before, request.keys, root, cancel, HashSeed::random());
  // `after` is loaded with the finished old side at hand, so the two loads cannot change places.
  std::unique_ptr<AfterDiffSide> new_side = load_after_side(after, request.keys, *old_side, root, cancel);
  if (!same_diff_columns(old_side->columns, new_side->columns)) throw EngineError::schema_mismatch(kColumnListDiffers);
  const std::vector<std::string> names = diff_column_names(old_side->columns);
  ChunkedReservation temp_budget(root, ResourceKind::TempStorage);
  DiffSink sink(request.keys, old_side->rows, new_side->rows, request.limits.max_samples, request.output, root);
  compare_in_memory_sides(*old_side, *new_side, names, sink, temp_budget, cancel);
  return finish_run(sink, 0, temp_budget, root);
}

// The record blocks of the partitioned diff: the first block of a run a 1024th of the memory limit (256 bytes to
// 64 KiB), so that 128 runs of a small diff hold little; they double up to the largest, a 128th of the memory
// limit (at most 1 MiB), so that the runs together can fill the budget with whole blocks before the largest is
// asked to spill.
uint64_t power_of_two_at_most(uint64_t n) {
  // Comparing with n / 2 keeps p from overflowing however large n is: for 1000, p stops at 512.
  // For 0 the result is 1, which the callers' clamp lifts to kSmallestRunBlock.
  uint64_t p = 1;
  while (p <= n / 2) p *= 2;
  return p;
}
constexpr uint64_t kSmallestRunBlock = 256;
constexpr uint64_t kFirstRunBlock = 64 << 10;
constexpr uint64_t kLargestRunBlock = 1 << 20;

JsonValue run_partitioned(arrow::StreamReader& before, arrow::StreamReader& after, const DiffRequest& request,
                          const CancelFlag& cancel, const DiffSpillObserver* observer) {
  const ResourceAccount root = root_account(request.limits);
  ChunkedReservation temp_budget(root, ResourceKind::TempStorage);
  const uint64_t memory = request.limits.max_memory_bytes;
  // With a limit of 100,000,000 bytes the quotient 781,250 gives a largest block of 524,288, and
  // the first block below comes from 97,656 as 65,536. Under 32 KiB of memory both end at 256.
  const uint64_t largest =
      std::clamp<uint64_t>(power_of_two_at_most(memory / 128), kSmallestRunBlock, kLargestRunBlock);
  const uint64_t first = std::clamp<uint64_t>(power_of_two_at_most(memory / 1024), kSmallestRunBlock, kFirstRunBlock);
  SpillContext spill(root, temp_budget, system_temp_parent(), std::min(first, largest), largest);
  if (observer != nullptr) spill.set_written(observer->written);
  PartitionedDiffSide old_side = partition_diff_side(before, request.keys, "before", spill, cancel);
  PartitionedDiffSide new_side = partition_diff_side(after, request.keys, "after", spill, cancel);
  if (!same_diff_columns(old_side.columns, new_side.columns)) throw EngineError::schema_mismatch(kColumnListDiffers);
  const std::vector<std::string> names = diff_column_names(old_side.columns);
  DiffSink sink(request.keys, old_side.rows, new_side.rows, request.limits.max_samples, request.output, root);
  // Changed columns travel as 32-bit indexes (DiffRowLayout::changed_column_indexes), and a wider
  // schema would have its indexes cut by that cast.
  if (names.size() > UINT32_MAX) throw corrupt_data_error("Diff schema exceeds u32 columns");
  // The context holds pointers to locals of this function, so neither it nor the merge may outlive
  // this call. The old side's layout serves both sides, which the column check above makes
  // possible.
  const DiffMergeContext context{old_side.layout.get(), &names, old_side.schema_digest, &spill, &temp_budget,
                                 &sink, &cancel};
  PartitionMerge merge(context, HashSeed::random());
  // Partition i is compared with its namesake alone, so a key has to land under the same number on
  // both sides.
  for (uint32_t i = 0; i < kDiffPartitions; ++i) {
    cancel.throw_if_set();
    merge.merge(*old_side.partitions[i], *new_side.partitions[i]);
  }
  JsonValue result = finish_run(sink, spill.files_created(), temp_budget, root);
  if (observer != nullptr && observer->ending && spill.has_directory()) observer->ending(spill.directory());
  return result;
}

}  // namespace

SpillPolicy parse_spill_policy(std::string_view text) {
  if (text == "never") return SpillPolicy::Never;
  if (text == "auto") return SpillPolicy::Auto;
  throw EngineError::invalid_contract("Unsupported spill policy `" + std::string(text) +
                                      "`; expected `auto` or `never`");
}

DiffOutputFormat parse_diff_output_format(std::string_view text) {
  if (text == "ipc" || text == "arrow") return DiffOutputFormat::ArrowIpc;
  if (text == "jsonl") return DiffOutputFormat::Jsonl;
  throw EngineError::invalid_contract("Unsupported diff output format `" + std::string(text) +
                                      "`; expected jsonl or arrow");
}

// Ten fields give 576 bytes a row, so 1,000,000 input bytes with 1,000 rows a side come to
// 3,152,000. Saturation matters for huge hints: a wrapped sum would look small and pick the
// in-memory strategy.
uint64_t diff_memory_estimate(uint64_t input_bytes, uint64_t before_rows, uint64_t after_rows, uint64_t fields) {
  const uint64_t per_row = saturating_add(saturating_mul(32, fields), 256);
  return saturating_add(saturating_mul(2, input_bytes),
                        saturating_mul(saturating_add(before_rows, after_rows), per_row));
}

DiffStrategy choose_diff_strategy(SpillPolicy spill, const DiffSizeHints& hints, uint64_t fields,
                                  uint64_t max_memory_bytes) {
  if (spill == SpillPolicy::Never) return DiffStrategy::InMemory;
  // An unknown size counts as too large.
  if (!hints.before_rows || !hints.after_rows || !hints.input_bytes) return DiffStrategy::Partitioned;
  const uint64_t estimate = diff_memory_estimate(*hints.input_bytes, *hints.before_rows, *hints.after_rows, fields);
  // For an estimate of 3,152,000, a limit of 4,000,000 gives a threshold of 3,000,000 and
  // partitions, while 5,000,000 gives 3,750,000 and stays in memory.
  const uint64_t threshold = saturating_mul(3, max_memory_bytes) / 4;
  return estimate <= threshold ? DiffStrategy::InMemory : DiffStrategy::Partitioned;
}

JsonValue run_diff(arrow::StreamReader before, arrow::StreamReader after, const DiffRequest& request,
                   const CancelFlag& cancel, const DiffSpillObserver* observer) {
  if (request.keys.empty()) throw EngineError::no_key_columns();
  cancel.throw_if_set();
  if (request.output) {
    // An output that could not be written is refused before any batch is read, though after a key that
    // `before` lacks, which its schema alone shows.
    (void)resolve_diff_key_columns(request.keys, *before.schema());
    check_diff_output_directory(request.output->path);
  }
  // The column lists are not compared yet, so the wider schema sets the estimate.
  const uint64_t fields = std::max(before.schema()->fields.size(), after.schema()->fields.size());
  const DiffStrategy strategy = choose_diff_strategy(request.spill, request.hints, fields,
                                                     request.limits.max_memory_bytes);
  // The readers are passed on by reference and stay owned here, so their schemas are still at hand
  // for the note when either strategy throws.
  try {
    if (strategy == DiffStrategy::Partitioned) return run_partitioned(before, after, request, cancel, observer);
    return run_in_memory(before, after, request, cancel);
  } catch (EngineError& error) {
    // The column lists are the streams' schemas' fields, so the schemas say where they part.
    if (error.variant() == ErrorVariant::SchemaMismatch && error.text() == kColumnListDiffers) {
      error.set_note(arrow::schema_difference(*before.schema(), *after.schema(), {"before", "after"}, false));
    }
    throw;
  }
}

}  // namespace qv
