// The fixed-width cells in AVX-512: 64 rows a step, one 64-byte output block at a time. Each block is one masked
// load of the value bytes it holds, one byte permute that spreads them around the flag bytes, and one store;
// with nulls, a bit shuffle tells each byte whether its row is valid and a compress drops the bytes of null
// values. Built with the AVX-512 flags and run only where the CPU has them (fixed_cells_backend).
#include "encoding/fixed_cells.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "base/prefetch.h"

namespace qv::encoding_detail {
namespace {

// The cells of 64 rows of width W fill W + 1 blocks of 64 bytes. Output byte g is a flag when g % (W + 1) is 0,
// else byte g % (W + 1) - 1 of row g / (W + 1); a block's value bytes are consecutive in the input.
struct Block {
  uint8_t index[64];     // where a value byte comes from, relative to load_at
  uint8_t row_of[64];    // the row (0-63) each byte belongs to
  uint64_t value_mask;   // bit j: byte j is a value byte
  uint64_t load_mask;    // the value bytes' count, as low bits
  uint32_t load_at;      // the input byte of the block's first value byte
};

template <int W>
struct Blocks {
  Block block[W + 1];
  constexpr Blocks() : block{} {
    uint32_t before = 0;
    for (int k = 0; k <= W; ++k) {
      Block& b = block[k];
      b.load_at = before;
      int count = 0;
      for (int j = 0; j < 64; ++j) {
        const int g = 64 * k + j;
        const int row = g / (W + 1);
        const int at = g % (W + 1);
        b.row_of[j] = static_cast<uint8_t>(row);
        if (at != 0) {
          b.value_mask |= uint64_t{1} << j;
          b.index[j] = static_cast<uint8_t>(row * W + at - 1 - static_cast<int>(before));
          ++count;
        }
      }
      b.load_mask = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
      before += static_cast<uint32_t>(count);
    }
  }
};

template <int W>
constexpr Blocks<W> kBlocks{};

// Bits [bit, bit + 64) of a bitmap, reading only the bytes that hold them.
uint64_t word_at(const uint8_t* bits, int64_t bit) {
  const uint8_t* first = bits + (bit >> 3);
  const int shift = static_cast<int>(bit & 7);
  uint64_t word;
  std::memcpy(&word, first, sizeof word);
  return shift == 0 ? word : (word >> shift) | (uint64_t{first[8]} << (64 - shift));
}

__m512i block_values(const Block& b, const uint8_t* values) {
  return _mm512_maskz_loadu_epi8(b.load_mask, values + b.load_at);
}

__m512i load_block(const uint8_t* p) { return _mm512_loadu_si512(p); }

template <int W>
uint8_t* cells_avx512(uint8_t* out, const uint8_t* values, const uint8_t* validity, int64_t bit, int64_t rows) {
  const Blocks<W>& blocks = kBlocks<W>;
  const __m512i ones = _mm512_set1_epi8(1);
  const int64_t runs = rows / 64;
  for (int64_t run = 0; run < runs; ++run, values += 64 * W, bit += 64) {
    // The hardware prefetcher alone falls behind a loop this fast: ask for the values 4 KiB ahead.
    for (int line = 0; line < W; ++line) prefetch_line_past(values, 4096 + 64 * line);
    const uint64_t valid = validity == nullptr ? ~uint64_t{0} : word_at(validity, bit);
    if (valid == ~uint64_t{0}) {
      for (int k = 0; k <= W; ++k) {
        const Block& b = blocks.block[k];
        const __m512i spread = _mm512_mask_permutexvar_epi8(ones, b.value_mask, load_block(b.index),
                                                            block_values(b, values));
        _mm512_storeu_si512(out + 64 * k, spread);
      }
      out += 64 * (W + 1);
      continue;
    }
    if (valid == 0) {
      _mm512_storeu_si512(out, _mm512_setzero_si512());
      out += 64;
      continue;
    }
    const __m512i valid_words = _mm512_set1_epi64(static_cast<long long>(valid));
    for (int k = 0; k <= W; ++k) {
      const Block& b = blocks.block[k];
      const __mmask64 of_valid = _mm512_bitshuffle_epi64_mask(valid_words, load_block(b.row_of));
      // Flags are 1 for valid rows and 0 for null ones; a null row keeps only its flag.
      const __m512i spread = _mm512_mask_permutexvar_epi8(_mm512_maskz_mov_epi8(of_valid, ones), b.value_mask,
                                                          load_block(b.index), block_values(b, values));
      const __mmask64 keep = ~b.value_mask | of_valid;
      _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, spread));
      out += _mm_popcnt_u64(keep);
    }
  }
  if (rows == runs * 64) return out;
  return fixed_cells_portable(W)(out, values, validity, bit, rows - runs * 64);
}

}  // namespace

FixedCellsFn fixed_cells_avx512(int width) {
  switch (width) {
    case 1: return &cells_avx512<1>;
    case 2: return &cells_avx512<2>;
    case 4: return &cells_avx512<4>;
    case 8: return &cells_avx512<8>;
    default: return &cells_avx512<16>;
  }
}

}  // namespace qv::encoding_detail
#endif
