/*
 * Drives one validation from schema check to report. The outer entry point wraps a stream reader
 * in a batch loop and hands it to the shared path, which builds all state as locals, lends
 * pointers to it through the batch context and lets the loop push each batch through the per-batch
 * work. When the loop returns, each state is moved into its closing phase, and the phases write to
 * the same sink and add to the same spill totals. The sink is consumed last, by the report.
 */
#include "execution/validation_run.h"

#include <string>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/saturating.h"
#include "execution/column_kernels.h"
#include "execution/dataset_evaluation.h"
#include "execution/row_count_delta.h"
#include "execution/row_rules.h"
#include "execution/unique_states.h"

namespace qv {
namespace {

// The address test spares a full comparison when both sides share one schema object. Metadata
// counts, so schemas that differ only in metadata are treated as different.
bool same_schema(const arrow::Schema& a, const arrow::Schema& b) {
  return &a == &b || arrow::equal_schemas(a, b, /*with_metadata=*/true);
}

}  // namespace

void process_batch(const CompiledPlan& plan, const arrow::RecordBatch& batch, uint64_t row_offset,
                   BatchContext& context) {
  FindingsSink& sink = *context.sink;
  if (context.fingerprint != nullptr) fingerprint_batch_v2(*context.fingerprint, batch);
  // Two indices are in play: k selects the kernel's counter and its store, while kernel.index
  // selects the column in the batch. They differ as soon as some schema column has no kernel.
  for (size_t k = 0; k < plan.column_kernels.size(); ++k) {
    const ColumnKernel& kernel = plan.column_kernels[k];
    const arrow::ArrayView column = batch.column(static_cast<int64_t>(kernel.index));
    // Nulls are not counted as evaluated: a column of 100 slots with 7 nulls adds 93.
    sink.add_evaluated(k, static_cast<uint64_t>(column.length() - column.null_count()));
    std::optional<ExactStore>& store = (*context.unique_stores)[k];
    // A `unique` nested column fails at a value holding a type without an encoding: name the column.
    naming_column(kernel.field->name,
                  [&] { run_column_kernel(kernel, column, row_offset, sink, store ? &*store : nullptr); });
    // The sink remembers a refused reservation instead of throwing it, so it is tested after each
    // column; otherwise the remaining kernels would run before the failure surfaced.
    throw_latched_error(sink);
  }
  if (!plan.row_rules.empty()) {
    // Rules get the views of all columns, placed by schema position. They are built once per batch
    // and shared by all rules, and not at all when the plan has no row rules.
    std::vector<arrow::ArrayView> columns;
    columns.reserve(static_cast<size_t>(batch.num_columns()));
    for (int64_t c = 0; c < batch.num_columns(); ++c) columns.push_back(batch.column(c));
    for (const CompiledRowRule& rule : plan.row_rules) {
      // Only an assertion can meet a value of a type it cannot test; comparisons are settled by the compile.
      if (const auto* conditional = std::get_if<ConditionalRowRule>(&rule.body)) {
        naming_column(conditional->field->name, [&] { run_row_rule(rule, columns, row_offset, sink); });
      } else {
        run_row_rule(rule, columns, row_offset, sink);
      }
      throw_latched_error(sink);
    }
  }
  update_dataset_state(*context.dataset_state, batch, row_offset, sink);
  throw_latched_error(sink);
  if (context.reference_states != nullptr) {
    collect_reference_keys(*context.reference_states, batch, row_offset, sink);
    throw_latched_error(sink);
  }
}

uint64_t validate_batches(arrow::StreamReader& reader, const CompiledPlan& plan, const CancelFlag& cancel,
                          BatchContext& context) {
  uint64_t row_offset = 0;
  for (;;) {
    const std::optional<arrow::RecordBatch> batch = next_batch_unless_cancelled(reader, cancel);
    if (!batch) return row_offset;
    // Tested for each batch before any work on it, because the kernels fetch columns by their
    // position in the compiled schema.
    if (!same_schema(batch->schema(), *plan.schema))
      throw EngineError::schema_mismatch("record batch schema changed after contract compilation");
    process_batch(plan, *batch, row_offset, context);
    // Batches of 100 and 50 rows start at rows 0 and 100, and the loop returns 150. An empty batch
    // leaves the offset where it is.
    row_offset = saturating_add(row_offset, static_cast<uint64_t>(batch->num_rows()));
  }
}

RunResult run_validation(arrow::StreamReader reader, const CompiledPlan& plan, const RunOptions& options,
                         bool want_fingerprint, BoundDatasets bound) {
  const ResourceAccount account = root_account(options.limits);
  // The loop borrows the reader by reference; this function owns the reader, so it outlives the
  // call that runs the loop.
  const BatchLoop loop = [&](BatchContext& context) {
    return validate_batches(reader, plan, options.cancel, context);
  };
  return run_validation_on(account, *reader.schema(), loop, plan, options, want_fingerprint, std::move(bound));
}

RunResult run_validation_on(const ResourceAccount& account, const arrow::Schema& reader_schema,
                            const BatchLoop& batch_loop, const CompiledPlan& plan, const RunOptions& options,
                            bool want_fingerprint, BoundDatasets bound) {
  if (!same_schema(reader_schema, *plan.schema))
    throw EngineError::schema_mismatch("reader schema differs from the schema used to compile the contract");
  std::optional<FingerprintStateV2> fingerprint;
  if (want_fingerprint) fingerprint.emplace(start_fingerprint_v2(reader_schema));
  FindingsSink sink = new_findings_sink(account, plan.max_findings, plan.column_kernels.size());
  DatasetState dataset_state =
      build_dataset_state(plan, account, options.row_count_hint, options.cancel, options.keep_state_in_memory);
  UniqueStates unique = build_unique_states(plan.column_kernels, account, options.keep_state_in_memory,
                                            options.row_count_hint, options.cancel);
  // Counted before the stream is read, but compared only after the loop, when the total of checked
  // rows is known.
  const ReferenceRowCounts row_counts = count_reference_rows(plan.row_count_delta, bound, options.cancel);
  const ResourceLimits& limits = options.limits;
  ReferenceStates reference_states = build_reference_states(
      scan_reference_datasets(plan.references, bound, *plan.schema, account, limits.max_memory_bytes,
                              limits.max_temp_bytes, options.cancel),
      account, limits.max_memory_bytes, limits.max_temp_bytes, options.row_count_hint, options.cancel);

  // The context holds plain pointers to the locals above, so none of them may be moved or
  // destroyed until the batch loop has returned.
  BatchContext context;
  context.fingerprint = fingerprint ? &*fingerprint : nullptr;
  context.sink = &sink;
  context.unique_stores = &unique.stores;
  context.dataset_state = &dataset_state;
  context.reference_states = &reference_states;
  const uint64_t rows = batch_loop(context);

  // From here on the states are moved away one by one, which leaves the context's pointers unfit
  // for further batches. The order of the phases is also the order in which their findings reach
  // the sink.
  const UniqueTotals unique_totals = finish_unique_states(plan.column_kernels, std::move(unique), sink);
  uint64_t spill_bytes = unique_totals.spill_bytes;
  uint64_t exact_runs = unique_totals.exact_runs;
  ReferenceOutcome reference_outcome = evaluate_references(std::move(reference_states), sink.cap(), sink);
  spill_bytes = saturating_add(spill_bytes, reference_outcome.spill_bytes);
  exact_runs = saturating_add(exact_runs, reference_outcome.exact_runs);
  std::vector<ReferenceResult> references = std::move(reference_outcome.results);
  evaluate_row_count_deltas(plan.row_count_delta, rows, row_counts, sink);
  const DatasetTotals dataset_totals = evaluate_dataset_state(std::move(dataset_state), rows, sink);
  spill_bytes = saturating_add(spill_bytes, dataset_totals.spill_bytes);
  exact_runs = saturating_add(exact_runs, dataset_totals.exact_runs);
  // Last test before the sink is moved into the report: a refusal latched while the closing phases
  // ran must fail the run, not yield a report.
  throw_latched_error(sink);

  RunResult result{build_validation_report(plan, options.limits, account, std::move(sink), rows, spill_bytes,
                                           exact_runs, std::move(references)),
                   std::nullopt};
  // Closed only once the report exists, so a digest failure ends the run before this step.
  if (fingerprint) result.fingerprint = finish_fingerprint_v2(std::move(*fingerprint));
  return result;
}

}  // namespace qv
