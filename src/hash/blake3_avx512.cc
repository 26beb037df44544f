// BLAKE3 with AVX-512: sixteen inputs side by side, with native rotations and enough registers for the whole
// state; the rest of a batch, and single blocks, in 256- and 128-bit registers with the same rotations. Built
// with -mavx512f -mavx512vl; reached only through the dispatch once the CPU (and OS) support both.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "hash/blake3_backend.h"
#include "hash/blake3_x86.h"

namespace qv::blake3 {
namespace {

struct Avx512 {
  using Reg = __m512i;
  static constexpr size_t kLanes = 16;
  static constexpr size_t kPrefetchAhead = kLanes * 1024;

  static Reg add(Reg a, Reg b) { return _mm512_add_epi32(a, b); }
  static Reg xor_(Reg a, Reg b) { return _mm512_xor_si512(a, b); }
  // NOTE: the masked rotate, unpack and shuffle forms with a full mask are the plain instructions; the unmasked
  // intrinsics start from an undefined register, which GCC 12 reports as maybe-uninitialized.
  static Reg rot16(Reg x) { return _mm512_mask_ror_epi32(x, 0xFFFF, x, 16); }
  static Reg rot12(Reg x) { return _mm512_mask_ror_epi32(x, 0xFFFF, x, 12); }
  static Reg rot8(Reg x) { return _mm512_mask_ror_epi32(x, 0xFFFF, x, 8); }
  static Reg rot7(Reg x) { return _mm512_mask_ror_epi32(x, 0xFFFF, x, 7); }
  static Reg set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static Reg load(const void* p) { return _mm512_loadu_si512(p); }
  static void store(void* p, Reg x) { _mm512_storeu_si512(p, x); }

  static Reg unpacklo32(Reg a, Reg b) { return _mm512_mask_unpacklo_epi32(a, 0xFFFF, a, b); }
  static Reg unpackhi32(Reg a, Reg b) { return _mm512_mask_unpackhi_epi32(a, 0xFFFF, a, b); }
  static Reg unpacklo64(Reg a, Reg b) { return _mm512_mask_unpacklo_epi64(a, 0xFF, a, b); }
  static Reg unpackhi64(Reg a, Reg b) { return _mm512_mask_unpackhi_epi64(a, 0xFF, a, b); }
  template <int Imm>
  static Reg shuffle_lanes(Reg a, Reg b) { return _mm512_mask_shuffle_i32x4(a, 0xFFFF, a, b, Imm); }

  // [lo, hi]; hi is meant to come straight from memory.
  static Reg insert_high(__m256i lo, __m256i hi) {
    const Reg x = _mm512_castsi256_si512(lo);
    return _mm512_mask_inserti64x4(x, 0xFF, x, hi, 1);
  }

  // A 4x4 transpose of 128-bit lanes: y[k] lane g = x[g] lane k.
  static void transpose_lanes(Reg x0, Reg x1, Reg x2, Reg x3, Reg& y0, Reg& y1, Reg& y2, Reg& y3) {
    Reg v0 = shuffle_lanes<_MM_SHUFFLE(2, 0, 2, 0)>(x0, x1);
    Reg v1 = shuffle_lanes<_MM_SHUFFLE(3, 1, 3, 1)>(x0, x1);
    Reg v2 = shuffle_lanes<_MM_SHUFFLE(2, 0, 2, 0)>(x2, x3);
    Reg v3 = shuffle_lanes<_MM_SHUFFLE(3, 1, 3, 1)>(x2, x3);
    y0 = shuffle_lanes<_MM_SHUFFLE(2, 0, 2, 0)>(v0, v2);
    y1 = shuffle_lanes<_MM_SHUFFLE(2, 0, 2, 0)>(v1, v3);
    y2 = shuffle_lanes<_MM_SHUFFLE(3, 1, 3, 1)>(v0, v2);
    y3 = shuffle_lanes<_MM_SHUFFLE(3, 1, 3, 1)>(v1, v3);
  }

  // m[4q + k], lane g: word 4q + k of input g. Two inputs' halves make one register (a load and an insert from
  // memory, which runs on either vector port); one lane shuffle per register puts each quarter q of the block, of
  // inputs 4l + i, in 128-bit lane l; a transpose within the 128-bit lanes finishes.
  static void transpose_in(const uint8_t* const* inputs, size_t offset, Reg m[16]) {
#pragma GCC unroll 16
    for (int lane = 0; lane < 16; ++lane) {
      prefetch_line_past(inputs[lane] + offset, kPrefetchAhead);
    }
    auto half = [&](int input, int h) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[input] + offset + 32 * h));
    };
    Reg x[4][4];  // x[q][i], 128-bit lane l: quarter q of input 4l + i
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < 4; ++i) {
        // Quarters 2h, 2h + 1 of inputs i, 4 + i (y0) and 8 + i, 12 + i (y1).
        const Reg y0 = insert_high(half(i, h), half(4 + i, h));
        const Reg y1 = insert_high(half(8 + i, h), half(12 + i, h));
        x[2 * h][i] = shuffle_lanes<_MM_SHUFFLE(2, 0, 2, 0)>(y0, y1);
        x[2 * h + 1][i] = shuffle_lanes<_MM_SHUFFLE(3, 1, 3, 1)>(y0, y1);
      }
    }
    for (int q = 0; q < 4; ++q) {
      const Reg t0 = unpacklo32(x[q][0], x[q][1]);  // words 0, 1 of inputs 4l, 4l + 1 (of this quarter)
      const Reg t1 = unpackhi32(x[q][0], x[q][1]);  // words 2, 3
      const Reg t2 = unpacklo32(x[q][2], x[q][3]);  // words 0, 1 of inputs 4l + 2, 4l + 3
      const Reg t3 = unpackhi32(x[q][2], x[q][3]);
      m[4 * q + 0] = unpacklo64(t0, t2);
      m[4 * q + 1] = unpackhi64(t0, t2);
      m[4 * q + 2] = unpacklo64(t1, t3);
      m[4 * q + 3] = unpackhi64(t1, t3);
    }
  }

  // The eight chaining-value words of sixteen lanes become each lane's 32 bytes, two lanes per 64-byte store:
  // pairs of words, then quadruples, within each 128-bit lane; then whole 128-bit lanes. For parent nodes this runs
  // once per block, so it stays in registers.
  static void transpose_out(Reg h[8], uint8_t* out) {
    Reg a[4], b[4];
    for (int k = 0; k < 4; ++k) {
      a[k] = unpacklo32(h[2 * k], h[2 * k + 1]);  // words 2k, 2k+1 of lanes 4q, 4q+1
      b[k] = unpackhi32(h[2 * k], h[2 * k + 1]);  // of lanes 4q+2, 4q+3
    }
    // q[r][half], 128-bit lane g: words 4 * half .. 4 * half + 3 of lane 4g + r.
    Reg q[4][2];
    for (int half = 0; half < 2; ++half) {
      q[0][half] = unpacklo64(a[2 * half], a[2 * half + 1]);
      q[1][half] = unpackhi64(a[2 * half], a[2 * half + 1]);
      q[2][half] = unpacklo64(b[2 * half], b[2 * half + 1]);
      q[3][half] = unpackhi64(b[2 * half], b[2 * half + 1]);
    }
    for (int s = 0; s < 2; ++s) {
      Reg y[4];
      transpose_lanes(q[2 * s][0], q[2 * s][1], q[2 * s + 1][0], q[2 * s + 1][1], y[0], y[1], y[2], y[3]);
      for (int g = 0; g < 4; ++g) store(out + 64 * (2 * g + s), y[g]);  // lanes 4g + 2s and 4g + 2s + 1
    }
  }
};

// Whole groups of sixteen, then the rest at once in the narrowest registers that hold it, the spare lanes
// repeating an input (their outputs are dropped): one pass over 9 inputs in 16 lanes costs about what 8 lanes
// and one serial input would, and a single input is faster serially.
void hash_many(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8], uint64_t counter,
               bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  const size_t done = hash_groups<Avx512>(inputs, count, blocks, key, counter, increment_counter, flags,
                                          flags_start, flags_end, out);
  const size_t rest = count - done;
  if (rest == 0) return;
  counter += increment_counter ? done : 0;
  if (rest == 1) {
    return hash_serial(&compress_rows_in_place<true>, inputs + done, 1, blocks, key, counter, increment_counter,
                       flags, flags_start, flags_end, out + 32 * done);
  }
  const size_t lanes = rest > 8 ? 16 : rest > 4 ? 8 : 4;
  const uint8_t* padded[16];
  for (size_t i = 0; i < lanes; ++i) padded[i] = inputs[done + (i < rest ? i : rest - 1)];
  uint8_t lane_out[16 * 32];
  if (lanes == 16) {
    hash_lanes<Avx512>(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, lane_out);
  } else if (lanes == 8) {
    hash_lanes<Lanes8<true>>(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
                             lane_out);
  } else {
    hash_lanes<Lanes4<true>>(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
                             lane_out);
  }
  std::memcpy(out + 32 * done, lane_out, 32 * rest);
}

// Short inputs are hashed eight at a time by the AVX2 code (every AVX-512 CPU has AVX2); no sixteen-lane form
// of it is written.
const Backend kAvx512{BackendKind::Avx512, "avx512", &compress_rows_in_place<true>, &compress_rows_xof<true>,
                      &hash_many, &avx2::short_group};

}  // namespace

const Backend& avx512_backend() { return kAvx512; }

}  // namespace qv::blake3

#endif  // __x86_64__
