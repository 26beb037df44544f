// BLAKE3 with SSE4.1: one block at a time with the state in four row registers, and four inputs side by side.
// Built with -msse4.1; reached only through the dispatch once the CPU is known to support it.
#if defined(__x86_64__)

#include <immintrin.h>

#include "hash/blake3_backend.h"
#include "hash/blake3_x86.h"

namespace qv::blake3 {
namespace {

using Sse41 = Lanes4<false>;

const Backend kSse41{BackendKind::Sse41, "sse4.1", &sse41::compress_in_place, &sse41::compress_xof, &sse41::hash_many,
                    &sse41::short_group};

}  // namespace

namespace sse41 {

void compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                       uint8_t flags) {
  compress_rows_in_place<false>(cv, block, block_len, counter, flags);
}

void compress_xof(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                  uint8_t flags, uint8_t out[64]) {
  compress_rows_xof<false>(cv, block, block_len, counter, flags, out);
}

void hash_many(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8], uint64_t counter,
               bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  hash_many_padded<Sse41>(&compress_in_place, inputs, count, blocks, key, counter, increment_counter, flags,
                          flags_start, flags_end, out);
}

// Four lanes at a time; a lone message is cheaper on its own.
void short_group(const ShortGroup& group) {
  if (group.count == 1) return short_group_serial(&compress_in_place, group, 0);
  for (size_t first = 0; first < group.count; first += Sse41::kLanes) short_lanes<Sse41>(group, first);
}

}  // namespace sse41

const Backend& sse41_backend() { return kSse41; }

}  // namespace qv::blake3

#endif  // __x86_64__
