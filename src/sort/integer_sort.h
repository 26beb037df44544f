// The in-place sort of numeric entries (and of the byte sort's cached entries) by (key, row): a most-significant-
// digit radix sort over 8-bit digits, 16-bit ones for long ranges whose next byte takes few values, that permutes
// the entries in place (each entry is written once per level) and keeps the ranges left to do on an explicit
// stack, so that recursion does not grow with the input. Its costs do not depend on the keys' shape:
//   - the sort starts at the first byte in which any two keys differ; each count also gathers, per bucket, the
//     bits some key has and those every key has, so a bucket starts at its own highest differing byte, or is known
//     to hold equal keys, whose rows alone are then ordered (one linear check when they already ascend);
//   - long ranges whose next byte takes few values (packed text, small integers) split on two bytes at once, so
//     that they still split hundreds of ways per level;
//   - ranges that fit in the cache go to the in-cache sort (in_cache_sort.h).
//
// Entries provide `row`; the caller's `key` maps an entry to an order-preserving unsigned 64-bit key. The only
// extra memory is the stack of disjoint ranges, the in-cache sort's 64 KiB scratch and, once some range uses
// them, the two-byte tables (about 1.5 MiB). Single-threaded; no validation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/prefetch.h"
#include "sort/in_cache_sort.h"
#include "sort/sort_distribute.h"
#include "sort/sort_tuning.h"

namespace qv {
namespace entry_sort {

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

//! Sorts entries by (key(entry), row) (row_of). One sorter may sort many ranges: it keeps its tables between them.
template <class Entry, class Key>
class KeyedSort {
 public:
  explicit KeyedSort(Key key) : key_(key), in_cache_(key) {}

  void operator()(Entry* entries, size_t count) {
    if (count < 2 || in_order(entries, count)) return;
    first_count_ = count > kInCacheMaximum ? plan_first_count(entries, count) : FirstCount{};
    stack_.push_back({entries, entries + count, 56});
    while (!stack_.empty()) {
      const Frame frame = stack_.back();
      stack_.pop_back();
      sort_frame(frame);
    }
  }

 private:
  static constexpr size_t kInCacheMaximum = InCacheSort<Entry, Key>::kMaximum;
  // Tables for splitting on two bytes, allocated only if some range uses them.
  static constexpr size_t kWideBuckets = 65536;
  // The most buckets of a split: the first count's, of 255 top bytes and 256 bytes below the 256th.
  static constexpr size_t kMaxSplitBuckets = 511;

  struct Frame {
    Entry* begin;
    Entry* end;
    int shift;             // every key of the range agrees above bit shift + 8
    bool counted = false;  // its count at `shift` is the last of counted_
  };
  //! A count by one byte: per bucket its entries, the bits that some key has and those that every key has.
  struct Tally {
    size_t counts[256];
    uint64_t some_bits[256], every_bit[256];
  };
  //! The first count of a long range, planned from evenly spaced keys: `top` is the top byte that nearly all of
  //! them have, `shift` the highest byte below it in which those differ.
  struct FirstCount {
    bool planned = false;
    size_t top = 0;
    int shift = 0;
  };
  //! The digit of an entry: its key's byte at `shift`.
  struct ByteDigit {
    const Key& key;
    int shift;
    size_t operator()(const Entry& e) const { return (key(e) >> shift) & 0xff; }
  };
  //! Counts each entry of a bucket that will be split again, by its byte at that bucket's next shift, as the split
  //! places it.
  struct CountAtPlacement {
    const Key& key;
    const int* child_shift;
    Tally* const* counted_of;
    void operator()(const Entry& e, size_t home) const {
      Tally* counted = counted_of[home];
      if (counted == nullptr) return;
      const uint64_t k = key(e);
      const size_t b = (k >> child_shift[home]) & 0xff;
      ++counted->counts[b];
      counted->some_bits[b] |= k;
      counted->every_bit[b] &= k;
    }
  };

  //! Whether the entries are in order already, as the values of a sorted column arrive: one pass, which stops at
  //! the first entry out of order (at once, for most input). On bench_sort's "u64 sorted" (4 M entries, pinned,
  //! two runs of five) the sort then takes 3-6 ms instead of 73-77; the other shapes are as they were.
  bool in_order(const Entry* entries, size_t count) const {
    for (size_t i = 1; i < count; ++i) {
      const uint64_t before = key_(entries[i - 1]), key = key_(entries[i]);
      if (key < before || (key == before && row_of(key_, entries[i]) < row_of(key_, entries[i - 1]))) return false;
    }
    return true;
  }

  void sort_frame(Frame frame) {
    if (static_cast<size_t>(frame.end - frame.begin) <= kInCacheMaximum) {
      const uint64_t first = key_(*frame.begin);
      uint64_t differing = 0;
      for (const Entry* e = frame.begin + 1; e != frame.end; ++e) differing |= key_(*e) ^ first;
      return sort_in_cache(frame.begin, frame.end, differing);
    }
    Tally tally;
    bool have_counts = false;
    if (frame.counted) {
      tally = counted_.back();
      counted_.pop_back();
    } else if (std::exchange(first_count_.planned, false)) {
      if (count_first(frame, tally)) return;
      have_counts = true;
    }
    // A counted range's keys differ in the byte they were counted on.
    if (!frame.counted && !find_splitting_byte(frame, tally, have_counts)) return;
    const size_t size = static_cast<size_t>(frame.end - frame.begin);
    if (size >= kWideMinimum && frame.shift >= 8 && split_two_bytes(frame, tally)) return;
    split(frame, 256, tally.counts, tally.some_bits, tally.every_bit, ByteDigit{key_, frame.shift});
  }

  void sort_in_cache(Entry* begin, Entry* end, uint64_t differing) {
    in_cache_(begin, end, differing, [this](Entry* run, Entry* run_end) { stack_.push_back({run, run_end, 0}); });
  }

  //! Counts the range at its shift until one byte splits it (false when its keys all turned out equal: the range
  //! is then sorted). `have_counts`: `tally` holds the count at the range's shift already.
  bool find_splitting_byte(Frame& frame, Tally& tally, bool have_counts) {
    const size_t size = static_cast<size_t>(frame.end - frame.begin);
    for (;; have_counts = false) {
      if (!have_counts) count_bytes(frame.begin, frame.end, frame.shift, tally);
      const size_t first_bucket = ByteDigit{key_, frame.shift}(*frame.begin);
      if (tally.counts[first_bucket] != size) return true;
      // One bucket holds everything: nothing moves at this byte.
      const uint64_t below =
          (tally.some_bits[first_bucket] ^ tally.every_bit[first_bucket]) & ((uint64_t{1} << frame.shift) - 1);
      if (below == 0) {
        order_rows(frame.begin, frame.end, key_);
        return false;
      }
      frame.shift = highest_byte_shift(below);
    }
  }

  //! Splits the range into `buckets` by digit_of (in key order) and orders each bucket, or leaves it to a later
  //! frame. Where a few buckets will be split again, each of their entries is counted for that as it reaches its
  //! place.
  template <class Digit>
  void split(const Frame& frame, size_t buckets, const size_t* counts, const uint64_t* some_bits,
             const uint64_t* every_bit, Digit digit_of) {
    size_t split_again = 0;
    for (size_t b = 0; b < buckets; ++b) split_again += counts[b] > kInCacheMaximum && some_bits[b] != every_bit[b];
    const bool counting = split_again != 0 && split_again <= kFewDigits;
    int child_shift[kMaxSplitBuckets];
    Tally* counted_of[kMaxSplitBuckets] = {};
    if (counting) {
      const size_t first_counted = counted_.size();
      counted_.resize(first_counted + split_again);
      Tally* next_counted = counted_.data() + first_counted;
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
                                    CountAtPlacement{key_, child_shift, counted_of});
    } else {
      distribute_carrying<kCarried>(frame.begin, counts, buckets, starts, next, digit_of, NotPlaced{});
    }
    // Counted buckets are pushed in the order of their counts, so the last pushed takes the last count.
    for (size_t b = 0; b < buckets; ++b) {
      const uint64_t below = some_bits[b] ^ every_bit[b];
      const int shift = counted_of[b] != nullptr ? child_shift[b] : below != 0 ? highest_byte_shift(below) : 0;
      order_bucket(starts[b], starts[b + 1], below, shift, counted_of[b] != nullptr);
    }
  }

  //! Orders one bucket of a split whose keys differ in `below`: now, or in a frame of its own at `shift`.
  void order_bucket(Entry* begin, Entry* end, uint64_t below, int shift, bool counted) {
    const size_t bucket_size = static_cast<size_t>(end - begin);
    if (bucket_size < 2) return;
    if (below == 0) {
      order_rows(begin, end, key_);  // the keys are equal
    } else if (bucket_size <= kInCacheMaximum) {
      sort_in_cache(begin, end, below);
    } else {
      stack_.push_back({begin, end, shift, counted});
    }
  }

  //! The planned first count: keys of the top byte `top` are counted by their byte at `shift`, the others by their
  //! top byte, in one pass. Returns true when it also split the range (the other top bytes below `top`, its keys
  //! by their byte, the others above); otherwise leaves in `tally` the count at the range's shift (56, or `shift`
  //! where every key has the top byte).
  bool count_first(Frame& frame, Tally& tally) {
    const size_t top = first_count_.top;
    const int shift = first_count_.shift;
    size_t both_counts[512];
    uint64_t both_some[512], both_every[512];
    count_key_digits<512>(frame.begin, frame.end, TopOrBelow{key_, top, shift}, both_counts, both_some, both_every);
    std::copy(both_counts, both_counts + 256, tally.counts);
    std::copy(both_some, both_some + 256, tally.some_bits);
    std::copy(both_every, both_every + 256, tally.every_bit);
    tally.counts[top] = 0;
    for (size_t d = 256; d < 512; ++d) {
      tally.counts[top] += both_counts[d];
      tally.some_bits[top] |= both_some[d];
      tally.every_bit[top] &= both_every[d];
    }
    frame.shift = 56;
    // The second count is that of the top byte's keys where they agree above `shift` and differ in it.
    const uint64_t top_below = (tally.some_bits[top] ^ tally.every_bit[top]) & ((uint64_t{1} << 56) - 1);
    if (top_below == 0 || highest_byte_shift(top_below) != shift) return false;
    if (tally.counts[top] == static_cast<size_t>(frame.end - frame.begin)) {
      frame.shift = shift;
      std::copy(both_counts + 256, both_counts + 512, tally.counts);
      std::copy(both_some + 256, both_some + 512, tally.some_bits);
      std::copy(both_every + 256, both_every + 512, tally.every_bit);
      return false;
    }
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
    split(frame, kMaxSplitBuckets, split_counts, split_some, split_every, AroundTop{key_, top, shift});
    return true;
  }
  //! The first count's digit: 256 + the byte at `shift` for keys of the top byte `top`, the top byte for others.
  struct TopOrBelow {
    const Key& key;
    size_t top;
    int shift;
    size_t operator()(const Entry& e) const {
      const uint64_t k = key(e);
      return (k >> 56) == top ? 256 + ((k >> shift) & 0xff) : k >> 56;
    }
  };
  //! The first split's digit: top bytes below `top`, then its keys by their byte at `shift`, then those above.
  struct AroundTop {
    const Key& key;
    size_t top;
    int shift;
    size_t operator()(const Entry& e) const {
      const uint64_t k = key(e);
      const size_t t = k >> 56;
      return t < top ? t : t == top ? top + ((k >> shift) & 0xff) : t + 255;
    }
  };
  //! The two-byte digit from `shift` (the byte counted and the one below it), less `base`.
  struct TwoByteDigit {
    const Key& key;
    int shift;
    uint64_t base;
    size_t operator()(const Entry& e) const { return ((key(e) >> shift) & 0xffff) - base; }
  };

  //! A byte that takes only a few values (text, small integers) splits the range only that many ways: the range
  //! splits on it and the byte below it at once instead, over the span of digits it can hold. Returns false,
  //! having done nothing, where a split on the one byte is better.
  bool split_two_bytes(const Frame& frame, const Tally& tally) {
    size_t used = 0, low = 256, high = 0;
    for (size_t b = 0; b < 256; ++b) {
      if (tally.counts[b] == 0) continue;
      ++used;
      low = std::min(low, b);
      high = b;
    }
    const size_t size = static_cast<size_t>(frame.end - frame.begin);
    const size_t buckets = (high - low + 1) * 256;
    const int wide_shift = frame.shift - 8;
    const TwoByteDigit digit_of{key_, wide_shift, uint64_t(low) << 8};
    // Where every bucket's keys share the byte below, the split on two bytes would be this one.
    bool next_byte_splits = false;
    for (size_t b = low; b <= high && !next_byte_splits; ++b) {
      next_byte_splits = tally.counts[b] != 0 && ((tally.some_bits[b] ^ tally.every_bit[b]) >> wide_shift & 0xff) != 0;
    }
    if (used > kFewDigits || buckets > 2 * size || !next_byte_splits ||
        many_digits_sampled(frame.begin, size, buckets, digit_of)) {
      return false;
    }
    if (wide_counts_.empty()) {
      wide_counts_.resize(kWideBuckets);
      wide_starts_.resize(kWideBuckets + 1);
      wide_next_.resize(kWideBuckets);
    }
    for (Entry* e = frame.begin; e != frame.end; ++e) ++wide_counts_[digit_of(*e)];
    // When the byte below takes many values the range is better split one byte at a time: a few ways first, then
    // hundreds, moves it twice but each time to few enough places to write ahead of.
    const size_t wide_used =
        buckets - static_cast<size_t>(std::count(wide_counts_.begin(), wide_counts_.begin() + buckets, 0));
    if (wide_used > kFewDigits * kFewDigits) {
      std::fill(wide_counts_.begin(), wide_counts_.begin() + buckets, 0);
      split(frame, 256, tally.counts, tally.some_bits, tally.every_bit, ByteDigit{key_, frame.shift});
      return true;
    }
    distribute_carrying<kCarried>(frame.begin, wide_counts_.data(), buckets, wide_starts_.data(), wide_next_.data(),
                                  digit_of, NotPlaced{});
    std::fill(wide_counts_.begin(), wide_counts_.begin() + buckets, 0);
    for (size_t b = 0; b < buckets; ++b) {
      // The keys of a bucket differ at most where those of its first byte's bucket do.
      const size_t high_byte = low + b / 256;
      const uint64_t below =
          (tally.some_bits[high_byte] ^ tally.every_bit[high_byte]) & ((uint64_t{1} << wide_shift) - 1);
      order_bucket(wide_starts_[b], wide_starts_[b + 1], below, below != 0 ? highest_byte_shift(below) : 0, false);
    }
    return true;
  }

  //! Counts the entries of [begin, end) by their key's byte at `shift`.
  void count_bytes(const Entry* begin, const Entry* end, int shift, Tally& tally) const {
    count_key_digits<256>(begin, end, ByteDigit{key_, shift}, tally.counts, tally.some_bits, tally.every_bit);
  }

  //! Counts the entries of [begin, end) by digit_of (below kDigits), gathering per digit the bits that some key
  //! has and those that every key has. Alternate entries go to two sets of tables, so that runs of one digit
  //! (sorted keys, a byte that all share) do not wait on each other's updates.
  template <size_t kDigits, class Digit>
  void count_key_digits(const Entry* begin, const Entry* end, Digit digit_of, size_t* counts, uint64_t* some_bits,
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
      // Without it, bench/bench_sort.cc takes 1.06 times as long on u64 random, 1.04 on ids below 2^29 (user
      // time of the whole run, medians of 10 alternating runs).
      prefetch_line_past(e, 4096);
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

  //! Plans a long range's first count from evenly spaced keys: a range's first count finds the highest byte in
  //! which its keys differ, and a long range's also counts the keys of the top byte that nearly all evenly spaced
  //! keys have by the highest byte below it in which those differ. So one pass finds the split of the rest from
  //! them (a few far outliers beside a dense span) as well as theirs, or, where every key has that top byte, the
  //! byte to start at.
  FirstCount plan_first_count(const Entry* entries, size_t count) const {
    uint64_t sampled[kStartSamples];
    uint32_t tops[256] = {};
    for (size_t i = 0; i < kStartSamples; ++i) {
      sampled[i] = key_(entries[i * count / kStartSamples]);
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

  Key key_;
  InCacheSort<Entry, Key> in_cache_;
  FirstCount first_count_;
  std::vector<size_t> wide_counts_;
  std::vector<Entry*> wide_starts_, wide_next_;
  std::vector<Frame> stack_;
  std::vector<Tally> counted_;  // for the counted frames on the stack, the next one popped last
};

template <class Entry, class Key>
void sort_keyed_entries(Entry* entries, size_t count, Key key) {
  KeyedSort<Entry, Key>{key}(entries, count);
}

}  // namespace entry_sort
}  // namespace qv
