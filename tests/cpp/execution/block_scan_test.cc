/*
 * Compares the block scans, which answer whether any value in a block lies outside two inclusive
 * bounds, with a plain loop over the same values. Random blocks of 1 to 64 values are filled
 * inside the bounds, and then bounds, extremes or special values are planted at random positions.
 * The loop's answer is the reference, so a planted value may or may not be a failing one. Fixed
 * seeds make a failure repeatable.
 */
#include "execution/block_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace qv {
namespace {

// The second set is added only when its integer function differs from the first, so the same code
// is not tested twice where both calls return it.
std::vector<block_scan::Forms> all_forms() {
  std::vector<block_scan::Forms> forms = {block_scan::forms(true)};
  if (block_scan::forms(false).outside_i64 != forms[0].outside_i64) forms.push_back(block_scan::forms(false));
  return forms;
}

// Blocks of every length start one byte past an aligned address, as an unaligned producer's buffer would.
template <class T>
const uint8_t* place(std::vector<uint8_t>& storage, const std::vector<T>& values) {
  // The returned pointer points into the caller's storage and becomes invalid when that storage is
  // filled again. The extra byte makes room for the shift by one.
  storage.assign(values.size() * sizeof(T) + 1, 0);
  if (!values.empty()) std::memcpy(storage.data() + 1, values.data(), values.size() * sizeof(T));
  return storage.data() + 1;
}

TEST(BlockScan, Int64AgreesWithTheBoundsOnEveryLengthAndPosition) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  struct Bounds {
    int64_t lo, hi;
  };
  const Bounds bounds[] = {{0, 1000000000}, {-5, -5}, {kMin, kMax}, {kMin, 0}, {0, kMax}, {-1, 1}};
  std::mt19937_64 random(7);
  std::vector<uint8_t> storage;
  for (const auto& form : all_forms()) {
    for (const Bounds& b : bounds) {
      // Values on and just past each bound, and the extremes; the ones past a bound exist only if it is finite.
      std::vector<int64_t> failing = {kMin, kMax};
      // The test for the minimum prevents signed overflow, which would be undefined behaviour; the
      // next line does the same for the maximum.
      if (b.lo != kMin) failing.push_back(b.lo - 1);
      if (b.hi != kMax) failing.push_back(b.hi + 1);
      for (int count = 1; count <= 64; ++count) {
        for (int trial = 0; trial < 8; ++trial) {
          std::vector<int64_t> values(count);
          for (auto& v : values) {
            // The width is computed unsigned because kMax - kMin does not fit in int64_t. For the
            // full range span + 1 would wrap to 0 and the remainder would divide by zero, so the
            // raw random number is used. For -1..1 the span is 2 and the offsets are 0 to 2.
            const uint64_t span = static_cast<uint64_t>(b.hi) - static_cast<uint64_t>(b.lo);
            const uint64_t offset = span == UINT64_MAX ? random() : random() % (span + 1);
            v = static_cast<int64_t>(static_cast<uint64_t>(b.lo) + offset);
          }
          // Plants a value equal to a bound, which must count as inside. Trials 4 to 7 then plant
          // a candidate from the failing list, possibly over it.
          values[random() % count] = trial % 2 ? b.lo : b.hi;
          if (trial >= 4) values[random() % count] = failing[random() % failing.size()];
          bool expected = false;
          for (int64_t v : values) expected |= v < b.lo || v > b.hi;
          ASSERT_EQ(form.outside_i64(place(storage, values), count, b.lo, b.hi), expected)
              << "count " << count << " trial " << trial << " bounds " << b.lo << ".." << b.hi;
        }
      }
    }
  }
}

TEST(BlockScan, DoubleAgreesWithTheBoundsAndTheNanRule) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Bounds {
    double lo, hi;
  };
  const Bounds bounds[] = {{0.0, 10000.0}, {-kInf, kInf}, {-kInf, 0.0}, {1.5, 1.5}};
  // Includes values where a vector comparison could differ from the scalar one: NaN of both signs,
  // negative zero, which equals 0.0 and so is not below it, and the nearest doubles past 0 and
  // 10000.
  const double specials[] = {nan, -nan, kInf, -kInf, -0.0, 0.0, std::nextafter(0.0, -1.0), 5e-324,
                             std::numeric_limits<double>::max(), std::nextafter(10000.0, kInf)};
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<uint8_t> storage;
  for (const auto& form : all_forms()) {
    for (const Bounds& b : bounds) {
      for (bool nan_fails : {false, true}) {
        for (int count = 1; count <= 64; ++count) {
          for (int trial = 0; trial < 8; ++trial) {
            std::vector<double> values(count);
            // Infinite bounds are replaced by large finite ones for the random fill, since an
            // infinite width times a random factor of 0 would give NaN.
            const double lo = std::isinf(b.lo) ? -1e300 : b.lo, hi = std::isinf(b.hi) ? 1e300 : b.hi;
            for (auto& v : values) v = lo + (hi - lo) * unit(random);
            if (trial >= 2) values[random() % count] = specials[random() % std::size(specials)];
            if (trial >= 5) values[random() % count] = specials[random() % std::size(specials)];
            bool expected = false;
            // Comparisons with NaN are false, so a NaN counts as outside only through the separate
            // flag.
            for (double v : values) expected |= v < b.lo || v > b.hi || (nan_fails && std::isnan(v));
            ASSERT_EQ(form.outside_f64(place(storage, values), count, b.lo, b.hi, nan_fails), expected)
                << "count " << count << " trial " << trial << " bounds " << b.lo << ".." << b.hi << " nan "
                << nan_fails;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv
