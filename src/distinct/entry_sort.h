// In-place sorts of the exact store's 16-byte buffer entries into (key, row) order.
//
// Both sorts are most-significant-digit radix sorts over 8-bit digits (16-bit ones for long byte-string ranges,
// and for long integer ranges whose next byte takes few values) that permute the entries in place (each entry is
// written once per level) and keep the ranges left to do on an explicit stack, so neither recursion nor scratch
// memory grows with the input: the only extra memory is the stack of disjoint ranges, each at least
// kRadixMinimum entries long, and the fixed tables of two-byte digits (about 1.5 MiB, only once some range has
// kWideMinimum entries and uses them). Four things keep the cost independent of the shape of the values:
//   - a level whose entries all fall into one bucket moves nothing; for integers the sort starts at the first
//     byte in which any two keys differ, and for byte strings the whole prefix that the range shares is skipped
//     in one linear pass instead of one pass per byte;
//   - a range of equal keys is recognised as such and only its rows are ordered, which costs one linear check
//     when they already ascend (the order of insertion);
//   - long byte-string ranges split on two bytes per level, and so do long integer ranges whose next byte takes
//     few values (packed text, small integers), so that such values still split hundreds of ways per level;
//   - short ranges are sorted by comparison, byte strings over 8-byte big-endian chunks read once per entry
//     and per depth into a small array on the stack instead of once per comparison.
//
// Entries provide `row`; numeric entries a 64-bit key through the caller's `key` function (an order-preserving
// map to unsigned), arena entries `offset()` and `length()` into the arena. Single-threaded; no validation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qv {
namespace entry_sort {

//! Ranges shorter than this are sorted by comparison.
inline constexpr size_t kRadixMinimum = 64;
//! Byte-string ranges at least this long split on two bytes at a time; so do integer ranges this long whose
//! next byte takes at most kFewDigits values.
inline constexpr size_t kWideMinimum = 4096;
inline constexpr size_t kFewDigits = 32;

//! Orders a range of entries with equal keys by row: rows inserted in order already ascend.
template <class Entry>
void order_rows(Entry* begin, Entry* end) {
  auto by_row = [](const Entry& a, const Entry& b) { return a.row < b.row; };
  if (!std::is_sorted(begin, end, by_row)) std::sort(begin, end, by_row);
}

//! Moves every entry of [begin, end) into its bucket, given each of the `buckets` buckets' count: a misplaced
//! entry is carried along its cycle in hand, so each is written once. Fills `starts` (buckets + 1 slots) with the
//! bucket boundaries; `next` (buckets slots) is the caller's scratch. `prefetch(entry)` may ask for what
//! bucket_of(entry) will read: it is called for the entry each bucket's cursor will hand out next, well before
//! that happens.
template <class Entry, class Bucket, class Prefetch>
void distribute(Entry* begin, const size_t* counts, size_t buckets, Entry** starts, Entry** next, Bucket bucket_of,
                Prefetch prefetch) {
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
      size_t home = bucket_of(carried);
      while (home != b) {
        Entry* slot = next[home]++;
        // Hundreds of buckets fill at once, more streams than the hardware follows: ask for the line each
        // bucket will reach next.
        __builtin_prefetch(slot + 64 / sizeof(Entry), 1);
        std::swap(carried, *slot);
        if (slot + 1 != starts[home + 1]) prefetch(slot[1]);
        home = bucket_of(carried);
      }
      *next[b]++ = carried;
      if (next[b] != bucket_end) prefetch(*next[b]);
    }
  }
}

//! Sorts numeric entries by (key(entry), row).
template <class Entry, class Key>
void sort_keyed_entries(Entry* entries, size_t count, Key key) {
  auto less = [&key](const Entry& a, const Entry& b) {
    const uint64_t ka = key(a), kb = key(b);
    return ka != kb ? ka < kb : a.row < b.row;
  };
  if (count < 2) return;
  // The bits in which some key differs from the first: the sort starts at the highest byte holding one.
  const uint64_t first = key(entries[0]);
  uint64_t differing = 0;
  for (size_t i = 1; i < count; ++i) differing |= key(entries[i]) ^ first;
  if (differing == 0) return order_rows(entries, entries + count);
  if (count < kRadixMinimum) return std::sort(entries, entries + count, less);

  struct Frame {
    Entry* begin;
    Entry* end;
    int shift;  // every key of the range agrees above bit shift + 8
  };
  // Tables for splitting on two bytes, allocated only if some range uses them.
  constexpr size_t kKeyedWideBuckets = 65536;
  std::vector<size_t> wide_counts;
  std::vector<Entry*> wide_starts, wide_next;
  std::vector<Frame> stack;
  stack.push_back({entries, entries + count, (63 - std::countl_zero(differing)) / 8 * 8});
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    auto bucket_of = [&key, &frame](const Entry& e) -> size_t { return (key(e) >> frame.shift) & 0xff; };
    // Orders each bucket of a split at `frame.shift`, or leaves it to a later frame.
    auto push_byte_buckets = [&](Entry* const* starts) {
      for (size_t b = 0; b < 256; ++b) {
        Entry* begin = starts[b];
        Entry* end = starts[b + 1];
        const size_t bucket_size = static_cast<size_t>(end - begin);
        if (bucket_size < 2) continue;
        if (frame.shift == 0) {
          order_rows(begin, end);  // the last byte decided: the keys are equal
        } else if (bucket_size < kRadixMinimum) {
          std::sort(begin, end, less);
        } else {
          stack.push_back({begin, end, frame.shift - 8});
        }
      }
    };
    size_t counts[257];
    for (;;) {
      std::fill(counts, counts + 256, 0);
      for (Entry* e = frame.begin; e != frame.end; ++e) ++counts[bucket_of(*e)];
      const size_t size = static_cast<size_t>(frame.end - frame.begin);
      if (*std::max_element(counts, counts + 256) != size) break;
      // One bucket holds everything: nothing moves at this byte.
      if (frame.shift == 0) {
        order_rows(frame.begin, frame.end);
        frame.begin = frame.end;
        break;
      }
      frame.shift -= 8;
    }
    if (frame.begin == frame.end) continue;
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
      if (used <= kFewDigits && buckets <= 2 * size) {
        if (wide_counts.empty()) {
          wide_counts.resize(kKeyedWideBuckets);
          wide_starts.resize(kKeyedWideBuckets + 1);
          wide_next.resize(kKeyedWideBuckets);
        }
        const int wide_shift = frame.shift - 8;
        const uint64_t base = uint64_t(low) << 8;
        auto digit_of = [&key, wide_shift, base](const Entry& e) -> size_t {
          return ((key(e) >> wide_shift) & 0xffff) - base;
        };
        for (Entry* e = frame.begin; e != frame.end; ++e) ++wide_counts[digit_of(*e)];
        // When the byte below takes many values the range is better split one byte at a time: a few ways first,
        // then hundreds, moves it twice but each time to few enough places to write ahead of.
        const size_t wide_used =
            buckets - static_cast<size_t>(std::count(wide_counts.begin(), wide_counts.begin() + buckets, 0));
        if (wide_used > kFewDigits * kFewDigits) {
          std::fill(wide_counts.begin(), wide_counts.begin() + buckets, 0);
          Entry* starts[257];
          Entry* next[256];
          distribute(frame.begin, counts, 256, starts, next, bucket_of, [](const Entry&) {});
          push_byte_buckets(starts);
          continue;
        }
        distribute(frame.begin, wide_counts.data(), buckets, wide_starts.data(), wide_next.data(), digit_of,
                   [](const Entry&) {});
        std::fill(wide_counts.begin(), wide_counts.begin() + buckets, 0);
        for (size_t b = 0; b < buckets; ++b) {
          Entry* begin = wide_starts[b];
          Entry* end = wide_starts[b + 1];
          const size_t bucket_size = static_cast<size_t>(end - begin);
          if (bucket_size < 2) continue;
          if (wide_shift == 0) {
            order_rows(begin, end);  // the last byte decided: the keys are equal
          } else if (bucket_size < kRadixMinimum) {
            std::sort(begin, end, less);
          } else {
            stack.push_back({begin, end, wide_shift - 8});
          }
        }
        continue;
      }
    }
    Entry* starts[257];
    Entry* next[256];
    distribute(frame.begin, counts, 256, starts, next, bucket_of, [](const Entry&) {});
    push_byte_buckets(starts);
  }
}

//! The value's bytes from `depth` on as a big-endian 64-bit chunk, zero padded past its end.
inline uint64_t load_chunk(const uint8_t* data, uint64_t remaining) {
  uint64_t chunk = 0;
  if (remaining >= 8) {
    std::memcpy(&chunk, data, 8);
    return __builtin_bswap64(chunk);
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

//! Sorts entries whose bytes live in `arena` by (bytes, row), bytewise with a proper prefix first.
template <class Entry>
void sort_arena_entries(Entry* entries, size_t count, const uint8_t* arena) {
  struct Frame {
    Entry* begin;
    Entry* end;
    uint64_t depth;  // every value of the range shares its first `depth` bytes
  };
  // Short ranges: each step orders the range by the 8 bytes from `depth` (and how many of them the value has),
  // then goes on 8 bytes deeper inside every group that ties on all 8. Groups are disjoint, so the pending ones
  // fit in kRadixMinimum / 2 frames.
  struct Keyed {
    uint64_t chunk;
    uint64_t present;  // bytes of the chunk the value has, at most 8
    Entry entry;
  };
  auto sort_short = [arena](Entry* range_begin, Entry* range_end, uint64_t range_depth) {
    Frame pending[kRadixMinimum / 2 + 1];
    size_t pending_count = 0;
    pending[pending_count++] = {range_begin, range_end, range_depth};
    Keyed keyed[kRadixMinimum];
    while (pending_count != 0) {
      const Frame frame = pending[--pending_count];
      const size_t size = static_cast<size_t>(frame.end - frame.begin);
      for (size_t i = 0; i < size; ++i) __builtin_prefetch(arena + frame.begin[i].offset() + frame.depth);
      for (size_t i = 0; i < size; ++i) {
        const Entry& e = frame.begin[i];
        const uint64_t remaining = e.length() - frame.depth;
        keyed[i] = {load_chunk(arena + e.offset() + frame.depth, remaining), std::min<uint64_t>(remaining, 8), e};
      }
      std::sort(keyed, keyed + size, [](const Keyed& a, const Keyed& b) {
        if (a.chunk != b.chunk) return a.chunk < b.chunk;
        if (a.present != b.present) return a.present < b.present;
        return a.entry.row < b.entry.row;
      });
      for (size_t i = 0; i < size; ++i) frame.begin[i] = keyed[i].entry;
      // Ties on all 8 bytes are not decided yet; ties on fewer are equal values, already in row order.
      for (size_t i = 0; i < size;) {
        size_t j = i + 1;
        while (j < size && keyed[j].chunk == keyed[i].chunk && keyed[j].present == keyed[i].present) ++j;
        if (j - i > 1 && keyed[i].present == 8) pending[pending_count++] = {frame.begin + i, frame.begin + j, frame.depth + 8};
        i = j;
      }
    }
  };

  if (count < 2) return;
  // Values repeated back to back share their bytes: one value repeated throughout addresses one place.
  const auto same_place = [&first = entries[0]](const Entry& e) {
    return e.offset() == first.offset() && e.length() == first.length();
  };
  if (std::all_of(entries + 1, entries + count, same_place)) return order_rows(entries, entries + count);
  if (count < kRadixMinimum) return sort_short(entries, entries + count, 0);

  // Long ranges split on two bytes at a time: text draws its bytes from a few dozen values, so one byte would
  // split them only that many ways, and every level costs two reads of every value's bytes. The tables cover
  // every pair of digits and are allocated only if some range is long enough to use them.
  constexpr size_t kWideBuckets = 257 * 257;
  std::vector<size_t> wide_counts;
  std::vector<Entry*> wide_starts, wide_next;

  std::vector<Frame> stack;
  stack.push_back({entries, entries + count, 0});
  // Every value of the frame has the same byte at `depth`: skips the whole prefix they share at once.
  auto skip_shared_prefix = [arena](Frame& frame) {
    const Entry& first = *frame.begin;
    const uint8_t* first_data = arena + first.offset();
    uint64_t shared = first.length() - frame.depth;
    for (Entry* e = frame.begin + 1; e != frame.end && shared > 1; ++e) {
      const uint64_t limit = std::min<uint64_t>(shared, e->length() - frame.depth);
      shared = common_prefix(first_data + frame.depth, arena + e->offset() + frame.depth, limit);
    }
    frame.depth += shared;
  };
  constexpr size_t kAhead = 16;
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    // The values sit anywhere in the arena: their bytes are asked for ahead of use.
    auto prefetch = [arena, &frame](const Entry& e) { __builtin_prefetch(arena + e.offset() + frame.depth); };
    const size_t size = static_cast<size_t>(frame.end - frame.begin);

    if (size >= kWideMinimum) {
      // Digit: (the byte at `depth` plus one, or 0 where the value ends there) x 257 plus the same for the byte
      // after it. Digit 0 and multiples of 257 are values that end within the two bytes: equal values.
      auto digit_of = [arena, &frame](const Entry& e) -> size_t {
        const uint64_t length = e.length();
        if (length <= frame.depth) return 0;
        const uint8_t* data = arena + e.offset() + frame.depth;
        return (size_t(data[0]) + 1) * 257 + (length > frame.depth + 1 ? size_t(data[1]) + 1 : 0);
      };
      if (wide_counts.empty()) {
        wide_counts.resize(kWideBuckets);
        wide_starts.resize(kWideBuckets + 1);
        wide_next.resize(kWideBuckets);
      }
      size_t low = kWideBuckets, high = 0;
      for (Entry* e = frame.begin; e != frame.end; ++e) {
        if (static_cast<size_t>(frame.end - e) > kAhead) prefetch(e[kAhead]);
        const size_t digit = digit_of(*e);
        ++wide_counts[digit];
        low = std::min(low, digit);
        high = std::max(high, digit);
      }
      if (low / 257 == high / 257) {
        // One byte at `depth` for all (or every value ends there): no split on two bytes.
        std::fill(wide_counts.begin() + low, wide_counts.begin() + high + 1, 0);
        if (high == 0) {
          order_rows(frame.begin, frame.end);
        } else {
          skip_shared_prefix(frame);
          stack.push_back(frame);
        }
        continue;
      }
      const size_t buckets = high - low + 1;
      distribute(frame.begin, wide_counts.data() + low, buckets, wide_starts.data(), wide_next.data(),
                 [&digit_of, low](const Entry& e) { return digit_of(e) - low; }, prefetch);
      std::fill(wide_counts.begin() + low, wide_counts.begin() + high + 1, 0);
      for (size_t b = 0; b < buckets; ++b) {
        Entry* begin = wide_starts[b];
        Entry* end = wide_starts[b + 1];
        const size_t bucket_size = static_cast<size_t>(end - begin);
        if (bucket_size < 2) continue;
        if ((low + b) % 257 == 0) {
          order_rows(begin, end);
        } else if (bucket_size < kRadixMinimum) {
          sort_short(begin, end, frame.depth + 2);
        } else {
          stack.push_back({begin, end, frame.depth + 2});
        }
      }
      continue;
    }

    // Digit 0: the value ends at `depth`; otherwise its byte there plus one.
    auto bucket_of = [arena, &frame](const Entry& e) -> size_t {
      return e.length() <= frame.depth ? 0 : size_t(arena[e.offset() + frame.depth]) + 1;
    };
    size_t counts[257];
    for (;;) {
      std::fill(counts, counts + 257, 0);
      for (Entry* e = frame.begin; e != frame.end; ++e) {
        if (static_cast<size_t>(frame.end - e) > kAhead) prefetch(e[kAhead]);
        ++counts[bucket_of(*e)];
      }
      if (counts[0] == size) break;  // every value ends here: they are equal
      if (*std::max_element(counts + 1, counts + 257) != size) break;
      skip_shared_prefix(frame);
    }
    if (counts[0] == size) {
      order_rows(frame.begin, frame.end);
      continue;
    }
    Entry* starts[258];
    Entry* next[257];
    distribute(frame.begin, counts, 257, starts, next, bucket_of, prefetch);
    order_rows(starts[0], starts[1]);  // values that end at `depth` are equal
    for (size_t b = 1; b < 257; ++b) {
      Entry* begin = starts[b];
      Entry* end = starts[b + 1];
      const size_t bucket_size = static_cast<size_t>(end - begin);
      if (bucket_size < 2) continue;
      if (bucket_size < kRadixMinimum) {
        sort_short(begin, end, frame.depth + 1);
      } else {
        stack.push_back({begin, end, frame.depth + 1});
      }
    }
  }
}

}  // namespace entry_sort
}  // namespace qv
