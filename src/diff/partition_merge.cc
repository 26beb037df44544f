#include "diff/partition_merge.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "diff/key_bytes_order.h"
#include "diff/key_order.h"
#include "diff/partitioned_diff.h"
#include "diff/record_arena.h"
#include "diff/varint.h"
#include "hash/blake3.h"

namespace qv {
namespace {

// Records are looked up this many at a time, so that the index slots and records a group needs are fetched
// together instead of one after the other: at 10 M rows a side, groups of 1, 8, 16 and 32 took 13.0, 11.2, 11.5
// and 11.4 s (measured).
constexpr size_t kMergeGroup = 16;
static_assert(kMergeGroup <= kMatchGroupMax);

// What a merge may take beyond its estimate, for the sink's lines and samples: 16 KiB, or a sixteenth of a
// smaller memory limit.
constexpr uint64_t kMergeSlack = 16 << 10;
// The most pieces one split makes, and the digest bits there are to split by.
constexpr unsigned kMaxSplitBits = 4;
constexpr unsigned kDigestBits = 256;

// Calls on_group(records, places, n) for the records of a payload, in order, a group at a time, while it returns
// true; whether it always did. Records of pieces (`sequenced`) start with their place in the partition's stream
// of their side; the others are numbered from `place` on.
template <class OnGroup>
bool for_groups(std::string_view payload, bool sequenced, uint64_t& place, OnGroup&& on_group) {
  const char* records[kMergeGroup];
  uint64_t places[kMergeGroup];
  size_t n = 0;
  const char* p = payload.data();
  const char* end = p + payload.size();
  while (p < end) {
    if (sequenced) {
      const char* q = p;
      const uint64_t size = take_varint(q);
      p = q + size;
      places[n] = take_varint(q);
      records[n++] = q;
    } else {
      places[n] = place++;
      records[n++] = p;
      p += record_size(p);
    }
    if (n == kMergeGroup) {
      if (!on_group(records, places, n)) return false;
      n = 0;
    }
  }
  return n == 0 || on_group(records, places, n);
}

const char* keep_copy(RecordArena& arena, const char* record) {
  const size_t size = record_size(record);
  char* copy = arena.allocate(size);
  std::memcpy(copy, record, size);
  return copy;
}

// The key part of a record (its compact key and kept display), as events and removed rows keep it.
void append_key_part(const DiffRowLayout& layout, const char* record, std::string& out) {
  const DiffRecord parts = read_record(record, layout.keeps_display());
  char length[kMaxVarintBytes];
  out.append(length, static_cast<size_t>(put_varint(length, parts.key.size()) - length));
  out += parts.key;
  if (layout.keeps_display()) {
    out.append(length, static_cast<size_t>(put_varint(length, parts.display.size()) - length));
    out += parts.display;
  }
}

DiffRecord read_key_part(const DiffRowLayout& layout, const char*& p) {
  DiffRecord record;
  const uint64_t key_size = take_varint(p);
  record.key = std::string_view(p, static_cast<size_t>(key_size));
  p += key_size;
  if (layout.keeps_display()) {
    const uint64_t display_size = take_varint(p);
    record.display = std::string_view(p, static_cast<size_t>(display_size));
    p += display_size;
  }
  return record;
}

void check_key_part(const DiffRowLayout& layout, CheckedBytes& bytes) {
  const uint64_t key_size = bytes.varint();
  const char* key = bytes.skip(key_size);
  layout.check_key(std::string_view(key, static_cast<size_t>(key_size)));
  if (layout.keeps_display()) {
    const uint64_t display_size = bytes.varint();
    const char* display = bytes.skip(display_size);
    check_display_text(std::string_view(display, static_cast<size_t>(display_size)));
  }
}

void check_end(const CheckedBytes& bytes) {
  if (bytes.at != bytes.end) throw corrupt_data_error("Diff record contains trailing bytes");
}

// The checks of records read back. A partition's records are diff records (diff_row.h); a piece's are its
// place, then such a record with its length.
RecordCheck partition_check(const DiffRowLayout& layout) {
  return [&layout](std::string_view record) { layout.check_record(record); };
}
RecordCheck piece_check(const DiffRowLayout& layout) {
  return [&layout](std::string_view record) {
    CheckedBytes bytes{record.data(), record.data() + record.size()};
    bytes.varint();
    const uint64_t size = bytes.varint();
    const char* body = bytes.skip(size);
    check_end(bytes);
    layout.check_record(std::string_view(body, static_cast<size_t>(size)));
  };
}

// An event of a piece: its place in the partition's `after` stream, 0 for an added row or 1 + C for a changed row
// with the schema positions of its C changed columns, then the key part of the `after` record.
void append_event(std::string& out, uint64_t place, const std::vector<uint32_t>* columns) {
  char bytes[kMaxVarintBytes];
  out.append(bytes, static_cast<size_t>(put_varint(bytes, place) - bytes));
  out.append(bytes, static_cast<size_t>(put_varint(bytes, columns == nullptr ? 0 : 1 + columns->size()) - bytes));
  if (columns == nullptr) return;
  for (uint32_t c : *columns) out.append(bytes, static_cast<size_t>(put_varint(bytes, c) - bytes));
}
RecordCheck event_check(const DiffRowLayout& layout) {
  return [&layout](std::string_view record) {
    CheckedBytes bytes{record.data(), record.data() + record.size()};
    bytes.varint();
    const uint64_t kind = bytes.varint();
    if (kind > 1 + layout.column_count()) throw corrupt_data_error("Diff value count exceeds max_columns");
    for (uint64_t i = 1; i < kind; ++i) {
      if (bytes.varint() >= layout.column_count()) throw corrupt_data_error("Diff value count exceeds max_columns");
    }
    check_key_part(layout, bytes);
    check_end(bytes);
  };
}

// A removed row of a piece: the length and bytes of its key bytes, then the key part of its record.
RecordCheck removed_check(const DiffRowLayout& layout) {
  return [&layout](std::string_view record) {
    CheckedBytes bytes{record.data(), record.data() + record.size()};
    bytes.skip(bytes.varint());
    check_key_part(layout, bytes);
    check_end(bytes);
  };
}

// The place of an event record (its length included) and its key bytes of a removed one.
uint64_t event_place(const char* record) {
  take_varint(record);
  return take_varint(record);
}
std::string_view removed_key_bytes(const char* record) {
  take_varint(record);
  const uint64_t size = take_varint(record);
  return std::string_view(record, static_cast<size_t>(size));
}

// `bits` bits of a digest from bit `shift` on (bit i is bit i % 8 of byte i / 8).
uint32_t digest_bits(const Digest32& digest, unsigned shift, unsigned bits) {
  uint32_t value = 0;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned bit = shift + i;
    value |= static_cast<uint32_t>((digest[bit / 8] >> (bit % 8)) & 1) << i;
  }
  return value;
}

// Reads the records of runs ordered by a key (places of events, key bytes of removed rows) back as one ordered
// stream: a cursor per run and a heap of their heads.
template <class KeyOf>
class RunMerger {
 public:
  using Key = decltype(std::declval<KeyOf>()(nullptr));

  RunMerger(std::vector<std::unique_ptr<RecordRun>>& runs, DiffMemory& memory, uint64_t max_record_bytes,
            const RecordCheck& check, KeyOf key_of)
      : key_of_(key_of) {
    for (std::unique_ptr<RecordRun>& run : runs) {
      cursors_.push_back(std::make_unique<Cursor>(*run, memory, max_record_bytes, check));
      if (advance(*cursors_.back())) heap_.push_back(cursors_.size() - 1);
    }
    std::make_heap(heap_.begin(), heap_.end(), later());
  }

  //! The next record in order, its length included, or null at the end; valid until the next call.
  const char* next() {
    if (pending_ != SIZE_MAX) {
      if (advance(*cursors_[pending_])) {
        heap_.push_back(pending_);
        std::push_heap(heap_.begin(), heap_.end(), later());
      }
      pending_ = SIZE_MAX;
    }
    if (heap_.empty()) return nullptr;
    std::pop_heap(heap_.begin(), heap_.end(), later());
    pending_ = heap_.back();
    heap_.pop_back();
    return cursors_[pending_]->record;
  }

 private:
  struct Cursor {
    Cursor(RecordRun& run, DiffMemory& memory, uint64_t max_record_bytes, const RecordCheck& check)
        : reader(run, memory, max_record_bytes, check) {}
    RunReader reader;
    std::string_view payload;
    const char* record = nullptr;
    Key key{};
  };

  bool advance(Cursor& cursor) {
    if (cursor.payload.empty() && !cursor.reader.next(cursor.payload)) return false;
    cursor.record = cursor.payload.data();
    cursor.payload.remove_prefix(record_size(cursor.record));
    cursor.key = key_of_(cursor.record);
    return true;
  }
  auto later() const {
    return [this](size_t a, size_t b) { return less(cursors_[b]->key, cursors_[a]->key); };
  }
  static bool less(uint64_t a, uint64_t b) { return a < b; }
  static bool less(std::string_view a, std::string_view b) { return compare_key_bytes(a, b) < 0; }

  KeyOf key_of_;
  std::vector<std::unique_ptr<Cursor>> cursors_;
  std::vector<size_t> heap_;
  size_t pending_ = SIZE_MAX;
};

}  // namespace

// A repeated key found in a piece: its place and the key part of its record, shown only when it is refused.
struct RepeatedKey {
  uint64_t place = 0;
  std::string key_part;
};

// What the pieces of a split partition leave: the first repeated key of each side and the runs of their events.
struct PartitionSplit {
  std::optional<RepeatedKey> before_repeat;
  std::optional<RepeatedKey> after_repeat;
  std::vector<std::unique_ptr<RecordRun>> events;   //!< each ordered by place
  std::vector<std::unique_ptr<RecordRun>> removed;  //!< each ordered by key bytes

  void note(std::optional<RepeatedKey>& first, uint64_t place, const DiffRowLayout& layout, const char* record) {
    if (first && first->place <= place) return;
    first.emplace();
    first->place = place;
    append_key_part(layout, record, first->key_part);
  }
};

namespace {

// What a whole merge of a partition gives the sink at once; a repeated key is refused where it is found.
class SinkOut {
 public:
  explicit SinkOut(const DiffMergeContext& context) : context_(context), layout_(*context.layout) {}

  bool wants_matches() const { return true; }
  bool wants_removed() const { return true; }
  void before_repeat(uint64_t, const char* record) { throw repeated(record); }
  void after_repeat(uint64_t, const char* record) { throw repeated(record); }
  void changed(uint64_t, const char* record, std::string_view old_values, std::string_view new_values) {
    std::vector<std::string> columns;
    if (context_.sink->column_names_visible()) {
      columns = layout_.changed_columns(old_values, new_values, *context_.names);
    }
    context_.sink->emit_changed(display(record), std::move(columns), *context_.temp_budget);
  }
  void added(uint64_t, const char* record) { context_.sink->emit_added(display(record), *context_.temp_budget); }
  void removed(const char* record) {
    context_.cancel->throw_if_set();
    context_.sink->emit_removed(display(record), *context_.temp_budget);
  }

 private:
  std::string display(const char* record) const {
    return layout_.display(read_record(record, layout_.keeps_display()));
  }
  EngineError repeated(const char* record) const { return EngineError::duplicate_key(display(record)); }

  const DiffMergeContext& context_;
  const DiffRowLayout& layout_;
};

// What the merge of one piece leaves for the split: its events in runs of their own, and where a key repeats.
class PieceOut {
 public:
  PieceOut(const DiffRowLayout& layout, RecordRun& events, RecordRun& removed, PartitionSplit& split)
      : layout_(layout), events_(events), removed_(removed), split_(split) {}

  // A repeated `before` key is refused before any event of the partition; a repeated `after` key before its
  // removed rows: the pieces' work that cannot be shown is skipped.
  bool wants_matches() const { return !split_.before_repeat; }
  bool wants_removed() const { return !split_.before_repeat && !split_.after_repeat; }
  void before_repeat(uint64_t place, const char* record) { split_.note(split_.before_repeat, place, layout_, record); }
  void after_repeat(uint64_t place, const char* record) { split_.note(split_.after_repeat, place, layout_, record); }
  void changed(uint64_t place, const char* record, std::string_view old_values, std::string_view new_values) {
    layout_.changed_column_indexes(old_values, new_values, columns_);
    event(place, record, &columns_);
  }
  void added(uint64_t place, const char* record) { event(place, record, nullptr); }
  void removed(const char* record) {
    key_bytes_.clear();
    layout_.append_key_bytes(record_key(record), key_bytes_);
    bytes_.clear();
    char length[kMaxVarintBytes];
    bytes_.append(length, static_cast<size_t>(put_varint(length, key_bytes_.size()) - length));
    bytes_ += key_bytes_;
    append_key_part(layout_, record, bytes_);
    removed_.append_parts(bytes_, {});
  }

 private:
  void event(uint64_t place, const char* record, const std::vector<uint32_t>* columns) {
    bytes_.clear();
    append_event(bytes_, place, columns);
    append_key_part(layout_, record, bytes_);
    events_.append_parts(bytes_, {});
  }

  const DiffRowLayout& layout_;
  RecordRun& events_;
  RecordRun& removed_;
  PartitionSplit& split_;
  std::vector<uint32_t> columns_;
  std::string key_bytes_;
  std::string bytes_;
};

}  // namespace

PartitionMerge::PartitionMerge(DiffMergeContext context, const HashSeed& seed)
    : context_(context), core_(seed, *context.spill) {}

std::unique_ptr<RecordRun> PartitionMerge::new_run(const char* label) {
  std::string name = std::string(label) + "-" + std::to_string(runs_made_++) + ".qvpart";
  return std::make_unique<RecordRun>(*context_.spill, std::move(name), context_.schema_digest);
}

uint64_t PartitionMerge::memory_needed(const RecordRun& before, const RecordRun& after) const {
  const SpillContext& spill = *context_.spill;
  const uint64_t held = before.memory_bytes() + before.file_bytes() + KeyIndex::bytes_for(before.records());
  // Matching: `after`'s blocks as they are read, the copies of its added rows, the index of their keys (which
  // grows, its old and new table both held meanwhile).
  const uint64_t matching = after.memory_bytes() + after.file_bytes() + after.largest_file_block() +
                            2 * spill.largest_block() + KeyIndex::bytes_for(after.records()) * 3 / 2;
  // The removed rows: their list (grown by doubling), their key bytes and the sort's own memory.
  const uint64_t removing = before.key_bytes() + before.records() * (24 + kKeyOrderBytesPerRow) + 8;
  const uint64_t slack = std::min(kMergeSlack, spill.account().limits().max_memory_bytes / 16);
  return held + std::max(matching, removing) + slack;
}

uint64_t PartitionMerge::memory_room() const {
  const SpillContext& spill = *context_.spill;
  const ResourceAccount& account = spill.account();
  const uint64_t limit = account.limits().max_memory_bytes;
  // The index is this merge's own, its table used again or given back.
  const uint64_t used = account.memory_used();
  const uint64_t kept = used - std::min(used, spill.releasable_bytes() + core_.bytes());
  return limit > kept ? limit - kept : 0;
}

template <class Out>
void PartitionMerge::merge_whole(RecordRun& before, RecordRun& after, bool sequenced, Out& out) {
  SpillContext& spill = *context_.spill;
  const DiffRowLayout& layout = *context_.layout;
  const bool keeps_display = layout.keeps_display();
  const uint64_t max_record_bytes = max_diff_record_bytes(spill.account().limits());
  const RecordCheck check = sequenced ? piece_check(layout) : partition_check(layout);
  uint64_t hashes[kMergeGroup];

  // `before` whole, its file's blocks read back into blocks of their own.
  std::vector<RecordBlock> held;
  {
    core_.clear(before.records());
    RunReader reader(before, spill, max_record_bytes, check);
    uint64_t place = 0;
    bool loading = true;
    RecordBlock block;
    while (loading && reader.take(block)) {
      held.push_back(std::move(block));
      loading = for_groups(held.back().payload(), sequenced, place,
                           [&](const char* const* records, const uint64_t* places, size_t n) {
                             for (size_t i = 0; i < n; ++i) hashes[i] = core_.hash(record_key(records[i]));
                             const size_t loaded = core_.load(n, hashes, [&](size_t i) {
                               return KeptRow{records[i], record_key(records[i])};
                             });
                             if (loaded == n) return true;
                             out.before_repeat(places[loaded], records[loaded]);
                             return false;
                           });
    }
    if (!loading) return;
  }

  // `after` in stream order, each block given back once matched; an added row keeps a copy, for the index of
  // the keys `before` lacks.
  if (out.wants_matches()) {
    RecordArena copies(spill, spill.first_block(), spill.largest_block());
    RunReader reader(after, spill, max_record_bytes, check);
    uint64_t place = 0;
    bool matching = true;
    std::string_view payload;
    while (matching && reader.next(payload)) {
      matching = for_groups(payload, sequenced, place, [&](const char* const* records, const uint64_t* places,
                                                           size_t n) {
        for (size_t i = 0; i < n; ++i) hashes[i] = core_.hash(record_key(records[i]));
        const size_t matched = core_.match(
            n, hashes, [&](size_t i) { return record_key(records[i]); },
            [&](size_t i, const char* old) {
              const std::string_view new_values = read_record(records[i], keeps_display).values;
              const std::string_view old_values = read_record(old, keeps_display).values;
              if (!same_bytes(old_values, new_values)) out.changed(places[i], records[i], old_values, new_values);
            },
            [&](size_t i) {
              out.added(places[i], records[i]);
              return keep_copy(copies, records[i]);
            });
        if (matched == n) return true;
        out.after_repeat(places[matched], records[matched]);
        return false;
      });
    }
    core_.release_added();  // it names the copies
  }
  if (!out.wants_removed()) return;

  ChargedList<const char*> removed(spill);
  core_.for_each_unmet([&](const char* record) { removed.push_back(record); });
  const KeyBytesOrder order =
      order_by_key_bytes(removed.size(), layout, spill, [&](uint64_t i) { return record_key(removed[i]); });
  for (uint64_t i : order.order) out.removed(removed[i]);
}

void PartitionMerge::merge_piece(RecordRun& before, RecordRun& after, bool sequenced, unsigned shift,
                                 PartitionSplit& split) {
  SpillContext& spill = *context_.spill;
  const DiffRowLayout& layout = *context_.layout;
  if (before.records() == 0 && after.records() == 0) return;
  const uint64_t need = memory_needed(before, after);
  const uint64_t room = memory_room();
  // Merged whole when it fits, or when splitting cannot help: a row a side, or digests that agree in every bit
  // (equal keys, repeated within a side, which the merge finds before it needs much).
  if (need <= room || (before.records() <= 1 && after.records() <= 1) || shift >= kDigestBits) {
    split.events.push_back(new_run("events"));
    split.removed.push_back(new_run("removed"));
    PieceOut out(layout, *split.events.back(), *split.removed.back(), split);
    merge_whole(before, after, sequenced, out);
    before.clear();
    after.clear();
    return;
  }

  // Enough pieces that each would fit twice over, if the keys spread evenly.
  unsigned bits = 1;
  while (bits < kMaxSplitBits && (uint64_t{1} << bits) * std::max<uint64_t>(room, 1) < 2 * need) ++bits;
  bits = std::min(bits, kDigestBits - shift);
  const size_t count = size_t{1} << bits;
  std::vector<std::unique_ptr<RecordRun>> pieces[2];
  for (size_t i = 0; i < count; ++i) {
    pieces[0].push_back(new_run("piece"));
    pieces[1].push_back(new_run("piece"));
  }
  const uint64_t max_record_bytes = max_diff_record_bytes(spill.account().limits());
  const RecordCheck check = sequenced ? piece_check(layout) : partition_check(layout);
  std::string key_bytes;
  char place_bytes[kMaxVarintBytes];
  RecordRun* sides[2] = {&before, &after};
  for (int side = 0; side < 2; ++side) {
    {
      RunReader reader(*sides[side], spill, max_record_bytes, check);
      uint64_t place = 0;
      std::string_view payload;
      while (reader.next(payload)) {
        context_.cancel->throw_if_set();
        for_groups(payload, sequenced, place, [&](const char* const* records, const uint64_t* places, size_t n) {
          for (size_t i = 0; i < n; ++i) {
            key_bytes.clear();
            layout.append_key_bytes(record_key(records[i]), key_bytes);
            const uint32_t piece = digest_bits(blake3_digest(key_bytes), shift, bits);
            const size_t place_size = static_cast<size_t>(put_varint(place_bytes, places[i]) - place_bytes);
            pieces[side][piece]->append_parts(std::string_view(place_bytes, place_size),
                                        std::string_view(records[i], record_size(records[i])), key_bytes.size());
          }
          return true;
        });
      }
    }
    sides[side]->clear();
  }
  for (size_t i = 0; i < count; ++i) {
    merge_piece(*pieces[0][i], *pieces[1][i], true, shift + bits, split);
    pieces[0][i].reset();
    pieces[1][i].reset();
  }
}

void PartitionMerge::emit_split(PartitionSplit& split) {
  SpillContext& spill = *context_.spill;
  const DiffRowLayout& layout = *context_.layout;
  DiffSink& sink = *context_.sink;
  const auto refuse = [&](const RepeatedKey& repeat) {
    const char* p = repeat.key_part.data();
    return EngineError::duplicate_key(layout.display(read_key_part(layout, p)));
  };
  if (split.before_repeat) throw refuse(*split.before_repeat);
  const uint64_t max_record_bytes = max_diff_record_bytes(spill.account().limits());
  {
    RunMerger merger(split.events, spill, max_record_bytes, event_check(layout), event_place);
    while (const char* record = merger.next()) {
      context_.cancel->throw_if_set();
      const char* p = record;
      take_varint(p);
      const uint64_t place = take_varint(p);
      if (split.after_repeat && place > split.after_repeat->place) break;
      const uint64_t kind = take_varint(p);
      std::vector<std::string> columns;
      for (uint64_t i = 1; i < kind; ++i) {
        const uint64_t c = take_varint(p);
        if (sink.column_names_visible() && c < context_.names->size()) columns.push_back((*context_.names)[c]);
      }
      const std::string display = layout.display(read_key_part(layout, p));
      if (kind == 0) {
        sink.emit_added(display, *context_.temp_budget);
      } else {
        sink.emit_changed(display, std::move(columns), *context_.temp_budget);
      }
    }
  }
  split.events.clear();
  if (split.after_repeat) throw refuse(*split.after_repeat);
  RunMerger merger(split.removed, spill, max_record_bytes, removed_check(layout), removed_key_bytes);
  while (const char* record = merger.next()) {
    context_.cancel->throw_if_set();
    const char* p = record;
    take_varint(p);
    p += take_varint(p);
    sink.emit_removed(layout.display(read_key_part(layout, p)), *context_.temp_budget);
  }
}

void PartitionMerge::merge(RecordRun& before, RecordRun& after) {
  SpillContext& spill = *context_.spill;
  try {
    if (memory_needed(before, after) <= memory_room()) {
      SinkOut out(context_);
      merge_whole(before, after, false, out);
    } else {
      PartitionSplit split;
      merge_piece(before, after, false, kDiffPartitionBits, split);
      emit_split(split);
    }
  } catch (const EngineError&) {
    spill.rethrow_failure();
    throw;
  }
  before.clear();
  after.clear();
}

}  // namespace qv
