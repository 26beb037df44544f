// The partitioned strategy of the diff: each side is streamed once into 64 hash-partitioned files, then
// partition i of `before` is merged with partition i of `after`, for i from 0 to 63.
//
// A row's partition is the low six bits of the first byte of BLAKE3 over its key bytes, so equal keys meet in
// the same partition and a repeated key always falls into one partition, where the merge finds it. Memory while
// spilling is bounded by the 64 writers (589824 bytes, reserved up front) and their record buffers (charged as
// they grow); a record body may not exceed max_record_bytes (the smaller of max_memory_bytes and 64 MiB).
// NOTE: what the writers really hold is more than they reserve, a fixed 64 x 72 KiB (a 64 KiB stage and an
// 8 KiB file buffer each, about 4.6 MiB), as before the stages came. Rows are built and hashed a group at a
// time (row_groups.h). Temporary storage is charged to the call's budget: 92 bytes of header per file and
// 8 + body length per record. The merge (partition_merge.h) then holds one `before` partition in memory and of
// `after` only the keys; only the removed records are sorted.
//
// Events reach the sink partition by partition: within a partition the added and changed rows in the order the
// `after` stream gave them, then the removed rows in ascending key-byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow/stream_reader.h"
#include "base/cancel.h"
#include "base/resource.h"
#include "diff/diff_row.h"
#include "diff/partition_file.h"
#include "hash/blake3.h"

namespace qv {

inline constexpr uint32_t kDiffPartitions = 64;
//! The memory of a side's 64 partition writers, reserved while the side is spilled.
inline constexpr uint64_t kPartitionWritersMemory = 589824;
inline constexpr uint64_t kMaxDiffRecordBytes = 67108864;

//! BLAKE3 over "quorvalent:diff-schema:v2" with its NUL, then per column the u64 length and bytes of the name
//! and of the type text, and one byte 1 (nullable) or 0.
Digest32 diff_schema_digest(const std::vector<DiffColumn>& columns);

//! The partition of a row: BLAKE3(key bytes)[0] & 63.
uint32_t diff_partition_of(std::string_view key);

struct PartitionedDiffSide {
  std::vector<DiffColumn> columns;
  Digest32 schema_digest{};
  std::vector<std::string> files;  //!< the 64 finished files, in partition order
  uint64_t rows = 0;
};

//! Spills one side into `directory` as "{label}-{i}.qvpart".
PartitionedDiffSide partition_diff_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                        const std::string& directory, const char* label, const ResourceAccount& root,
                                        ChunkedReservation& temp_budget, const CancelFlag& cancel);

}  // namespace qv
