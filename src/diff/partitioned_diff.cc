#include "diff/partitioned_diff.h"

#include <memory>
#include <unordered_set>

#include "base/error.h"
#include "diff/key_order.h"
#include "diff/partition_file.h"
#include "encoding/byte_order.h"
#include "json/canonical.h"

namespace qv {
namespace {

constexpr std::string_view kSchemaDigestTag = tag_with_nul("quorvalent:diff-schema:v2");

uint64_t add_record_length(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  if (sum < a) throw corrupt_data_error("Diff record length overflowed");
  return sum;
}

// The body of a record: key, display key, row digest, value count and the packed values.
void build_body(const EncodedDiffRow& row, std::string& body) {
  body.clear();
  append_u64(body, row.key.size());
  body += row.key;
  append_u64(body, row.display.size());
  body += row.display;
  body.append(reinterpret_cast<const char*>(row.digest.data()), row.digest.size());
  const uint32_t count = static_cast<uint32_t>(row.value_count);
  body.append(reinterpret_cast<const char*>(&count), 4);
  body += row.values;
}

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
  EncodedDiffRow row;
  for (;;) {
    std::optional<arrow::RecordBatch> batch = reader.next();
    if (!batch) break;
    cancel.throw_if_set();
    if (batch->shared_schema() != reader.schema() && !arrow::equal_schemas(batch->schema(), schema, true)) {
      throw EngineError::schema_mismatch("record batch schema changed during diff partitioning");
    }
    encoder.set_batch(*batch);
    const int64_t batch_rows = batch->num_rows();
    for (int64_t r = 0; r < batch_rows; ++r) {
      encoder.encode(r, row);
      PartitionWriter& writer = *writers[diff_partition_of(row.key)];
      uint64_t body = add_record_length(8 + 8 + 32 + 4, row.key.size());
      body = add_record_length(body, row.display.size());
      body = add_record_length(body, row.values.size());
      if (body > max_record_bytes) {
        throw EngineError::resource_limit("diff partition record bytes", body, 0, max_record_bytes);
      }
      if (writer.scratch_capacity < body) {
        writer.scratch_reservations.push_back(reserve_bytes(root, body - writer.scratch_capacity, ResourceKind::Memory));
        writer.scratch.clear();
        writer.scratch.reserve(static_cast<size_t>(body));
        writer.scratch_capacity = body;
      }
      if (row.value_count > UINT32_MAX) throw corrupt_data_error("Diff row has more than u32 columns");
      build_body(row, writer.scratch);
      charge_temp_storage(temp_budget, 8 + body);
      writer.append(writer.scratch);
      if (side.rows == UINT64_MAX) throw corrupt_data_error("Diff row count overflowed");
      ++side.rows;
    }
  }
  for (auto& writer : writers) writer->finish();
  return side;
}

void merge_diff_partition(const std::string& before_path, const std::string& after_path,
                          const Digest32& schema_digest, uint64_t max_record_bytes, uint32_t max_columns,
                          const std::vector<std::string>& names, const ResourceAccount& root,
                          ChunkedReservation& temp_budget, DiffSink& sink, const CancelFlag& cancel) {
  const ResourceAccount account = child_account(root, root.limits().max_memory_bytes, 0);
  ChunkedReservation memory(account, ResourceKind::Memory);

  std::vector<PartitionRecord> before;
  {
    PartitionReader reader(before_path, schema_digest, max_record_bytes, max_columns);
    PartitionRecord record;
    while (reader.next(record)) {
      PackedValueCursor cursor(record.values);
      uint64_t present = 0;
      for (uint32_t i = 0; i < record.value_count; ++i) {
        if (std::optional<std::string_view> value = cursor.next()) present += value->size();
      }
      charge_diff_memory(memory, 192 + record.key.size() + record.display.size() + 24 * uint64_t{record.value_count} +
                                     present);
      before.push_back(std::move(record));
    }
  }
  const KeyOrder order = order_by_key(before.size(), [&](uint64_t i) { return std::string_view(before[i].key); });
  if (order.duplicate != UINT64_MAX) throw EngineError::duplicate_key(before[order.duplicate].display);
  std::vector<uint8_t> matched(before.size(), 0);
  auto find_before = [&](std::string_view key) -> int64_t {
    size_t low = 0;
    size_t high = order.order.size();
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      const int c = compare_key_bytes(before[order.order[mid]].key, key);
      if (c == 0) return static_cast<int64_t>(order.order[mid]);
      if (c < 0) low = mid + 1;
      else high = mid;
    }
    return -1;
  };

  {
    PartitionReader reader(after_path, schema_digest, max_record_bytes, max_columns);
    std::unordered_set<std::string> seen;
    PartitionRecord record;
    while (reader.next(record)) {
      charge_diff_memory(memory, 64 + record.key.size());
      if (!seen.insert(record.key).second) throw EngineError::duplicate_key(record.display);
      const int64_t found = find_before(record.key);
      if (found < 0) {
        sink.emit_added(std::move(record.display), temp_budget);
        continue;
      }
      const PartitionRecord& old = before[static_cast<size_t>(found)];
      matched[static_cast<size_t>(found)] = 1;
      if (old.digest == record.digest) continue;
      std::vector<std::string> columns;
      if (sink.column_names_visible()) {
        columns = changed_column_names(old.values, old.value_count, record.values, record.value_count, names);
      }
      sink.emit_changed(std::move(record.display), std::move(columns), temp_budget);
    }
  }
  for (uint64_t index : order.order) {
    cancel.throw_if_set();
    if (matched[index] == 0) sink.emit_removed(std::move(before[index].display), temp_budget);
  }
}

}  // namespace qv
