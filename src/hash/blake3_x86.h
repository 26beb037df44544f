// The 4- and 8-lane forms of the BLAKE3 rounds for x86 (128- and 256-bit registers) and the one-block compression
// on four row registers, shared by the vector files. kNativeRotate uses the AVX-512VL rotations; the SSE4.1 and
// AVX2 files use byte shuffles and shifts instead.
//
// Internal to src/hash/, and only for files built with at least -msse4.1 (Lanes4, compress_rows) or -mavx2
// (Lanes8). Everything has internal linkage, so each file gets its own copy built for its own instructions.
#pragma once

#include <immintrin.h>

#include "base/prefetch.h"
#include "hash/blake3_wide.h"

namespace qv::blake3 {
namespace {

template <bool kNativeRotate>
struct Lanes4 {
  using Reg = __m128i;
  static constexpr size_t kLanes = 4;
  // Without AVX-512 (whose forms have the native rotations) there are sixteen registers.
  static constexpr bool kParkWords = !kNativeRotate;
  static constexpr size_t kPrefetchAhead = 4 * 64;

  static Reg add(Reg a, Reg b) { return _mm_add_epi32(a, b); }
  static Reg xor_(Reg a, Reg b) { return _mm_xor_si128(a, b); }
  // Native rotations need AVX-512VL; without them, byte shuffles for 16 and 8 and shifts for 12 and 7.
  template <int N>
  static Reg rotr(Reg x) {
    if constexpr (kNativeRotate) {
      return _mm_mask_ror_epi32(x, 0xF, x, N);
    } else if constexpr (N == 16) {
      return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    } else if constexpr (N == 8) {
      return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
    } else {
      return _mm_or_si128(_mm_srli_epi32(x, N), _mm_slli_epi32(x, 32 - N));
    }
  }
  static Reg rot16(Reg x) { return rotr<16>(x); }
  static Reg rot12(Reg x) { return rotr<12>(x); }
  static Reg rot8(Reg x) { return rotr<8>(x); }
  static Reg rot7(Reg x) { return rotr<7>(x); }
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
    for (const uint8_t* p : in) prefetch_line_past(p, kPrefetchAhead);
  }

  static void transpose_out(Reg h[8], uint8_t* const* out) {
    transpose4(h[0], h[1], h[2], h[3]);
    transpose4(h[4], h[5], h[6], h[7]);
    for (int lane = 0; lane < 4; ++lane) {
      store(out[lane], h[lane]);
      store(out[lane] + 16, h[4 + lane]);
    }
  }
  static void transpose_out(Reg h[8], uint8_t* out) {
    uint8_t* const lanes[4] = {out, out + 32, out + 64, out + 96};
    transpose_out(h, lanes);
  }
};

template <bool kNativeRotate>
struct Lanes8 {
  using Reg = __m256i;
  static constexpr size_t kLanes = 8;
  static constexpr bool kParkWords = !kNativeRotate;  // as in Lanes4
  // The chunks of a batch lie one after another, so the block a lane reads in the next group of eight chunks is
  // 8 KiB on: asking for it now hides a whole group's time of memory latency (a few blocks ahead did not, since
  // the first blocks of every group still missed).
  static constexpr size_t kPrefetchAhead = kLanes * 1024;

  static Reg add(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  static Reg xor_(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
  // As in Lanes4.
  template <int N>
  static Reg rotr(Reg x) {
    if constexpr (kNativeRotate) {
      return _mm256_mask_ror_epi32(x, 0xFF, x, N);
    } else if constexpr (N == 16) {
      return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0,
                                                     1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    } else if constexpr (N == 8) {
      return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3,
                                                     0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
    } else {
      return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
    }
  }
  static Reg rot16(Reg x) { return rotr<16>(x); }
  static Reg rot12(Reg x) { return rotr<12>(x); }
  static Reg rot8(Reg x) { return rotr<8>(x); }
  static Reg rot7(Reg x) { return rotr<7>(x); }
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

  // m[4q + k], lane g: word 4q + k of input g; each quarter q of the block by 128-bit loads and inserts, then
  // transposed within 128-bit lanes. Also asks for the blocks kPrefetchAhead further on: the eight inputs are
  // separate 1 KiB streams, too short for the hardware prefetcher to pick up on its own.
  static void transpose_in(const uint8_t* const* inputs, size_t offset, Reg m[16]) {
    for (int lane = 0; lane < 8; ++lane) {
      prefetch_line_past(inputs[lane] + offset, kPrefetchAhead);
    }
    auto part = [&](int input, int q) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[input] + offset + 16 * q));
    };
    for (int q = 0; q < 4; ++q) {
      Reg x[4];
      // x[i], 128-bit lane l: quarter q of input 4l + i (an insert from memory, not a cross-lane shuffle).
      for (int i = 0; i < 4; ++i) {
        x[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(part(i, q)), part(4 + i, q), 1);
      }
      const Reg t0 = _mm256_unpacklo_epi32(x[0], x[1]);
      const Reg t1 = _mm256_unpackhi_epi32(x[0], x[1]);
      const Reg t2 = _mm256_unpacklo_epi32(x[2], x[3]);
      const Reg t3 = _mm256_unpackhi_epi32(x[2], x[3]);
      m[4 * q + 0] = _mm256_unpacklo_epi64(t0, t2);
      m[4 * q + 1] = _mm256_unpackhi_epi64(t0, t2);
      m[4 * q + 2] = _mm256_unpacklo_epi64(t1, t3);
      m[4 * q + 3] = _mm256_unpackhi_epi64(t1, t3);
    }
  }

  static void transpose_out(Reg h[8], uint8_t* const* out) {
    transpose8(h);
    for (int lane = 0; lane < 8; ++lane) store(out[lane], h[lane]);
  }
  static void transpose_out(Reg h[8], uint8_t* out) {
    transpose8(h);
    for (int lane = 0; lane < 8; ++lane) store(out + 32 * lane, h[lane]);
  }
};

// The state as four rows; after the column step the rows are rotated so that the diagonals line up as columns.
template <bool kNativeRotate>
void compress_rows(__m128i rows[4], const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                   uint64_t counter, uint8_t flags) {
  using Sse41 = Lanes4<kNativeRotate>;
  using Reg = __m128i;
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

template <bool kNativeRotate>
void compress_rows_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                            uint8_t flags) {
  using Sse41 = Lanes4<kNativeRotate>;
  typename Sse41::Reg rows[4];
  compress_rows<kNativeRotate>(rows, cv, block, block_len, counter, flags);
  Sse41::store(cv, Sse41::xor_(rows[0], rows[2]));
  Sse41::store(cv + 4, Sse41::xor_(rows[1], rows[3]));
}

template <bool kNativeRotate>
void compress_rows_xof(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                       uint8_t flags, uint8_t out[64]) {
  using Sse41 = Lanes4<kNativeRotate>;
  typename Sse41::Reg rows[4];
  compress_rows<kNativeRotate>(rows, cv, block, block_len, counter, flags);
  Sse41::store(out, Sse41::xor_(rows[0], rows[2]));
  Sse41::store(out + 16, Sse41::xor_(rows[1], rows[3]));
  Sse41::store(out + 32, Sse41::xor_(rows[2], Sse41::load(cv)));
  Sse41::store(out + 48, Sse41::xor_(rows[3], Sse41::load(cv + 4)));
}

}  // namespace
}  // namespace qv::blake3
