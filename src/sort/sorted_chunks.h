// What the byte sort leaves for a walk of the values it sorted, and the one way values' bytes are read as chunks:
// the part of the sort that the exact store's inline walks read, kept apart from the sorts themselves so that the
// store's header does not carry them to every includer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"

namespace qv {
namespace entry_sort {

//! The `remaining` bytes at `data` (8 of them at most) as a big-endian 64-bit chunk, zero padded past their end.
//! Bytes from `lowest` up to `data` may be read too: where there are 8 bytes before the end, the chunk is the word
//! ending there shifted into place, with no loop over a length that varies from value to value.
inline uint64_t load_chunk(const uint8_t* data, uint64_t remaining, const uint8_t* lowest) {
  uint64_t chunk = 0;
  if (remaining >= 8) {
    std::memcpy(&chunk, data, 8);
    return byte_swap64(chunk);
  }
  if (remaining == 0) return 0;
  if (data + remaining - lowest >= 8) {
    std::memcpy(&chunk, data + remaining - 8, 8);
    return byte_swap64(chunk) << (64 - 8 * remaining);
  }
  for (uint64_t i = 0; i < remaining; ++i) chunk |= uint64_t(data[i]) << (56 - 8 * i);
  return chunk;
}

//! Sorted entries [begin, end) (indices) whose values share their first `depth` bytes, and whose chunks from
//! there (as load_chunk gives them) the sort left in the spare words, at the entries' own indices.
struct ChunkedRange {
  uint64_t begin;
  uint64_t end;
  uint64_t depth;
};

//! What a sort left in the spare words: `chunks` at the entries' indices, and the ranges they are valid for,
//! ascending and disjoint. A value of at most depth + 8 bytes in a range is its range's prefix and its chunk.
struct SortedChunks {
  const uint64_t* chunks = nullptr;
  const ChunkedRange* ranges = nullptr;
  size_t range_count = 0;
};

}  // namespace entry_sort
}  // namespace qv
