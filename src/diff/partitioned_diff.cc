/*
 * Encodes the rows of one side and appends each record to one of 64 runs, chosen by a hash of its
 * key bytes. The layout and schema digest come first, because the encoder needs the layout and
 * each run is bound to the digest. Rows then pass a group at a time: hash the keys, check the
 * record's size, append. Both sides must use the same hash and mask, or equal keys would land in
 * partitions that are not merged with each other.
 */
#include "diff/partitioned_diff.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/byte_order.h"
#include "base/error.h"
#include "diff/row_groups.h"
#include "hash/blake3_short.h"
#include "json/canonical.h"

namespace qv {
namespace {

constexpr std::string_view kSchemaDigestTag = tag_with_nul("quorvalent:diff-schema:v2");

// The partitions of a group's rows, from the BLAKE3 of their key bytes hashed side by side.
void partitions_of(const RowGroup& group, uint32_t* out) {
  // Short keys are gathered for one batch hash and longer ones hashed alone. short_rows maps batch
  // places back to rows: if only row 1 of three is long, it holds 0 and 2, so digest 1 sets
  // out[2].
  size_t short_count = 0;
  const uint8_t* short_messages[kGroupRows];
  uint32_t short_sizes[kGroupRows];
  size_t short_rows[kGroupRows];
  for (size_t i = 0; i < group.size; ++i) {
    if (group.key_size[i] > kShortMessageMax) {
      out[i] = blake3_digest(group.key_bytes_of(i))[0] & (kDiffPartitions - 1);
      continue;
    }
    short_messages[short_count] = reinterpret_cast<const uint8_t*>(group.key_bytes.data() + group.key_at[i]);
    short_sizes[short_count] = static_cast<uint32_t>(group.key_size[i]);
    short_rows[short_count++] = i;
  }
  Digest32 digests[kGroupRows];
  blake3_short_digests(short_messages, short_sizes, short_count, digests[0].data());
  for (size_t j = 0; j < short_count; ++j) out[short_rows[j]] = digests[j][0] & (kDiffPartitions - 1);
}

}  // namespace

Digest32 diff_schema_digest(const std::vector<DiffColumn>& columns) {
  std::string input(kSchemaDigestTag);
  for (const DiffColumn& column : columns) {
    // Without the lengths, a name "ab" with type "c" would digest like "a" with "bc".
    append_u64(input, column.name.size());
    input += column.name;
    append_u64(input, column.type_text.size());
    input += column.type_text;
    input.push_back(column.nullable ? '\x01' : '\0');
  }
  return blake3_digest(input);
}

uint32_t diff_partition_of(std::string_view key_bytes) {
  return blake3_digest(key_bytes)[0] & (kDiffPartitions - 1);
}

uint64_t max_diff_record_bytes(const ResourceLimits& limits) {
  return std::min(limits.max_memory_bytes, kMaxDiffRecordBytes);
}

PartitionedDiffSide partition_diff_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                        const char* label, SpillContext& context, const CancelFlag& cancel) {
  const arrow::Schema& schema = *reader.schema();
  PartitionedDiffSide side;
  side.layout = std::make_unique<DiffRowLayout>(schema, resolve_diff_key_columns(keys, schema));
  side.columns = diff_columns(schema);
  side.schema_digest = diff_schema_digest(side.columns);
  for (uint32_t i = 0; i < kDiffPartitions; ++i) {
    // Runs are held by pointer because the context keeps each one's address and a RecordRun cannot
    // be moved.
    side.partitions.push_back(std::make_unique<RecordRun>(
        context, std::string(label) + "-" + std::to_string(i) + ".qvpart", side.schema_digest));
  }
  const uint64_t max_record_bytes = max_diff_record_bytes(context.account().limits());
  DiffRowEncoder encoder(schema, *side.layout);
  read_row_groups(reader, encoder, "record batch schema changed during diff partitioning", cancel, true,
                  [&](const RowGroup& group) {
                    uint32_t partitions[kGroupRows];
                    partitions_of(group, partitions);
                    for (size_t i = 0; i < group.size; ++i) {
                      const std::string_view record = group.record(i);
                      if (record.size() > max_record_bytes) {
                        throw EngineError::resource_limit("diff partition record bytes", record.size(), 0,
                                                          max_record_bytes);
                      }
                      side.partitions[partitions[i]]->append(record, group.key_size[i]);
                      if (side.rows == UINT64_MAX) throw corrupt_data_error("Diff row count overflowed");
                      ++side.rows;
                    }
                  });
  // A spill may have failed after the last reservation made through the context, so its failure is
  // raised before the side is returned.
  context.rethrow_failure();
  return side;
}

}  // namespace qv
