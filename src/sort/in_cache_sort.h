// The integer sort of ranges that fit in the cache: one or two least-significant-digit passes through a fixed
// 64 KiB scratch on the highest (up to) 16 bits in which the range's keys differ, which is all of them for most
// ranges this short, then insertion for what is left tied.
//
// Those passes are stable but the in-place splits before them were not, so what they leave tied (equal keys, or
// keys that differ only further down) is ordered after them: by insertion where few, else by rows, or handed back
// to the caller for a sort of its own on the fewer bits in which its keys differ.
//
// Single-threaded; no validation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "sort/sort_distribute.h"
#include "sort/sort_tuning.h"

namespace qv {
namespace entry_sort {

template <class Entry, class Key>
class InCacheSort {
 public:
  static constexpr size_t kMaximum = kInCacheBytes / sizeof(Entry);

  explicit InCacheSort(Key key) : key_(key) {}

  //! Sorts [begin, end) (at most kMaximum entries) by (key, row). `differing` has every bit in which two of its
  //! keys differ (the splits know them from their counts); a few more, which all the keys share, only cost a digit
  //! that moves nothing. Runs whose keys still differ below the bits sorted on go to defer(run, run_end).
  template <class Defer>
  void operator()(Entry* begin, Entry* end, uint64_t differing, Defer defer) {
    const size_t size = static_cast<size_t>(end - begin);
    if (differing == 0) return order_rows(begin, end, key_);
    if (size <= kInsertionMaximum) return insertion_sort(begin, end, Less{key_});
    const Digits digits = plan(key_(*begin), differing);
    uint32_t counts[2][256];
    std::fill(counts[0] + digits.low_from, counts[0] + digits.low_to + 1, 0);
    std::fill(counts[1] + digits.high_from, counts[1] + digits.high_to + 1, 0);
    count_both_digits(begin, end, digits, counts);
    scatter_both_digits(begin, size, digits, counts);
    settle_ties(begin, end, digits.cut, digits.cut == std::countr_zero(differing), defer);
  }

 private:
  struct Less {
    const Key& key;
    bool operator()(const Entry& a, const Entry& b) const {
      const uint64_t ka = key(a), kb = key(b);
      return ka != kb ? ka < kb : row_of(key, a) < row_of(key, b);
    }
  };
  //! The two digits sorted on: `low_width` bits from `cut` up, then the rest up to the highest differing bit, and
  //! the span of each digit's table the keys can reach (every key's digit lies between the first key's with the
  //! differing bits cleared and with them set), which alone is cleared and summed.
  struct Digits {
    int bits, cut, low_width;
    uint64_t low_mask, high_mask, first_digits;
    size_t low_from, low_to, high_from, high_to;
  };

  static Digits plan(uint64_t first, uint64_t differing) {
    Digits d;
    const int high = 63 - std::countl_zero(differing);
    const int span = high + 1 - std::countr_zero(differing);
    // Two digits, as text (8-byte chunks of it) and small numbers hold only a few bits of every byte.
    d.bits = std::min(span, 16);
    d.cut = high + 1 - d.bits;  // the lowest bit sorted on
    d.low_width = d.bits > 8 ? d.bits / 2 : d.bits;
    d.low_mask = (uint64_t{1} << d.low_width) - 1;
    d.high_mask = (uint64_t{1} << (d.bits - d.low_width)) - 1;
    d.first_digits = first >> d.cut;
    const uint64_t differing_digits = differing >> d.cut;
    d.low_from = d.first_digits & ~differing_digits & d.low_mask;
    d.low_to = (d.first_digits | differing_digits) & d.low_mask;
    d.high_from = (d.first_digits & ~differing_digits) >> d.low_width & d.high_mask;
    d.high_to = (d.first_digits | differing_digits) >> d.low_width & d.high_mask;
    return d;
  }

  void count_both_digits(const Entry* begin, const Entry* end, const Digits& d, uint32_t (&counts)[2][256]) const {
    for (const Entry* e = begin; e != end; ++e) {
      const uint64_t digits = key_(*e) >> d.cut;
      ++counts[0][digits & d.low_mask];
      ++counts[1][(digits >> d.low_width) & d.high_mask];
    }
  }

  //! One stable pass of [from, from + size) into `to` on the digit at `shift`.
  void scatter(const Entry* from, Entry* to, size_t size, uint32_t* digit_counts, size_t digit_from, size_t digit_to,
               int shift, uint64_t mask) const {
    starts_of_counts(digit_counts, digit_from, digit_to + 1);
    for (size_t i = 0; i < size; ++i) to[digit_counts[(key_(from[i]) >> shift) & mask]++] = from[i];
  }

  void scatter_both_digits(Entry* begin, size_t size, const Digits& d, uint32_t (&counts)[2][256]) {
    // A digit whose bits the keys share moves nothing.
    const bool low_moves = counts[0][d.first_digits & d.low_mask] != size;
    const bool high_moves = d.bits > 8 && counts[1][(d.first_digits >> d.low_width) & d.high_mask] != size;
    if (scratch_.empty()) scratch_.resize(kMaximum);
    // Each moving digit carries the range between it and the scratch; an odd count starts with a copy, so that
    // the range ends where it began.
    Entry* from = begin;
    Entry* to = scratch_.data();
    if (low_moves != high_moves) {
      std::memcpy(static_cast<void*>(to), begin, size * sizeof(Entry));
      std::swap(from, to);
    }
    if (low_moves) {
      scatter(from, to, size, counts[0], d.low_from, d.low_to, d.cut, d.low_mask);
      std::swap(from, to);
    }
    if (high_moves) scatter(from, to, size, counts[1], d.high_from, d.high_to, d.cut + d.low_width, d.high_mask);
  }

  //! The longest run of entries whose keys agree from bit `cut` up; with kRows also the first entry, from the end,
  //! whose row is below its tied predecessor's (`size` if none).
  template <bool kRows>
  std::pair<size_t, size_t> longest_tie(const Entry* begin, size_t size, int cut) const {
    size_t misplaced = size, run = 1, longest = 1;
    for (size_t i = size - 1; i != 0; --i) {
      const bool tied = (key_(begin[i]) >> cut) == (key_(begin[i - 1]) >> cut);
      if constexpr (kRows) misplaced = tied && row_of(key_, begin[i]) < row_of(key_, begin[i - 1]) ? i : misplaced;
      run = tied ? run + 1 : 1;
      longest = std::max(longest, run);
    }
    return {longest, misplaced};
  }

  //! Orders what the passes left tied. Most ranges leave only short runs tied, most of them single entries: one
  //! pass tells, without a branch per run, whether equal keys already have their rows ascending, or whether every
  //! run is short enough for one insertion sort of the whole range (which moves no entry out of its run, since
  //! those before it are less).
  template <class Defer>
  void settle_ties(Entry* begin, Entry* end, int cut, bool keys_settled, Defer defer) const {
    const size_t size = static_cast<size_t>(end - begin);
    if (keys_settled) {
      // Equal keys were left in the splits' order: where their runs are short, one insertion sort from the first
      // pair out of order by row (all before it are in order) settles them.
      const auto [longest, misplaced] = longest_tie<true>(begin, size, 0);
      if (misplaced == size) return;
      if (longest <= kInsertionMaximum) return insertion_sort(begin, end, Less{key_}, begin + misplaced);
    } else if (longest_tie<false>(begin, size, cut).first <= kInsertionMaximum) {
      return insertion_sort(begin, end, Less{key_});
    }
    for (Entry* run = begin; run != end;) {
      const uint64_t digits = key_(*run) >> cut;
      Entry* run_end = run + 1;
      while (run_end != end && (key_(*run_end) >> cut) == digits) ++run_end;
      if (static_cast<size_t>(run_end - run) <= kInsertionMaximum) {
        insertion_sort(run, run_end, Less{key_});
      } else if (keys_settled) {
        order_rows(run, run_end, key_);
      } else {
        defer(run, run_end);  // its keys differ in fewer bits: a shorter sort of its own
      }
      run = run_end;
    }
  }

  Key key_;
  std::vector<Entry> scratch_;
};

}  // namespace entry_sort
}  // namespace qv
