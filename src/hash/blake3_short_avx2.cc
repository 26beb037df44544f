// Eight short messages side by side with AVX2 (blake3_short.cc). Built with -mavx2; called only once the CPU
// is known to have it.
#if defined(__x86_64__)

#include <immintrin.h>

#include "hash/blake3_short_backend.h"
#include "hash/blake3_x86.h"

namespace qv::blake3 {
namespace {

using V = Lanes8<false>;

// What a lane past its last block reads: its result is thrown away.
alignas(64) const uint8_t kZeroBlock[64] = {};

}  // namespace

void avx2::short_jobs8(const ShortJob* jobs, uint8_t* out) {
  using Reg = V::Reg;
  alignas(32) uint32_t words[8][8];
  uint32_t most = 0;
  for (int lane = 0; lane < 8; ++lane) {
    for (int i = 0; i < 8; ++i) words[i][lane] = jobs[lane].cv[i];
    if (jobs[lane].blocks > most) most = jobs[lane].blocks;
  }
  Reg h[8];
  for (int i = 0; i < 8; ++i) h[i] = V::load(words[i]);
  const Reg zero = _mm256_setzero_si256();
  for (uint32_t b = 0; b < most; ++b) {
    const uint8_t* inputs[8];
    alignas(32) uint32_t lens[8], flags[8], active[8];
    for (int lane = 0; lane < 8; ++lane) {
      const ShortJob& job = jobs[lane];
      const bool live = b < job.blocks;
      const bool last = b + 1 == job.blocks;
      inputs[lane] = live ? job.data + 64 * size_t{b} : kZeroBlock;
      lens[lane] = last ? job.last_len : 64;
      flags[lane] = (b == 0 && job.from_start ? kChunkStart : 0) | (last ? kChunkEnd | kRoot : 0);
      active[lane] = live ? ~uint32_t{0} : 0;
    }
    Reg m[16];
    V::transpose_in(inputs, 0, m);
    Reg v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                 V::set1(kIv[0]), V::set1(kIv[1]), V::set1(kIv[2]), V::set1(kIv[3]),
                 zero, zero, V::load(lens), V::load(flags)};
    all_rounds<V>(v, m);
    const Reg keep = V::load(active);
    for (int i = 0; i < 8; ++i) h[i] = _mm256_blendv_epi8(h[i], V::xor_(v[i], v[i + 8]), keep);
  }
  V::transpose_out(h, out);
}

}  // namespace qv::blake3

#endif  // __x86_64__
