/*
 * Holds the portable bound tests and picks once between them and the AVX2 pair. Callers get
 * function pointers, so no block pays for a CPU test.
 */
#include "execution/block_scan.h"

#include "base/cpu_features.h"
#include "execution/cell_values.h"

namespace qv::block_scan {
namespace {

bool outside_i64_portable(const uint8_t* block, int count, int64_t lo, int64_t hi) {
  return any_value_in_block<int64_t>(block, 0, count, [lo, hi](int64_t v) { return v < lo || v > hi; });
}

bool outside_f64_portable(const uint8_t* block, int count, double lo, double hi, bool nan_fails) {
  // Both compares are false for NaN, so only `v != v` can find one.
  return any_value_in_block<double>(block, 0, count,
                                    [lo, hi, nan_fails](double v) { return v < lo || v > hi || (nan_fails && v != v); });
}

constexpr Forms kPortable{&outside_i64_portable, &outside_f64_portable};

}  // namespace

const Forms& forms(bool portable) {
#if defined(__x86_64__)
  // The check guards the AVX2 forms, whose instructions fault on a CPU without them.
  static const Forms chosen =
      cpu::supports(cpu::kAvx2) ? Forms{&detail::outside_i64_avx2, &detail::outside_f64_avx2} : kPortable;
  return portable ? kPortable : chosen;
#else
  (void)portable;
  return kPortable;
#endif
}

}  // namespace qv::block_scan
