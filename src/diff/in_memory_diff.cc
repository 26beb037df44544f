#include "diff/in_memory_diff.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "diff/key_bytes_order.h"
#include "diff/row_groups.h"

namespace qv {
namespace {

const char* kSchemaChanged = "record batch schema changed during in-memory diff";

// The arena's blocks: the first small, so that a small diff holds little; they double up to the largest, a
// sixty-fourth of the memory limit (256 bytes to 4 MiB), so that the block a side has just taken stays a small
// part of what it may hold.
constexpr size_t kFirstArenaBlock = size_t{16} << 10;
constexpr size_t kLargestArenaBlock = size_t{4} << 20;

size_t largest_arena_block(const ResourceAccount& root) {
  const uint64_t share = root.limits().max_memory_bytes / 64;
  return static_cast<size_t>(std::clamp<uint64_t>(share, 256, kLargestArenaBlock));
}

void count_rows(uint64_t& rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (rows == UINT64_MAX) throw corrupt_data_error("Diff row count overflowed");
    ++rows;
  }
}

// A side's rows in groups (row_groups.h), each group's keys hashed as `core` hashes them.
template <class OnGroup>
void read_rows(arrow::StreamReader& reader, DiffRowEncoder& encoder, const CancelFlag& cancel,
               const MatchCore<StoredRows>& core, OnGroup&& on_group) {
  uint64_t hashes[kGroupRows];
  read_row_groups(reader, encoder, kSchemaChanged, cancel, false, [&](const RowGroup& group) {
    for (size_t i = 0; i < group.size; ++i) hashes[i] = core.hash(record_key(group.record(i).data()));
    on_group(group, hashes);
  });
}

const char* keep(RecordArena& arena, std::string_view record) {
  char* at = arena.allocate(record.size());
  std::memcpy(at, record.data(), record.size());
  return at;
}

// The refusal of a key that repeats, naming the record that repeats it.
EngineError duplicate_of(const DiffRowLayout& layout, const char* record) {
  return EngineError::duplicate_key(layout.display(read_record(record, layout.keeps_display())));
}

static_assert(kGroupRows <= kMatchGroupMax);

// The memory of `before`'s index, charged as rows come but built once they are all in: a table grown as they
// came held twice its final size in tables outgrown, each faulted in and rehashed (spill="never", 4 M rows a side
// of bench_diff.py's tables: 172 k minor faults to 106 k, 1.08 s to 0.85 s, medians of four). Its charge grows to
// what the index of the rows so far would hold, so a side that cannot have it is refused while it loads, as it
// was when the index grew.
class IndexCharge {
 public:
  explicit IndexCharge(DiffMemory& memory) : memory_(memory) {}

  //! Charges the index of `rows` rows. Throws ResourceLimit.
  void cover(uint64_t rows) {
    const uint64_t bytes = KeyIndex::bytes_for(rows);
    if (bytes <= charged_) return;
    parts_.push_back(memory_.reserve(bytes - charged_));
    charged_ = bytes;
  }
  //! Gives the charge back, for the index to take.
  void release() {
    parts_.clear();
    charged_ = 0;
  }

 private:
  DiffMemory& memory_;
  std::vector<Reservation> parts_;
  uint64_t charged_ = 0;
};

// Loads the first `rows` records of the arena into the index, in the order they came, and refuses the first
// that repeats a key.
void index_before(InMemoryDiffSide& s, uint64_t rows) {
  if (rows == 0) return;
  s.core.clear(rows);
  const char* records[kGroupRows];
  uint64_t hashes[kGroupRows];
  size_t n = 0;
  uint64_t left = rows;
  const auto load = [&] {
    const size_t loaded = s.core.load(n, hashes, [&](size_t i) { return KeptRow{records[i], record_key(records[i])}; });
    if (loaded < n) throw duplicate_of(s.layout, records[loaded]);
    n = 0;
  };
  s.arena.for_each_span([&](const char* p, const char* end) {
    for (; p < end && left > 0; p += record_size(p), --left) {
      records[n] = p;
      hashes[n] = s.core.hash(record_key(p));
      if (++n == kGroupRows) load();
    }
  });
  if (n != 0) load();
}

}  // namespace

SideMemory::SideMemory(const ResourceAccount& root)
    : account_(child_account(root, root.limits().max_memory_bytes, 0)), limit_(root.limits().max_memory_bytes) {}

Reservation SideMemory::reserve(uint64_t bytes) {
  const uint64_t used = account_.memory_used();
  if (bytes > limit_ || used > limit_ - bytes) {
    throw EngineError::resource_limit("diff partition memory", bytes, used, limit_);
  }
  return reserve_bytes(account_, bytes, ResourceKind::Memory);
}

InMemoryDiffSide::InMemoryDiffSide(const arrow::Schema& schema, std::vector<size_t> key_positions,
                                   const ResourceAccount& root, const HashSeed& seed)
    : columns(diff_columns(schema)),
      layout(schema, std::move(key_positions)),
      memory(root),
      arena(memory, std::min(kFirstArenaBlock, largest_arena_block(root)), largest_arena_block(root)),
      core(seed, memory) {}

AfterDiffSide::AfterDiffSide(const arrow::Schema& schema, std::vector<size_t> key_positions,
                             const ResourceAccount& root)
    : columns(diff_columns(schema)),
      layout(schema, std::move(key_positions)),
      memory(root),
      arena(memory, std::min(kFirstArenaBlock, largest_arena_block(root)), largest_arena_block(root)),
      differing(memory),
      before_row(memory) {}

std::unique_ptr<InMemoryDiffSide> load_diff_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                                 const ResourceAccount& root, const CancelFlag& cancel,
                                                 const HashSeed& seed) {
  const arrow::Schema& schema = *reader.schema();
  auto side = std::make_unique<InMemoryDiffSide>(schema, resolve_diff_key_columns(keys, schema), root, seed);
  InMemoryDiffSide& s = *side;
  DiffRowEncoder encoder(schema, s.layout);
  IndexCharge index(s.memory);
  uint64_t kept = 0;
  try {
    read_row_groups(reader, encoder, kSchemaChanged, cancel, false, [&](const RowGroup& group) {
      index.cover(kept + group.size);
      for (size_t i = 0; i < group.size; ++i, ++kept) keep(s.arena, group.record(i));
      count_rows(s.rows, group.size);
    });
  } catch (const EngineError& error) {
    // A key repeated among the rows read is refused first, as it was found when the index grew row by row;
    // a cancelled call just stops.
    if (error.code() != ErrorCode::Cancelled) {
      index.release();
      index_before(s, kept);
    }
    throw;
  }
  index.release();
  index_before(s, kept);
  return side;
}

std::unique_ptr<AfterDiffSide> load_after_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                               InMemoryDiffSide& before, const ResourceAccount& root,
                                               const CancelFlag& cancel) {
  const arrow::Schema& schema = *reader.schema();
  auto side = std::make_unique<AfterDiffSide>(schema, resolve_diff_key_columns(keys, schema), root);
  AfterDiffSide& s = *side;
  DiffRowEncoder encoder(schema, s.layout);
  const bool keeps_display = s.layout.keeps_display();
  read_rows(reader, encoder, cancel, before.core, [&](const RowGroup& group, const uint64_t* hashes) {
    const size_t matched = before.core.match(
        group.size, hashes, [&](size_t i) { return record_key(group.record(i).data()); },
        [&](size_t i, const char* old_row) {
          const std::string_view row = group.record(i);
          const DiffRecord record = read_record(row.data(), keeps_display);
          if (same_bytes(read_record(old_row, keeps_display).values, record.values)) return;
          s.differing.push_back(keep(s.arena, row));
          s.before_row.push_back(old_row);
        },
        [&](size_t i) {
          const char* kept = keep(s.arena, group.record(i));
          s.differing.push_back(kept);
          s.before_row.push_back(nullptr);
          return kept;
        });
    if (matched < group.size) throw duplicate_of(s.layout, group.record(matched).data());
    count_rows(s.rows, group.size);
  });
  return side;
}

void compare_in_memory_sides(InMemoryDiffSide& before, AfterDiffSide& after, const std::vector<std::string>& names,
                             DiffSink& sink, ChunkedReservation& temp_budget, const CancelFlag& cancel) {
  const bool keeps_display = after.layout.keeps_display();
  {
    const std::vector<const char*>& differing = after.differing.items();
    const KeyBytesOrder order = order_by_key_bytes(differing.size(), after.layout, after.memory,
                                                   [&](uint64_t i) { return record_key(differing[i]); });
    for (uint64_t i : order.order) {
      cancel.throw_if_set();
      const DiffRecord record = read_record(differing[i], keeps_display);
      const char* old = after.before_row[i];
      if (old == nullptr) {
        sink.emit_added(after.layout.display(record), temp_budget);
        continue;
      }
      std::vector<std::string> columns;
      if (sink.column_names_visible()) {
        columns = after.layout.changed_columns(read_record(old, keeps_display).values, record.values, names);
      }
      sink.emit_changed(after.layout.display(record), std::move(columns), temp_budget);
    }
  }
  ChargedList<const char*> removed(before.memory);
  before.core.for_each_unmet([&](const char* row) { removed.push_back(row); });
  const KeyBytesOrder order = order_by_key_bytes(removed.size(), before.layout, before.memory,
                                                 [&](uint64_t i) { return record_key(removed[i]); });
  for (uint64_t i : order.order) {
    cancel.throw_if_set();
    sink.emit_removed(before.layout.display(read_record(removed[i], keeps_display)), temp_budget);
  }
}

}  // namespace qv
