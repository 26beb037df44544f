/*
 * Seals finished fingerprints into partition records and the records into a manifest, with two
 * levels of digest. digest_partition_result hashes one partition's identity into its
 * `result_digest`; root_value then sets the records, with those digests, beside the global result
 * digest and the limits, and the hash of that value is the root. A change in one partition
 * therefore shows in its own digest and in the root. manifest_to_value calls root_value again, so
 * the written document is what the root covers plus the root itself.
 */
#include "evidence/partition_manifest.h"

#include <utility>

#include "base/error.h"
#include "evidence/evidence.h"
#include "evidence/report_digests.h"
#include "json/canonical.h"

namespace qv {
namespace {

// Records and manifests have separate tags, so the same canonical bytes could not pass for both.
// The first text is the visible prefix of the digest, the second goes into the hash.
constexpr DigestDomain kPartitionResultDigest{"qv-partition-result-v1:",
                                              tag_with_nul("quorvalent:partition-result:v1")};
constexpr DigestDomain kPartitionRootDigest{"qv-partition-root-v1:", tag_with_nul("quorvalent:partition-manifest:v1")};

// The seven members a record's result digest covers: everything but the digest itself.
JsonValue partition_result_value(const PartitionEvidence& record) {
  JsonValue value = JsonValue::object();
  value.set("index", JsonValue::number(record.index));
  value.set("rows", JsonValue::number(record.rows));
  // Shares the helpers of the evidence document, so a fingerprint looks the same in both; changing
  // them changes these digests as well.
  put_fingerprint_version(value, record.fingerprint_version);
  put_fingerprint_digest(value, record.fingerprint_digest);
  value.set("schema_digest", JsonValue::string(record.schema_digest));
  value.set("contract_source_digest", JsonValue::string(record.contract_source_digest));
  value.set("compiled_plan_digest", JsonValue::string(record.compiled_plan_digest));
  return value;
}

// The manifest document without `root_digest`: the value the root digest covers.
JsonValue root_value(const std::vector<PartitionEvidence>& partitions, const std::string& global_result_digest,
                     const ResourceLimits& resources) {
  JsonValue records = JsonValue::array();
  records.reserve(partitions.size());
  for (const PartitionEvidence& record : partitions) {
    JsonValue value = partition_result_value(record);
    // Added here and not in partition_result_value, because that value is the input of this very
    // digest.
    value.set("result_digest", JsonValue::string(record.result_digest));
    records.push_back(std::move(value));
  }
  JsonValue document = JsonValue::object();
  document.set("schema", JsonValue::string(std::string(kPartitionManifestSchema)));
  document.set("partitions", std::move(records));
  document.set("global_result_digest", JsonValue::string(global_result_digest));
  // The limits are under the root too: two runs with equal partitions and results but a different
  // max_samples get different root digests.
  put_resource_limits(document, resources);
  return document;
}

[[noreturn]] void refuse(const char* message) { throw EngineError::invalid_receipt(message); }

void check_record(const PartitionEvidence& record, uint64_t position, const PartitionEvidence& first) {
  // One comparison covers three faults: indices 0, 2 (a gap), 0, 0 (a duplicate) and 1, 0 (wrong
  // order) all fail at the first position that does not match.
  if (record.index != position) refuse("Partition indices must be contiguous, unique, and logically ordered");
  if (record.fingerprint_version != FingerprintVersion::V2) refuse("Partition evidence requires V2 fingerprints");
  check_digest_text(record.schema_digest, "qv-schema-v1:", "partition schema");
  check_digest_text_either(record.contract_source_digest, "qv-contract-v1:", "qv-contract-v2:",
                           "partition contract source");
  check_digest_text_either(record.compiled_plan_digest, "qv-plan-v1:", "qv-plan-v2:", "partition compiled plan");
  // Checks the form of the text only; the digest is not recomputed from the record's other
  // members.
  check_digest_text(record.result_digest, kPartitionResultDigest.prefix, "partition result");
  // Comparing each record with the first is enough to make all of them agree. The first one is
  // compared with itself and passes.
  if (record.schema_digest != first.schema_digest || record.contract_source_digest != first.contract_source_digest ||
      record.compiled_plan_digest != first.compiled_plan_digest) {
    refuse("Every partition must bind the same schema, contract, and compiled plan");
  }
}

}  // namespace

PartitionEvidence digest_partition_result(uint64_t index, std::optional<DatasetFingerprint>& slot,
                                          const std::string& schema_digest, const std::string& contract_source_digest,
                                          const std::string& compiled_plan_digest) {
  if (!slot.has_value()) {
    throw EngineError::corrupt_data("partition fingerprint " + std::to_string(index) + " was not finalized");
  }
  // Copied out before the slot is emptied, as the value is needed below. Emptying it makes each
  // fingerprint usable once: a second call on the same slot ends in the "was not finalized" error.
  const DatasetFingerprint fingerprint = *slot;
  slot.reset();
  PartitionEvidence record;
  record.index = index;
  record.schema_digest = schema_digest;
  record.contract_source_digest = contract_source_digest;
  record.compiled_plan_digest = compiled_plan_digest;
  record.rows = fingerprint.rows;
  record.fingerprint_version = fingerprint.version;
  record.fingerprint_digest = fingerprint.digest;
  // Has to stay last, since it hashes the seven members set above; one assigned later would not be
  // covered.
  record.result_digest = digest_canonical_json(kPartitionResultDigest, partition_result_value(record));
  return record;
}

PartitionManifest build_partition_manifest(std::vector<PartitionEvidence> partitions,
                                           std::string global_result_digest, const ResourceLimits& resources) {
  // Must come first: partitions.front() below is undefined on an empty vector.
  if (partitions.empty()) refuse("Partition manifest must contain at least one partition");
  check_digest_text(global_result_digest, kResultDigest.prefix, "global partition result");
  for (size_t p = 0; p < partitions.size(); ++p) check_record(partitions[p], p, partitions.front());
  PartitionManifest manifest;
  // Computed before the two moves below, which would leave root_value with emptied inputs.
  manifest.root_digest =
      digest_canonical_json(kPartitionRootDigest, root_value(partitions, global_result_digest, resources));
  manifest.partitions = std::move(partitions);
  manifest.global_result_digest = std::move(global_result_digest);
  manifest.resources = resources;
  return manifest;
}

JsonValue manifest_to_value(const PartitionManifest& manifest) {
  JsonValue document = root_value(manifest.partitions, manifest.global_result_digest, manifest.resources);
  // Writes the stored root digest without recomputing it, so a manifest whose fields were changed
  // after building would carry a root that no longer fits.
  document.set("root_digest", JsonValue::string(manifest.root_digest));
  return document;
}

}  // namespace qv
