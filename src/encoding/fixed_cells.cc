/*
 * Writes a fixed-width column's cells and picks the form that does it. The portable loop takes up
 * to 64 rows a step, so one validity word covers the step. The selectors turn a width into a
 * function pointer, which keeps the width switch out of the row loop. The AVX-512 form calls the
 * portable one for its last rows short of 64.
 */
#include "encoding/fixed_cells.h"

#include <algorithm>
#include <cstring>

#include "arrow/bits.h"
#include "base/cpu_features.h"
#include "encoding/value_writer.h"

namespace qv::encoding_detail {
namespace {

// Constant sizes let the compiler use plain moves; a variable-length copy of a few bytes costs more than the
// rest of the value.
template <size_t Width>
uint8_t* cells_portable(uint8_t* p, const uint8_t* values, const uint8_t* validity, int64_t bit, int64_t rows) {
  for (int64_t row = 0; row < rows; row += 64) {
    const int count = static_cast<int>(std::min<int64_t>(64, rows - row));
    // Recomputed from the row each step, so the all-null path below need not advance it.
    const uint8_t* value = values + row * static_cast<int64_t>(Width);
    prefetch_ahead(value, 64 * Width);
    if (validity == nullptr) {
      for (int i = 0; i < count; ++i, p += 1 + Width, value += Width) {
        p[0] = 1;
        std::memcpy(p + 1, value, Width);
      }
      continue;
    }
    const uint64_t valid = arrow::bits_word(validity, bit + row, count);
    if (valid == 0) {
      std::memset(p, 0, static_cast<size_t>(count));
      p += count;
      continue;
    }
    // A null's value bytes are skipped in the input but take no output: width 4 with valid, null,
    // valid writes 5 + 1 + 5 = 11 bytes.
    for (int i = 0; i < count; ++i, value += Width) {
      if ((valid >> i) & 1) {
        p[0] = 1;
        std::memcpy(p + 1, value, Width);
        p += 1 + Width;
      } else {
        *p++ = 0;
      }
    }
  }
  return p;
}

}  // namespace

FixedCellsFn fixed_cells_portable(int width) {
  switch (width) {
    case 1: return &cells_portable<1>;
    case 2: return &cells_portable<2>;
    case 4: return &cells_portable<4>;
    case 8: return &cells_portable<8>;
    default: return &cells_portable<16>;
  }
}

FixedCellsFn fixed_cells_backend(int width) {
#if defined(__x86_64__)
  // What fixed_cells_avx512.cc is built for.
  static const bool wide = cpu::supports(cpu::kAvx512F | cpu::kAvx512Bw | cpu::kAvx512Vbmi | cpu::kAvx512Vbmi2 |
                                         cpu::kAvx512Bitalg | cpu::kPopcnt);
  if (wide) return fixed_cells_avx512(width);
#endif
  return fixed_cells_portable(width);
}

FixedCellsFn fixed_cells_form(int width, bool portable) {
  return portable ? fixed_cells_portable(width) : fixed_cells_backend(width);
}

}  // namespace qv::encoding_detail
