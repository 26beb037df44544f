// In-place sorts of the exact store's 16-byte buffer entries into (key, row) order.
//
// Both sorts are most-significant-digit radix sorts over 8-bit digits (16-bit ones for long byte-string ranges,
// and for long integer ranges whose next byte takes few values) that permute the entries in place (each entry is
// written once per level) and keep the ranges left to do on an explicit stack, so that recursion does not grow
// with the input. Byte-string ranges of fewer than kCachedMaximum entries are sorted in a scratch copy whose
// entries carry 8 bytes of their value, as integers are: the values' bytes, anywhere in the arena, are then read
// once per 8 bytes of depth instead of twice per byte or two. The only extra memory is that copy (at most 1.5 MiB),
// the stacks of disjoint ranges, the fixed tables of two-byte digits (about 1.5 MiB each for the byte-string
// sort and, once some range uses them, the integer sort), and the integer sort's 64 KiB scratch; and, when the
// caller hands it 8 spare bytes per entry (memory it holds already), a split of a long byte-string range that
// reads the values keeps each value's next 8 bytes there (the first split reads them in the arena's own order),
// moved along with the entries, so that the splits below it take their digits from there while those 8 bytes
// reach, and the cached sorts after them read no value at random; asked to, the cached sorts then leave there
// each value's chunk in sorted order, for a walk of the sorted values. These keep the cost independent of the
// values' shape:
//   - a level whose entries all fall into one bucket moves nothing; for integers the sort starts at the first
//     byte in which any two keys differ, and for byte strings the whole prefix that the range shares is skipped
//     in one linear pass instead of one pass per byte;
//   - a range of equal keys is recognised as such and only its rows are ordered, which costs one linear check
//     when they already ascend (the order of insertion);
//   - long byte-string ranges split on two bytes per level, and so do long integer ranges whose next byte takes
//     few values (packed text, small integers), so that such values still split hundreds of ways per level;
//   - integer ranges that fit in the cache (a few thousand entries) take one or two least-significant-digit
//     passes through the scratch, on the highest bits their keys differ in, and are then finished by insertion.
//
// Entries provide `row`; numeric entries a 64-bit key through the caller's `key` function (an order-preserving
// map to unsigned), arena entries `offset()` and `length()` into the arena, the length in the high half of a 64-bit
// `word` (the sort borrows its top bits for a while), and are copied whole. Single-threaded;
// no validation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "distinct/prefetch.h"

namespace qv {
namespace entry_sort {

//! Byte-string ranges shorter than this are sorted in a scratch copy whose entries carry 8 bytes of their value;
//! longer ones split on two bytes at a time first.
inline constexpr size_t kCachedMaximum = 65536;
//! Byte-string splits on two bytes whose digits take more values than this move the entries one byte at a time.
inline constexpr size_t kOnePassDigits = 256;
//! Integer ranges at least this long whose next byte takes at most kFewDigits values split on two bytes at once.
inline constexpr size_t kWideMinimum = 4096;
inline constexpr size_t kFewDigits = 32;
//! Integer ranges of at most this many bytes of entries are sorted through a scratch copy of that size.
inline constexpr size_t kInCacheBytes = 65536;
//! Integer ranges of at most this many entries, and as many left tied by the sort through the scratch, are
//! sorted by insertion.
inline constexpr size_t kInsertionMaximum = 16;

//! Orders a range of entries with equal keys by row: rows inserted in order already ascend.
template <class Entry>
void order_rows(Entry* begin, Entry* end) {
  auto by_row = [](const Entry& a, const Entry& b) { return a.row < b.row; };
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
    prefetch_line<true>(words + at + 64 / sizeof(uint64_t));  // as for the entries' own slots
    std::swap(item, words[at]);
  }
  void put(Item item, size_t at) const { words[at] = item; }
};

//! Nothing to do as each entry reaches its place.
struct NotPlaced {
  template <class Entry>
  void operator()(const Entry&, size_t) const {}
};

//! Moves every entry of [begin, end) into its bucket, given each of the `buckets` buckets' count: a misplaced
//! entry is carried along its cycle in hand, so each is written once. Fills `starts` (buckets + 1 slots) with the
//! bucket boundaries; `next` (buckets slots) is the caller's scratch. `prefetch(entry)` may ask for what
//! bucket_of(entry) will read: it is called for the entry each bucket's cursor will hand out next, well before
//! that happens. `side` moves a parallel array (indexed from `begin`) the same way.
template <class Entry, class Bucket, class Prefetch, class Side = NoSide>
void distribute(Entry* begin, const size_t* counts, size_t buckets, Entry** starts, Entry** next, Bucket bucket_of,
                Prefetch prefetch, Side side = {}) {
  Entry* cursor = begin;
  for (size_t b = 0; b < buckets; ++b) {
    starts[b] = next[b] = cursor;
    cursor += counts[b];
  }
  starts[buckets] = cursor;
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
        prefetch_line<true>(slot + 64 / sizeof(Entry));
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
  Entry* cursor = begin;
  size_t used = 0, low = 0, high = 0;
  for (size_t b = 0; b < buckets; ++b) {
    starts[b] = next[b] = cursor;
    cursor += counts[b];
    if (counts[b] == 0) continue;
    low = used++ == 0 ? b : low;
    high = b;
  }
  starts[buckets] = cursor;
  if (used == 2) {
    // Two buckets (a rare value among the rest, say): swapping each misplaced pair writes only those, and the
    // rest is only read.
    Entry* const middle = starts[high];
    Entry* out = middle;
    for (Entry* in = begin; in != middle; ++in) {
      if (bucket_of(*in) != low) {
        while (bucket_of(*out) != low) placed(*out++, high);
        std::swap(*in, *out);
        typename Side::Item held = side.take(static_cast<size_t>(in - begin));
        side.swap(held, static_cast<size_t>(out - begin));
        side.put(held, static_cast<size_t>(in - begin));
        placed(*out++, high);
      }
      placed(*in, low);
    }
    for (; out != cursor; ++out) placed(*out, high);
    return;
  }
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
          prefetch_line<true>(slot + 64 / sizeof(Entry));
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

//! The shift of the highest byte in which `bits` has a bit set (bits is not 0).
inline int highest_byte_shift(uint64_t bits) { return (63 - std::countl_zero(bits)) / 8 * 8; }

//! Whether evenly spaced entries of a range of `size` already take more than kFewDigits squared of the
//! `buckets` digits that digit_of gives: the whole range then does too, and is not counted on them.
template <class Entry, class Digit>
bool many_digits_sampled(const Entry* begin, size_t size, size_t buckets, Digit digit_of) {
  constexpr size_t kSamples = 2 * kFewDigits * kFewDigits;
  if (buckets <= kFewDigits * kFewDigits || size < kSamples) return false;
  uint64_t seen[65536 / 64] = {};
  size_t distinct = 0;
  for (size_t i = 0; i < kSamples; ++i) {
    const size_t digit = digit_of(begin[i * size / kSamples]);
    const uint64_t bit = uint64_t{1} << (digit % 64);
    distinct += (seen[digit / 64] & bit) == 0;
    seen[digit / 64] |= bit;
  }
  return distinct > kFewDigits * kFewDigits;
}

//! Sorts numeric entries by (key(entry), row). One sorter may sort many ranges: it keeps its tables between them.
template <class Entry, class Key>
class KeyedSort {
 public:
  explicit KeyedSort(Key key) : key_(key) {}

  void operator()(Entry* entries, size_t count) {
    const Key& key = key_;
    if (count < 2) return;
    std::vector<Frame>& stack = stack_;
    std::vector<size_t>& wide_counts = wide_counts_;
    std::vector<Entry*>& wide_starts = wide_starts_;
    std::vector<Entry*>& wide_next = wide_next_;
    // A range's first count finds the highest byte in which its keys differ (the sort through the scratch finds
    // its own bits). A long range's first count also counts the keys of the top byte that nearly all evenly
    // spaced keys have by the highest byte below it in which those differ: so one pass finds the split of the
    // rest from them (a few far outliers beside a dense span) as well as theirs, or, where every key has that
    // top byte, the byte to start at.
    FirstCount first_count = count > kInCacheMaximum ? plan_first_count(entries, count) : FirstCount{};
    stack.push_back({entries, entries + count, 56});
    while (!stack.empty()) {
      Frame frame = stack.back();
      stack.pop_back();
      if (static_cast<size_t>(frame.end - frame.begin) <= kInCacheMaximum) {
        const uint64_t first = key(*frame.begin);
        uint64_t differing = 0;
        for (const Entry* e = frame.begin + 1; e != frame.end; ++e) differing |= key(*e) ^ first;
        sort_in_cache(frame.begin, frame.end, differing);
        continue;
      }
      auto bucket_of = [&key, &frame](const Entry& e) -> size_t { return (key(e) >> frame.shift) & 0xff; };
      // Splits the range into `buckets` by digit_of (in key order) and orders each bucket, or leaves it to a later
      // frame. Where a few buckets will be split again, each of their entries is counted for that as it reaches
      // its place.
      auto split = [&](size_t buckets, const size_t* counts, const uint64_t* some_bits, const uint64_t* every_bit,
                       auto digit_of) {
        size_t split_again = 0;
        for (size_t b = 0; b < buckets; ++b) {
          split_again += counts[b] > kInCacheMaximum && some_bits[b] != every_bit[b];
        }
        const bool counting = split_again != 0 && split_again <= kFewDigits;
        const size_t first_counted = counted_.size();
        int child_shift[kMaxSplitBuckets];
        Counted* counted_of[kMaxSplitBuckets] = {};
        if (counting) {
          counted_.resize(first_counted + split_again);
          Counted* next_counted = counted_.data() + first_counted;
          for (size_t b = 0; b < buckets; ++b) {
            if (counts[b] <= kInCacheMaximum || some_bits[b] == every_bit[b]) continue;
            child_shift[b] = highest_byte_shift(some_bits[b] ^ every_bit[b]);
            counted_of[b] = next_counted++;
            std::fill(counted_of[b]->counts, counted_of[b]->counts + 256, 0);
            std::fill(counted_of[b]->some_bits, counted_of[b]->some_bits + 256, 0);
            std::fill(counted_of[b]->every_bit, counted_of[b]->every_bit + 256, ~uint64_t{0});
          }
        }
        Entry* starts[kMaxSplitBuckets + 1];
        Entry* next[kMaxSplitBuckets];
        if (counting) {
          distribute_carrying<kCarried>(frame.begin, counts, buckets, starts, next, digit_of,
                     [&key, &child_shift, &counted_of](const Entry& e, size_t home) {
                       Counted* counted = counted_of[home];
                       if (counted == nullptr) return;
                       const uint64_t k = key(e);
                       const size_t b = (k >> child_shift[home]) & 0xff;
                       ++counted->counts[b];
                       counted->some_bits[b] |= k;
                       counted->every_bit[b] &= k;
                     });
        } else {
          distribute_carrying<kCarried>(frame.begin, counts, buckets, starts, next, digit_of, NotPlaced{});
        }
        // Counted buckets are pushed in the order of their counts, so the last pushed takes the last count.
        for (size_t b = 0; b < buckets; ++b) {
          Entry* begin = starts[b];
          Entry* end = starts[b + 1];
          const size_t bucket_size = static_cast<size_t>(end - begin);
          if (bucket_size < 2) continue;
          const uint64_t below = some_bits[b] ^ every_bit[b];
          if (below == 0) {
            order_rows(begin, end);  // the keys are equal
          } else if (bucket_size <= kInCacheMaximum) {
            sort_in_cache(begin, end, below);
          } else if (counted_of[b] != nullptr) {
            stack.push_back({begin, end, child_shift[b], true});
          } else {
            stack.push_back({begin, end, highest_byte_shift(below)});
          }
        }
      };
      size_t counts[257];
      // The count also gathers, per bucket, the bits that some key has and those that every key has: a bucket
      // then starts at the highest byte in which its keys differ, or is known to hold equal keys, without a pass
      // over it per byte that does not split it.
      uint64_t some_bits[256], every_bit[256];
      bool have_counts = frame.counted;
      if (frame.counted) {
        const Counted& counted = counted_.back();
        std::copy(counted.counts, counted.counts + 256, counts);
        std::copy(counted.some_bits, counted.some_bits + 256, some_bits);
        std::copy(counted.every_bit, counted.every_bit + 256, every_bit);
        counted_.pop_back();
      } else if (std::exchange(first_count.planned, false)) {
        // Keys of the top byte `top` are counted by their byte at `shift` in 256 + that byte, the others by
        // their top byte.
        const size_t top = first_count.top;
        const int shift = first_count.shift;
        size_t both_counts[512];
        uint64_t both_some[512], both_every[512];
        count_digits<512>(frame.begin, frame.end, [&key, top, shift](const Entry& e) -> size_t {
          const uint64_t k = key(e);
          return (k >> 56) == top ? 256 + ((k >> shift) & 0xff) : k >> 56;
        }, both_counts, both_some, both_every);
        std::copy(both_counts, both_counts + 256, counts);
        std::copy(both_some, both_some + 256, some_bits);
        std::copy(both_every, both_every + 256, every_bit);
        counts[top] = 0;
        for (size_t d = 256; d < 512; ++d) {
          counts[top] += both_counts[d];
          some_bits[top] |= both_some[d];
          every_bit[top] &= both_every[d];
        }
        have_counts = true;
        frame.shift = 56;
        // The second count is that of the top byte's keys where they agree above `shift` and differ in it.
        const uint64_t top_below = (some_bits[top] ^ every_bit[top]) & ((uint64_t{1} << 56) - 1);
        if (top_below != 0 && highest_byte_shift(top_below) == shift) {
          if (counts[top] == static_cast<size_t>(frame.end - frame.begin)) {
            frame.shift = shift;
            std::copy(both_counts + 256, both_counts + 512, counts);
            std::copy(both_some + 256, both_some + 512, some_bits);
            std::copy(both_every + 256, both_every + 512, every_bit);
          } else {
            // One split on both: the other top bytes below `top`, its keys by their byte, the others above.
            size_t split_counts[kMaxSplitBuckets];
            uint64_t split_some[kMaxSplitBuckets], split_every[kMaxSplitBuckets];
            auto take = [&](size_t to, size_t from, size_t n) {
              std::copy(both_counts + from, both_counts + from + n, split_counts + to);
              std::copy(both_some + from, both_some + from + n, split_some + to);
              std::copy(both_every + from, both_every + from + n, split_every + to);
            };
            take(0, 0, top);
            take(top, 256, 256);
            take(top + 256, top + 1, 255 - top);
            split(kMaxSplitBuckets, split_counts, split_some, split_every,
                  [&key, top, shift](const Entry& e) -> size_t {
                    const uint64_t k = key(e);
                    const size_t t = k >> 56;
                    return t < top ? t : t == top ? top + ((k >> shift) & 0xff) : t + 255;
                  });
            continue;
          }
        }
      }
      // A counted range's keys differ in the byte they were counted on.
      for (bool recount = !frame.counted; recount; have_counts = false) {
        if (!have_counts) count_bytes(frame.begin, frame.end, frame.shift, counts, some_bits, every_bit);
        const size_t first_bucket = bucket_of(*frame.begin);
        if (counts[first_bucket] != static_cast<size_t>(frame.end - frame.begin)) break;
        // One bucket holds everything: nothing moves at this byte.
        const uint64_t below = (some_bits[first_bucket] ^ every_bit[first_bucket]) & ((uint64_t{1} << frame.shift) - 1);
        if (below == 0) {
          order_rows(frame.begin, frame.end);
          frame.begin = frame.end;
          break;
        }
        frame.shift = highest_byte_shift(below);
      }
      if (frame.begin == frame.end) continue;
      auto split_on_byte = [&]() { split(256, counts, some_bits, every_bit, bucket_of); };
      const size_t size = static_cast<size_t>(frame.end - frame.begin);
      if (size >= kWideMinimum && frame.shift >= 8) {
        // A byte that takes only a few values (text, small integers) splits the range only that many ways: the
        // range splits on it and the byte below it at once instead, over the span of digits it can hold.
        size_t used = 0, low = 256, high = 0;
        for (size_t b = 0; b < 256; ++b) {
          if (counts[b] == 0) continue;
          ++used;
          low = std::min(low, b);
          high = b;
        }
        const size_t buckets = (high - low + 1) * 256;
        const int wide_shift = frame.shift - 8;
        const uint64_t base = uint64_t(low) << 8;
        auto digit_of = [&key, wide_shift, base](const Entry& e) -> size_t {
          return ((key(e) >> wide_shift) & 0xffff) - base;
        };
        // Where every bucket's keys share the byte below, the split on two bytes would be this one.
        bool next_byte_splits = false;
        for (size_t b = low; b <= high && !next_byte_splits; ++b) {
          next_byte_splits = counts[b] != 0 && ((some_bits[b] ^ every_bit[b]) >> wide_shift & 0xff) != 0;
        }
        if (used <= kFewDigits && buckets <= 2 * size && next_byte_splits &&
            !many_digits_sampled(frame.begin, size, buckets, digit_of)) {
          if (wide_counts.empty()) {
            wide_counts.resize(kKeyedWideBuckets);
            wide_starts.resize(kKeyedWideBuckets + 1);
            wide_next.resize(kKeyedWideBuckets);
          }
          for (Entry* e = frame.begin; e != frame.end; ++e) ++wide_counts[digit_of(*e)];
          // When the byte below takes many values the range is better split one byte at a time: a few ways first,
          // then hundreds, moves it twice but each time to few enough places to write ahead of.
          const size_t wide_used =
              buckets - static_cast<size_t>(std::count(wide_counts.begin(), wide_counts.begin() + buckets, 0));
          if (wide_used > kFewDigits * kFewDigits) {
            std::fill(wide_counts.begin(), wide_counts.begin() + buckets, 0);
            split_on_byte();
            continue;
          }
          distribute_carrying<kCarried>(frame.begin, wide_counts.data(), buckets, wide_starts.data(),
                                        wide_next.data(), digit_of, NotPlaced{});
          std::fill(wide_counts.begin(), wide_counts.begin() + buckets, 0);
          for (size_t b = 0; b < buckets; ++b) {
            Entry* begin = wide_starts[b];
            Entry* end = wide_starts[b + 1];
            const size_t bucket_size = static_cast<size_t>(end - begin);
            if (bucket_size < 2) continue;
            // The keys of a bucket differ at most where those of its first byte's bucket do.
            const size_t high_byte = (base >> 8) + b / 256;
            const uint64_t below = (some_bits[high_byte] ^ every_bit[high_byte]) & ((uint64_t{1} << wide_shift) - 1);
            if (below == 0) {
              order_rows(begin, end);  // the keys are equal
            } else if (bucket_size <= kInCacheMaximum) {
              sort_in_cache(begin, end, below);
            } else {
              stack.push_back({begin, end, highest_byte_shift(below)});
            }
          }
          continue;
        }
      }
      split_on_byte();
    }
  }

 private:
  struct Frame {
    Entry* begin;
    Entry* end;
    int shift;  // every key of the range agrees above bit shift + 8
    bool counted = false;  // its count at `shift` is the last of counted_
  };
  //! A range's count, with its buckets' bits, gathered by the split before it.
  struct Counted {
    size_t counts[256];
    uint64_t some_bits[256], every_bit[256];
  };
  // Tables for splitting on two bytes, allocated only if some range uses them.
  static constexpr size_t kKeyedWideBuckets = 65536;

  static constexpr size_t kInCacheMaximum = kInCacheBytes / sizeof(Entry);
  // Entries carried at once by a split: enough for the loads of their slots to overlap.
  static constexpr size_t kCarried = 8;
  // Ranges in the cache from this long on prefetch their entries as they count them.
  static constexpr size_t kPrefetchMinimum = 512;
  // Keys sampled to plan a long range's first count.
  static constexpr size_t kStartSamples = 256;
  // The most buckets of a split: the first count's, of 255 top bytes and 256 bytes below the 256th.
  static constexpr size_t kMaxSplitBuckets = 511;

  //! Counts the entries of [begin, end) by their key's byte at `shift`, gathering per bucket the bits that some
  //! key has and those that every key has.
  void count_bytes(const Entry* begin, const Entry* end, int shift, size_t* counts, uint64_t* some_bits,
                   uint64_t* every_bit) const {
    const Key& key = key_;
    count_digits<256>(begin, end, [&key, shift](const Entry& e) -> size_t { return (key(e) >> shift) & 0xff; },
                      counts, some_bits, every_bit);
  }

  //! Counts the entries of [begin, end) by digit_of (below kDigits), gathering per digit the bits that some key
  //! has and those that every key has. Alternate entries go to two sets of tables, so that runs of one digit
  //! (sorted keys, a byte that all share) do not wait on each other's updates.
  template <size_t kDigits, class Digit>
  void count_digits(const Entry* begin, const Entry* end, Digit digit_of, size_t* counts, uint64_t* some_bits,
                    uint64_t* every_bit) const {
    const Key& key = key_;
    size_t pair_counts[2][kDigits] = {};
    uint64_t pair_some[2][kDigits] = {}, pair_every[2][kDigits];
    std::fill(&pair_every[0][0], &pair_every[0][0] + 2 * kDigits, ~uint64_t{0});
    auto add = [&](int table, const Entry& e) {
      const uint64_t k = key(e);
      const size_t d = digit_of(e);
      ++pair_counts[table][d];
      pair_some[table][d] |= k;
      pair_every[table][d] &= k;
    };
    const Entry* e = begin;
    for (; end - e >= 2; e += 2) {
      // The loads stream from memory, and the hardware's own prefetch stops at each page: ask a page ahead.
      prefetch_line(e + 4096 / sizeof(Entry));
      add(0, e[0]);
      add(1, e[1]);
    }
    if (e != end) add(0, *e);
    for (size_t d = 0; d < kDigits; ++d) {
      counts[d] = pair_counts[0][d] + pair_counts[1][d];
      some_bits[d] = pair_some[0][d] | pair_some[1][d];
      every_bit[d] = pair_every[0][d] & pair_every[1][d];
    }
  }

  //! The first count of a long range, planned from evenly spaced keys: `top` is the top byte that nearly all of
  //! them have, `shift` the highest byte below it in which those differ.
  struct FirstCount {
    bool planned = false;
    size_t top = 0;
    int shift = 0;
  };
  FirstCount plan_first_count(const Entry* entries, size_t count) const {
    const Key& key = key_;
    uint64_t sampled[kStartSamples];
    uint32_t tops[256] = {};
    for (size_t i = 0; i < kStartSamples; ++i) {
      sampled[i] = key(entries[i * count / kStartSamples]);
      ++tops[sampled[i] >> 56];
    }
    const size_t top = static_cast<size_t>(std::max_element(tops, tops + 256) - tops);
    if (tops[top] < kStartSamples - kStartSamples / 16) return {};
    uint64_t first = 0, differing = 0;
    bool seen = false;
    for (uint64_t k : sampled) {
      if ((k >> 56) != top) continue;
      if (!std::exchange(seen, true)) first = k;
      differing |= k ^ first;
    }
    if (differing == 0) return {};
    return {true, top, highest_byte_shift(differing)};
  }

  //! Sorts a range of at most kInCacheMaximum entries: a least-significant-digit radix sort, through the scratch
  //! and back, on the highest (up to) 16 bits in which its keys differ, which is all of them for most ranges this
  //! short. Those passes are stable but the in-place splits before them were not, so what they leave tied (equal
  //! keys, or keys that differ only further down) is ordered after them: by insertion where few, else by rows or
  //! in a later frame. `differing` has every bit in which two of its keys differ (the splits know them from their
  //! counts); a few more, which all the keys share, only cost a digit that moves nothing.
  void sort_in_cache(Entry* begin, Entry* end, uint64_t differing) {
    const Key& key = key_;
    auto less = [&key](const Entry& a, const Entry& b) {
      const uint64_t ka = key(a), kb = key(b);
      return ka != kb ? ka < kb : a.row < b.row;
    };
    const size_t size = static_cast<size_t>(end - begin);
    const uint64_t first = key(*begin);
    if (differing == 0) return order_rows(begin, end);
    if (size <= kInsertionMaximum) return insertion_sort(begin, end, less);

    const int high = 63 - std::countl_zero(differing);
    const int span = high + 1 - std::countr_zero(differing);
    // Two digits, as text (8-byte chunks of it) and small numbers hold only a few bits of every byte.
    const int bits = std::min(span, 16);
    const int cut = high + 1 - bits;  // the lowest bit sorted on
    const int low_width = bits > 8 ? bits / 2 : bits;
    const uint64_t low_mask = (uint64_t{1} << low_width) - 1;
    const uint64_t high_mask = (uint64_t{1} << (bits - low_width)) - 1;
    // Every key's digit lies between the first key's with the differing bits cleared and with them set: only
    // that span of each table is cleared and summed, which for short ranges is most of the work otherwise.
    const uint64_t first_digits = first >> cut, differing_digits = differing >> cut;
    const size_t low_from = first_digits & ~differing_digits & low_mask;
    const size_t low_to = (first_digits | differing_digits) & low_mask;
    const size_t high_from = (first_digits & ~differing_digits) >> low_width & high_mask;
    const size_t high_to = (first_digits | differing_digits) >> low_width & high_mask;
    uint32_t counts[2][256];
    std::fill(counts[0] + low_from, counts[0] + low_to + 1, 0);
    std::fill(counts[1] + high_from, counts[1] + high_to + 1, 0);
    auto count_both_digits = [&](auto ahead) {
      for (const Entry* e = begin; e != end; ++e) {
        if constexpr (ahead) prefetch_line(e + 4096 / sizeof(Entry));
        const uint64_t digits = key(*e) >> cut;
        ++counts[0][digits & low_mask];
        ++counts[1][(digits >> low_width) & high_mask];
      }
    };
    // A long range the split just wrote is out of the cache: ask a page ahead, which also reaches the next range.
    // Short ones (the byte sort's parts, in its scratch) are not worth the prefetches.
    if (size >= kPrefetchMinimum) {
      count_both_digits(std::true_type{});
    } else {
      count_both_digits(std::false_type{});
    }
    // A digit whose bits the keys share moves nothing.
    const bool low_moves = counts[0][first_digits & low_mask] != size;
    const bool high_moves = bits > 8 && counts[1][(first_digits >> low_width) & high_mask] != size;
    if (scratch_.empty()) scratch_.resize(kInCacheMaximum);
    Entry* scratch = scratch_.data();
    // Each moving digit carries the range between it and the scratch; an odd count starts with a copy, so that
    // the range ends where it began.
    Entry* from = begin;
    Entry* to = scratch;
    if (low_moves != high_moves) {
      std::memcpy(static_cast<void*>(scratch), begin, size * sizeof(Entry));
      std::swap(from, to);
    }
    auto scatter = [&](uint32_t* digit_counts, size_t digit_from, size_t digit_to, int shift, uint64_t mask) {
      uint32_t offset = 0;
      for (size_t d = digit_from; d <= digit_to; ++d) offset += std::exchange(digit_counts[d], offset);
      for (size_t i = 0; i < size; ++i) to[digit_counts[(key(from[i]) >> shift) & mask]++] = from[i];
      std::swap(from, to);
    };
    if (low_moves) scatter(counts[0], low_from, low_to, cut, low_mask);
    if (high_moves) scatter(counts[1], high_from, high_to, cut + low_width, high_mask);

    const bool keys_settled = cut == std::countr_zero(differing);
    // Most ranges leave only short runs tied, most of them single entries: one pass tells, without a branch per
    // run, whether equal keys already have their rows ascending, or whether every run is short enough for one
    // insertion sort of the whole range (which moves no entry out of its run, since those before it are less).
    if (keys_settled) {
      // Equal keys were left in the splits' order: where their runs are short, one insertion sort from the first
      // pair out of order by row (all before it are in order) settles them.
      size_t misplaced = size, run = 1, longest = 1;
      for (size_t i = size - 1; i != 0; --i) {
        const bool tied = key(begin[i]) == key(begin[i - 1]);
        misplaced = tied && begin[i].row < begin[i - 1].row ? i : misplaced;
        run = tied ? run + 1 : 1;
        longest = std::max(longest, run);
      }
      if (misplaced == size) return;
      if (longest <= kInsertionMaximum) return insertion_sort(begin, end, less, begin + misplaced);
    } else {
      size_t run = 1, longest = 1;
      for (size_t i = 1; i < size; ++i) {
        run = (key(begin[i]) >> cut) == (key(begin[i - 1]) >> cut) ? run + 1 : 1;
        longest = std::max(longest, run);
      }
      if (longest <= kInsertionMaximum) return insertion_sort(begin, end, less);
    }
    for (Entry* run = begin; run != end;) {
      const uint64_t digits = key(*run) >> cut;
      Entry* run_end = run + 1;
      while (run_end != end && (key(*run_end) >> cut) == digits) ++run_end;
      if (static_cast<size_t>(run_end - run) <= kInsertionMaximum) {
        insertion_sort(run, run_end, less);
      } else if (keys_settled) {
        order_rows(run, run_end);
      } else {
        stack_.push_back({run, run_end, 0});  // its keys differ in fewer bits: a shorter sort of its own
      }
      run = run_end;
    }
  }

  Key key_;
  std::vector<size_t> wide_counts_;
  std::vector<Entry*> wide_starts_, wide_next_;
  std::vector<Frame> stack_;
  std::vector<Counted> counted_;  // for the counted frames on the stack, the next one popped last
  std::vector<Entry> scratch_;
};

template <class Entry, class Key>
void sort_keyed_entries(Entry* entries, size_t count, Key key) {
  KeyedSort<Entry, Key>{key}(entries, count);
}

//! The `remaining` bytes at `data` (8 of them at most) as a big-endian 64-bit chunk, zero padded past their end.
//! Bytes from `lowest` up to `data` may be read too: where there are 8 bytes before the end, the chunk is the word
//! ending there shifted into place, with no loop over a length that varies from value to value.
inline uint64_t load_chunk(const uint8_t* data, uint64_t remaining, const uint8_t* lowest) {
  uint64_t chunk = 0;
  if (remaining >= 8) {
    std::memcpy(&chunk, data, 8);
    return __builtin_bswap64(chunk);
  }
  if (remaining == 0) return 0;
  if (data + remaining - lowest >= 8) {
    std::memcpy(&chunk, data + remaining - 8, 8);
    return __builtin_bswap64(chunk) << (64 - 8 * remaining);
  }
  for (uint64_t i = 0; i < remaining; ++i) chunk |= uint64_t(data[i]) << (56 - 8 * i);
  return chunk;
}

//! Bytes shared by a and b, comparing at most `limit`.
inline uint64_t common_prefix(const uint8_t* a, const uint8_t* b, uint64_t limit) {
  if (a == b) return limit;  // repeats of one value share its bytes
  uint64_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t wa, wb;
    std::memcpy(&wa, a + i, 8);
    std::memcpy(&wb, b + i, 8);
    if (wa != wb) return i + static_cast<uint64_t>(std::countr_zero(wa ^ wb) / 8);
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

//! Bytes that the values of [begin, end) share from `depth` on (each is at least `depth` long), given that they
//! share at least `known`; 0 as soon as they turn out to share fewer than `at_least`.
template <class Entry>
uint64_t shared_from(const Entry* begin, const Entry* end, uint64_t depth, const uint8_t* arena, uint64_t known,
                     uint64_t at_least = 0) {
  const uint8_t* first_data = arena + begin->offset() + depth;
  uint64_t shared = begin->length() - depth;
  for (const Entry* e = begin + 1; e != end && shared > known && shared >= at_least; ++e) {
    const uint64_t limit = std::min<uint64_t>(shared, e->length() - depth);
    shared = common_prefix(first_data, arena + e->offset() + depth, limit);
  }
  return shared >= at_least ? shared : 0;
}

//! Points every entry of [begin, end), values equal to the first's, at the first's bytes, keeping its row.
template <class Entry>
void share_place(Entry* begin, Entry* end) {
  for (Entry* e = begin + 1; e < end; ++e) {
    const uint64_t row = e->row;
    *e = *begin;
    e->row = row;
  }
}

//! An arena entry's `word` holds its length from bit 32 on: while lengths stay below 2^15, the bits from this one
//! up are free to carry a digit of up to 17 bits.
inline constexpr int kCarriedDigitShift = 47;

template <class Entry>
void clear_carried_digits(Entry* begin, Entry* end) {
  for (Entry* e = begin; e != end; ++e) e->word &= (uint64_t{1} << kCarriedDigitShift) - 1;
}

//! An arena entry with 8 bytes of its value beside it.
template <class Entry>
struct CachedEntry : Entry {
  uint64_t chunk;  // the value's bytes from the depth being sorted, as load_chunk gives them
};

//! Sorted entries [begin, end) (indices) whose values share their first `depth` bytes, and whose chunks from
//! there (as load_chunk gives them) the sort left in the spare words, at the entries' own indices.
struct ChunkedRange {
  uint64_t begin;
  uint64_t end;
  uint64_t depth;
};
//! Ranges with a shared prefix longer than this keep no chunks.
inline constexpr uint64_t kChunkedDepthMaximum = 56;

//! What a sort left in the spare words: `chunks` at the entries' indices, and the ranges they are valid for,
//! ascending and disjoint. A value of at most depth + 8 bytes in a range is its range's prefix and its chunk.
struct SortedChunks {
  const uint64_t* chunks = nullptr;
  const ChunkedRange* ranges = nullptr;
  size_t range_count = 0;
};

//! What sort_short_first is to do with short values: those of at most `max_length` bytes have their `word`
//! replaced by pack(entry) (which orders them as their bytes do) and come first, in (word, row) order. It sets
//! `count` to how many they are and `longest` to the longest value's length.
template <class Pack>
struct ShortFirst {
  uint32_t max_length;
  Pack pack;
  size_t count = 0;
  uint64_t longest = 0;
};

struct NoPack {
  template <class Entry>
  uint64_t operator()(const Entry&) const {
    return 0;
  }
};

//! A short value's carried digit while the first split moves it: above every two-byte digit, and it fits the
//! 17 free bits.
inline constexpr size_t kShortMark = (size_t{1} << (64 - kCarriedDigitShift)) - 1;

//! Bytes that the values of [begin, end) longer than `max_length` share from `depth` on (each is at least `depth`
//! long); 0 as soon as they turn out to share fewer than `at_least`, or when there is none.
template <class Entry>
uint64_t shared_by_longer(const Entry* begin, const Entry* end, uint64_t depth, const uint8_t* arena,
                          uint32_t max_length, uint64_t at_least) {
  while (begin != end && begin->length() <= max_length) ++begin;
  if (begin == end) return 0;
  const uint8_t* first_data = arena + begin->offset() + depth;
  uint64_t shared = begin->length() - depth;
  for (const Entry* e = begin + 1; e != end && shared >= at_least; ++e) {
    if (e->length() <= max_length) continue;
    const uint64_t limit = std::min<uint64_t>(shared, e->length() - depth);
    shared = common_prefix(first_data, arena + e->offset() + depth, limit);
  }
  return shared >= at_least ? shared : 0;
}

//! Where a split on two bytes takes its digits from: the spare words' chunks, the values' bytes (also keeping
//! each value's chunk after the two bytes in the spare words), or the values' bytes alone.
enum class DigitSource { Side, ArenaKeepingChunks, Arena };

//! What count_digits found: the lowest and highest digit, the first entry that could not carry its digit (the
//! range's end if none), and, splitting short values off, how many there are and the longest value's length.
template <class Entry>
struct DigitTally {
  size_t low;
  size_t high;
  Entry* carried_end;
  size_t short_count;
  uint64_t longest;
};

//! The counting pass of a split of [begin, end) on the two bytes at `depth`: adds each entry's digit (see
//! sort_arena_entries) to `counts` and keeps it in the entry's free length bits while they are clear. `side` holds
//! the range's spare words (chunks from `side_depth` for DigitSource::Side). With kShorts, the values of at most
//! `short_max` bytes are not counted: they carry kShortMark, and their spare words pack(entry). Kept apart from
//! the sort's other state, so that the loop keeps its own in registers.
template <DigitSource kSource, bool kShorts, class Entry, class Pack>
[[gnu::noinline]] DigitTally<Entry> count_digits(Entry* begin, Entry* end, uint64_t* side, const uint8_t* arena,
                                                 uint64_t depth, uint64_t side_depth, size_t* counts,
                                                 uint32_t short_max, const Pack& pack) {
  constexpr size_t kAhead = 16;
  size_t low = SIZE_MAX, high = 0, short_count = 0;
  uint64_t longest = 0;
  Entry* carried_end = end;
  const uint64_t chunk_shift = 8 * (depth - side_depth);
  for (Entry* e = begin; e != end; ++e) {
    const size_t at = static_cast<size_t>(e - begin);
    const uint64_t length = e->length();
    if constexpr (kSource != DigitSource::Side) {
      // The values sit anywhere in the arena: their bytes are asked for ahead of use.
      if (static_cast<size_t>(end - e) > kAhead) prefetch_line(arena + e[kAhead].offset() + depth);
    }
    if constexpr (kShorts) {
      longest = std::max(longest, length);
      if (length <= short_max) {
        side[at] = pack(*e);
        ++short_count;
        if (carried_end == end) e->word |= uint64_t{kShortMark} << kCarriedDigitShift;
        continue;
      }
    }
    size_t digit = 0;
    if constexpr (kSource == DigitSource::Side) {
      if (length > depth) {
        const uint64_t bytes = side[at] << chunk_shift;
        digit = (size_t(bytes >> 56) + 1) * 257 + (length > depth + 1 ? size_t((bytes >> 48) & 0xff) + 1 : 0);
      }
    } else {
      if (length > depth) {
        const uint8_t* data = arena + e->offset() + depth;
        digit = (size_t(data[0]) + 1) * 257 + (length > depth + 1 ? size_t(data[1]) + 1 : 0);
      }
      if constexpr (kSource == DigitSource::ArenaKeepingChunks) {
        const uint64_t chunk_depth = depth + 2;
        side[at] =
            length > chunk_depth ? load_chunk(arena + e->offset() + chunk_depth, length - chunk_depth, arena) : 0;
      }
    }
    ++counts[digit];
    low = std::min(low, digit);
    high = std::max(high, digit);
    if (carried_end == end) {
      if ((e->word >> kCarriedDigitShift) == 0) {
        e->word |= uint64_t(digit) << kCarriedDigitShift;
      } else {
        carried_end = e;
      }
    }
  }
  return {low, high, carried_end, short_count, longest};
}

//! Sorts entries whose bytes live in `arena` by (bytes, row), bytewise with a proper prefix first. Entries of
//! equal values then address the same bytes (those of one of them), so that equal values can be told apart from
//! others by their address alone. Given a spare word per entry (and room past them for the ranges), and asked to
//! `keep_chunks`, the sorts of short ranges also leave there each value's chunk, in sorted order, so that a walk
//! of the sorted values can read most of them in order instead of all over the arena.
//! Given `shorts` (with a spare word per entry, and at least kCachedMaximum entries), the first split also puts
//! the short values first as sort_short_first does, and the chunks and ranges returned then count from the first
//! longer value.
template <class Entry, class Pack = NoPack>
SortedChunks sort_arena_entries(Entry* entries, size_t count, const uint8_t* arena, uint64_t* spare = nullptr,
                                size_t spare_words = 0, bool keep_chunks = false,
                                ShortFirst<Pack>* shorts = nullptr) {
  if (count < 2) return {};
  // Values repeated back to back share their bytes: one value repeated throughout addresses one place. The same
  // pass tells whether its rows already ascend.
  bool same_place = true, rows_ascend = true;
  for (size_t i = 1; i < count && same_place; ++i) {
    same_place = entries[i].offset() == entries[0].offset() && entries[i].length() == entries[0].length();
    rows_ascend &= !(entries[i].row < entries[i - 1].row);
  }
  if (same_place) {
    if (!rows_ascend) order_rows(entries, entries + count);
    if (shorts != nullptr) {
      shorts->longest = entries[0].length();
      shorts->count = 0;
      if (entries[0].length() <= shorts->max_length) {
        const uint64_t word = shorts->pack(entries[0]);
        for (size_t i = 0; i < count; ++i) entries[i].word = word;
        shorts->count = count;
      }
    }
    return {};
  }
  // Spare words, when there is one per entry, sit at the entries' own indices; the kept ranges follow them.
  uint64_t* const side = spare != nullptr && spare_words >= count ? spare : nullptr;
  ChunkedRange* const kept = side != nullptr && keep_chunks ? reinterpret_cast<ChunkedRange*>(side + count) : nullptr;
  const size_t kept_capacity = kept != nullptr ? (spare_words - count) * 8 / sizeof(ChunkedRange) : 0;
  size_t kept_count = 0;
  // The first split puts the short values first, their packed words carried in the spare words meanwhile.
  bool split_shorts = shorts != nullptr && side != nullptr && count >= kCachedMaximum;
  if (shorts != nullptr && !split_shorts) throw std::logic_error("short values need a spare word per entry");
  auto finish_shorts = [&](size_t short_count) {
    for (size_t i = 0; i < short_count; ++i) entries[i].word = side[i];
    sort_keyed_entries(entries, short_count, [](const Entry& e) { return e.word; });
    shorts->count = short_count;
  };

  // Ranges of fewer than kCachedMaximum entries are copied to a scratch array in which every entry carries the
  // 8 bytes of its value from the range's depth: the copy is ordered by those (and row) as integers are, without
  // reading the arena, and only the entries that tie on all 8 read it again, from 8 bytes deeper (or past the
  // longer prefix they share). Groups that tie are disjoint, so the pending ones are at most half the range.
  using Cached = CachedEntry<Entry>;
  struct CachedFrame {
    size_t begin;
    size_t end;
    uint64_t depth;
  };
  auto chunk_of = [](const Cached& c) { return c.chunk; };
  KeyedSort<Cached, decltype(chunk_of)> sort_chunks{chunk_of};
  std::vector<Cached> scratch;
  std::vector<CachedFrame> pending;
  std::vector<std::pair<size_t, size_t>> deferred;  // the groups the first frame of a cached sort left to others
  constexpr size_t kAhead = 16;
  auto load_chunks = [arena](Cached* begin, size_t size, uint64_t depth) {
    for (size_t i = 0; i < size; ++i) {
      if (i + kAhead < size) {
        // The chunk may straddle two cache lines.
        const uint8_t* ahead = arena + begin[i + kAhead].offset() + depth;
        prefetch_line(ahead);
        prefetch_line(ahead + 7);
      }
      begin[i].chunk = load_chunk(arena + begin[i].offset() + depth, begin[i].length() - depth, arena);
    }
  };
  // Ranges longer than the chunk sort orders in the cache in one go are split on the highest bits their chunks
  // differ in as they are copied to the scratch, instead of being copied and then split in place.
  constexpr size_t kSplitCopyMinimum = kInCacheBytes / sizeof(Cached);
  // Entries moved at once on their carried digits, each along its own cycle.
  constexpr size_t kCarriedBytes = 8;
  constexpr int kSplitCopyBits = 12;
  uint32_t split_next[size_t{1} << kSplitCopyBits];
  // `chunks`, when given, holds each entry's chunk at `chunks_depth` (at most `range_depth`): those that reach
  // past the value's end or 8 bytes past `range_depth` give its chunk there, the others are read; the words are
  // the range's own and hold its chunks at `range_depth` afterwards. `carrying` entries have a digit in their
  // free length bits, cleared in the copy. `chunks_out`, when given, receives the chunks at `range_depth` in
  // sorted order (entries that tie on it only move among themselves afterwards).
  auto sort_cached = [&](Entry* range_begin, Entry* range_end, uint64_t range_depth, uint64_t* chunks,
                         uint64_t chunks_depth, bool carrying, uint64_t* chunks_out) {
    const size_t size = static_cast<size_t>(range_end - range_begin);
    if (scratch.size() < size) scratch.resize(size);
    Cached* cached = scratch.data();
    const uint64_t word_bits = carrying ? (uint64_t{1} << kCarriedDigitShift) - 1 : ~uint64_t{0};
    if (chunks != nullptr && chunks_depth != range_depth) {
      const uint64_t shift = 8 * (range_depth - chunks_depth);
      const uint64_t window_end = chunks_depth + 8;
      auto in_window = [range_depth, window_end](uint64_t length) {
        return std::min<uint64_t>(length, range_depth + 8) <= window_end;
      };
      auto length_of = [word_bits](const Entry& e) { return static_cast<uint32_t>((e.word & word_bits) >> 32); };
      for (size_t i = 0; i < size; ++i) {
        if (i + kAhead < size && !in_window(length_of(range_begin[i + kAhead]))) {
          const uint8_t* ahead = arena + range_begin[i + kAhead].offset() + range_depth;
          prefetch_line(ahead);
          prefetch_line(ahead + 7);
        }
        const uint64_t length = length_of(range_begin[i]);
        chunks[i] = !in_window(length) ? load_chunk(arena + range_begin[i].offset() + range_depth,
                                                    length - range_depth, arena)
                    : shift < 64       ? chunks[i] << shift
                                       : 0;
      }
      chunks_depth = range_depth;
    }
    bool split_sorted = false;
    if (chunks != nullptr && size > kSplitCopyMinimum) {
      const uint64_t first = chunks[0];
      uint64_t differing = 0;
      for (size_t i = 1; i < size; ++i) differing |= chunks[i] ^ first;
      if (differing != 0) {
        const int top = 63 - std::countl_zero(differing);
        const int bits = std::min(kSplitCopyBits, top + 1);
        const int shift = top + 1 - bits;
        const uint64_t mask = (uint64_t{1} << bits) - 1;
        const size_t digits = size_t{1} << bits;
        std::fill_n(split_next, digits, 0);
        for (size_t i = 0; i < size; ++i) ++split_next[(chunks[i] >> shift) & mask];
        uint32_t offset = 0;
        for (size_t d = 0; d < digits; ++d) offset += std::exchange(split_next[d], offset);
        for (size_t i = 0; i < size; ++i) {
          Cached& to = cached[split_next[(chunks[i] >> shift) & mask]++];
          static_cast<Entry&>(to) = range_begin[i];
          to.word &= word_bits;
          to.chunk = chunks[i];
        }
        // Each digit's cursor now stands at the end of its part.
        for (size_t d = 0, begin = 0; d < digits; ++d) {
          if (split_next[d] - begin > 1) sort_chunks(cached + begin, split_next[d] - begin);
          begin = split_next[d];
        }
        split_sorted = true;
      }
    }
    if (!split_sorted) {
      for (size_t i = 0; i < size; ++i) static_cast<Entry&>(cached[i]) = range_begin[i];
      if (carrying) clear_carried_digits(cached, cached + size);
      if (chunks != nullptr) {
        for (size_t i = 0; i < size; ++i) cached[i].chunk = chunks[i];
      }
    }
    pending.push_back({0, size, range_depth});
    bool loaded = chunks != nullptr;  // for the first frame
    // The first frame's scan for ties hands each entry back (and its chunk out) as it passes; the groups it
    // leaves to deeper frames are handed back again once those are done.
    bool first_frame = true;
    deferred.clear();
    while (!pending.empty()) {
      const CachedFrame frame = pending.back();
      pending.pop_back();
      Cached* begin = cached + frame.begin;
      const size_t frame_size = frame.end - frame.begin;
      if (!loaded) load_chunks(begin, frame_size, frame.depth);
      loaded = false;
      if (!split_sorted) sort_chunks(begin, frame_size);
      split_sorted = false;
      uint64_t* const out = first_frame && chunks_out != nullptr && range_depth <= kChunkedDepthMaximum &&
                                    kept_count < kept_capacity
                                ? chunks_out
                                : nullptr;
      if (out != nullptr) {
        kept[kept_count++] = {static_cast<uint64_t>(range_begin - entries), static_cast<uint64_t>(range_end - entries),
                              range_depth};
      }
      // Entries that tie on the chunk: those whose value ends within it are equal values (the fewer bytes they
      // have, the earlier they come); those with all 8 go on deeper.
      const auto present = [depth = frame.depth](const Cached& c) { return std::min<uint64_t>(c.length() - depth, 8); };
      for (size_t i = 0; i < frame_size;) {
        const uint64_t chunk = begin[i].chunk;
        size_t j = i + 1;
        while (j < frame_size && begin[j].chunk == chunk) ++j;
        if (j - i > 1) {
          Cached* group = begin + i;
          Cached* group_end = begin + j;
          if (!std::all_of(group, group_end, [&present](const Cached& c) { return present(c) == 8; })) {
            // Stable: each length keeps its entries in row order. Those of one length below 8 are equal.
            std::stable_sort(group, group_end, [&present](const Cached& a, const Cached& b) {
              return present(a) < present(b);
            });
            while (group != group_end && present(*group) < 8) {
              Cached* equal_end = group + 1;
              while (equal_end != group_end && present(*equal_end) == present(*group)) ++equal_end;
              share_place(group, equal_end);
              group = equal_end;
            }
          }
          if (group_end - group > 1) {
            const uint64_t deeper = frame.depth + 8;
            const uint64_t shared = shared_from(group, group_end, deeper, arena, 0);
            const size_t group_begin = frame.begin + static_cast<size_t>(group - begin);
            pending.push_back({group_begin, frame.begin + j, deeper + shared});
            if (first_frame) deferred.push_back({group_begin, frame.begin + j});
          }
        }
        if (first_frame) {
          for (size_t k = i; k < j; ++k) range_begin[k] = begin[k];
          if (out != nullptr) std::fill(out + i, out + j, chunk);
        }
        i = j;
      }
      first_frame = false;
    }
    for (const auto& [from, to] : deferred) std::copy(cached + from, cached + to, range_begin + from);
  };
  auto result = [&]() {
    std::sort(kept, kept + kept_count, [](const ChunkedRange& a, const ChunkedRange& b) { return a.begin < b.begin; });
    if (shorts == nullptr) return SortedChunks{side, kept, kept_count};
    for (size_t i = 0; i < kept_count; ++i) {
      kept[i].begin -= shorts->count;
      kept[i].end -= shorts->count;
    }
    return SortedChunks{side + shorts->count, kept, kept_count};
  };
  if (count < kCachedMaximum) {
    uint64_t* chunks = nullptr;
    if (side != nullptr && count > kSplitCopyMinimum) {
      // Long enough to split as it is copied: the chunks go to the spare words first, read in the arena's order.
      for (size_t i = 0; i < count; ++i) side[i] = load_chunk(arena + entries[i].offset(), entries[i].length(), arena);
      chunks = side;
    }
    sort_cached(entries, entries + count, 0, chunks, 0, false, kept != nullptr ? side : nullptr);
    return result();
  }

  // Longer ranges split on two bytes at a time: text draws its bytes from a few dozen values, so one byte would
  // split them only that many ways, and every level costs two reads of every value's bytes. The tables cover
  // every pair of digits.
  struct Frame {
    Entry* begin;
    Entry* end;
    uint64_t depth;       // every value of the range shares its first `depth` bytes
    uint64_t side_depth;  // the range's spare words hold each value's chunk from this depth on; kNoSide if not
  };
  constexpr uint64_t kNoSide = UINT64_MAX;
  constexpr size_t kWideBuckets = 257 * 257;
  std::vector<size_t> wide_counts(kWideBuckets);
  // One slot more before the digits' for the short values' bucket.
  std::vector<Entry*> wide_starts_slots(kWideBuckets + 2), wide_next(kWideBuckets + 1);
  Entry** const wide_starts = wide_starts_slots.data() + 1;
  std::vector<Frame> stack;
  stack.push_back({entries, entries + count, 0, kNoSide});
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    // Only the first frame holds short values.
    const bool split = std::exchange(split_shorts, false);
    const uint32_t short_max = split ? shorts->max_length : 0;
    // Values with a long common prefix (ids, paths) skip it before they are counted; for others this stops at
    // the first value that differs from the first one within two bytes.
    frame.depth += split ? shared_by_longer(frame.begin, frame.end, frame.depth, arena, short_max, 2)
                         : shared_from(frame.begin, frame.end, frame.depth, arena, 0, 2);
    // The values sit anywhere in the arena: their bytes are asked for ahead of use.
    auto prefetch = [arena, &frame](const Entry& e) { prefetch_line(arena + e.offset() + frame.depth); };
    // Digit: (the byte at `depth` plus one, or 0 where the value ends there) x 257 plus the same for the byte
    // after it. Digit 0 and multiples of 257 are values that end within the two bytes: equal values.
    auto digit_of = [arena, &frame](const Entry& e) -> size_t {
      const uint64_t length = e.length();
      if (length <= frame.depth) return 0;
      const uint8_t* data = arena + e.offset() + frame.depth;
      return (size_t(data[0]) + 1) * 257 + (length > frame.depth + 1 ? size_t(data[1]) + 1 : 0);
    };
    // Each value's chunk kept beside it gives the digit without reading the arena while its 8 bytes reach two
    // bytes past the depth; otherwise the values are read, and where there are spare words each one's chunk
    // after the digit is kept there, read in the same place and moved along with its entry, so that the sorts
    // of the buckets (and of their buckets, while the chunk reaches) read no value again.
    const bool side_digits = frame.side_depth != kNoSide && frame.depth <= frame.side_depth + 6;
    const bool side_loads = side != nullptr && !side_digits;
    const uint64_t side_depth = side_digits ? frame.side_depth : side_loads ? frame.depth + 2 : kNoSide;
    // Each digit is kept in the entry's free length bits while it is counted, so that moving the entries reads
    // no value again; a value too long for that (rare) has the range read its bytes again instead.
    const size_t frame_entries = static_cast<size_t>(frame.end - frame.begin);
    uint64_t* const frame_side = side != nullptr ? side + (frame.begin - entries) : nullptr;
    const DigitTally<Entry> tally =
        split        ? count_digits<DigitSource::ArenaKeepingChunks, true>(frame.begin, frame.end, frame_side, arena,
                                                                     frame.depth, 0, wide_counts.data(), short_max,
                                                                     shorts->pack)
        : side_digits ? count_digits<DigitSource::Side, false>(frame.begin, frame.end, frame_side, arena, frame.depth,
                                                              frame.side_depth, wide_counts.data(), 0, NoPack{})
        : side_loads  ? count_digits<DigitSource::ArenaKeepingChunks, false>(frame.begin, frame.end, frame_side, arena,
                                                                          frame.depth, 0, wide_counts.data(), 0,
                                                                          NoPack{})
                      : count_digits<DigitSource::Arena, false>(frame.begin, frame.end, frame_side, arena, frame.depth,
                                                              0, wide_counts.data(), 0, NoPack{});
    const size_t low = tally.low, high = tally.high, short_count = tally.short_count;
    const uint64_t longest = tally.longest;
    Entry* const carried_end = tally.carried_end;
    const bool carried = carried_end == frame.end;
    if (!carried) clear_carried_digits(frame.begin, carried_end);
    if (split) {
      shorts->longest = longest;
      if (short_count == frame_entries || !carried || low == 0 || low / 257 == high / 257) {
        // Only the short values are split off here; the longer ones then start again as a range of their own.
        if (short_count != frame_entries) std::fill_n(wide_counts.begin() + low, high - low + 1, 0);
        if (carried) clear_carried_digits(frame.begin, frame.end);
        const size_t two_counts[2] = {short_count, frame_entries - short_count};
        Entry* two_starts[3];
        Entry* two_next[2];
        distribute_carrying<kCarriedBytes>(
            frame.begin, two_counts, 2, two_starts, two_next,
            [short_max](const Entry& e) { return static_cast<size_t>(e.length() > short_max); }, NotPlaced{},
            WordSide{side});
        finish_shorts(short_count);
        if (two_counts[1] > 1) stack.push_back({two_starts[1], frame.end, frame.depth, kNoSide});
        continue;
      }
    }
    // The range is not empty, so low <= high.
    const size_t buckets = high - low + 1;
    if (low / 257 == high / 257) {
      // One byte at `depth` for all (or every value ends there): no split on two bytes.
      std::fill_n(wide_counts.begin() + low, buckets, 0);
      if (carried) clear_carried_digits(frame.begin, frame.end);
      if (high == 0) {
        order_rows(frame.begin, frame.end);
        share_place(frame.begin, frame.end);
      } else {
        // Every value has the same byte at `depth`: the whole prefix they share is skipped at once.
        frame.depth += shared_from(frame.begin, frame.end, frame.depth, arena, 1);
        frame.side_depth = side_depth <= frame.depth ? side_depth : kNoSide;
        stack.push_back(frame);
      }
      continue;
    }
    // The chunks kept beside the entries move with them; where the digits could not be carried (a value too long),
    // the entries are moved on their bytes read again, and the buckets keep no chunks.
    const uint64_t bucket_side_depth = carried ? side_depth : kNoSide;
    // Hundreds of buckets filling at once are more places to write than the caches and the address translation
    // keep up with: where the digits take many values, the entries move by their first byte first, a few dozen
    // ways, and then within each of those buckets by the second byte, both times on the carried digit.
    // In the first frame the short values' bucket comes first, before every digit's.
    auto move_carried = [&](auto side_at, auto with_shorts) {
      constexpr size_t extra = decltype(with_shorts)::value ? 1 : 0;
      const size_t first_low = low / 257, first_high = high / 257;
      size_t used = 0;
      for (size_t d = low; d <= high && used <= kOnePassDigits; ++d) used += wide_counts[d] != 0;
      if (used <= kOnePassDigits) {
        // The short values' count borrows the slot below the lowest digit's (1 at least), which is 0.
        size_t* const counts = wide_counts.data() + low - extra;
        if constexpr (extra != 0) counts[0] = short_count;
        distribute_carrying<kCarriedBytes>(
            frame.begin, counts, buckets + extra, wide_starts - extra, wide_next.data(),
            [low](const Entry& e) {
              const size_t digit = static_cast<size_t>(e.word >> kCarriedDigitShift);
              if constexpr (extra != 0) return digit == kShortMark ? 0 : digit - low + 1;
              return digit - low;
            },
            NotPlaced{}, side_at(frame.begin));
        if constexpr (extra != 0) counts[0] = 0;
        return;
      }
      const size_t firsts = first_high - first_low + 1;
      size_t first_counts[258] = {};
      Entry* first_starts_slots[259];
      Entry** const first_starts = first_starts_slots + 1;
      Entry* first_next[258];
      first_counts[0] = short_count;
      for (size_t d = low; d <= high; ++d) first_counts[1 + d / 257 - first_low] += wide_counts[d];
      distribute_carrying<kCarriedBytes>(
          frame.begin, first_counts + 1 - extra, firsts + extra, first_starts - extra, first_next,
          [first_low](const Entry& e) {
            const size_t digit = static_cast<size_t>(e.word >> kCarriedDigitShift);
            if constexpr (extra != 0) return digit == kShortMark ? 0 : digit / 257 - first_low + 1;
            return digit / 257 - first_low;
          },
          NotPlaced{}, side_at(frame.begin));
      for (size_t f = 0; f < firsts; ++f) {
        const size_t from = std::max(low, (first_low + f) * 257), to = std::min(high, (first_low + f) * 257 + 256);
        distribute_carrying<kCarriedBytes>(
            first_starts[f], wide_counts.data() + from, to - from + 1, wide_starts + (from - low),
            wide_next.data() + (from - low),
            [from](const Entry& e) { return static_cast<size_t>(e.word >> kCarriedDigitShift) - from; }, NotPlaced{},
            side_at(first_starts[f]));
      }
    };
    using NoShorts = std::false_type;
    if (split) {
      move_carried([&](Entry* at) { return WordSide{side + (at - entries)}; }, std::true_type{});
      finish_shorts(short_count);
    } else if (carried && side_depth != kNoSide) {
      move_carried([&](Entry* at) { return WordSide{side + (at - entries)}; }, NoShorts{});
    } else if (carried) {
      move_carried([](Entry*) { return NoSide{}; }, NoShorts{});
    } else {
      distribute(frame.begin, wide_counts.data() + low, buckets, wide_starts, wide_next.data(),
                 [&digit_of, low](const Entry& e) { return digit_of(e) - low; }, prefetch);
    }
    std::fill_n(wide_counts.begin() + low, buckets, 0);
    for (size_t b = 0; b < buckets; ++b) {
      Entry* begin = wide_starts[b];
      Entry* end = wide_starts[b + 1];
      const size_t bucket_size = static_cast<size_t>(end - begin);
      // The cached sort clears the digits as it copies the entries.
      if (carried && !(bucket_size >= 2 && (low + b) % 257 != 0 && bucket_size < kCachedMaximum)) {
        clear_carried_digits(begin, end);
      }
      if (bucket_size < 2) continue;
      if ((low + b) % 257 == 0) {
        order_rows(begin, end);
        share_place(begin, end);
      } else if (bucket_size < kCachedMaximum) {
        sort_cached(begin, end, frame.depth + 2, bucket_side_depth != kNoSide ? side + (begin - entries) : nullptr,
                    bucket_side_depth, carried, kept != nullptr ? side + (begin - entries) : nullptr);
      } else {
        stack.push_back({begin, end, frame.depth + 2, bucket_side_depth});
      }
    }
  }
  return result();
}

//! Sorts entries whose bytes live in `arena` as sort_arena_entries does, with the short values first as `shorts`
//! asks; the longer ones, and the chunks returned, follow them. Where the values are mostly longer and there is a
//! spare word per entry, the first split of the longer values sets the short ones apart as well, instead of a
//! pass of its own over the entries.
template <class Entry, class Pack>
SortedChunks sort_short_first(Entry* entries, size_t count, const uint8_t* arena, ShortFirst<Pack>& shorts,
                              uint64_t* spare, size_t spare_words, bool keep_chunks) {
  constexpr size_t kSamples = 64;
  size_t short_samples = 0;
  if (count >= kCachedMaximum) {
    for (size_t i = 0; i < kSamples; ++i) short_samples += entries[i * count / kSamples].length() <= shorts.max_length;
  }
  if (count >= kCachedMaximum && spare != nullptr && spare_words >= count && short_samples <= kSamples / 8) {
    return sort_arena_entries(entries, count, arena, spare, spare_words, keep_chunks, &shorts);
  }
  // The partition tests every entry exactly once, so it also finds the longest length.
  uint64_t longest = 0;
  Entry* const short_end = std::partition(entries, entries + count, [&longest, &shorts](const Entry& e) {
    longest = std::max<uint64_t>(longest, e.length());
    return e.length() <= shorts.max_length;
  });
  shorts.count = static_cast<size_t>(short_end - entries);
  shorts.longest = longest;
  for (Entry* e = entries; e != short_end; ++e) e->word = shorts.pack(*e);
  sort_keyed_entries(entries, shorts.count, [](const Entry& e) { return e.word; });
  return sort_arena_entries(short_end, count - shorts.count, arena, spare, spare_words, keep_chunks);
}

}  // namespace entry_sort
}  // namespace qv
