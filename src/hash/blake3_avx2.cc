// BLAKE3 with AVX2: eight inputs side by side. Single blocks and the tail of a batch go to the SSE4.1 code,
// which every AVX2 CPU has. Built with -mavx2; reached only through the dispatch once the CPU supports it.
#if defined(__x86_64__)

#include <immintrin.h>

#include "hash/blake3_backend.h"
#include "hash/blake3_wide.h"

namespace qv::blake3 {
namespace {

struct Avx2 {
  using Reg = __m256i;
  static constexpr size_t kLanes = 8;
  // The chunks of a batch lie one after another, so the block a lane reads in the next group of eight chunks is
  // 8 KiB on: asking for it now hides a whole group's time of memory latency (a few blocks ahead did not, since
  // the first blocks of every group still missed).
  static constexpr size_t kPrefetchAhead = kLanes * 1024;

  static Reg add(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  static Reg xor_(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
  static Reg rot16(Reg x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                                   6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static Reg rot8(Reg x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0,
                                                   5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static Reg rot12(Reg x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static Reg rot7(Reg x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
  static Reg set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static Reg load(const void* p) { return _mm256_loadu_si256(static_cast<const Reg*>(p)); }
  static void store(void* p, Reg x) { _mm256_storeu_si256(static_cast<Reg*>(p), x); }

  // Eight rows of eight 32-bit words become columns. Written out in full: as loops over arrays the compiler
  // keeps the rows in memory.
  static void transpose8(Reg& r0, Reg& r1, Reg& r2, Reg& r3, Reg& r4, Reg& r5, Reg& r6, Reg& r7) {
    Reg t0 = _mm256_unpacklo_epi32(r0, r1);
    Reg t1 = _mm256_unpackhi_epi32(r0, r1);
    Reg t2 = _mm256_unpacklo_epi32(r2, r3);
    Reg t3 = _mm256_unpackhi_epi32(r2, r3);
    Reg t4 = _mm256_unpacklo_epi32(r4, r5);
    Reg t5 = _mm256_unpackhi_epi32(r4, r5);
    Reg t6 = _mm256_unpacklo_epi32(r6, r7);
    Reg t7 = _mm256_unpackhi_epi32(r6, r7);
    // u: words {0,4} {1,5} {2,6} {3,7} of rows 0-3, then the same of rows 4-7.
    Reg u0 = _mm256_unpacklo_epi64(t0, t2);
    Reg u1 = _mm256_unpackhi_epi64(t0, t2);
    Reg u2 = _mm256_unpacklo_epi64(t1, t3);
    Reg u3 = _mm256_unpackhi_epi64(t1, t3);
    Reg u4 = _mm256_unpacklo_epi64(t4, t6);
    Reg u5 = _mm256_unpackhi_epi64(t4, t6);
    Reg u6 = _mm256_unpacklo_epi64(t5, t7);
    Reg u7 = _mm256_unpackhi_epi64(t5, t7);
    r0 = _mm256_permute2x128_si256(u0, u4, 0x20);
    r1 = _mm256_permute2x128_si256(u1, u5, 0x20);
    r2 = _mm256_permute2x128_si256(u2, u6, 0x20);
    r3 = _mm256_permute2x128_si256(u3, u7, 0x20);
    r4 = _mm256_permute2x128_si256(u0, u4, 0x31);
    r5 = _mm256_permute2x128_si256(u1, u5, 0x31);
    r6 = _mm256_permute2x128_si256(u2, u6, 0x31);
    r7 = _mm256_permute2x128_si256(u3, u7, 0x31);
  }

  static void transpose8(Reg* r) { transpose8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]); }

  // Also asks for the blocks kPrefetchAhead further on: the eight inputs are separate 1 KiB streams, too short
  // for the hardware prefetcher to pick up on its own.
  static void transpose_in(const uint8_t* const* inputs, size_t offset, Reg m[16]) {
    const uint8_t* in[8] = {inputs[0] + offset, inputs[1] + offset, inputs[2] + offset, inputs[3] + offset,
                            inputs[4] + offset, inputs[5] + offset, inputs[6] + offset, inputs[7] + offset};
    m[0] = load(in[0]);
    m[1] = load(in[1]);
    m[2] = load(in[2]);
    m[3] = load(in[3]);
    m[4] = load(in[4]);
    m[5] = load(in[5]);
    m[6] = load(in[6]);
    m[7] = load(in[7]);
    m[8] = load(in[0] + 32);
    m[9] = load(in[1] + 32);
    m[10] = load(in[2] + 32);
    m[11] = load(in[3] + 32);
    m[12] = load(in[4] + 32);
    m[13] = load(in[5] + 32);
    m[14] = load(in[6] + 32);
    m[15] = load(in[7] + 32);
    for (const uint8_t* p : in) _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
    transpose8(m);
    transpose8(m + 8);
  }

  static void transpose_out(Reg h[8], uint8_t* out) {
    transpose8(h);
    for (int lane = 0; lane < 8; ++lane) store(out + 32 * lane, h[lane]);
  }
};

const Backend kAvx2{BackendKind::Avx2, "avx2", &sse41::compress_in_place, &sse41::compress_xof,
                    &avx2::hash_many};

}  // namespace

void avx2::hash_many(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  size_t done = hash_groups<Avx2>(inputs, count, blocks, key, counter, increment_counter, flags, flags_start,
                                  flags_end, out);
  sse41::hash_many(inputs + done, count - done, blocks, key, counter + (increment_counter ? done : 0),
                   increment_counter, flags, flags_start, flags_end, out + 32 * done);
}



const Backend& avx2_backend() { return kAvx2; }

}  // namespace qv::blake3

#endif  // __x86_64__
