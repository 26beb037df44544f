// BLAKE3 with SSE4.1: one block at a time with the state in four row registers, and four inputs side by side.
// Built with -msse4.1; reached only through the dispatch once the CPU is known to support it.
#if defined(__x86_64__)

#include <immintrin.h>

#include "hash/blake3_backend.h"
#include "hash/blake3_wide.h"

namespace qv::blake3 {
namespace {

struct Sse41 {
  using Reg = __m128i;
  static constexpr size_t kLanes = 4;
  static constexpr size_t kPrefetchAhead = 4 * 64;

  static Reg add(Reg a, Reg b) { return _mm_add_epi32(a, b); }
  static Reg xor_(Reg a, Reg b) { return _mm_xor_si128(a, b); }
  static Reg rot16(Reg x) { return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13)); }
  static Reg rot8(Reg x) { return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12)); }
  static Reg rot12(Reg x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static Reg rot7(Reg x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
  static Reg set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static Reg load(const void* p) { return _mm_loadu_si128(static_cast<const Reg*>(p)); }
  static void store(void* p, Reg x) { _mm_storeu_si128(static_cast<Reg*>(p), x); }

  // Rows a, b, c, d of four 32-bit words become columns.
  static void transpose4(Reg& a, Reg& b, Reg& c, Reg& d) {
    Reg ab_lo = _mm_unpacklo_epi32(a, b);
    Reg cd_lo = _mm_unpacklo_epi32(c, d);
    Reg ab_hi = _mm_unpackhi_epi32(a, b);
    Reg cd_hi = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab_lo, cd_lo);
    b = _mm_unpackhi_epi64(ab_lo, cd_lo);
    c = _mm_unpacklo_epi64(ab_hi, cd_hi);
    d = _mm_unpackhi_epi64(ab_hi, cd_hi);
  }

  // Also asks for the block a few blocks further on in each input (see the AVX2 file).
  static void transpose_in(const uint8_t* const* inputs, size_t offset, Reg m[16]) {
    const uint8_t* in[4] = {inputs[0] + offset, inputs[1] + offset, inputs[2] + offset, inputs[3] + offset};
    for (int quarter = 0; quarter < 4; ++quarter) {
      Reg* q = m + 4 * quarter;
      q[0] = load(in[0] + 16 * quarter);
      q[1] = load(in[1] + 16 * quarter);
      q[2] = load(in[2] + 16 * quarter);
      q[3] = load(in[3] + 16 * quarter);
      transpose4(q[0], q[1], q[2], q[3]);
    }
    for (const uint8_t* p : in) _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
  }

  static void transpose_out(Reg h[8], uint8_t* out) {
    transpose4(h[0], h[1], h[2], h[3]);
    transpose4(h[4], h[5], h[6], h[7]);
    for (int lane = 0; lane < 4; ++lane) {
      store(out + 32 * lane, h[lane]);
      store(out + 32 * lane + 16, h[4 + lane]);
    }
  }
};

// The state as four rows; after the column step the rows are rotated so that the diagonals line up as columns.
void compress_rows(Sse41::Reg rows[4], const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                   uint64_t counter, uint8_t flags) {
  using Reg = Sse41::Reg;
  alignas(16) uint32_t m[16];
  for (int i = 0; i < 4; ++i) Sse41::store(m + 4 * i, Sse41::load(block + 16 * i));  // little-endian words
  Reg a = Sse41::load(cv);
  Reg b = Sse41::load(cv + 4);
  Reg c = _mm_setr_epi32(static_cast<int>(kIv[0]), static_cast<int>(kIv[1]), static_cast<int>(kIv[2]),
                         static_cast<int>(kIv[3]));
  Reg d = _mm_setr_epi32(static_cast<int>(static_cast<uint32_t>(counter)), static_cast<int>(counter >> 32),
                         block_len, flags);
  auto gather = [&](const uint8_t* s, int i0, int i1, int i2, int i3) {
    return _mm_setr_epi32(static_cast<int>(m[s[i0]]), static_cast<int>(m[s[i1]]), static_cast<int>(m[s[i2]]),
                          static_cast<int>(m[s[i3]]));
  };
  for (int r = 0; r < 7; ++r) {
    const uint8_t* s = kSchedule.word[r];
    g<Sse41>(a, b, c, d, gather(s, 0, 2, 4, 6), gather(s, 1, 3, 5, 7));
    b = _mm_shuffle_epi32(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 1, 0, 3));
    g<Sse41>(a, b, c, d, gather(s, 8, 10, 12, 14), gather(s, 9, 11, 13, 15));
    b = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm_shuffle_epi32(d, _MM_SHUFFLE(0, 3, 2, 1));
  }
  rows[0] = a;
  rows[1] = b;
  rows[2] = c;
  rows[3] = d;
}

const Backend kSse41{BackendKind::Sse41, "sse4.1", &sse41::compress_in_place, &sse41::compress_xof, &sse41::hash_many};

}  // namespace

namespace sse41 {

void compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                       uint8_t flags) {
  Sse41::Reg rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  Sse41::store(cv, Sse41::xor_(rows[0], rows[2]));
  Sse41::store(cv + 4, Sse41::xor_(rows[1], rows[3]));
}

void compress_xof(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                  uint8_t flags, uint8_t out[64]) {
  Sse41::Reg rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  Sse41::store(out, Sse41::xor_(rows[0], rows[2]));
  Sse41::store(out + 16, Sse41::xor_(rows[1], rows[3]));
  Sse41::store(out + 32, Sse41::xor_(rows[2], Sse41::load(cv)));
  Sse41::store(out + 48, Sse41::xor_(rows[3], Sse41::load(cv + 4)));
}

void hash_many(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8], uint64_t counter,
               bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  size_t done = hash_groups<Sse41>(inputs, count, blocks, key, counter, increment_counter, flags, flags_start,
                                   flags_end, out);
  hash_serial(&compress_in_place, inputs + done, count - done, blocks, key,
              counter + (increment_counter ? done : 0), increment_counter, flags, flags_start, flags_end,
              out + 32 * done);
}

}  // namespace sse41

const Backend& sse41_backend() { return kSse41; }

}  // namespace qv::blake3

#endif  // __x86_64__
