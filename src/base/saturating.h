// Saturating unsigned 64-bit arithmetic: counters, totals and byte estimates stop at 2^64 - 1 instead of
// wrapping, so a huge run can never wrap around to a small number.
#pragma once

#include <cstdint>

#include "base/checked.h"

namespace qv {

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return mul_overflows(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace qv
