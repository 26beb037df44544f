// The tuned sizes of the exact store's sorts (integer_sort.h, in_cache_sort.h, byte_sort.h), in one place.
//
// Each states what it trades. Where a figure is given it is the sort's time on `bench/bench_distinct.py` or
// `bench/bench_sort.py` with the constant as it is against the alternative named, in one session.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {
namespace entry_sort {

// ---- Integer sort ----------------------------------------------------------------------------------------------

//! Integer ranges of at most this many bytes of entries are sorted through a scratch copy of that size (the
//! in-cache sort) instead of split in place: 64 KiB, a level-1 or level-2 cache's share.
inline constexpr size_t kInCacheBytes = 65536;
//! Integer ranges at least this long whose next byte takes at most kFewDigits values split on two bytes at once
//! (packed text, small integers), so that they still split hundreds of ways per level.
inline constexpr size_t kWideMinimum = 4096;
inline constexpr size_t kFewDigits = 32;
//! Entries an integer split carries at once along their cycles: enough for the loads of their slots to overlap.
inline constexpr size_t kCarried = 8;
//! Keys sampled to plan a long integer range's first count (FirstCount): it starts at the highest byte in which
//! they differ (one pass fewer for keys that share their top bytes, as ids below 2^32 do) and splits a dense span
//! beside far outliers in one pass. On `bench/bench_check.py` (b), 10 M rows, against no planning: 1.797 s
//! against 1.946 s spilled, 1.029 s against 1.092 s in memory.
inline constexpr size_t kStartSamples = 256;

// ---- In-cache sort ---------------------------------------------------------------------------------------------

//! Ranges of at most this many entries, and as many left tied by the passes through the scratch, are sorted by
//! insertion.
inline constexpr size_t kInsertionMaximum = 16;

// ---- Byte sort -------------------------------------------------------------------------------------------------

//! Byte-string ranges shorter than this are sorted in a scratch copy whose entries carry 8 bytes of their value
//! (at most 1.5 MiB); longer ones split on two bytes at a time first.
inline constexpr size_t kCachedMaximum = 65536;
//! Two-byte splits whose digits take more values than this move the entries one byte at a time, twice: hundreds
//! of buckets filling at once are more places to write than the caches and the address translation keep up with.
inline constexpr size_t kOnePassDigits = 256;
//! Entries a byte split carries at once on their carried digits, as the integer splits do.
inline constexpr size_t kCarriedBytes = 8;
//! Cached ranges longer than the chunk sort orders in the cache in one go are split on this many of their chunks'
//! highest differing bits as they are copied to the scratch.
inline constexpr int kSplitCopyBits = 12;
//! How many entries ahead a pass over values anywhere in the arena asks for their bytes.
inline constexpr size_t kArenaAhead = 16;
//! Entries sampled to tell whether most values are longer than a packed word (then the first split sets the
//! short ones apart as well); at most one in kShortSampleShare of them short.
inline constexpr size_t kShortSamples = 64;
inline constexpr size_t kShortSampleShare = 8;
//! Cached ranges whose values share a prefix longer than this keep no chunks for the spill's walk, which holds
//! the prefix in a fixed buffer.
inline constexpr uint64_t kChunkedDepthMaximum = 56;

}  // namespace entry_sort
}  // namespace qv
