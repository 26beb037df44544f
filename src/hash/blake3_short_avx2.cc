// Eight short messages side by side with AVX2 (blake3_short.cc). Built with -mavx2; called only once the CPU
// is known to have it.
#if defined(__x86_64__)

#include <immintrin.h>

#include "hash/blake3_short_backend.h"
#include "hash/blake3_x86.h"

namespace qv::blake3 {

void avx2::short_group8(const ShortGroup& group) {
  using V = Lanes8<false>;
  using Reg = V::Reg;
  Reg h[8];
  for (int i = 0; i < 8; ++i) h[i] = V::set1(group.cv[i]);
  const Reg zero = _mm256_setzero_si256();
  // As in the long hasher: block b + 1 is transposed before the rounds of block b, which then overlap it.
  Reg msg[2][16];
  V::transpose_in(group.data, 0, msg[0]);
  const uint32_t blocks = group.blocks;
  for (uint32_t b = 0; b < blocks; ++b) {
    const bool last = b + 1 == blocks;
    if (!last) V::transpose_in(group.data, 64 * size_t{b + 1}, msg[(b + 1) & 1]);
    const uint32_t flags = (b == 0 && group.from_start ? kChunkStart : 0) | (last ? kChunkEnd | kRoot : 0);
    Reg v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                 V::set1(kIv[0]), V::set1(kIv[1]), V::set1(kIv[2]), V::set1(kIv[3]),
                 zero, zero, last ? V::load(group.last_len) : V::set1(64), V::set1(flags)};
    all_rounds<V>(v, msg[b & 1]);
    for (int i = 0; i < 8; ++i) h[i] = V::xor_(v[i], v[i + 8]);
  }
  V::transpose8(h);
  for (int lane = 0; lane < 8; ++lane) V::store(group.out[lane], h[lane]);
}

}  // namespace qv::blake3

#endif  // __x86_64__
