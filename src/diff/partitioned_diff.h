// The partitioned strategy of the diff: each side is streamed once into 64 hash partitions, then partition i of
// `before` is merged with partition i of `after`, for i from 0 to 63.
//
// A row's partition is the low six bits of the first byte of BLAKE3 over its key bytes, so equal keys meet in
// the same partition and a repeated key always falls into one partition, where the merge finds it. The
// partitions are RecordRuns (record_run.h): they hold their records in memory while the call's account grants
// it, and the partition holding the most writes itself to its file when memory is refused, so a diff that fits
// its budget writes no file. A record may not exceed max_record_bytes (the smaller of max_memory_bytes and
// 64 MiB). Rows are built and their keys hashed a group at a time (row_groups.h).
//
// Events reach the sink partition by partition (partition_merge.h): within a partition the added and changed
// rows in the order the `after` stream gave them, then the removed rows in ascending key-byte order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrow/stream_reader.h"
#include "base/cancel.h"
#include "diff/diff_row.h"
#include "diff/record_run.h"
#include "hash/blake3.h"

namespace qv {

inline constexpr unsigned kDiffPartitionBits = 6;
inline constexpr uint32_t kDiffPartitions = 1u << kDiffPartitionBits;
inline constexpr uint64_t kMaxDiffRecordBytes = 67108864;

//! BLAKE3 over "quorvalent:diff-schema:v2" with its NUL, then per column the u64 length and bytes of the name
//! and of the type text, and one byte 1 (nullable) or 0.
Digest32 diff_schema_digest(const std::vector<DiffColumn>& columns);

//! The partition of a row: BLAKE3(key bytes)[0] & 63.
uint32_t diff_partition_of(std::string_view key_bytes);

//! The largest record of a diff under these limits: the smaller of max_memory_bytes and 64 MiB.
uint64_t max_diff_record_bytes(const ResourceLimits& limits);

struct PartitionedDiffSide {
  std::vector<DiffColumn> columns;
  std::unique_ptr<DiffRowLayout> layout;
  Digest32 schema_digest{};
  std::vector<std::unique_ptr<RecordRun>> partitions;  //!< kDiffPartitions, in partition order
  uint64_t rows = 0;
};

//! Reads one side into its partitions, whose files are named after `label` ("before" or "after").
PartitionedDiffSide partition_diff_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                        const char* label, SpillContext& context, const CancelFlag& cancel);

}  // namespace qv
