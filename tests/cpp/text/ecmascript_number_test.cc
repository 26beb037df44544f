/*
 * Checks the number-to-text functions against hand-picked values and two vector files, and the
 * text-to-double parser against hand-picked strings. The two directions meet in the number-file
 * test, where the expected text is first compared with the formatter's output and then parsed back
 * to the same bits. Both vector tests take their doubles as hexadecimal bit patterns, so no
 * decimal parsing stands between the file and the value under test.
 */
#include "text/ecmascript_number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "json/reader.h"
#include "test_vectors.h"
#include "text/decimal_double.h"

namespace qv {
namespace {

// The text is the IEEE 754 pattern read as one integer, so leading zeros may be left out:
// 3ff0000000000000 gives 1.0.
double from_bits_hex(std::string_view hex) { return std::bit_cast<double>(std::stoull(std::string(hex), nullptr, 16)); }

TEST(EcmascriptNumber, Layouts) {
  struct Case {
    double value;
    const char* expected;
  };
  // Plain digits run from 0.000001 to just below 1e21; outside that the exponent form takes over.
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal is already
  // 9007199254740992.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {100, "100"},
      {123.456, "123.456"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {18446744073709551615.0, "18446744073709552000"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ecmascript_number(c.value), c.expected);
  }
}

TEST(EcmascriptNumber, ShortestDigits) {
  ShortestDigits d = shortest_digits(-1234.5);
  EXPECT_EQ(d.digits, "12345");
  // The point stands before the first digit: 0.12345 times 10^4 is 1234.5, and 0.1 times 10^-6 is
  // 1e-7. The sign is not in the digits.
  EXPECT_EQ(d.exponent, 4);
  d = shortest_digits(1e-7);
  EXPECT_EQ(d.digits, "1");
  EXPECT_EQ(d.exponent, -6);
  d = shortest_digits(1e300);
  EXPECT_EQ(d.digits, "1");
  EXPECT_EQ(d.exponent, 301);
}

TEST(EcmascriptNumber, Rfc8785Samples) {
  QV_VECTORS_OR_SKIP(dir, "jcs");
  JsonValue doc = parse_json(test::read_file_bytes(dir / "rfc8785_examples.json"));
  const JsonValue& cases = *doc.find("appendix_b_number_samples")->find("cases");
  size_t finite = 0;
  for (const JsonValue& c : cases.as_array()) {
    const std::string_view hex = c.find("ieee754_hex")->as_string();
    SCOPED_TRACE(hex);
    double value = from_bits_hex(hex);
    const JsonValue& expected = *c.find("expected");
    // A null marks NaN or an infinity, which JSON cannot write; the formatter is not called for
    // these.
    if (expected.is_null()) {
      EXPECT_FALSE(std::isfinite(value));
      continue;
    }
    ++finite;
    EXPECT_EQ(ecmascript_number(value), expected.as_string());
  }
  // Without the count, an empty case list would pass.
  EXPECT_EQ(finite, 24u);
}

TEST(EcmascriptNumber, FirstTenThousandLinesOfTheNumberFile) {
  QV_VECTORS_OR_SKIP(dir, "jcs");
  std::ifstream in(dir / "es6testfile_first10000.txt");
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line) && lines < 10000) {
    ++lines;
    const size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    const double value = from_bits_hex(line.substr(0, comma));
    const std::string expected = line.substr(comma + 1);
    ASSERT_EQ(ecmascript_number(value), expected) << "line " << lines << ": " << line;
    // The text reads back as the same double, correctly rounded.
    std::optional<double> back = parse_decimal_double(expected);
    ASSERT_TRUE(back.has_value());
    // Negative zero prints as "0" and so reads back positive, hence the swap to 0.0 before the
    // bits are compared.
    ASSERT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(value == 0 ? 0.0 : value)) << line;
  }
  EXPECT_EQ(lines, 10000u);
}

TEST(DecimalDouble, NearestDoubleWithOverflowAndUnderflow) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double expected;
  };
  // 2.4703282292062328e-324 lies just above half the smallest subnormal, so it rounds up to 5e-324
  // and not down to zero.
  const Case cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+7", 7.0},
      {"1.50", 1.5},
      {"1E3", 1000.0},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // tie, to even
      {"9007199254740995", 9007199254740996.0},  // tie, to even
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"123456789e99999999999999999999", inf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.00001e-320", 0.0},
      {"2.4703282292062328e-324", 5e-324},
      {"0e999999", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<double> value = parse_decimal_double(c.text);
    ASSERT_TRUE(value.has_value());
    // Comparing bits tells -0.0 from 0.0, which == would not.
    EXPECT_EQ(std::bit_cast<uint64_t>(*value), std::bit_cast<uint64_t>(c.expected));
  }
  for (const char* text : {"", "-", "+", "--1", "+-1", "1e", "abc", "1x", " 1", "0x10"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_decimal_double(text).has_value());
  }
}

}  // namespace
}  // namespace qv
