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
const char* kSchemaChanged = "record batch schema changed during in-memory diff";

// Reads a side's stream to its end: every row is built, charged to `memory` and handed to on_row.
template <class OnRow>
void read_rows(arrow::StreamReader& reader, DiffRowEncoder& encoder, ChunkedReservation& memory, uint64_t& rows,
               const CancelFlag& cancel, OnRow&& on_row) {
  const arrow::Schema& schema = *reader.schema();
  EncodedDiffRow row;
  for (;;) {
    std::optional<arrow::RecordBatch> batch = reader.next();
    if (!batch) return;
    cancel.throw_if_set();
    if (batch->shared_schema() != reader.schema() && !arrow::equal_schemas(batch->schema(), schema, true)) {
      throw EngineError::schema_mismatch(kSchemaChanged);
    }
    encoder.set_batch(*batch);
    const int64_t batch_rows = batch->num_rows();
    for (int64_t r = 0; r < batch_rows; ++r) {
      encoder.encode(r, row, false);
      // The lengths are of buffers already in memory, so this sum cannot pass 64 bits.
      charge_diff_memory(memory, row.present_value_bytes + row.display.size() + row.key.size() +
                                     kValueOverheadBytes * row.value_count + kRowOverheadBytes);
      on_row(row);
      if (rows == UINT64_MAX) throw corrupt_data_error("Diff row count overflowed");
      ++rows;
    }
  }
}

// The positions of `rows` in ascending order of their key bytes (the keys are distinct).
template <class RowAt>
std::vector<uint64_t> key_order(uint64_t count, const RowAt& row_at) {
  return order_by_key(count, [&](uint64_t i) { return row_at(i)->key(); }).order;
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

const StoredRow* store_row(RecordArena& arena, std::string_view key, std::string_view display,
                           std::string_view values) {
  char* at = arena.allocate(sizeof(StoredRow) + key.size() + display.size() + values.size());
  auto* record = new (at) StoredRow{key.size(), display.size(), values.size()};
  char* data = at + sizeof(StoredRow);
  std::memcpy(data, key.data(), key.size());
  std::memcpy(data + key.size(), display.data(), display.size());
  std::memcpy(data + key.size() + display.size(), values.data(), values.size());
  return record;
}

InMemoryDiffSide::InMemoryDiffSide(std::vector<DiffColumn> side_columns, const ResourceAccount& root)
    : columns(std::move(side_columns)),
      account(child_account(root, root.limits().max_memory_bytes, 0)),
      memory(account, ResourceKind::Memory) {}

AfterDiffSide::AfterDiffSide(std::vector<DiffColumn> side_columns, const ResourceAccount& root)
    : columns(std::move(side_columns)),
      account(child_account(root, root.limits().max_memory_bytes, 0)),
      memory(account, ResourceKind::Memory) {}

std::unique_ptr<InMemoryDiffSide> load_diff_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                                 const ResourceAccount& root, const CancelFlag& cancel) {
  const arrow::Schema& schema = *reader.schema();
  std::vector<size_t> key_positions = resolve_diff_key_columns(keys, schema);
  auto side = std::make_unique<InMemoryDiffSide>(diff_columns(schema), root);
  DiffRowEncoder encoder(schema, std::move(key_positions));
  InMemoryDiffSide& s = *side;
  const auto key_at = [&s](uint64_t i) { return s.records[i]->key(); };
  read_rows(reader, encoder, s.memory, s.rows, cancel, [&](const EncodedDiffRow& row) {
    s.records.push_back(store_row(s.arena, row.key, row.display, row.values));
    if (s.index.insert_unique(s.records.size() - 1, row.key, hash_key(row.key), key_at) != KeyIndex::kNone) {
      throw EngineError::duplicate_key(row.display);
    }
  });
  return side;
}

std::unique_ptr<AfterDiffSide> load_after_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                               const InMemoryDiffSide& before, const ResourceAccount& root,
                                               const CancelFlag& cancel) {
  const arrow::Schema& schema = *reader.schema();
  std::vector<size_t> key_positions = resolve_diff_key_columns(keys, schema);
  auto side = std::make_unique<AfterDiffSide>(diff_columns(schema), root);
  DiffRowEncoder encoder(schema, std::move(key_positions));
  AfterDiffSide& s = *side;
  s.matched.assign(before.records.size(), 0);
  std::vector<std::string_view> added_keys;  // views into s.arena
  KeyIndex added;
  const auto before_key = [&before](uint64_t i) { return before.records[i]->key(); };
  const auto added_key = [&added_keys](uint64_t i) { return added_keys[i]; };
  read_rows(reader, encoder, s.memory, s.rows, cancel, [&](const EncodedDiffRow& row) {
    const uint64_t hash = hash_key(row.key);
    const uint64_t found = before.index.find(row.key, hash, before_key);
    if (found == KeyIndex::kNone) {
      if (added.find(row.key, hash, added_key) != KeyIndex::kNone) throw EngineError::duplicate_key(row.display);
      const StoredRow* kept = store_row(s.arena, row.key, row.display, {});
      added_keys.push_back(kept->key());
      added.insert(added_keys.size() - 1, hash);
      s.differing.push_back(kept);
      s.before_row.push_back(KeyIndex::kNone);
      return;
    }
    if (s.matched[found] != 0) throw EngineError::duplicate_key(row.display);
    s.matched[found] = 1;
    if (before.records[found]->values() == row.values) return;
    s.differing.push_back(store_row(s.arena, row.key, row.display, row.values));
    s.before_row.push_back(found);
  });
  return side;
}

void compare_in_memory_sides(const InMemoryDiffSide& before, const AfterDiffSide& after,
                             const std::vector<std::string>& names, DiffSink& sink, ChunkedReservation& temp_budget,
                             const CancelFlag& cancel) {
  const uint64_t before_count = before.columns.size();
  const uint64_t after_count = after.columns.size();
  const std::vector<uint64_t> differing =
      key_order(after.differing.size(), [&](uint64_t i) { return after.differing[i]; });
  for (uint64_t i : differing) {
    cancel.throw_if_set();
    const StoredRow& record = *after.differing[i];
    const uint64_t old = after.before_row[i];
    if (old == KeyIndex::kNone) {
      sink.emit_added(std::string(record.display()), temp_budget);
      continue;
    }
    std::vector<std::string> columns;
    if (sink.column_names_visible()) {
      columns = changed_column_names(before.records[old]->values(), before_count, record.values(), after_count, names);
    }
    sink.emit_changed(std::string(record.display()), std::move(columns), temp_budget);
  }
  std::vector<const StoredRow*> removed;
  for (uint64_t i = 0; i < before.records.size(); ++i) {
    if (after.matched[i] == 0) removed.push_back(before.records[i]);
  }
  for (uint64_t i : key_order(removed.size(), [&](uint64_t j) { return removed[j]; })) {
    cancel.throw_if_set();
    sink.emit_removed(std::string(removed[i]->display()), temp_budget);
  }
}

}  // namespace qv
