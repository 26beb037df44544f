#include "diff/partitioned_diff.h"

#include <cstring>
#include <memory>

#include "base/error.h"
#include "diff/in_memory_diff.h"
#include "diff/key_index.h"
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

// The charges of the merge's memory budget.
constexpr uint64_t kBeforeRecordOverhead = 192;
constexpr uint64_t kValueOverhead = 24;
constexpr uint64_t kAfterKeyOverhead = 64;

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
  RecordArena arena;

  // The before records in file order, each with its own value count (the reader bounds it by the column count
  // only) and digest; the index refuses a repeated key at the record that repeats it.
  std::vector<const StoredRow*> before;
  std::vector<uint32_t> value_counts;
  std::vector<Digest32> digests;
  KeyIndex index;
  const auto before_key = [&](uint64_t i) { return before[i]->key(); };
  {
    PartitionReader reader(before_path, schema_digest, max_record_bytes, max_columns);
    PartitionRecord record;
    while (reader.next(record)) {
      charge_diff_memory(memory, kBeforeRecordOverhead + record.key.size() + record.display.size() +
                                     kValueOverhead * uint64_t{record.value_count} + record.present_value_bytes);
      before.push_back(store_row(arena, record.key, record.display, record.values));
      value_counts.push_back(record.value_count);
      digests.push_back(record.digest);
      if (index.insert_unique(before.size() - 1, record.key, hash_key(record.key), before_key) != KeyIndex::kNone) {
        throw EngineError::duplicate_key(std::string(record.display));
      }
    }
  }

  // The after keys seen: a matched before entry, or an added key kept in `added`.
  std::vector<uint8_t> matched(before.size(), 0);
  RecordArena added_arena;
  std::vector<std::string_view> added_keys;
  KeyIndex added;
  const auto added_key = [&](uint64_t i) { return added_keys[i]; };
  {
    PartitionReader reader(after_path, schema_digest, max_record_bytes, max_columns);
    PartitionRecord record;
    while (reader.next(record)) {
      charge_diff_memory(memory, kAfterKeyOverhead + record.key.size());
      const uint64_t hash = hash_key(record.key);
      const uint64_t found = index.find(record.key, hash, before_key);
      if (found == KeyIndex::kNone) {
        if (added.find(record.key, hash, added_key) != KeyIndex::kNone) {
          throw EngineError::duplicate_key(std::string(record.display));
        }
        char* copy = added_arena.allocate(record.key.size());
        std::memcpy(copy, record.key.data(), record.key.size());
        added_keys.emplace_back(copy, record.key.size());
        added.insert(added_keys.size() - 1, hash);
        sink.emit_added(std::string(record.display), temp_budget);
        continue;
      }
      if (matched[found] != 0) throw EngineError::duplicate_key(std::string(record.display));
      matched[found] = 1;
      if (digests[found] == record.digest) continue;
      std::vector<std::string> columns;
      if (sink.column_names_visible()) {
        columns = changed_column_names(before[found]->values(), value_counts[found], record.values,
                                       record.value_count, names);
      }
      sink.emit_changed(std::string(record.display), std::move(columns), temp_budget);
    }
  }
  // Only the records no after record met are walked, in ascending key order.
  std::vector<const StoredRow*> removed;
  for (uint64_t i = 0; i < before.size(); ++i) {
    if (matched[i] == 0) removed.push_back(before[i]);
  }
  const KeyOrder order = order_by_key(removed.size(), [&](uint64_t i) { return removed[i]->key(); });
  for (uint64_t i : order.order) {
    cancel.throw_if_set();
    sink.emit_removed(std::string(removed[i]->display()), temp_budget);
  }
}

}  // namespace qv
