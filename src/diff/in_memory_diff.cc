#include "diff/in_memory_diff.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/error.h"
#include "diff/key_order.h"
#include "diff/row_groups.h"

namespace qv {
namespace {

constexpr uint64_t kRowOverheadBytes = 192;
constexpr uint64_t kValueOverheadBytes = 24;
const char* kSchemaChanged = "record batch schema changed during in-memory diff";

void count_rows(uint64_t& rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (rows == UINT64_MAX) throw corrupt_data_error("Diff row count overflowed");
    ++rows;
  }
}

// A side's rows in groups (row_groups.h), each charged to `memory` and its key hashed (as `core` hashes them) as
// it is built.
template <class OnGroup>
void read_rows(arrow::StreamReader& reader, DiffRowEncoder& encoder, ChunkedReservation& memory,
               const CancelFlag& cancel, const MatchCore<StoredRows>& core, OnGroup&& on_group) {
  uint64_t hashes[kGroupRows];
  read_row_groups(
      reader, encoder, kSchemaChanged, cancel, nullptr,
      [&](const EncodedDiffRow& row, size_t i) {
        // The lengths are of buffers already in memory, so this sum cannot pass 64 bits.
        charge_diff_memory(memory, row.present_value_bytes + row.display.size() + row.key.size() +
                                       kValueOverheadBytes * row.value_count + kRowOverheadBytes);
        hashes[i] = core.hash(row.key);
      },
      [&](const RowGroup& group) { on_group(group, hashes); });
}

const StoredRow* row_of(const char* row) { return &StoredRows::of(row); }
const char* address_of(const StoredRow* row) { return reinterpret_cast<const char*>(row); }

static_assert(kGroupRows <= kMatchGroupMax);

}  // namespace

const StoredRow* store_row(RecordArena& arena, std::string_view key, std::string_view display,
                           std::string_view values) {
  char* at = arena.allocate(sizeof(StoredRow) + key.size() + display.size() + values.size());
  auto* record = new (at) StoredRow{key.size(), display.size(), values.size()};
  char* data = at + sizeof(StoredRow);
  // An empty view may have no address, which memcpy must not be given even for no bytes.
  for (std::string_view part : {key, display, values}) {
    if (!part.empty()) std::memcpy(data, part.data(), part.size());
    data += part.size();
  }
  return record;
}

InMemoryDiffSide::InMemoryDiffSide(std::vector<DiffColumn> side_columns, const ResourceAccount& root,
                                   const HashSeed& seed)
    : columns(std::move(side_columns)),
      account(child_account(root, root.limits().max_memory_bytes, 0)),
      memory(account, ResourceKind::Memory),
      core(seed) {}

AfterDiffSide::AfterDiffSide(std::vector<DiffColumn> side_columns, const ResourceAccount& root)
    : columns(std::move(side_columns)),
      account(child_account(root, root.limits().max_memory_bytes, 0)),
      memory(account, ResourceKind::Memory) {}

std::unique_ptr<InMemoryDiffSide> load_diff_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                                 const ResourceAccount& root, const CancelFlag& cancel,
                                                 const HashSeed& seed) {
  const arrow::Schema& schema = *reader.schema();
  std::vector<size_t> key_positions = resolve_diff_key_columns(keys, schema);
  auto side = std::make_unique<InMemoryDiffSide>(diff_columns(schema), root, seed);
  DiffRowEncoder encoder(schema, std::move(key_positions));
  InMemoryDiffSide& s = *side;
  read_rows(reader, encoder, s.memory, cancel, s.core, [&](const RowGroup& group, const uint64_t* hashes) {
    s.core.load(group.size, hashes, [&](size_t i) {
      const EncodedDiffRow& row = group.rows[i];
      return KeptRow{address_of(store_row(s.arena, row.key, row.display, row.values)), row.key, row.display};
    });
    count_rows(s.rows, group.size);
  });
  return side;
}

std::unique_ptr<AfterDiffSide> load_after_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                               InMemoryDiffSide& before, const ResourceAccount& root,
                                               const CancelFlag& cancel) {
  const arrow::Schema& schema = *reader.schema();
  std::vector<size_t> key_positions = resolve_diff_key_columns(keys, schema);
  auto side = std::make_unique<AfterDiffSide>(diff_columns(schema), root);
  DiffRowEncoder encoder(schema, std::move(key_positions));
  AfterDiffSide& s = *side;
  read_rows(reader, encoder, s.memory, cancel, before.core, [&](const RowGroup& group, const uint64_t* hashes) {
    before.core.match(
        group.size, hashes, [&](size_t i) { return ArrivingRow{group.rows[i].key, group.rows[i].display}; },
        [&](size_t i, const char* old_row) {
          const EncodedDiffRow& row = group.rows[i];
          const StoredRow* old = row_of(old_row);
          if (old->values() == row.values) return;
          s.differing.push_back(store_row(s.arena, row.key, row.display, row.values));
          s.before_row.push_back(old);
        },
        [&](size_t i) {
          const EncodedDiffRow& row = group.rows[i];
          const StoredRow* kept = store_row(s.arena, row.key, row.display, {});
          s.differing.push_back(kept);
          s.before_row.push_back(nullptr);
          return address_of(kept);
        });
    count_rows(s.rows, group.size);
  });
  return side;
}

void compare_in_memory_sides(const InMemoryDiffSide& before, const AfterDiffSide& after,
                             const std::vector<std::string>& names, DiffSink& sink, ChunkedReservation& temp_budget,
                             const CancelFlag& cancel) {
  const uint64_t before_count = before.columns.size();
  const uint64_t after_count = after.columns.size();
  const std::vector<uint64_t> differing =
      order_by_key(after.differing.size(), [&](uint64_t i) { return after.differing[i]->key(); });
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
  before.core.emit_removed(cancel, [&](const char* row) {
    sink.emit_removed(std::string(row_of(row)->display()), temp_budget);
  });
}

}  // namespace qv
