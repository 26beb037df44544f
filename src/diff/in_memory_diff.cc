#include "diff/in_memory_diff.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/error.h"
#include "diff/key_order.h"

namespace qv {
namespace {

constexpr size_t kArenaBlockBytes = size_t{4} << 20;
constexpr uint64_t kRowOverheadBytes = 192;
constexpr uint64_t kValueOverheadBytes = 24;

// Sorts the records by key bytes; a repeated key is a DuplicateKey error.
void sort_records(std::vector<const InMemoryRecord*>& records) {
  const KeyOrder order = order_by_key(records.size(), [&](uint64_t i) { return records[i]->key(); });
  if (order.duplicate != UINT64_MAX) {
    throw EngineError::duplicate_key(std::string(records[order.duplicate]->display()));
  }
  std::vector<const InMemoryRecord*> sorted;
  sorted.reserve(records.size());
  for (uint64_t index : order.order) sorted.push_back(records[index]);
  records.swap(sorted);
}

}  // namespace

char* RecordArena::allocate(size_t size) {
  size = (size + 7) & ~size_t{7};
  if (size > left_) {
    const size_t block = std::max(size, kArenaBlockBytes);
    blocks_.push_back(std::unique_ptr<char[]>(new char[block]));  // not zeroed: every byte is written before use
    next_ = blocks_.back().get();
    left_ = block;
  }
  char* out = next_;
  next_ += size;
  left_ -= size;
  return out;
}

const InMemoryRecord* store_record(RecordArena& arena, std::string_view key, std::string_view display,
                                   std::string_view values, const Digest32& digest) {
  char* at = arena.allocate(sizeof(InMemoryRecord) + key.size() + display.size() + values.size());
  auto* record = new (at) InMemoryRecord{key.size(), display.size(), values.size(), digest};
  char* data = at + sizeof(InMemoryRecord);
  std::memcpy(data, key.data(), key.size());
  std::memcpy(data + key.size(), display.data(), display.size());
  std::memcpy(data + key.size() + display.size(), values.data(), values.size());
  return record;
}

InMemoryDiffSide::InMemoryDiffSide(std::vector<DiffColumn> side_columns, const ResourceAccount& root)
    : columns(std::move(side_columns)),
      account(child_account(root, root.limits().max_memory_bytes, 0)),
      memory(account, ResourceKind::Memory) {}

std::unique_ptr<InMemoryDiffSide> load_diff_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                                 const ResourceAccount& root, const CancelFlag& cancel) {
  const arrow::Schema& schema = *reader.schema();
  std::vector<size_t> key_positions = resolve_diff_key_columns(keys, schema);
  auto side = std::make_unique<InMemoryDiffSide>(diff_columns(schema), root);
  DiffRowEncoder encoder(schema, std::move(key_positions));
  EncodedDiffRow row;
  for (;;) {
    std::optional<arrow::RecordBatch> batch = reader.next();
    if (!batch) break;
    cancel.throw_if_set();
    if (batch->shared_schema() != reader.schema() && !arrow::equal_schemas(batch->schema(), schema, true)) {
      throw EngineError::schema_mismatch("record batch schema changed during in-memory diff");
    }
    encoder.set_batch(*batch);
    const int64_t batch_rows = batch->num_rows();
    for (int64_t r = 0; r < batch_rows; ++r) {
      encoder.encode(r, row);
      // The lengths are of buffers already in memory, so this sum cannot pass 64 bits.
      const uint64_t charge = row.present_value_bytes + row.display.size() + row.key.size() +
                              kValueOverheadBytes * row.value_count + kRowOverheadBytes;
      charge_diff_memory(side->memory, charge);
      side->records.push_back(store_record(side->arena, row.key, row.display, row.values, row.digest));
      if (side->rows == UINT64_MAX) throw corrupt_data_error("Diff row count overflowed");
      ++side->rows;
    }
  }
  sort_records(side->records);
  return side;
}

void compare_in_memory_sides(const InMemoryDiffSide& before, const InMemoryDiffSide& after,
                             const std::vector<std::string>& names, DiffSink& sink, ChunkedReservation& temp_budget,
                             const CancelFlag& cancel) {
  const uint64_t before_count = before.columns.size();
  const uint64_t after_count = after.columns.size();
  std::vector<uint8_t> matched(before.records.size(), 0);
  size_t j = 0;
  for (const InMemoryRecord* entry : after.records) {
    cancel.throw_if_set();
    const InMemoryRecord& record = *entry;
    const std::string_view key = record.key();
    int order = 1;
    while (j < before.records.size() && (order = compare_key_bytes(before.records[j]->key(), key)) < 0) ++j;
    if (j < before.records.size() && order == 0) {
      const InMemoryRecord& old = *before.records[j];
      matched[j] = 1;
      if (old.digest == record.digest) continue;
      std::vector<std::string> columns;
      if (sink.column_names_visible()) {
        columns = changed_column_names(old.values(), before_count, record.values(), after_count, names);
      }
      sink.emit_changed(std::string(record.display()), std::move(columns), temp_budget);
      continue;
    }
    sink.emit_added(std::string(record.display()), temp_budget);
  }
  for (size_t i = 0; i < before.records.size(); ++i) {
    cancel.throw_if_set();
    if (matched[i] == 0) sink.emit_removed(std::string(before.records[i]->display()), temp_budget);
  }
}

}  // namespace qv
