// The overlap of two sets of 32-byte identities (digests) held in memory: how many distinct identities each
// holds, how many they share, and the smallest shared ones in ascending bytewise order.
//
// Both arrays are split in place by their leading bytes into ranges of a common prefix, as in a radix sort, until
// a range of each side fits a hash table in cache; the two ranges of one prefix are then counted with a table of
// each side. Ranges are visited in ascending prefix order, so the shared identities of one prefix, sorted, follow
// those of the prefixes before. Digests are uniformly spread, so one split usually suffices; identities repeated
// many times share long prefixes, which are skipped in one pass over the range.
//
// The tables are OpenTables of entry numbers (open_table.h), hashed under a secret drawn for the call, so that
// identities ground to collide cannot make counting quadratic. Scratch: the slots of two tables of at most
// kOverlapTableSlots u32 and a list of at most kOverlapRangeIds u32 (1.25 MiB), allocated by the call and not
// charged to any account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cancel.h"
#include "hash/blake3.h"
#include "hashtable/seeded_hash.h"

namespace qv {

//! Ranges of at most this many identities per side are counted by hashing.
// 2^16: at 10 M + 2 M spread identities 0.27 s, against 0.36 s at 2^14 (a second split) and 0.28 s at 2^17
// (tables out of the second-level cache).
inline constexpr size_t kOverlapRangeIds = size_t{1} << 16;
inline constexpr size_t kOverlapTableSlots = 2 * kOverlapRangeIds;

struct IdentityOverlap {
  uint64_t left_distinct = 0;
  uint64_t right_distinct = 0;
  uint64_t common = 0;
};

//! Counts the distinct identities of left[0 .. left_count), of right[0 .. right_count) and those in both, and
//! appends the smallest common identities to `samples`, ascending, until it holds max_samples. Reorders both
//! arrays. Tests `cancel` once per range. Its tables are hashed under a fresh secret, or under `seed`.
IdentityOverlap overlap_identities(Digest32* left, size_t left_count, Digest32* right, size_t right_count,
                                   uint64_t max_samples, std::vector<Digest32>& samples, const CancelFlag& cancel);
IdentityOverlap overlap_identities(Digest32* left, size_t left_count, Digest32* right, size_t right_count,
                                   uint64_t max_samples, std::vector<Digest32>& samples, const CancelFlag& cancel,
                                   const HashSeed& seed);

}  // namespace qv
