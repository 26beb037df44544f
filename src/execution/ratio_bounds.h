// The exact test of a ratio rule (null_ratio, distinct_ratio): is the count n of `rows` rows outside a bound b?
//
// The rounded quotient n / rows never decides. A bound strictly between 0 and 1 is an exact binary fraction
// m / 2^s, so n / rows < b is n * 2^s < rows * m, both sides exact in 128 bits; a bound that is subnormal or
// needs s > 127 is below every positive ratio with a 64-bit denominator ("tiny"). Bounds are inclusive: a ratio
// equal to its bound passes. With no rows, a minimum above +0.0 fails and a maximum fails only when its sign
// bit is set (so -0.0 fails as a maximum). Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace qv {

bool ratio_below_minimum(uint64_t n, uint64_t rows, double minimum);
bool ratio_above_maximum(uint64_t n, uint64_t rows, double maximum);

//! The verdict of one ratio rule: the minimum is tested first, and the rule fails at most once.
inline bool ratio_outside(uint64_t n, uint64_t rows, std::optional<double> minimum, std::optional<double> maximum) {
  return (minimum && ratio_below_minimum(n, rows, *minimum)) || (maximum && ratio_above_maximum(n, rows, *maximum));
}

}  // namespace qv
