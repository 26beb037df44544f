// Sorting 32-byte identities (digests) ascending, bytewise, in place, and dropping repeats, and the split by one
// byte under the overlap's range-by-range count; both are the engine's one radix sort (sort/).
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
