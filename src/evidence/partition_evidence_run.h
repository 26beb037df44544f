// The partitioned check with evidence: the partitions validated as one chained run on the calling thread, each
// partition's V2 fingerprint folded in as its batches pass, then one sealed record per partition and the
// manifest over them (partition_manifest.h).
//
// Unlike the plain partitioned check there is only the chained strategy, whatever the plan and whatever `threads`
// says: the fingerprints need every batch in partition order, and one fingerprint state lives at a time. A batch
// is folded into its partition's fingerprint before the run looks at it, so a batch of another schema fails as
// the Arrow error "External error: Schemas differ; record batch schema changed during V2 fingerprinting" rather
// than with the run's own schema check. Runs on the calling thread only; starts no thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/stream_reader.h"
#include "base/cancel.h"
#include "encoding/dataset_fingerprint.h"
#include "encoding/fingerprint_v2.h"
#include "execution/bound_datasets.h"
#include "execution/validation_run.h"
#include "json/value.h"
#include "plan/compiled_plan.h"

namespace qv {

//! One slot per partition, filled when that partition ends and emptied again when its record is built.
struct FingerprintSlots {
  std::mutex lock;
  std::vector<std::optional<DatasetFingerprint>> slots;
};

//! The partitions as one source of batches, each batch folded into its partition's fingerprint first.
class FingerprintedPartitions {
 public:
  //! `first` is the started state of partition 0; the later ones are started from `schema`. `slots` holds one
  //! slot per partition.
  FingerprintedPartitions(std::vector<arrow::StreamReader> partitions, FingerprintStateV2 first,
                          SchemaRef schema, std::shared_ptr<FingerprintSlots> slots);
  //! The next batch, or nothing once every partition has ended. A batch that cannot be folded is released and
  //! fails as Arrow "External error: " and the fingerprint error's text. The flag is tested when a batch or a
  //! read error arrives (a set flag wins over either error), not when a partition ends.
  std::optional<arrow::RecordBatch> next(const CancelFlag& cancel);

 private:
  std::deque<arrow::StreamReader> partitions_;
  std::optional<FingerprintStateV2> active_fingerprint_;  //!< present exactly while a partition is left
  SchemaRef schema_;
  std::shared_ptr<FingerprintSlots> slots_;
  uint64_t active_index_ = 0;
};

//! The batch loop over the fingerprinted partitions, with one absolute row offset across them. Returns the
//! rows of all partitions (saturating).
uint64_t validate_partition_batches(FingerprintedPartitions& partitions, const CompiledPlan& plan,
                                    const CancelFlag& cancel, BatchContext& context);

//! The whole check once the plan was compiled against partition 0's schema: {manifest, report}, the report in
//! its JSON form with `contract_source_digest`. Takes ownership of the readers and the bound datasets.
JsonValue check_partitions_with_evidence(std::vector<arrow::StreamReader> partitions, const CompiledPlan& plan,
                                         const RunOptions& options, BoundDatasets bound,
                                         const std::string& contract_source_digest);

}  // namespace qv
