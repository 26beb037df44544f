// Finishing a store: in memory by one sort and scan, or after spilling by a merge of all its runs. Both paths
// visit entries in (value, row) order, so they give the same counts and samples for the same entries. In memory,
// numbers with few distinct values are counted in a hash table instead (open_table.h), which gives the same
// counts and samples.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "distinct/store.h"
#include "hashtable/open_table.h"
#include "hashtable/seeded_hash.h"

namespace qv {
namespace {

bool is_resource_limit(const EngineError& error) { return error.code() == ErrorCode::ResourceLimit; }

//! Buffers shorter than this are sorted: the table would not pay for itself.
constexpr size_t kHashMinimumEntries = 65536;
//! The table is given up when this many first entries hold no repeat at all, as a table of kHashProbeSlots tells.
constexpr size_t kHashProbeEntries = 65536;
constexpr size_t kHashProbeSlots = 2 * kHashProbeEntries;

// Counts entries [0, end) into a table of `slots` slots (a power of two) laid over `spare`: the number of distinct
// values, or none once there are more than `most`. Slots hold a value with its number of entries. Each block of
// entries is hashed first, then probed with its slots asked for ahead.
template <class Entry>
std::optional<size_t> count_into(OpenTable<CountedWordSlot>& table, CountedWordSlot* spare, size_t slots,
                                 const Entry* entries, size_t end, size_t most, const HashSeed& seed,
                                 const CancelFlag& cancel) {
  table.lend(spare, slots);
  uint64_t hashes[kCancelIntervalEntries];
  for (size_t begin = 0; begin < end; begin += kCancelIntervalEntries) {
    cancel.throw_if_set();
    const Entry* block = entries + begin;
    const size_t n = std::min<size_t>(kCancelIntervalEntries, end - begin);
    for (size_t i = 0; i < n; ++i) hashes[i] = hash_word(block[i].value, seed);
    bool over = false;
    visit_prefetched<true>(
        n, [&](size_t i) { return hashes[i]; },
        [&](uint64_t) -> const OpenTable<CountedWordSlot>& { return table; },
        [&](size_t i) {
          const uint64_t value = block[i].value;
          const auto probe = table.find(hashes[i], [value](const CountedWordSlot& slot) { return slot.word == value; });
          if (probe.found) {
            ++probe.slot->count;
          } else if (!over && table.size() < most) {
            table.put(probe.slot, CountedWordSlot{value, 1});
          } else {
            over = true;
          }
        });
    if (over) return std::nullopt;
  }
  return table.size();
}

//! The samples a counted table gives: the smallest repeated values give them, at least one each, each value its
//! first row and one more row per sample, its smallest rows; `order` maps a value onto unsigned order.
template <class Entry, class Order>
void sample_counted(const Entry* entries, size_t count, const CountedWordSlot* slots, size_t slot_count, Order order,
                    uint64_t max_samples, const CancelFlag& cancel, std::vector<ExactSummary::Sample>& samples) {
  std::vector<std::pair<uint64_t, uint64_t>> chosen;  // (order(value), entries); a max-heap while choosing
  for (size_t slot = 0; slot < slot_count; ++slot) {
    if (slot % kCancelIntervalEntries == 0) cancel.throw_if_set();
    if (slots[slot].count < 2) continue;
    const std::pair<uint64_t, uint64_t> value{order(slots[slot].word), slots[slot].count};
    if (chosen.size() < max_samples) {
      chosen.push_back(value);
      std::push_heap(chosen.begin(), chosen.end());
    } else if (value.first < chosen.front().first) {
      std::pop_heap(chosen.begin(), chosen.end());
      chosen.back() = value;
      std::push_heap(chosen.begin(), chosen.end());
    }
  }
  std::sort_heap(chosen.begin(), chosen.end());
  struct Pick {
    uint64_t key;
    uint64_t keep;
    std::vector<uint64_t> rows;  // a max-heap of at most `keep` rows
  };
  std::vector<Pick> picks;
  uint64_t left = max_samples;
  for (const auto& [key, entries_of_value] : chosen) {
    if (left == 0) break;
    const uint64_t gives = std::min(entries_of_value - 1, left);
    left -= gives;
    picks.push_back({key, gives + 1, {}});
  }
  const uint64_t last_key = picks.back().key;
  for (size_t i = 0; i < count; ++i) {
    if (i % kCancelIntervalEntries == 0) cancel.throw_if_set();
    const uint64_t key = order(entries[i].value);
    if (key > last_key) continue;
    auto pick = std::lower_bound(picks.begin(), picks.end(), key, [](const Pick& p, uint64_t k) { return p.key < k; });
    if (pick == picks.end() || pick->key != key) continue;
    std::vector<uint64_t>& rows = pick->rows;
    const uint64_t row = entries[i].row;
    if (rows.size() < pick->keep) {
      rows.push_back(row);
      std::push_heap(rows.begin(), rows.end());
    } else if (row < rows.front()) {
      std::pop_heap(rows.begin(), rows.end());
      rows.back() = row;
      std::push_heap(rows.begin(), rows.end());
    }
  }
  for (Pick& pick : picks) {
    std::sort_heap(pick.rows.begin(), pick.rows.end());
    for (size_t j = 1; j < pick.rows.size(); ++j) samples.push_back({pick.rows[0], pick.rows[j]});
  }
}

//! Counts the distinct values of `entries` in a hash table laid over the `spare` entries of the buffer that
//! follow them (capacity it already holds and has charged), and samples the first `max_samples` duplicates in
//! (value, row) order as the sorted scan would; `order` maps a value onto unsigned order. Gives up, leaving
//! `summary` as it was, when the values are too many for the table: the caller then sorts. The table is hashed
//! under a secret of its own, so values chosen to collide cannot make counting quadratic.
template <class Entry, class Order>
bool count_by_hash(const Entry* entries, size_t count, Entry* spare, size_t spare_entries, Order order,
                   uint64_t max_samples, const CancelFlag& cancel, ExactSummary& summary) {
  static_assert(sizeof(Entry) == sizeof(CountedWordSlot) && alignof(Entry) >= alignof(CountedWordSlot));
  if (count < kHashMinimumEntries) return false;
  const size_t slots = std::bit_floor(std::min<size_t>(spare_entries, count / 8));
  if (slots < 4096) return false;
  // The spare entries are capacity past the buffer's end, which holds no entry: the table's slots live there.
  auto* table_slots = reinterpret_cast<CountedWordSlot*>(spare);
  const HashSeed seed = HashSeed::random();
  OpenTable<CountedWordSlot> table;
  // Before a large table is cleared, a small one tells whether the first entries repeat any value at all.
  if (slots > kHashProbeSlots && *count_into(table, table_slots, kHashProbeSlots, entries, kHashProbeEntries,
                                             SIZE_MAX, seed, cancel) == kHashProbeEntries) {
    return false;
  }
  const std::optional<size_t> counted_distinct =
      count_into(table, table_slots, slots, entries, count, slots - slots / 4, seed, cancel);
  if (!counted_distinct) return false;
  ExactSummary counted;
  counted.distinct_count = *counted_distinct;
  counted.duplicate_count = count - *counted_distinct;
  counted.duplicate_samples.reserve(std::min<uint64_t>(max_samples, count));
  if (max_samples != 0 && counted.duplicate_count != 0) {
    sample_counted(entries, count, table_slots, slots, order, max_samples, cancel, counted.duplicate_samples);
  }
  summary = std::move(counted);
  return true;
}

}  // namespace

namespace {

//! Counts a sorted numeric buffer's entries: an entry repeats when it equals the one before it; first_row is the
//! row of its group's first entry.
void scan_sorted_numbers(const ExactBuffer& buffer, uint64_t max_samples, const CancelFlag& cancel,
                         ExactSummary& summary) {
  const ExactBuffer::NumericEntry* entries = buffer.numeric_data();
  const uint64_t count = buffer.entries();
  uint64_t first_row = 0;
  for (uint64_t index = 0; index < count; ++index) {
    if (index % kCancelIntervalEntries == 0) cancel.throw_if_set();
    const ExactBuffer::NumericEntry& entry = entries[index];
    if (index != 0 && entries[index - 1].value == entry.value) {
      ++summary.duplicate_count;
      if (summary.duplicate_samples.size() < max_samples) summary.duplicate_samples.push_back({first_row, entry.row});
    } else {
      ++summary.distinct_count;
      first_row = entry.row;
    }
  }
}

//! Counts a sorted byte buffer's entries. Short values and longer ones are never equal, and within each sorted part
//! two entries are equal exactly when their words are (the packed value, or the place the sort left equal values
//! sharing). Each part is walked on its own from repeat to repeat; only the two parts' next repeats are compared,
//! to take the samples in value order, so the arena is read for sampled long values alone.
void scan_sorted_bytes(const ExactBuffer& buffer, uint64_t max_samples, const CancelFlag& cancel,
                       ExactSummary& summary) {
  using ByteEntry = ExactBuffer::ByteEntry;
  struct Part {
    const ByteEntry* begin;
    const ByteEntry* next;
    const ByteEntry* end;
    uint64_t group_row;
  };
  // Counts the entries of `part` up to its next repeat, which it returns (nullptr at the end of the part).
  auto next_repeat = [&](Part& part) -> const ByteEntry* {
    for (; part.next != part.end; ++part.next) {
      const ByteEntry* e = part.next;
      if ((e - part.begin) % kCancelIntervalEntries == 0) cancel.throw_if_set();
      if (e != part.begin && e[-1].word == e->word) {
        ++summary.duplicate_count;
        ++part.next;
        return e;
      }
      ++summary.distinct_count;
      part.group_row = e->row;
    }
    return nullptr;
  };
  const ByteEntry* entries = buffer.byte_data();
  const ByteEntry* packed_end = entries + buffer.packed_entries();
  Part shorts{entries, entries, packed_end, 0};
  Part longs{packed_end, packed_end, entries + buffer.entries(), 0};
  // A part's group_row stays that of its last repeat's group until it is asked for the next repeat.
  const ByteEntry* short_repeat = next_repeat(shorts);
  const ByteEntry* long_repeat = next_repeat(longs);
  while ((short_repeat || long_repeat) && summary.duplicate_samples.size() < max_samples) {
    const bool take_short =
        !long_repeat || (short_repeat && packed_precedes(short_repeat->word, buffer.arena() + long_repeat->offset()));
    if (take_short) {
      summary.duplicate_samples.push_back({shorts.group_row, short_repeat->row});
      short_repeat = next_repeat(shorts);
    } else {
      summary.duplicate_samples.push_back({longs.group_row, long_repeat->row});
      long_repeat = next_repeat(longs);
    }
  }
  while (next_repeat(shorts)) {
  }
  while (next_repeat(longs)) {
  }
}

}  // namespace

ExactSummary ExactStore::finish() {
  check_usable();
  const Busy busy(*this);
  return runs_.empty() ? finish_in_memory() : finish_with_runs();
}

void ExactStore::fill_costs(ExactSummary& summary, bool merged) const {
  if (merged) {
    summary.runs_merged = runs_.size();
    summary.spill_bytes = runs_.file_bytes();
    summary.compactions = runs_.compactions();
    summary.widest_merge = std::max(runs_.widest_merge(), summary.runs_merged);
  }
  summary.peak_memory_bytes = account().memory_peak();
  summary.peak_temp_bytes = account().temp_peak();
}

ExactSummary ExactStore::finish_in_memory() {
  ExactSummary summary;
  const uint64_t max_samples = account().limits().max_samples;
  bool counted = false;
  if (buffer_.allocated() && !buffer_.bytes()) {
    // Flipping the sign bit maps signed order onto unsigned order.
    const uint64_t flip = kind() == ExactValueKind::Signed ? uint64_t(1) << 63 : 0;
    counted = count_by_hash(buffer_.numeric_data(), buffer_.entries(), buffer_.numeric_spare(),
                            buffer_.numeric_spare_entries(), [flip](uint64_t v) { return v ^ flip; }, max_samples,
                            cancel(), summary);
  }
  if (buffer_.allocated() && !counted) {
    make_sort_room();
    buffer_.sort();
    summary.duplicate_samples.reserve(std::min(max_samples, buffer_.entries()));
    if (buffer_.bytes()) {
      scan_sorted_bytes(buffer_, max_samples, cancel(), summary);
    } else {
      scan_sorted_numbers(buffer_, max_samples, cancel(), summary);
    }
  }
  fill_costs(summary, false);
  buffer_.release();
  return summary;
}

ExactSummary ExactStore::finish_with_runs() {
  cancel().throw_if_set();
  compact();
  // The runs are not checked whole before the merge, as a cursor must check them, whose values go out before its
  // runs end: a summary returns only once the merge has read every run to its end, where its reader compares the
  // digest of what it read.
  return runs_.checked(RunCheck::AfterFailure, [&] { return merge_all(); });
}

ExactWalk ExactStore::open_final_walk() {
  // What the buffer still holds is merged where it is, sorted, with the runs (at most 32: every spill compacted
  // them), rather than written out and read back. Should the readers' memory be refused while the buffer holds
  // its own, the buffer is spilled first after all.
  Reservation memory;
  try {
    memory = runs_.reserve_walk_memory();
  } catch (const EngineError& error) {
    if (!is_resource_limit(error) || !buffer_.allocated()) throw;
    spill();
    compact();
    memory = runs_.reserve_walk_memory();
  }
  seal();
  const ExactBuffer* buffered = buffer_.allocated() ? &buffer_ : nullptr;
  return runs_.walk(buffered, std::move(memory));
}

ExactSummary ExactStore::merge_all() {
  ExactWalk walk = open_final_walk();
  ExactSummary summary;
  const uint64_t max_samples = account().limits().max_samples;
  uint64_t entries = buffer_.entries();
  for (const ExactRun& run : runs()) entries += run.record_count;
  summary.duplicate_samples.reserve(std::min(max_samples, entries));
  // Counted in a local, which stays in a register: the summary's own fields are memory the sample pushes may
  // reach. Every record is visited once, so the distinct ones are the others.
  uint64_t duplicates = 0;
  uint64_t until_cancel_test = 0;
  uint64_t current_row = 0;
  auto repeat = [&](uint64_t row) __attribute__((always_inline)) {
    ++duplicates;
    if (summary.duplicate_samples.size() < max_samples) summary.duplicate_samples.push_back({current_row, row});
  };
  auto tick = [&]() __attribute__((always_inline)) {
    if (until_cancel_test-- == 0) {
      cancel().throw_if_set();
      until_cancel_test = kCancelIntervalEntries - 1;
    }
  };
  if (!buffer_.bytes()) {
    bool started = false;
    uint64_t current_bits = 0;
    walk.for_each_number(kind(), [&](uint64_t bits, uint64_t row) __attribute__((always_inline)) {
      tick();
      if (started && bits == current_bits) return repeat(row);
      started = true;
      current_bits = bits;
      current_row = row;
    });
  } else {
    // The value whose repeats are counted, held as its key and length; its bytes only where the key ends before
    // them, so a value of at most 16 bytes is never copied. Before the first record the length is one no record
    // has, so that no flag is tested per record.
    ExactOrderKey current_key = 0;
    uint64_t current_len = uint64_t{1} << 32;
    std::string current_tail;
    walk.for_each_record([&](const ExactRecordView& entry, uint32_t) __attribute__((always_inline)) {
      tick();
      const uint32_t len = entry.len;
      if (entry.key == current_key && len == current_len &&
          (len <= kOrderKeyBytes ||
           std::memcmp(entry.data + kOrderKeyBytes, current_tail.data(), len - kOrderKeyBytes) == 0)) {
        return repeat(entry.row);
      }
      current_key = entry.key;
      current_len = len;
      current_row = entry.row;
      if (len > kOrderKeyBytes) {
        current_tail.assign(reinterpret_cast<const char*>(entry.data) + kOrderKeyBytes, len - kOrderKeyBytes);
      }
    });
  }
  summary.distinct_count = entries - duplicates;
  summary.duplicate_count = duplicates;
  fill_costs(summary, true);
  return summary;
}

}  // namespace qv
