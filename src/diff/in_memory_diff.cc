#include "diff/in_memory_diff.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/error.h"
#include "diff/key_order.h"
#include "diff/row_groups.h"

namespace qv {
namespace {

constexpr size_t kArenaBlockBytes = size_t{4} << 20;
constexpr uint64_t kRowOverheadBytes = 192;
constexpr uint64_t kValueOverheadBytes = 24;
const char* kSchemaChanged = "record batch schema changed during in-memory diff";

void count_row(uint64_t& rows) {
  if (rows == UINT64_MAX) throw corrupt_data_error("Diff row count overflowed");
  ++rows;
}

// A side's rows in groups (row_groups.h), each charged to `memory` and hashed as it is built.
template <class OnGroup>
void read_rows(arrow::StreamReader& reader, DiffRowEncoder& encoder, ChunkedReservation& memory,
               const CancelFlag& cancel, OnGroup&& on_group) {
  uint64_t hashes[kGroupRows];
  read_row_groups(
      reader, encoder, kSchemaChanged, cancel,
      [&](const EncodedDiffRow& row, size_t i) {
        // The lengths are of buffers already in memory, so this sum cannot pass 64 bits.
        charge_diff_memory(memory, row.present_value_bytes + row.display.size() + row.key.size() +
                                       kValueOverheadBytes * row.value_count + kRowOverheadBytes);
        hashes[i] = hash_key(row.key);
      },
      [&](const RowGroup& group) { on_group(group, hashes); });
}

const StoredRow* row_of(uint64_t entry) { return reinterpret_cast<const StoredRow*>(entry); }
uint64_t entry_of(const StoredRow* row) { return reinterpret_cast<uint64_t>(row); }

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
  auto* record = new (at) StoredRow{key.size(), display.size(), values.size(), 0};
  char* data = at + sizeof(StoredRow);
  // An empty view may have no address, which memcpy must not be given even for no bytes.
  for (std::string_view part : {key, display, values}) {
    if (!part.empty()) std::memcpy(data, part.data(), part.size());
    data += part.size();
  }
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
  const auto key_at = [](uint64_t entry) { return row_of(entry)->key(); };
  read_rows(reader, encoder, s.memory, cancel, [&](const RowGroup& group, const uint64_t* hashes) {
    for (size_t i = 0; i < group.size; ++i) s.index.prefetch(hashes[i]);
    for (size_t i = 0; i < group.size; ++i) {
      const EncodedDiffRow& row = group.rows[i];
      const StoredRow* kept = store_row(s.arena, row.key, row.display, row.values);
      s.records.push_back(kept);
      if (s.index.insert_unique(entry_of(kept), row.key, hashes[i], key_at) != KeyIndex::kNone) {
        throw EngineError::duplicate_key(row.display);
      }
      count_row(s.rows);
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
  std::vector<std::string_view> added_keys;  // views into s.arena
  KeyIndex added;
  const auto before_key = [](uint64_t entry) { return row_of(entry)->key(); };
  const auto added_key = [&added_keys](uint64_t i) { return added_keys[i]; };
  read_rows(reader, encoder, s.memory, cancel, [&](const RowGroup& group, const uint64_t* hashes) {
    for (size_t i = 0; i < group.size; ++i) before.index.prefetch(hashes[i]);
    for (size_t i = 0; i < group.size; ++i) {
      const uint64_t candidate = before.index.first_candidate(hashes[i]);
      if (candidate == KeyIndex::kNone) continue;
      // The header and key, and the values that follow them.
      const char* at = reinterpret_cast<const char*>(candidate);
      __builtin_prefetch(at);
      __builtin_prefetch(at + 64);
      __builtin_prefetch(at + 128);
    }
    for (size_t i = 0; i < group.size; ++i) {
      const EncodedDiffRow& row = group.rows[i];
      const uint64_t hash = hashes[i];
      const uint64_t found = before.index.find(row.key, hash, before_key);
      if (found == KeyIndex::kNone) {
        if (added.find(row.key, hash, added_key) != KeyIndex::kNone) throw EngineError::duplicate_key(row.display);
        const StoredRow* kept = store_row(s.arena, row.key, row.display, {});
        added_keys.push_back(kept->key());
        added.insert(added_keys.size() - 1, hash);
        s.differing.push_back(kept);
        s.before_row.push_back(nullptr);
      } else {
        const StoredRow* old = row_of(found);
        if (old->matched != 0) throw EngineError::duplicate_key(row.display);
        old->matched = 1;
        if (old->values() != row.values) {
          s.differing.push_back(store_row(s.arena, row.key, row.display, row.values));
          s.before_row.push_back(old);
        }
      }
      count_row(s.rows);
    }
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
    const StoredRow* old = after.before_row[i];
    if (old == nullptr) {
      sink.emit_added(std::string(record.display()), temp_budget);
      continue;
    }
    std::vector<std::string> columns;
    if (sink.column_names_visible()) {
      columns = changed_column_names(old->values(), before_count, record.values(), after_count, names);
    }
    sink.emit_changed(std::string(record.display()), std::move(columns), temp_budget);
  }
  std::vector<const StoredRow*> removed;
  for (const StoredRow* record : before.records) {
    if (record->matched == 0) removed.push_back(record);
  }
  for (uint64_t i : key_order(removed.size(), [&](uint64_t j) { return removed[j]; })) {
    cancel.throw_if_set();
    sink.emit_removed(std::string(removed[i]->display()), temp_budget);
  }
}

}  // namespace qv
