// Sorting 32-byte identities (digests) ascending, bytewise, in place, and dropping repeats.
//
// Digests are uniformly spread, so a radix sort on their leading bytes splits them evenly: one in-place pass
// per byte until the ranges are small enough for a comparison sort in cache. Ranges of one repeated value
// (many equal rows) are recognised by their counts and cost one counting pass per byte, no moves.
#pragma once

#include <cstddef>

#include "hash/blake3.h"

namespace qv {

//! Sorts ids[0 .. count) ascending and moves the distinct values to the front; returns how many there are.
size_t sort_unique_identities(Digest32* ids, size_t count);

//! counts[v] = how many of ids[0 .. count) have byte `depth` equal to v.
void count_identity_bytes(const Digest32* ids, size_t count, size_t depth, size_t counts[256]);

//! Reorders ids in place into 256 consecutive ranges by byte `depth`, ascending, given that byte's counts
//! (count_identity_bytes); the order within a range is unspecified.
void partition_identities(Digest32* ids, size_t depth, const size_t counts[256]);

}  // namespace qv
