// The in-place sort of byte-string entries, whose bytes live in an arena, into (bytes, row) order, with a proper
// prefix first.
//
// A most-significant-digit radix sort over two-byte digits that permutes the entries in place and keeps the
// ranges left to do on an explicit stack. Ranges of fewer than kCachedMaximum entries are sorted in a scratch copy
// whose entries carry 8 bytes of their value, as integers are (integer_sort.h): the values' bytes, anywhere in the
// arena, are then read once per 8 bytes of depth instead of twice per byte or two. Given 8 spare bytes per entry
// (memory the caller holds already), a split that reads the values keeps each value's next 8 bytes there (the
// first split reads them in the arena's own order), moved along with the entries, so that the splits below it
// take their digits from there while those 8 bytes reach, and the cached sorts after them read no value at random;
// asked to, the cached sorts then leave there each value's chunk in sorted order, for a walk of the sorted values.
// Costs do not depend on the values' shape: a level whose entries all fall into one bucket moves nothing, the
// whole prefix a range shares is skipped in one linear pass, and a range of equal values only has its rows
// ordered.
//
// Arena entries provide `row`, `offset()` and `length()` into the arena, the length in the high half of a 64-bit
// `word` (the sort borrows its top bits for a while), and are copied whole. The extra memory is the scratch copy
// (at most 1.5 MiB), the stacks of disjoint ranges and the two-byte tables (about 1.5 MiB). Single-threaded; no
// validation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "base/prefetch.h"
#include "sort/integer_sort.h"
#include "sort/sort_distribute.h"
#include "sort/sort_tuning.h"
#include "sort/sorted_chunks.h"

namespace qv {
namespace entry_sort {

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

//! What count_arena_digits found: the lowest and highest digit, the first entry that could not carry its digit (the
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
//! ByteSort::digit_of) to `counts` and keeps it in the entry's free length bits while they are clear. `side` holds
//! the range's spare words (chunks from `side_depth` for DigitSource::Side). With kShorts, the values of at most
//! `short_max` bytes are not counted: they carry kShortMark, and their spare words pack(entry). Kept apart from
//! the sort's other state, so that the loop keeps its own in registers.
template <DigitSource kSource, bool kShorts, class Entry, class Pack>
[[gnu::noinline]] DigitTally<Entry> count_arena_digits(Entry* begin, Entry* end, uint64_t* side, const uint8_t* arena,
                                                       uint64_t depth, uint64_t side_depth, size_t* counts,
                                                       uint32_t short_max, const Pack& pack) {
  constexpr size_t kAhead = kArenaAhead;
  size_t low = SIZE_MAX, high = 0, short_count = 0;
  uint64_t longest = 0;
  Entry* carried_end = end;
  const uint64_t chunk_shift = 8 * (depth - side_depth);
  for (Entry* e = begin; e != end; ++e) {
    const size_t at = static_cast<size_t>(e - begin);
    const uint64_t length = e->length();
    if constexpr (kSource != DigitSource::Side) {
      // The values sit anywhere in the arena: their bytes are asked for ahead of use.
      if (static_cast<size_t>(end - e) > kAhead) prefetch_line_past(arena + e[kAhead].offset(), depth);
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

//! The digit of a two-byte split read from the value's bytes: (the byte at `depth` plus one, or 0 where the value
//! ends there) x 257 plus the same for the byte after it. Digit 0 and multiples of 257 are values that end within
//! the two bytes: equal values.
template <class Entry>
struct ArenaDigit {
  const uint8_t* arena;
  uint64_t depth;
  size_t low;
  size_t operator()(const Entry& e) const {
    const uint64_t length = e.length();
    if (length <= depth) return 0 - low;
    const uint8_t* data = arena + e.offset() + depth;
    return (size_t(data[0]) + 1) * 257 + (length > depth + 1 ? size_t(data[1]) + 1 : 0) - low;
  }
};

//! Asks for the bytes an ArenaDigit will read.
template <class Entry>
struct ArenaPrefetch {
  const uint8_t* arena;
  uint64_t depth;
  [[gnu::always_inline]] void operator()(const Entry& e) const { prefetch_line_past(arena + e.offset(), depth); }
};

//! The digit an entry carries in its free length bits, less `low`; with kShorts, the short values' mark is 0 and
//! the others follow from 1. With kFirstByte, the digit's first byte only.
template <bool kShorts, bool kFirstByte>
struct CarriedDigit {
  size_t low;
  template <class Entry>
  size_t operator()(const Entry& e) const {
    const size_t digit = static_cast<size_t>(e.word >> kCarriedDigitShift);
    const size_t of = kFirstByte ? digit / 257 : digit;
    if constexpr (kShorts) return digit == kShortMark ? 0 : of - low + 1;
    return of - low;
  }
};

//! Moves a parallel array of spare words (`side`, indexed like `entries`) along with the entries, or nothing.
template <class Entry>
struct SideAt {
  uint64_t* side;
  const Entry* entries;
  WordSide operator()(const Entry* at) const { return WordSide{side + (at - entries)}; }
};
struct NoSideAt {
  template <class Entry>
  NoSide operator()(Entry*) const {
    return {};
  }
};

//! Whether the entries all address one value (values repeated back to back share their bytes, so one value
//! repeated throughout addresses one place); if so, sorts them, and with `shorts` packs them as short values where
//! they are.
template <class Entry, class Pack>
bool all_in_one_place(Entry* entries, size_t count, ShortFirst<Pack>* shorts) {
  // The same pass tells whether the rows already ascend.
  bool same_place = true, rows_ascend = true;
  for (size_t i = 1; i < count && same_place; ++i) {
    same_place = entries[i].offset() == entries[0].offset() && entries[i].length() == entries[0].length();
    rows_ascend &= !(entries[i].row < entries[i - 1].row);
  }
  if (!same_place) return false;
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
  return true;
}

//! The byte-string sort: see sort_arena_entries.
template <class Entry, class Pack>
class ByteSort {
 public:
  ByteSort(Entry* entries, size_t count, const uint8_t* arena, uint64_t* spare, size_t spare_words, bool keep_chunks,
           ShortFirst<Pack>* shorts)
      : entries_(entries),
        count_(count),
        arena_(arena),
        // Spare words, when there is one per entry, sit at the entries' own indices; the kept ranges follow them.
        side_(spare != nullptr && spare_words >= count ? spare : nullptr),
        kept_(side_ != nullptr && keep_chunks ? reinterpret_cast<ChunkedRange*>(side_ + count) : nullptr),
        kept_capacity_(kept_ != nullptr ? (spare_words - count) * 8 / sizeof(ChunkedRange) : 0),
        shorts_(shorts),
        // The first split puts the short values first, their packed words carried in the spare words meanwhile.
        split_shorts_(shorts != nullptr && side_ != nullptr && count >= kCachedMaximum) {
    if (shorts != nullptr && !split_shorts_) throw std::logic_error("short values need a spare word per entry");
  }

  SortedChunks sort() {
    if (count_ < kCachedMaximum) {
      uint64_t* chunks = nullptr;
      if (side_ != nullptr && count_ > kSplitCopyMinimum) {
        // Long enough to split as it is copied: the chunks go to the spare words first, read in the arena's order.
        for (size_t i = 0; i < count_; ++i) {
          side_[i] = load_chunk(arena_ + entries_[i].offset(), entries_[i].length(), arena_);
        }
        chunks = side_;
      }
      sort_cached(entries_, entries_ + count_, 0, chunks, 0, false, kept_ != nullptr ? side_ : nullptr);
      return result();
    }
    sort_long();
    return result();
  }

 private:
  using Cached = CachedEntry<Entry>;
  struct ChunkOf {
    uint64_t operator()(const Cached& c) const { return c.chunk; }
  };
  struct CachedFrame {
    size_t begin;
    size_t end;
    uint64_t depth;
  };
  struct Frame {
    Entry* begin;
    Entry* end;
    uint64_t depth;       // every value of the range shares its first `depth` bytes
    uint64_t side_depth;  // the range's spare words hold each value's chunk from this depth on; kNoSide if not
  };
  static constexpr uint64_t kNoSide = UINT64_MAX;
  // Ranges longer than the chunk sort orders in the cache in one go are split as they are copied to the scratch.
  static constexpr size_t kSplitCopyMinimum = kInCacheBytes / sizeof(Cached);
  static constexpr size_t kWideBuckets = 257 * 257;

  void finish_shorts(size_t short_count) {
    for (size_t i = 0; i < short_count; ++i) entries_[i].word = side_[i];
    sort_keyed_entries(entries_, short_count, [](const Entry& e) { return e.word; });
    shorts_->count = short_count;
  }

  SortedChunks result() {
    std::sort(kept_, kept_ + kept_count_,
              [](const ChunkedRange& a, const ChunkedRange& b) { return a.begin < b.begin; });
    if (shorts_ == nullptr) return SortedChunks{side_, kept_, kept_count_};
    for (size_t i = 0; i < kept_count_; ++i) {
      kept_[i].begin -= shorts_->count;
      kept_[i].end -= shorts_->count;
    }
    return SortedChunks{side_ + shorts_->count, kept_, kept_count_};
  }

  // ---- Ranges of fewer than kCachedMaximum entries --------------------------------------------------------------
  // They are copied to a scratch array in which every entry carries the 8 bytes of its value from the range's
  // depth: the copy is ordered by those (and row) as integers are, without reading the arena, and only the entries
  // that tie on all 8 read it again, from 8 bytes deeper (or past the longer prefix they share). Groups that tie
  // are disjoint, so the pending ones are at most half the range.

  void load_chunks(Cached* begin, size_t size, uint64_t depth) const {
    for (size_t i = 0; i < size; ++i) {
      if (i + kArenaAhead < size) {
        // The chunk may straddle two cache lines.
        const uint8_t* ahead = arena_ + begin[i + kArenaAhead].offset() + depth;
        prefetch_line(ahead);
        prefetch_line_past(ahead, 7);
      }
      begin[i].chunk = load_chunk(arena_ + begin[i].offset() + depth, begin[i].length() - depth, arena_);
    }
  }

  //! Turns `chunks`, each entry's chunk at `chunks_depth`, into its chunk at `range_depth`: those that reach past
  //! the value's end or 8 bytes past `range_depth` are shifted, the others read.
  void rebase_chunks(const Entry* range_begin, size_t size, uint64_t range_depth, uint64_t* chunks,
                     uint64_t chunks_depth, uint64_t word_bits) const {
    const uint64_t shift = 8 * (range_depth - chunks_depth);
    const uint64_t window_end = chunks_depth + 8;
    auto in_window = [range_depth, window_end](uint64_t length) {
      return std::min<uint64_t>(length, range_depth + 8) <= window_end;
    };
    auto length_of = [word_bits](const Entry& e) { return static_cast<uint32_t>((e.word & word_bits) >> 32); };
    for (size_t i = 0; i < size; ++i) {
      if (i + kArenaAhead < size && !in_window(length_of(range_begin[i + kArenaAhead]))) {
        const uint8_t* ahead = arena_ + range_begin[i + kArenaAhead].offset() + range_depth;
        prefetch_line(ahead);
        prefetch_line_past(ahead, 7);
      }
      const uint64_t length = length_of(range_begin[i]);
      chunks[i] = !in_window(length) ? load_chunk(arena_ + range_begin[i].offset() + range_depth,
                                                  length - range_depth, arena_)
                  : shift < 64       ? chunks[i] << shift
                                     : 0;
    }
  }

  //! Copies the range into the scratch split on the highest bits its chunks differ in, and sorts each part; false,
  //! having done nothing, where every chunk is equal.
  bool split_copy(const Entry* range_begin, size_t size, const uint64_t* chunks, uint64_t word_bits) {
    const uint64_t first = chunks[0];
    uint64_t differing = 0;
    for (size_t i = 1; i < size; ++i) differing |= chunks[i] ^ first;
    if (differing == 0) return false;
    Cached* cached = scratch_.data();
    const int top = 63 - std::countl_zero(differing);
    const int bits = std::min(kSplitCopyBits, top + 1);
    const int shift = top + 1 - bits;
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    const size_t digits = size_t{1} << bits;
    std::fill_n(split_next_, digits, 0);
    for (size_t i = 0; i < size; ++i) ++split_next_[(chunks[i] >> shift) & mask];
    starts_of_counts(split_next_, 0, digits);
    for (size_t i = 0; i < size; ++i) {
      Cached& to = cached[split_next_[(chunks[i] >> shift) & mask]++];
      static_cast<Entry&>(to) = range_begin[i];
      to.word &= word_bits;
      to.chunk = chunks[i];
    }
    // Each digit's cursor now stands at the end of its part.
    for (size_t d = 0, begin = 0; d < digits; ++d) {
      if (split_next_[d] - begin > 1) sort_chunks_(cached + begin, split_next_[d] - begin);
      begin = split_next_[d];
    }
    return true;
  }

  //! Sorts [range_begin, range_end), whose values share their first `range_depth` bytes. `chunks`, when given,
  //! holds each entry's chunk at `chunks_depth` (at most `range_depth`); the words are the range's own and hold its
  //! chunks at `range_depth` afterwards. `carrying` entries have a digit in their free length bits, cleared in the
  //! copy. `chunks_out`, when given, receives the chunks at `range_depth` in sorted order (entries that tie on it
  //! only move among themselves afterwards).
  void sort_cached(Entry* range_begin, Entry* range_end, uint64_t range_depth, uint64_t* chunks,
                   uint64_t chunks_depth, bool carrying, uint64_t* chunks_out) {
    const size_t size = static_cast<size_t>(range_end - range_begin);
    if (scratch_.size() < size) scratch_.resize(size);
    Cached* cached = scratch_.data();
    const uint64_t word_bits = carrying ? (uint64_t{1} << kCarriedDigitShift) - 1 : ~uint64_t{0};
    if (chunks != nullptr && chunks_depth != range_depth) {
      rebase_chunks(range_begin, size, range_depth, chunks, chunks_depth, word_bits);
    }
    const bool split_sorted = chunks != nullptr && size > kSplitCopyMinimum &&
                              split_copy(range_begin, size, chunks, word_bits);
    if (!split_sorted) {
      for (size_t i = 0; i < size; ++i) static_cast<Entry&>(cached[i]) = range_begin[i];
      if (carrying) clear_carried_digits(cached, cached + size);
      if (chunks != nullptr) {
        for (size_t i = 0; i < size; ++i) cached[i].chunk = chunks[i];
      }
    }
    sort_cached_frames(range_begin, range_end, range_depth, chunks != nullptr, split_sorted, chunks_out);
  }

  //! Sorts the scratch copy of [range_begin, range_end) frame by frame and hands it back. The first frame's scan
  //! for ties hands each entry back (and its chunk out) as it passes; the groups it leaves to deeper frames are
  //! handed back again once those are done.
  void sort_cached_frames(Entry* range_begin, Entry* range_end, uint64_t range_depth, bool loaded, bool split_sorted,
                          uint64_t* chunks_out) {
    Cached* const cached = scratch_.data();
    pending_.push_back({0, static_cast<size_t>(range_end - range_begin), range_depth});
    bool first_frame = true;
    deferred_.clear();
    while (!pending_.empty()) {
      const CachedFrame frame = pending_.back();
      pending_.pop_back();
      Cached* begin = cached + frame.begin;
      const size_t frame_size = frame.end - frame.begin;
      if (!loaded) load_chunks(begin, frame_size, frame.depth);
      loaded = false;
      if (!split_sorted) sort_chunks_(begin, frame_size);
      split_sorted = false;
      uint64_t* const out =
          first_frame && chunks_out != nullptr && range_depth <= kChunkedDepthMaximum && kept_count_ < kept_capacity_
              ? chunks_out
              : nullptr;
      if (out != nullptr) {
        kept_[kept_count_++] = {static_cast<uint64_t>(range_begin - entries_),
                                static_cast<uint64_t>(range_end - entries_), range_depth};
      }
      settle_chunk_ties(frame, first_frame ? range_begin : nullptr, out);
      first_frame = false;
    }
    for (const auto& [from, to] : deferred_) std::copy(cached + from, cached + to, range_begin + from);
  }

  //! Entries of a frame that tie on the chunk: those whose value ends within it are equal values (the fewer bytes
  //! they have, the earlier they come); those with all 8 go on deeper. In the first frame (`hand_back` given),
  //! each entry is handed back as it is passed, and its chunk to `out` when given.
  void settle_chunk_ties(const CachedFrame& frame, Entry* hand_back, uint64_t* out) {
    Cached* const begin = scratch_.data() + frame.begin;
    const size_t frame_size = frame.end - frame.begin;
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
          const uint64_t shared = shared_from(group, group_end, deeper, arena_, 0);
          const size_t group_begin = frame.begin + static_cast<size_t>(group - begin);
          pending_.push_back({group_begin, frame.begin + j, deeper + shared});
          if (hand_back != nullptr) deferred_.push_back({group_begin, frame.begin + j});
        }
      }
      if (hand_back != nullptr) {
        for (size_t k = i; k < j; ++k) hand_back[k] = begin[k];
        if (out != nullptr) std::fill(out + i, out + j, chunk);
      }
      i = j;
    }
  }

  // ---- Longer ranges ---------------------------------------------------------------------------------------------
  // They split on two bytes at a time: text draws its bytes from a few dozen values, so one byte would split them
  // only that many ways, and every level costs two reads of every value's bytes. The tables cover every pair of
  // digits, with one slot more before the digits' for the short values' bucket.

  void sort_long() {
    wide_counts_.assign(kWideBuckets, 0);
    wide_starts_slots_.resize(kWideBuckets + 2);
    wide_next_.resize(kWideBuckets + 1);
    stack_.push_back({entries_, entries_ + count_, 0, kNoSide});
    while (!stack_.empty()) {
      const Frame frame = stack_.back();
      stack_.pop_back();
      sort_long_frame(frame);
    }
  }

  Entry** wide_starts() { return wide_starts_slots_.data() + 1; }

  void sort_long_frame(Frame frame) {
    // Only the first frame holds short values.
    const bool split = std::exchange(split_shorts_, false);
    const uint32_t short_max = split ? shorts_->max_length : 0;
    // Values with a long common prefix (ids, paths) skip it before they are counted; for others this stops at the
    // first value that differs from the first one within two bytes.
    frame.depth += split ? shared_by_longer(frame.begin, frame.end, frame.depth, arena_, short_max, 2)
                         : shared_from(frame.begin, frame.end, frame.depth, arena_, 0, 2);
    // Each value's chunk kept beside it gives the digit without reading the arena while its 8 bytes reach two bytes
    // past the depth; otherwise the values are read, and where there are spare words each one's chunk after the
    // digit is kept there, read in the same place and moved along with its entry, so that the sorts of the buckets
    // (and of their buckets, while the chunk reaches) read no value again.
    const bool side_digits = frame.side_depth != kNoSide && frame.depth <= frame.side_depth + 6;
    const bool side_loads = side_ != nullptr && !side_digits;
    const uint64_t side_depth = side_digits ? frame.side_depth : side_loads ? frame.depth + 2 : kNoSide;
    const DigitTally<Entry> tally = count_frame(frame, split, short_max, side_digits, side_loads);
    // Each digit is kept in the entry's free length bits while it is counted, so that moving the entries reads no
    // value again; a value too long for that (rare) has the range read its bytes again instead.
    const bool carried = tally.carried_end == frame.end;
    if (!carried) clear_carried_digits(frame.begin, tally.carried_end);
    if (split) {
      shorts_->longest = tally.longest;
      const size_t frame_entries = static_cast<size_t>(frame.end - frame.begin);
      if (tally.short_count == frame_entries || !carried || tally.low == 0 || tally.low / 257 == tally.high / 257) {
        return split_off_shorts(frame, tally, short_max, carried);
      }
    }
    // The range is not empty, so low <= high.
    if (tally.low / 257 == tally.high / 257) return skip_shared_byte(frame, tally, carried, side_depth);
    // The chunks kept beside the entries move with them; where the digits could not be carried (a value too long),
    // the entries are moved on their bytes read again, and the buckets keep no chunks.
    const size_t buckets = tally.high - tally.low + 1;
    if (split) {
      move_carried<true>(frame, tally, SideAt<Entry>{side_, entries_});
      finish_shorts(tally.short_count);
    } else if (carried && side_depth != kNoSide) {
      move_carried<false>(frame, tally, SideAt<Entry>{side_, entries_});
    } else if (carried) {
      move_carried<false>(frame, tally, NoSideAt{});
    } else {
      distribute(frame.begin, wide_counts_.data() + tally.low, buckets, wide_starts(), wide_next_.data(),
                 ArenaDigit<Entry>{arena_, frame.depth, tally.low}, ArenaPrefetch<Entry>{arena_, frame.depth});
    }
    std::fill_n(wide_counts_.begin() + tally.low, buckets, 0);
    place_buckets(frame, tally.low, buckets, carried, carried ? side_depth : kNoSide);
  }

  //! The counting pass of a frame, from where its digits are to be taken.
  DigitTally<Entry> count_frame(const Frame& frame, bool split, uint32_t short_max, bool side_digits,
                                bool side_loads) {
    uint64_t* const frame_side = side_ != nullptr ? side_ + (frame.begin - entries_) : nullptr;
    size_t* const counts = wide_counts_.data();
    if (split) {
      return count_arena_digits<DigitSource::ArenaKeepingChunks, true>(frame.begin, frame.end, frame_side, arena_,
                                                                       frame.depth, 0, counts, short_max,
                                                                       shorts_->pack);
    }
    if (side_digits) {
      return count_arena_digits<DigitSource::Side, false>(frame.begin, frame.end, frame_side, arena_, frame.depth,
                                                          frame.side_depth, counts, 0, NoPack{});
    }
    if (side_loads) {
      return count_arena_digits<DigitSource::ArenaKeepingChunks, false>(frame.begin, frame.end, frame_side, arena_,
                                                                        frame.depth, 0, counts, 0, NoPack{});
    }
    return count_arena_digits<DigitSource::Arena, false>(frame.begin, frame.end, frame_side, arena_, frame.depth, 0,
                                                         counts, 0, NoPack{});
  }

  //! The first frame, where only the short values are split off: the longer ones then start again as a range of
  //! their own.
  void split_off_shorts(const Frame& frame, const DigitTally<Entry>& tally, uint32_t short_max, bool carried) {
    const size_t frame_entries = static_cast<size_t>(frame.end - frame.begin);
    if (tally.short_count != frame_entries) {
      std::fill_n(wide_counts_.begin() + tally.low, tally.high - tally.low + 1, 0);
    }
    if (carried) clear_carried_digits(frame.begin, frame.end);
    const size_t two_counts[2] = {tally.short_count, frame_entries - tally.short_count};
    Entry* two_starts[3];
    Entry* two_next[2];
    distribute_carrying<kCarriedBytes>(frame.begin, two_counts, 2, two_starts, two_next, LongerThan{short_max},
                                       NotPlaced{}, WordSide{side_});
    finish_shorts(tally.short_count);
    if (two_counts[1] > 1) stack_.push_back({two_starts[1], frame.end, frame.depth, kNoSide});
  }
  struct LongerThan {
    uint32_t short_max;
    size_t operator()(const Entry& e) const { return static_cast<size_t>(e.length() > short_max); }
  };

  //! One byte at `depth` for all (or every value ends there): no split on two bytes.
  void skip_shared_byte(Frame frame, const DigitTally<Entry>& tally, bool carried, uint64_t side_depth) {
    std::fill_n(wide_counts_.begin() + tally.low, tally.high - tally.low + 1, 0);
    if (carried) clear_carried_digits(frame.begin, frame.end);
    if (tally.high == 0) {
      order_rows(frame.begin, frame.end);
      share_place(frame.begin, frame.end);
      return;
    }
    // Every value has the same byte at `depth`: the whole prefix they share is skipped at once.
    frame.depth += shared_from(frame.begin, frame.end, frame.depth, arena_, 1);
    frame.side_depth = side_depth <= frame.depth ? side_depth : kNoSide;
    stack_.push_back(frame);
  }

  //! Moves the frame's entries into the buckets of their carried digits. Where the digits take many values the
  //! entries move by their first byte first, a few dozen ways, and then within each of those buckets by the
  //! second byte. With kShorts (the first frame) the short values' bucket comes first, before every digit's.
  template <bool kShorts, class SideOf>
  void move_carried(const Frame& frame, const DigitTally<Entry>& tally, SideOf side_at) {
    constexpr size_t extra = kShorts ? 1 : 0;
    const size_t low = tally.low, high = tally.high, buckets = high - low + 1;
    size_t used = 0;
    for (size_t d = low; d <= high && used <= kOnePassDigits; ++d) used += wide_counts_[d] != 0;
    if (used <= kOnePassDigits) {
      // The short values' count borrows the slot below the lowest digit's (1 at least), which is 0.
      size_t* const counts = wide_counts_.data() + low - extra;
      if constexpr (kShorts) counts[0] = tally.short_count;
      distribute_carrying<kCarriedBytes>(frame.begin, counts, buckets + extra, wide_starts() - extra,
                                         wide_next_.data(), CarriedDigit<kShorts, false>{low}, NotPlaced{},
                                         side_at(frame.begin));
      if constexpr (kShorts) counts[0] = 0;
      return;
    }
    const size_t first_low = low / 257, first_high = high / 257;
    const size_t firsts = first_high - first_low + 1;
    size_t first_counts[258] = {};
    Entry* first_starts_slots[259];
    Entry** const first_starts = first_starts_slots + 1;
    Entry* first_next[258];
    first_counts[0] = tally.short_count;
    for (size_t d = low; d <= high; ++d) first_counts[1 + d / 257 - first_low] += wide_counts_[d];
    distribute_carrying<kCarriedBytes>(frame.begin, first_counts + 1 - extra, firsts + extra, first_starts - extra,
                                       first_next, CarriedDigit<kShorts, true>{first_low}, NotPlaced{},
                                       side_at(frame.begin));
    for (size_t f = 0; f < firsts; ++f) {
      const size_t from = std::max(low, (first_low + f) * 257), to = std::min(high, (first_low + f) * 257 + 256);
      distribute_carrying<kCarriedBytes>(first_starts[f], wide_counts_.data() + from, to - from + 1,
                                         wide_starts() + (from - low), wide_next_.data() + (from - low),
                                         CarriedDigit<false, false>{from}, NotPlaced{}, side_at(first_starts[f]));
    }
  }

  //! Orders each bucket of a split at `frame.depth`: equal values, a cached sort, or a frame of its own.
  void place_buckets(const Frame& frame, size_t low, size_t buckets, bool carried, uint64_t bucket_side_depth) {
    Entry** const starts = wide_starts();
    for (size_t b = 0; b < buckets; ++b) {
      Entry* begin = starts[b];
      Entry* end = starts[b + 1];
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
        sort_cached(begin, end, frame.depth + 2,
                    bucket_side_depth != kNoSide ? side_ + (begin - entries_) : nullptr, bucket_side_depth, carried,
                    kept_ != nullptr ? side_ + (begin - entries_) : nullptr);
      } else {
        stack_.push_back({begin, end, frame.depth + 2, bucket_side_depth});
      }
    }
  }

  Entry* const entries_;
  const size_t count_;
  const uint8_t* const arena_;
  uint64_t* const side_;
  ChunkedRange* const kept_;
  const size_t kept_capacity_;
  size_t kept_count_ = 0;
  ShortFirst<Pack>* const shorts_;
  bool split_shorts_;
  KeyedSort<Cached, ChunkOf> sort_chunks_{ChunkOf{}};
  std::vector<Cached> scratch_;
  std::vector<CachedFrame> pending_;
  std::vector<std::pair<size_t, size_t>> deferred_;  // the groups the first frame of a cached sort left to others
  uint32_t split_next_[size_t{1} << kSplitCopyBits];
  std::vector<size_t> wide_counts_;
  std::vector<Entry*> wide_starts_slots_, wide_next_;
  std::vector<Frame> stack_;
};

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
  if (all_in_one_place(entries, count, shorts)) return {};
  return ByteSort<Entry, Pack>(entries, count, arena, spare, spare_words, keep_chunks, shorts).sort();
}

//! Sorts entries whose bytes live in `arena` as sort_arena_entries does, with the short values first as `shorts`
//! asks; the longer ones, and the chunks returned, follow them. Where the values are mostly longer and there is a
//! spare word per entry, the first split of the longer values sets the short ones apart as well, instead of a
//! pass of its own over the entries.
template <class Entry, class Pack>
SortedChunks sort_short_first(Entry* entries, size_t count, const uint8_t* arena, ShortFirst<Pack>& shorts,
                              uint64_t* spare, size_t spare_words, bool keep_chunks) {
  size_t short_samples = 0;
  if (count >= kCachedMaximum) {
    for (size_t i = 0; i < kShortSamples; ++i) {
      short_samples += entries[i * count / kShortSamples].length() <= shorts.max_length;
    }
  }
  if (count >= kCachedMaximum && spare != nullptr && spare_words >= count &&
      short_samples <= kShortSamples / kShortSampleShare) {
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
