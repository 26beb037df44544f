// BLAKE3 with AVX2: eight inputs side by side. Single blocks, a batch's last input when it is alone and a lone
// short message go to the SSE4.1 code, which every AVX2 CPU has. Built with -mavx2; reached only through the dispatch once the
// CPU supports it.
#if defined(__x86_64__)

#include <immintrin.h>

#include "hash/blake3_backend.h"
#include "hash/blake3_x86.h"

namespace qv::blake3 {
namespace {

using Avx2 = Lanes8<false>;

const Backend kAvx2{BackendKind::Avx2, "avx2", &sse41::compress_in_place, &sse41::compress_xof,
                    &avx2::hash_many, &avx2::short_group};

}  // namespace

void avx2::hash_many(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                     uint8_t* out) {
  hash_many_padded<Avx2>(&sse41::compress_in_place, inputs, count, blocks, key, counter, increment_counter, flags,
                         flags_start, flags_end, out);
}

void avx2::short_group(const ShortGroup& group) {
  if (group.count == 1) return short_group_serial(&sse41::compress_in_place, group, 0);
  short_lanes<Avx2>(group, 0);
}

const Backend& avx2_backend() { return kAvx2; }

}  // namespace qv::blake3

#endif  // __x86_64__
