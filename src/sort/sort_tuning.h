// The tuned sizes of the exact store's sorts (integer_sort.h, in_cache_sort.h, byte_sort.h), in one place.
//
// Each states what it trades and the measurement that set it: the time of `bench/bench_sort.cc` (Release build,
// 4 M numeric entries, 2 M byte values, alternating runs of the two builds, medians) with the alternative named,
// as a ratio to the time with the value as it is: above 1, the alternative is slower. Differences within about
// 3 % are the noise of these runs (code placement alone moves a shape by that much).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {
namespace entry_sort {

// ---- Integer sort ----------------------------------------------------------------------------------------------

//! Integer ranges of at most this many bytes of entries are sorted through a scratch copy of that size (the
//! in-cache sort) instead of split in place: 64 KiB, a level-1 or level-2 cache's share. Also the length from which
//! cached byte ranges split as they are copied (kSplitCopyBits). 32 KiB: u64 random 1.025, ids below 2^29 1.008,
//! codes 1.022 then 0.995, 32-byte hex texts 0.939 then 0.989 (noise); 128 KiB: u64 random 0.996, ids 1.007,
//! hex 1.023, codes 1.159.
inline constexpr size_t kInCacheBytes = 65536;
//! Integer ranges at least this long whose next byte takes at most kFewDigits values split on two bytes at once
//! (packed text, small integers), so that they still split hundreds of ways per level. The split on two bytes
//! switched off: short decimal texts (packed) 1.228, u64 below 2^20 0.988, ids 0.973, u64 random 0.966.
//! kFewDigits also bounds the two-byte tables a range may fill (kFewDigits squared) and how many buckets of a split
//! are counted for their own split as the split places their entries (in the cache then, instead of read again).
//! 16: ids 0.889 then 0.958 (its 32 buckets are then counted by a pass of their own), u64 below 2^20 1.018,
//! short decimal texts 0.995; 64: u64 below 2^20 1.444, ids 0.971, short decimal texts 0.995. The counting as
//! entries are placed switched off: dense span beside far outliers 1.102, ids 0.912, u64 below 2^20 0.952, codes
//! 1.024, u64 random 0.999; it stays, as the one shape that loses without it loses the most.
inline constexpr size_t kWideMinimum = 4096;
inline constexpr size_t kFewDigits = 32;
//! Entries an integer split carries at once along their cycles: enough for the loads of their slots to overlap.
//! 4: u64 random 1.107, ids 0.985, codes 0.989; 16: u64 random 1.002, ids 1.019, codes 1.058.
inline constexpr size_t kCarried = 8;
//! Keys sampled to plan a long integer range's first count (FirstCount): it starts at the highest byte in which
//! they differ (one pass fewer for keys that share their top bytes, as ids below 2^32 do) and splits a dense span
//! beside far outliers in one pass. Switched off: ids below 2^29 1.197, dense span beside far outliers 1.036,
//! u64 random 0.995. On `bench/bench_check.py` (b), 10 M rows, against no planning: 1.797 s against 1.946 s
//! spilled, 1.029 s against 1.092 s in memory.
inline constexpr size_t kStartSamples = 256;

// ---- In-cache sort ---------------------------------------------------------------------------------------------

//! Ranges of at most this many entries, and as many left tied by the passes through the scratch, are sorted by
//! insertion. 8: u64 random 0.995, u64 below 2^20 1.094, 32-byte hex texts 0.997; 32: u64 random 1.014, u64 below
//! 2^20 0.997, hex 0.996.
inline constexpr size_t kInsertionMaximum = 16;

// ---- Byte sort -------------------------------------------------------------------------------------------------

//! Byte-string ranges shorter than this are sorted in a scratch copy whose entries carry 8 bytes of their value
//! (at most 1.5 MiB); longer ones split on two bytes at a time first. 32,768: 32-byte hex texts 0.981, codes 1.001,
//! random bytes 1.008; 131,072: hex 1.015, codes 0.995, random bytes 1.015. Both paths are needed and where between
//! them is noise.
inline constexpr size_t kCachedMaximum = 65536;
//! Two-byte splits whose digits take more values than this move the entries one byte at a time, twice: hundreds
//! of buckets filling at once are more places to write than the caches and the address translation keep up with.
//! Always in one pass: random bytes 2.060, codes 0.995, 32-byte hex texts (256 digits) 1.009; 128: hex 1.061,
//! codes 1.004, random bytes 1.021; 1,024: hex 1.004, codes 1.011, random bytes 0.993.
inline constexpr size_t kOnePassDigits = 256;
//! Entries a byte split carries at once on their carried digits, as the integer splits do. 4: 32-byte hex texts
//! 1.006 then 1.005, codes 0.973 then 0.994, random bytes 0.984 then 1.042; 16: hex 0.994, codes 1.017, random
//! bytes 1.037.
inline constexpr size_t kCarriedBytes = 8;
//! Cached ranges longer than the chunk sort orders in the cache in one go are split on this many of their chunks'
//! highest differing bits as they are copied to the scratch. 8: 32-byte hex texts 1.064, codes 0.985, random bytes
//! 1.026; 16: hex 1.278, codes 1.491, random bytes 0.993; no split as they are copied: hex 1.364, codes 1.081,
//! random bytes 0.977.
inline constexpr int kSplitCopyBits = 12;
//! How many entries ahead a pass over values anywhere in the arena asks for their bytes. 8: 32-byte hex texts
//! 1.012, codes 1.017, random bytes 0.995; 32: hex 0.977 then 0.999, codes 0.983 then 1.009, random bytes 0.976
//! then 0.975.
inline constexpr size_t kArenaAhead = 16;
//! Entries sampled to tell whether most values are longer than a packed word (then the first split sets the
//! short ones apart as well); at most one in kShortSampleShare of them short. Switched off (the short values
//! always set apart by a pass of their own): codes 1.067, 32-byte hex texts 1.045, short decimal texts 1.000.
inline constexpr size_t kShortSamples = 64;
inline constexpr size_t kShortSampleShare = 8;
//! Cached ranges whose values share a prefix longer than this keep no chunks for the spill's walk, which holds
//! the prefix in a fixed buffer of this size and 8: a bound of that buffer, not a tuning.
inline constexpr uint64_t kChunkedDepthMaximum = 56;

}  // namespace entry_sort
}  // namespace qv
