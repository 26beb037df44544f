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

  // Eight rows of eight 32-bit words become columns.
  static void transpose8(Reg r[8]) {
    Reg t[8];
    for (int i = 0; i < 4; ++i) {
      t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
      t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // u: words {0,4} {1,5} {2,6} {3,7} of rows 0-3, then of rows 4-7.
    Reg u[8];
    for (int half = 0; half < 2; ++half) {
      Reg* th = t + 4 * half;
      u[4 * half + 0] = _mm256_unpacklo_epi64(th[0], th[2]);
      u[4 * half + 1] = _mm256_unpackhi_epi64(th[0], th[2]);
      u[4 * half + 2] = _mm256_unpacklo_epi64(th[1], th[3]);
      u[4 * half + 3] = _mm256_unpackhi_epi64(th[1], th[3]);
    }
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm256_permute2x128_si256(u[i], u[4 + i], 0x20);
      r[4 + i] = _mm256_permute2x128_si256(u[i], u[4 + i], 0x31);
    }
  }

  static void transpose_in(const uint8_t* const* inputs, size_t offset, Reg m[16]) {
    for (int half = 0; half < 2; ++half) {
      Reg* q = m + 8 * half;
      for (int lane = 0; lane < 8; ++lane) q[lane] = load(inputs[lane] + offset + 32 * half);
      transpose8(q);
    }
  }

  static void transpose_out(Reg h[8], uint8_t* out) {
    transpose8(h);
    for (int lane = 0; lane < 8; ++lane) store(out + 32 * lane, h[lane]);
  }
};

void hash_many(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8], uint64_t counter,
               bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  size_t done = hash_groups<Avx2>(inputs, count, blocks, key, counter, increment_counter, flags, flags_start,
                                  flags_end, out);
  sse41::hash_many(inputs + done, count - done, blocks, key, counter + (increment_counter ? done : 0),
                   increment_counter, flags, flags_start, flags_end, out + 32 * done);
}

const Backend kAvx2{BackendKind::Avx2, "avx2", &sse41::compress_in_place, &sse41::compress_xof, &hash_many};

}  // namespace

const Backend& avx2_backend() { return kAvx2; }

}  // namespace qv::blake3

#endif  // __x86_64__
