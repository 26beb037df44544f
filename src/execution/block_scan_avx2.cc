// The block bound tests in AVX2, four values per compare; built with -mavx2 and run only where the CPU has it
// (block_scan::forms).
#include "execution/block_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

namespace qv::block_scan::detail {

bool outside_i64_avx2(const uint8_t* block, int count, int64_t lo, int64_t hi) {
  const __m256i low = _mm256_set1_epi64x(lo);
  const __m256i high = _mm256_set1_epi64x(hi);
  __m256i any = _mm256_setzero_si256();
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 8 * k));
    any = _mm256_or_si256(any, _mm256_or_si256(_mm256_cmpgt_epi64(low, v), _mm256_cmpgt_epi64(v, high)));
  }
  bool tail = false;
  for (; k < count; ++k) {
    int64_t v;
    std::memcpy(&v, block + 8 * k, sizeof v);
    tail |= (v < lo) | (v > hi);
  }
  return tail || !_mm256_testz_si256(any, any);
}

bool outside_f64_avx2(const uint8_t* block, int count, double lo, double hi, bool nan_fails) {
  const __m256d low = _mm256_set1_pd(lo);
  const __m256d high = _mm256_set1_pd(hi);
  // Ordered compares are false for NaN; the unordered self-compare finds it, kept only when NaN fails.
  const __m256d nan_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(nan_fails ? -1 : 0));
  __m256d any = _mm256_setzero_pd();
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d v = _mm256_loadu_pd(reinterpret_cast<const double*>(block + 8 * k));
    const __m256d outside = _mm256_or_pd(_mm256_cmp_pd(v, low, _CMP_LT_OQ), _mm256_cmp_pd(v, high, _CMP_GT_OQ));
    any = _mm256_or_pd(any, _mm256_or_pd(outside, _mm256_and_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q), nan_mask)));
  }
  bool tail = false;
  for (; k < count; ++k) {
    double v;
    std::memcpy(&v, block + 8 * k, sizeof v);
    tail |= (v < lo) | (v > hi) | (nan_fails & (v != v));
  }
  return tail || _mm256_movemask_pd(any) != 0;
}

}  // namespace qv::block_scan::detail
#endif
