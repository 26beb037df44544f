/*
 * Validates several partitions as one stream while fingerprinting each, and returns the report
 * with a manifest that seals one record per partition. Batches are pulled through
 * FingerprintedPartitions::next, which folds them into the current partition's state, and go on to
 * the validation run; each finished fingerprint lands in the shared slots. The slots are turned
 * into records only after the run has returned, so the loop must have drained every partition by
 * then: an empty slot fails as corrupt data.
 */
#include "evidence/partition_evidence_run.h"

#include <utility>

#include "base/error.h"
#include "base/resource.h"
#include "evidence/partition_manifest.h"
#include "evidence/report_digests.h"
#include "execution/partitioned_run.h"
#include "execution/validation_report.h"

namespace qv {
namespace {

// Every slot's record in index order, sealed with the run's schema, contract and plan. The slots are emptied.
std::vector<PartitionEvidence> partition_records(FingerprintSlots& slots, const ValidationReport& report,
                                                 const std::string& contract_source_digest) {
  // Held for the whole loop, because reading a slot also empties it.
  const std::lock_guard<std::mutex> guard(slots.lock);
  std::vector<PartitionEvidence> records;
  records.reserve(slots.slots.size());
  for (size_t i = 0; i < slots.slots.size(); ++i) {
    // The slot position becomes the record's index, which the manifest later requires to run 0, 1,
    // 2 without gaps.
    records.push_back(digest_partition_result(i, slots.slots[i], report.schema_digest, contract_source_digest,
                                              report.compiled_plan_digest));
  }
  return records;
}

}  // namespace

FingerprintedPartitions::FingerprintedPartitions(std::vector<arrow::StreamReader> partitions,
                                                 FingerprintStateV2 first, SchemaRef schema,
                                                 std::shared_ptr<FingerprintSlots> slots)
    : schema_(std::move(schema)), slots_(std::move(slots)) {
  for (arrow::StreamReader& reader : partitions) partitions_.push_back(std::move(reader));
  // With no partitions the started state is dropped, and next() returns nothing at once.
  if (!partitions_.empty()) active_fingerprint_.emplace(std::move(first));
}

std::optional<arrow::RecordBatch> FingerprintedPartitions::next(const CancelFlag& cancel) {
  // Goes round again when a partition ends, so the caller sees no boundary. Partitions of 2, 0 and
  // 1 batches give three batches in a row, and slot 1 still receives a fingerprint, one over no
  // rows.
  while (!partitions_.empty()) {
    // A set flag is seen before the batch is folded: a batch that would not fold still ends as Cancelled.
    std::optional<arrow::RecordBatch> batch = next_batch_unless_cancelled(partitions_.front(), cancel);
    if (batch) {
      try {
        fingerprint_batch_v2(*active_fingerprint_, *batch);
      } catch (const EngineError& error) {
        throw EngineError::arrow("External error: " + error_message(error));
      }
      return batch;
    }
    DatasetFingerprint finished = finish_fingerprint_v2(std::move(*active_fingerprint_));
    // The state was moved from on the line above, so it is cleared here; a new one is started
    // below only if a partition is left.
    active_fingerprint_.reset();
    {
      const std::lock_guard<std::mutex> guard(slots_->lock);
      // Uses active_index_ before it advances. The checked access throws if there are fewer slots
      // than partitions.
      slots_->slots.at(active_index_) = std::move(finished);
    }
    // Removing the reader and advancing the index belong together: the front reader must be the
    // partition that active_index_ names.
    partitions_.pop_front();
    ++active_index_;
    // The same schema already started partition 0's state, so this does not fail.
    if (!partitions_.empty()) active_fingerprint_.emplace(start_fingerprint_v2(*schema_));
  }
  return std::nullopt;
}

uint64_t validate_partition_batches(FingerprintedPartitions& partitions, const CompiledPlan& plan,
                                    const CancelFlag& cancel, BatchContext& context) {
  // Not reset between partitions: if partition 0 has 100 rows, the first row of partition 1 is row
  // 100 of the run.
  uint64_t row_offset = 0;
  while (const std::optional<arrow::RecordBatch> batch = partitions.next(cancel))
    row_offset = validate_chained_batch(*batch, plan, row_offset, context);
  return row_offset;
}

JsonValue check_partitions_with_evidence(std::vector<arrow::StreamReader> partitions, const CompiledPlan& plan,
                                         const RunOptions& options, BoundDatasets bound,
                                         const std::string& contract_source_digest) {
  check_partition_schemas(partitions, plan);
  // Tested before any batch is read, so a malformed digest does not cost a full validation run
  // before the manifest would refuse it.
  if (!has_digest_form(contract_source_digest, "qv-contract-v1:") &&
      !has_digest_form(contract_source_digest, "qv-contract-v2:"))
    throw EngineError::invalid_receipt("Partition contract source digest is malformed");
  auto slots = std::make_shared<FingerprintSlots>();
  // Must come before the readers are moved into the source below, while the vector still tells how
  // many partitions there are.
  slots->slots.resize(partitions.size());
  // Refuses a column type without a V2 encoding before any batch is read, whether or not a rule names it.
  FingerprintStateV2 first = start_fingerprint_v2(*plan.schema);
  FingerprintedPartitions source(std::move(partitions), std::move(first), plan.schema, slots);

  const ResourceAccount account = root_account(options.limits);
  const BatchLoop loop = [&](BatchContext& context) {
    return validate_partition_batches(source, plan, options.cancel, context);
  };
  // The run is told not to fingerprint, as the source already does so per partition. It also has
  // to finish before the slots are read further down.
  const ValidationReport report =
      run_validation_on(account, *plan.schema, loop, plan, options, /*want_fingerprint=*/false, std::move(bound))
          .report;

  JsonValue report_value = report_to_value(report);
  // Taken from the report as the run produced it, before `contract_source_digest` is added.
  std::string global_result_digest = digest_validation_result(report_value);
  const PartitionManifest manifest = build_partition_manifest(
      partition_records(*slots, report, contract_source_digest), std::move(global_result_digest), options.limits);
  if (!report_value.is_object()) throw partition_report_not_object_error();
  report_value.set("contract_source_digest", JsonValue::string(contract_source_digest));
  JsonValue result = JsonValue::object();
  result.set("manifest", manifest_to_value(manifest));
  result.set("report", std::move(report_value));
  return result;
}

}  // namespace qv
