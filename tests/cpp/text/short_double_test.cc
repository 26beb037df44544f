/*
 * Checks two decimal renderings of a double from one table: a short form that changes to an
 * exponent for very small and very large values, and a positional form that writes the zeros out
 * instead.
 */
#include "text/short_double.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

struct Case {
  double value;
  const char* short_form;
  // Null leaves the positional form unchecked for that row, as for 1.5e300, which would need 301
  // digits.
  const char* positional;
};

TEST(ShortDouble, PlainBetweenOneHundredThousandthAndTenToTheSixteenth) {
  // The last row shows the shortest digits padded with zeros: 2^64 gives 18446744073709552000, not
  // its exact 18446744073709551616.
  const Case cases[] = {
      {1.0, "1.0", "1"},
      {1000.0, "1000.0", "1000"},
      {12.34, "12.34", "12.34"},
      {0.001234, "0.001234", "0.001234"},
      {0.00001, "0.00001", "0.00001"},
      {0.000001, "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
      {1e16, "1e16", "10000000000000000"},
      {1e21, "1e21", "1000000000000000000000"},
      {1.5e300, "1.5e300", nullptr},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {5e-324, "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr},
      {18446744073709551616.0, "1.8446744073709552e19", "18446744073709552000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.short_form);
    EXPECT_EQ(short_double(c.value), c.short_form);
    if (c.positional != nullptr) {
      EXPECT_EQ(positional_double(c.value), c.positional);
    }
  }
}

TEST(ShortDouble, NonFiniteValues) {
  EXPECT_EQ(short_double(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(short_double(HUGE_VAL), "inf");
  EXPECT_EQ(short_double(-HUGE_VAL), "-inf");
}

}  // namespace
}  // namespace qv
