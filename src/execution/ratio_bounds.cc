/*
 * Splits a double bound into an integer numerator and a power of two, then compares shifted and
 * multiplied integers in 128 bits; empty datasets and bounds outside (0, 1) are answered before
 * that split.
 */
#include "execution/ratio_bounds.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qv {
namespace {

using u128 = unsigned __int128;

uint64_t bits_of(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A bound b with 0 < b < 1 as m / 2^s, or tiny.
struct Fraction {
  bool tiny = false;
  uint64_t m = 0;
  int s = 0;
};

Fraction fraction_of(double b) {
  const uint64_t bits = bits_of(b);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0) return {true, 0, 0};  // subnormal
  uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  int e = 1075 - biased;
  // Stripping trailing zeros gives the smallest shift that is still exact: 0.75 arrives as m = 3 *
  // 2^51 with e = 53 and leaves as 3 / 2^2.
  const int zeros = std::min(std::countr_zero(m), e);
  m >>= zeros;
  e -= zeros;
  if (e > 127) return {true, 0, 0};
  return {false, m, e};
}

// n * 2^s, or nothing when it does not fit 128 bits.
std::optional<u128> scaled(uint64_t n, int s) {
  if (n == 0) return u128{0};
  const int width = 64 - std::countl_zero(n);
  if (width + s > 128) return std::nullopt;
  return static_cast<u128>(n) << s;
}

}  // namespace

bool ratio_below_minimum(uint64_t n, uint64_t rows, double b) {
  if (rows == 0) return (bits_of(b) >> 63) == 0 && bits_of(b) != 0;
  if (b <= 0) return false;
  if (b >= 1) return n < rows;
  if (!(b > 0 && b < 1)) return false;  // NaN: no bound
  const Fraction f = fraction_of(b);
  if (f.tiny) return n == 0;
  const std::optional<u128> left = scaled(n, f.s);
  // The right side needs at most 64 + 53 bits, so a left side that overflowed 128 is the larger
  // one and the ratio is not below. With n = 1, rows = 4, b = 0.25 both sides are 4, which passes.
  return left && *left < static_cast<u128>(rows) * f.m;
}

bool ratio_above_maximum(uint64_t n, uint64_t rows, double b) {
  if (rows == 0) return (bits_of(b) >> 63) != 0;
  if (b <= 0) return n > 0;
  if (b >= 1) return n > rows;
  if (!(b > 0 && b < 1)) return false;
  const Fraction f = fraction_of(b);
  if (f.tiny) return n > 0;
  const std::optional<u128> left = scaled(n, f.s);
  return !left || *left > static_cast<u128>(rows) * f.m;
}

}  // namespace qv
