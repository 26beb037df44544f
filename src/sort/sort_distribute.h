// The pieces both radix sorts of the exact store share (integer_sort.h, byte_sort.h): moving entries into their
// buckets in place, each written once, and the small sorts that settle what a split leaves.
//
// Single-threaded; no validation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/prefetch.h"

namespace qv {
namespace entry_sort {

//! The keys of the sorts are 64-bit words, and entries of equal keys are ordered by their row: the entry's `row`,
//! or for entries that have none, what their key's row(entry) gives (the next word of a longer key).
struct MemberRow {};
template <class Key, class Entry>
[[gnu::always_inline]] inline uint64_t row_of(const Key& key, const Entry& e) {
  if constexpr (requires { key.row(e); }) {
    return key.row(e);
  } else {
    return e.row;
  }
}

//! Orders a range of entries with equal keys by row: rows inserted in order already ascend.
template <class Entry, class Key = MemberRow>
void order_rows(Entry* begin, Entry* end, const Key& key = {}) {
  auto by_row = [&key](const Entry& a, const Entry& b) { return row_of(key, a) < row_of(key, b); };
  if (!std::is_sorted(begin, end, by_row)) std::sort(begin, end, by_row);
}

//! Sorts a short range by `less`, moving each entry down past the greater ones before it; those before `from`
//! (when given) are in order already.
template <class Entry, class Less>
void insertion_sort(Entry* begin, Entry* end, Less less, Entry* from = nullptr) {
  for (Entry* e = from != nullptr ? from : begin + 1; e < end; ++e) {
    if (!less(*e, e[-1])) continue;
    Entry held = *e;
    Entry* slot = e;
    do {
      *slot = slot[-1];
      --slot;
    } while (slot != begin && less(held, slot[-1]));
    *slot = held;
  }
}

//! Turns the counts of digits [from, to) into each digit's first index (their exclusive prefix sums), returning
//! their total. Four at a time, so that the running total waits on one add per four counts instead of one per count:
//! the short ranges of the in-cache sort spend as long here as on moving their entries.
inline uint32_t starts_of_counts(uint32_t* counts, size_t from, size_t to) {
  uint32_t total = 0;
  size_t d = from;
  for (; d + 4 <= to; d += 4) {
    const uint32_t c0 = counts[d], c1 = counts[d + 1], c2 = counts[d + 2], c3 = counts[d + 3];
    counts[d] = total;
    counts[d + 1] = total + c0;
    counts[d + 2] = total + (c0 + c1);
    counts[d + 3] = total + (c0 + c1 + c2);
    total += (c0 + c1) + (c2 + c3);
  }
  for (; d < to; ++d) total += std::exchange(counts[d], total);
  return total;
}

//! No array moved alongside the entries.
struct NoSide {
  struct Item {};
  Item take(size_t) const { return {}; }
  void swap(Item&, size_t) const {}
  void put(const Item&, size_t) const {}
};

//! An array of 64-bit words moved alongside the entries, one per entry at the same index.
struct WordSide {
  using Item = uint64_t;
  uint64_t* words;
  Item take(size_t at) const { return words[at]; }
  void swap(Item& item, size_t at) const {
    prefetch_line_past<true>(words + at, 64);  // as for the entries' own slots
    std::swap(item, words[at]);
  }
  void put(Item item, size_t at) const { words[at] = item; }
};

//! Nothing to do as each entry reaches its place.
struct NotPlaced {
  template <class Entry>
  void operator()(const Entry&, size_t) const {}
};

//! Sets `starts` (buckets + 1 slots) to the bucket boundaries of entries from `begin` with the buckets' `counts`,
//! and each bucket's cursor in `next` to its start.
template <class Entry>
void set_bucket_starts(Entry* begin, const size_t* counts, size_t buckets, Entry** starts, Entry** next) {
  Entry* cursor = begin;
  for (size_t b = 0; b < buckets; ++b) {
    starts[b] = next[b] = cursor;
    cursor += counts[b];
  }
  starts[buckets] = cursor;
}

//! Moves every entry of [begin, end) into its bucket, given each of the `buckets` buckets' count: a misplaced
//! entry is carried along its cycle in hand, so each is written once. Fills `starts` (buckets + 1 slots) with the
//! bucket boundaries; `next` (buckets slots) is the caller's scratch. `prefetch(entry)` may ask for what
//! bucket_of(entry) will read: it is called for the entry each bucket's cursor will hand out next, well before
//! that happens. `side` moves a parallel array (indexed from `begin`) the same way.
template <class Entry, class Bucket, class Prefetch, class Side = NoSide>
void distribute(Entry* begin, const size_t* counts, size_t buckets, Entry** starts, Entry** next, Bucket bucket_of,
                Prefetch prefetch, Side side = {}) {
  set_bucket_starts(begin, counts, buckets, starts, next);
  for (size_t b = 0; b < buckets; ++b) {
    if (counts[b] != 0) prefetch(*starts[b]);
  }
  for (size_t b = 0; b < buckets; ++b) {
    Entry* bucket_end = starts[b + 1];
    while (next[b] != bucket_end) {
      Entry carried = *next[b];
      typename Side::Item carried_side = side.take(static_cast<size_t>(next[b] - begin));
      size_t home = bucket_of(carried);
      while (home != b) {
        Entry* slot = next[home]++;
        // Hundreds of buckets fill at once, more streams than the hardware follows: ask for the line each
        // bucket will reach next.
        prefetch_line_past<true>(slot, 64);
        std::swap(carried, *slot);
        side.swap(carried_side, static_cast<size_t>(slot - begin));
        if (slot + 1 != starts[home + 1]) prefetch(slot[1]);
        home = bucket_of(carried);
      }
      side.put(carried_side, static_cast<size_t>(next[b] - begin));
      *next[b]++ = carried;
      if (next[b] != bucket_end) prefetch(*next[b]);
    }
  }
}

//! distribute for digits read from the entries themselves (the integer keys, or the byte sort's carried digits):
//! several misplaced entries are carried at once, each along its own cycle, so that the loads of the slots they
//! go to overlap instead of each waiting on the one before. The slots of a bucket its carried entries came from
//! are its next ones, and each cycle that comes home fills the first of them. `side` moves a parallel array
//! (indexed from `begin`) the same way.
template <size_t kCarried, class Entry, class Bucket, class Placed, class Side = NoSide>
void distribute_carrying(Entry* begin, const size_t* counts, size_t buckets, Entry** starts, Entry** next,
                         Bucket bucket_of, Placed placed, Side side = {}) {
  set_bucket_starts(begin, counts, buckets, starts, next);
  for (size_t b = 0; b < buckets; ++b) {
    Entry* const bucket_end = starts[b + 1];
    // Entries already in their bucket (sorted input) are passed over without being written.
    while (next[b] != bucket_end && bucket_of(*next[b]) == b) {
      placed(*next[b], b);
      ++next[b];
    }
    Entry carried[kCarried];
    typename Side::Item carried_side[kCarried];
    size_t active = 0;
    // The slots next[b] .. next[b] + active - 1 are those the carried entries came from.
    while (active != kCarried && next[b] + active != bucket_end) {
      carried[active] = next[b][active];
      carried_side[active] = side.take(static_cast<size_t>(next[b] + active - begin));
      ++active;
    }
    while (active != 0) {
      for (size_t i = 0; i < active;) {
        const size_t home = bucket_of(carried[i]);
        if (home != b) {
          Entry* slot = next[home]++;
          prefetch_line_past<true>(slot, 64);
          std::swap(carried[i], *slot);
          side.swap(carried_side[i], static_cast<size_t>(slot - begin));
          placed(*slot, home);
          ++i;
          continue;
        }
        placed(carried[i], b);
        side.put(carried_side[i], static_cast<size_t>(next[b] - begin));
        *next[b]++ = carried[i];
        Entry* fresh = next[b] + (active - 1);
        if (fresh != bucket_end) {
          carried[i] = *fresh;
          carried_side[i++] = side.take(static_cast<size_t>(fresh - begin));
        } else {
          --active;
          carried[i] = carried[active];
          carried_side[i] = carried_side[active];
        }
      }
    }
  }
}

}  // namespace entry_sort
}  // namespace qv
