// Evidence of a partitioned run: one sealed record per partition and the manifest "quorvalent.partition-manifest.v1"
// that lists them with the run's result digest, its limits and a root digest over all of it.
//
// A record binds one partition's V2 fingerprint and row count to the schema, contract and plan of the run; its
// result digest "qv-partition-result-v1:" is taken over the seven members {index, rows, fingerprint_version,
// fingerprint_digest, schema_digest, contract_source_digest, compiled_plan_digest}. The root digest
// "qv-partition-root-v1:" is taken over the manifest document without `root_digest`. Both are canonical JSON under
// their own domain tags, so numbers above 2^53 enter them rounded while the document keeps the exact integer.
//
// Nothing reads a manifest back; build_partition_manifest is the one place its invariants are checked. Pure
// functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/resource.h"
#include "encoding/dataset_fingerprint.h"
#include "json/value.h"

namespace qv {

struct PartitionEvidence {
  uint64_t index = 0;
  std::string schema_digest;
  std::string contract_source_digest;
  std::string compiled_plan_digest;
  uint64_t rows = 0;
  FingerprintVersion fingerprint_version = FingerprintVersion::V2;
  Digest32 fingerprint_digest{};
  std::string result_digest;
  bool operator==(const PartitionEvidence&) const = default;
};

struct PartitionManifest {
  std::vector<PartitionEvidence> partitions;
  std::string global_result_digest;
  ResourceLimits resources;
  std::string root_digest;
};

inline constexpr std::string_view kPartitionManifestSchema = "quorvalent.partition-manifest.v1";

//! The record of partition `index` from the fingerprint in `slot`, which is taken out and leaves the slot empty.
//! An empty slot is CorruptData "partition fingerprint {index} was not finalized".
PartitionEvidence digest_partition_result(uint64_t index, std::optional<DatasetFingerprint>& slot,
                                          const std::string& schema_digest, const std::string& contract_source_digest,
                                          const std::string& compiled_plan_digest);

//! Checks the records (at least one; index equal to position; V2; every digest text well formed; schema, contract
//! and plan those of record 0) and the global result digest, then computes the root digest. The first failure is
//! InvalidReceipt with its own message.
PartitionManifest build_partition_manifest(std::vector<PartitionEvidence> partitions,
                                           std::string global_result_digest, const ResourceLimits& resources);

//! The manifest document: schema, partitions, global_result_digest, resources, root_digest.
JsonValue manifest_to_value(const PartitionManifest& manifest);

}  // namespace qv
