// Finishing a store: in memory by one sort and scan, or after spilling by a merge of all its runs. Both paths
// visit entries in (value, row) order, so they give the same counts and samples for the same entries. In memory,
// numbers with few distinct values are counted in a hash table instead, which gives the same counts and samples.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "distinct/merge.h"
#include "distinct/store.h"

namespace qv {
namespace {

//! Buffers shorter than this are sorted: the table would not pay for itself.
constexpr size_t kHashMinimumEntries = 65536;
//! The table is given up when this many first entries hold no repeat at all, as a table of kHashProbeSlots tells.
constexpr size_t kHashProbeEntries = 65536;
constexpr size_t kHashProbeSlots = 2 * kHashProbeEntries;

//! Counts the distinct values of `entries` in a hash table laid over the `spare` entries of the buffer that
//! follow them (capacity it already holds and has charged), and samples the first `max_samples` duplicates in
//! (value, row) order as the sorted scan would; `order` maps a value onto unsigned order. Gives up, leaving
//! `entries` and `summary` as they were, when the values are too many for the table: the caller then sorts.
template <class Entry, class Order>
bool count_by_hash(const Entry* entries, size_t count, Entry* spare, size_t spare_entries, Order order,
                   uint64_t max_samples, const CancelFlag& cancel, ExactSummary& summary) {
  if (count < kHashMinimumEntries) return false;
  // Slots are entries: `value` is the value, `row` its number of entries (0 while the slot is empty).
  const size_t slots = std::bit_floor(std::min<size_t>(spare_entries, count / 8));
  if (slots < 4096) return false;
  Entry* table = spare;
  // Counts entries [0, end) into the first `table_slots` slots (a power of two), cleared first; the number of
  // distinct values, or none once there are more than `most`.
  auto count_into = [&](size_t table_slots, size_t end, size_t most) -> std::optional<size_t> {
    const int shift = 64 - std::countr_zero(table_slots);
    auto home = [shift](uint64_t value) { return static_cast<size_t>((value * 0x9e3779b97f4a7c15ull) >> shift); };
    std::memset(static_cast<void*>(table), 0, table_slots * sizeof(Entry));
    size_t distinct = 0;
    // Slots are asked for this many entries ahead. On `bench/bench_distinct.py`'s 10 M u64 with 10 % distinct, in
    // memory (the rows that reach this table; Release, alternating runs, ratio of its median time to the value as it
    // is, about 3 % noise): 8 1.201, 32 0.984 (0.924 to 1.073), no prefetch 1.600.
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < end; ++i) {
      if (i % kCancelIntervalEntries == 0) cancel.throw_if_set();
      if (i + kAhead < end) prefetch_line<true>(table + home(entries[i + kAhead].value));
      const uint64_t value = entries[i].value;
      for (size_t slot = home(value);; slot = (slot + 1) & (table_slots - 1)) {
        Entry& s = table[slot];
        if (s.row == 0) {
          if (++distinct > most) return std::nullopt;
          s = {value, 1};
          break;
        }
        if (s.value == value) {
          ++s.row;
          break;
        }
      }
    }
    return distinct;
  };
  // Before a large table is cleared, a small one tells whether the first entries repeat any value at all.
  if (slots > kHashProbeSlots && *count_into(kHashProbeSlots, kHashProbeEntries, SIZE_MAX) == kHashProbeEntries) {
    return false;
  }
  const std::optional<size_t> counted_distinct = count_into(slots, count, slots - slots / 4);
  if (!counted_distinct) return false;
  const size_t distinct = *counted_distinct;

  ExactSummary counted;
  counted.distinct_count = distinct;
  counted.duplicate_count = count - distinct;
  counted.duplicate_samples.reserve(std::min<uint64_t>(max_samples, count));
  if (max_samples != 0 && counted.duplicate_count != 0) {
    // The smallest repeated values give the samples, at least one each: the max_samples smallest suffice.
    std::vector<std::pair<uint64_t, uint64_t>> chosen;  // (order(value), entries); a max-heap while choosing
    for (size_t slot = 0; slot < slots; ++slot) {
      if (slot % kCancelIntervalEntries == 0) cancel.throw_if_set();
      if (table[slot].row < 2) continue;
      const std::pair<uint64_t, uint64_t> value{order(table[slot].value), table[slot].row};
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
    // Each value that gives samples keeps its smallest rows: its first row and one per sample it gives.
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
      auto pick = std::lower_bound(picks.begin(), picks.end(), key,
                                   [](const Pick& p, uint64_t k) { return p.key < k; });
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
      for (size_t j = 1; j < pick.rows.size(); ++j) counted.duplicate_samples.push_back({pick.rows[0], pick.rows[j]});
    }
  }
  summary = std::move(counted);
  return true;
}

}  // namespace

ExactSummary ExactStore::finish_in_memory() {
  ExactSummary summary;
  const uint64_t max_samples = account_.limits().max_samples;
  bool counted = false;
  if (allocated_ && kind_ != ExactValueKind::Bytes) {
    // Flipping the sign bit maps signed order onto unsigned order.
    const uint64_t flip = kind_ == ExactValueKind::Signed ? uint64_t(1) << 63 : 0;
    counted = count_by_hash(numeric_.data(), numeric_.size(), numeric_.data() + numeric_.size(),
                            numeric_.capacity() - numeric_.size(), [flip](uint64_t v) { return v ^ flip; },
                            max_samples, cancel_, summary);
  }
  if (allocated_ && !counted) {
    sort_buffer();
    const uint64_t count = buffered_entries();
    summary.duplicate_samples.reserve(std::min(max_samples, count));
    if (kind_ == ExactValueKind::Bytes) {
      // Short values and longer ones are never equal, and within each sorted part two entries are equal exactly
      // when their words are (the packed value, or the place the sort left equal values sharing). Each part is
      // walked on its own from repeat to repeat; only the two parts' next repeats are compared, to take the
      // samples in value order, so the arena is read for sampled long values alone.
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
          if ((e - part.begin) % kCancelIntervalEntries == 0) cancel_.throw_if_set();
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
      const ByteEntry* entries = byte_entries_.data();
      Part shorts{entries, entries, entries + packed_entries_, 0};
      Part longs{entries + packed_entries_, entries + packed_entries_, entries + count, 0};
      // A part's group_row stays that of its last repeat's group until it is asked for the next repeat.
      const ByteEntry* short_repeat = next_repeat(shorts);
      const ByteEntry* long_repeat = next_repeat(longs);
      while ((short_repeat || long_repeat) && summary.duplicate_samples.size() < max_samples) {
        const bool take_short =
            !long_repeat ||
            (short_repeat && packed_precedes(short_repeat->word, arena_.data() + long_repeat->offset()));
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
    } else {
      // An entry repeats when it equals the one before it; first_row is the row of its group's first entry.
      uint64_t first_row = 0;
      for (uint64_t index = 0; index < count; ++index) {
        if (index % kCancelIntervalEntries == 0) cancel_.throw_if_set();
        const NumericEntry& entry = numeric_[index];
        if (index != 0 && numeric_[index - 1].value == entry.value) {
          ++summary.duplicate_count;
          if (summary.duplicate_samples.size() < max_samples) {
            summary.duplicate_samples.push_back({first_row, entry.row});
          }
        } else {
          ++summary.distinct_count;
          first_row = entry.row;
        }
      }
    }
  }
  summary.peak_memory_bytes = account_.memory_peak();
  summary.peak_temp_bytes = account_.temp_peak();
  release_buffer();
  return summary;
}

ExactSummary ExactStore::finish_with_runs() {
  cancel_.throw_if_set();
  spill_exact_buffer(*this);
  compact_exact_runs(*this);
  verify_exact_runs(runs_, cancel_);
  Reservation memory = reserve_merge_memory(runs_, account_);
  std::vector<ExactRunReader> readers = open_exact_runs(runs_);

  ExactSummary summary;
  const uint64_t max_samples = account_.limits().max_samples;
  uint64_t entries = 0;
  for (const ExactRun& run : runs_) entries += run.record_count;
  summary.duplicate_samples.reserve(std::min(max_samples, entries));
  // The value whose repeats are counted, held as its key and length; its bytes only where the key ends before
  // them, so a value of at most 16 bytes is never copied. Numeric values have length 0. Before the first record
  // the length is one no record has, so that no flag is tested per record.
  ExactOrderKey current_key = 0;
  uint64_t current_len = uint64_t{1} << 32;
  uint64_t current_row = 0;
  std::string current_tail;
  uint64_t until_cancel_test = 0;
  // Counted in a local, which stays in a register: the summary's own fields are memory the sample pushes may
  // reach. Every record is visited once, so the distinct ones are the others.
  uint64_t duplicates = 0;
  // Inlined at each of the merge's call sites, so that the state above is not reached through the closure.
  merge_views(readers, [&](const ExactRecordView& entry, uint32_t) __attribute__((always_inline)) {
    if (until_cancel_test-- == 0) {
      cancel_.throw_if_set();
      until_cancel_test = kCancelIntervalEntries - 1;
    }
    const uint32_t len = entry.len;
    const bool same = entry.key == current_key && len == current_len &&
                      (len <= kOrderKeyBytes || std::memcmp(entry.data + kOrderKeyBytes, current_tail.data(),
                                                            len - kOrderKeyBytes) == 0);
    if (same) {
      ++duplicates;
      if (summary.duplicate_samples.size() < max_samples) {
        summary.duplicate_samples.push_back({current_row, entry.row});
      }
    } else {
      current_key = entry.key;
      current_len = len;
      current_row = entry.row;
      if (len > kOrderKeyBytes) {
        current_tail.assign(reinterpret_cast<const char*>(entry.data) + kOrderKeyBytes, len - kOrderKeyBytes);
      }
    }
  });
  summary.distinct_count = entries - duplicates;
  summary.duplicate_count = duplicates;
  summary.runs_merged = runs_.size();
  for (const ExactRun& run : runs_) summary.spill_bytes += run.file_len();
  summary.compactions = compactions_;
  summary.widest_merge = std::max(widest_merge_, summary.runs_merged);
  summary.peak_memory_bytes = account_.memory_peak();
  summary.peak_temp_bytes = account_.temp_peak();
  return summary;
}

ExactSummary finish_exact_store(ExactStore store) {
  // The store is a by-value parameter: whatever happens below, it is dropped on the way out, which removes its
  // run files and releases every reservation it holds.
  store.check_usable();
  const ExactStore::Busy busy(store);
  return store.runs_.empty() ? store.finish_in_memory() : store.finish_with_runs();
}

std::vector<ExactRun> take_exact_runs(ExactStore store) {
  store.check_usable();
  if (store.buffered_entries() != 0) throw corrupt_data_error("Exact store still buffers entries");
  return std::move(store.runs_);
}

}  // namespace qv
