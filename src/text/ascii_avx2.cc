// The ASCII scan in AVX2: four 32-byte loads per step, one test of their top bits; built with -mavx2 and run
// only where the CPU has it (ascii_prefix_backend).
#include "text/ascii_scan.h"

#if defined(__x86_64__)
#include <bit>
#include <immintrin.h>

namespace qv::text_detail {
namespace {

// The top bits of the 32 bytes at p, bit k for byte k.
uint32_t high_bits(const uint8_t* p) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
}

}  // namespace

size_t ascii_prefix_avx2(const uint8_t* bytes, size_t size) {
  size_t i = 0;
  for (; size - i >= 128; i += 128) {
    const auto* p = reinterpret_cast<const __m256i*>(bytes + i);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1)),
                                        _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)));
    if (_mm256_movemask_epi8(any) != 0) break;
  }
  for (; size - i >= 32; i += 32) {
    const uint32_t high = high_bits(bytes + i);
    if (high != 0) return i + static_cast<size_t>(std::countr_zero(high));
  }
  if (i == size) return size;
  if (size >= 32) {
    // The last 32 bytes, overlapping ones already known to be ASCII: the first top bit is at i or later.
    const size_t from = size - 32;
    const uint32_t high = high_bits(bytes + from);
    return high == 0 ? size : from + static_cast<size_t>(std::countr_zero(high));
  }
  for (; i < size; ++i) {
    if (bytes[i] >= 0x80) return i;
  }
  return size;
}

}  // namespace qv::text_detail
#endif
