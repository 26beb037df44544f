#include "diff/partitioned_diff.h"

#include <cstring>
#include <memory>

#include "base/byte_order.h"
#include "base/copy_bytes.h"
#include "base/error.h"
#include "diff/partition_file.h"
#include "diff/row_groups.h"
#include "hash/blake3_short.h"
#include "json/canonical.h"

namespace qv {
namespace {

constexpr std::string_view kSchemaDigestTag = tag_with_nul("quorvalent:diff-schema:v2");

uint64_t add_record_length(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  if (sum < a) throw corrupt_data_error("Diff record length overflowed");
  return sum;
}

// The body of a record: key, display key, row digest, value count and the packed values, written at `out`.
void write_body(const EncodedDiffRow& row, char* out) {
  const uint64_t key_length = row.key.size();
  const uint64_t display_length = row.display.size();
  const uint32_t count = static_cast<uint32_t>(row.value_count);
  std::memcpy(out, &key_length, 8);
  std::memcpy(out + 8, row.key.data(), key_length);
  out += 8 + key_length;
  std::memcpy(out, &display_length, 8);
  std::memcpy(out + 8, row.display.data(), display_length);
  out += 8 + display_length;
  std::memcpy(out, row.digest.data(), row.digest.size());
  std::memcpy(out + 32, &count, 4);
  std::memcpy(out + 36, row.values.data(), row.values.size());
}

// The digests a group of rows needs, hashed side by side: each row's digest, from the digest input the encoder
// wrote beside its values, and the hash of its key bytes (whose first byte picks the partition).
class GroupDigests {
 public:
  RowDigestInputs inputs;

  void compute(RowGroup& group) {
    const size_t n = group.size;
    size_t key_offsets[kGroupRows];
    size_t end = 0;
    for (size_t i = 0; i < n; ++i) {
      key_offsets[i] = end;
      end += short_message_slot_bytes(group.rows[i].key.size());
    }
    if (keys_.size() < end) keys_.resize(end);
    const uint8_t* messages[2 * kGroupRows] = {};
    uint32_t sizes[2 * kGroupRows] = {};
    size_t count = 0;
    // Inputs longer than one chunk are hashed on their own; the rest go to the lanes together.
    Digest32* targets[2 * kGroupRows];
    const auto add = [&](const char* message, size_t size, Digest32& target) {
      if (size > kShortMessageMax) {
        target = blake3_digest(std::string_view(message, size));
        return;
      }
      messages[count] = reinterpret_cast<const uint8_t*>(message);
      sizes[count] = static_cast<uint32_t>(size);
      targets[count++] = &target;
    };
    for (size_t i = 0; i < n; ++i) {
      const std::string& key = group.rows[i].key;
      char* slot = keys_.data() + key_offsets[i];
      // The key's last block is zeroed first, so that what the key leaves of it reads as zeros.
      std::memset(slot + short_message_slot_bytes(key.size()) - 64, 0, 64);
      copy_value_bytes(reinterpret_cast<uint8_t*>(slot), reinterpret_cast<const uint8_t*>(key.data()), key.size());
      add(inputs.bytes.data() + inputs.offsets[i], inputs.sizes[i], group.rows[i].digest);
      add(slot, key.size(), key_digests_[i]);
    }
    Digest32 digests[2 * kGroupRows];
    blake3_short_digests(messages, sizes, count, digests[0].data());
    for (size_t j = 0; j < count; ++j) *targets[j] = digests[j];
    // Long keys do not keep their slots beyond their group.
    if (keys_.size() > kGroupBytes) keys_ = std::string();
  }
  uint32_t partition_of(size_t row) const { return key_digests_[row][0] & (kDiffPartitions - 1); }

 private:
  std::string keys_;  //!< the key bytes of the group, each in a slot of whole blocks
  Digest32 key_digests_[kGroupRows];
};

}  // namespace

Digest32 diff_schema_digest(const std::vector<DiffColumn>& columns) {
  std::string input(kSchemaDigestTag);
  for (const DiffColumn& column : columns) {
    append_u64(input, column.name.size());
    input += column.name;
    append_u64(input, column.type_text.size());
    input += column.type_text;
    input.push_back(column.nullable ? '\x01' : '\0');
  }
  return blake3_digest(input);
}

uint32_t diff_partition_of(std::string_view key) { return blake3_digest(key)[0] & (kDiffPartitions - 1); }

PartitionedDiffSide partition_diff_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                        const std::string& directory, const char* label, const ResourceAccount& root,
                                        ChunkedReservation& temp_budget, const CancelFlag& cancel) {
  const arrow::Schema& schema = *reader.schema();
  std::vector<size_t> key_positions = resolve_diff_key_columns(keys, schema);
  PartitionedDiffSide side;
  side.columns = diff_columns(schema);
  side.schema_digest = diff_schema_digest(side.columns);
  for (uint32_t i = 0; i < kDiffPartitions; ++i) {
    side.files.push_back(directory + "/" + label + "-" + std::to_string(i) + ".qvpart");
  }
  charge_temp_storage(temp_budget, kDiffPartitions * kPartitionHeaderBytes);
  Reservation writers_memory = reserve_bytes(root, kPartitionWritersMemory, ResourceKind::Memory);
  std::vector<std::unique_ptr<PartitionWriter>> writers;
  writers.reserve(kDiffPartitions);
  for (const std::string& path : side.files) {
    writers.push_back(std::make_unique<PartitionWriter>(path, side.schema_digest));
  }
  const uint64_t max_record_bytes = std::min(root.limits().max_memory_bytes, kMaxDiffRecordBytes);

  DiffRowEncoder encoder(schema, std::move(key_positions));
  auto digests = std::make_unique<GroupDigests>();
  const auto spill_row = [&](const EncodedDiffRow& row, PartitionWriter& writer) {
    uint64_t body = add_record_length(8 + 8 + 32 + 4, row.key.size());
    body = add_record_length(body, row.display.size());
    body = add_record_length(body, row.values.size());
    if (body > max_record_bytes) {
      throw EngineError::resource_limit("diff partition record bytes", body, 0, max_record_bytes);
    }
    // The scratch is charged as the record bytes require; it is only filled for a record that does not fit in
    // what is left of the writer's stage.
    if (writer.scratch_capacity < body) {
      writer.scratch_reservations.push_back(reserve_bytes(root, body - writer.scratch_capacity, ResourceKind::Memory));
      writer.scratch_capacity = body;
    }
    if (row.value_count > UINT32_MAX) throw corrupt_data_error("Diff row has more than u32 columns");
    charge_temp_storage(temp_budget, 8 + body);
    if (char* at = writer.stage_body(body)) {
      write_body(row, at);
      writer.commit_staged(body);
    } else {
      writer.scratch.resize(static_cast<size_t>(body));
      write_body(row, writer.scratch.data());
      writer.append(writer.scratch);
    }
    if (side.rows == UINT64_MAX) throw corrupt_data_error("Diff row count overflowed");
    ++side.rows;
  };
  read_row_groups(
      reader, encoder, "record batch schema changed during diff partitioning", cancel, &digests->inputs,
      [](const EncodedDiffRow&, size_t) {},
      [&](RowGroup& group) {
        digests->compute(group);
        for (size_t i = 0; i < group.size; ++i) spill_row(group.rows[i], *writers[digests->partition_of(i)]);
      });
  for (auto& writer : writers) writer->finish();
  return side;
}

}  // namespace qv
