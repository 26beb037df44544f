/*
 * Turns raw buffers into display text and compares every row with an expected string. The helper
 * goes the whole way: it imports the format string into a type, builds and validates an array of
 * that type, then displays each slot through a view. Values that cannot be shown, such as a time
 * past the end of the day, yield a text starting with "ERROR:" in their own slot, and the other
 * rows are displayed as usual.
 */
#include "arrow/value_display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arrow/array_validate.h"
#include "arrow/c_owner.h"
#include "arrow/schema_import.h"
#include "c_structs.h"

namespace qv::arrow {
namespace {

using testing::array;
using testing::bytes_of;
using testing::no_buffer;
using testing::schema;

// The display texts of every slot of a validated, null-free array of `format` over the data buffer `data`.
std::vector<std::string> texts(const char* format, int64_t length, testing::Bytes data) {
  ArrowSchema raw_schema = schema(format);
  OwnedSchema owned_schema(&raw_schema);
  const DataType type = import_field(*owned_schema.get()).type;
  // The first buffer is the validity bitmap; leaving it out with a null count of 0 makes every
  // slot valid.
  ArrowArray raw = array(length, {no_buffer(), std::move(data)});
  // Holds the array until all rows are displayed, since the view reads its buffers.
  OwnedArray owned(&raw);
  validate_array(type, *owned.get(), "\"c\"", 0);
  const ArrayView view = ArrayView::whole(type, *owned.get());
  std::vector<std::string> out;
  for (int64_t row = 0; row < view.length(); ++row) out.push_back(display_value(view, row));
  return out;
}

// Four words make one Decimal256 value, so a case of length n passes 4n words.
testing::Bytes words(std::initializer_list<uint64_t> values) { return bytes_of<uint64_t>(values); }

TEST(ValueDisplay, FixedWidthTypesBeyondTheEncodedOnes) {
  struct Case {
    const char* format;
    // Counts slots, not the integers in data: "tiD" has length 2 over four integers, a day and a
    // millisecond count per slot.
    int64_t length;
    testing::Bytes data;
    std::vector<std::string> expected;
  };
  const uint64_t kAllOnes = ~uint64_t{0};
  // Alone in the highest word this is the lowest 256-bit value, -2^255, whose magnitude has no
  // positive counterpart in the same width.
  const uint64_t kTopBit = uint64_t{1} << 63;
  // The four integers of "tin" are months 1, days -2 and the low and high half of a 64-bit
  // nanosecond count of 3, on a little-endian machine. Time of day ends at 86399 seconds,
  // 23:59:59, and its fraction takes 0, 3, 6 or 9 digits: 1000 microseconds print as .001. A
  // positive scale places the point, so -2147483648 with scale 3 is -2147483.648; a negative scale
  // appends zeros, except to 0.
  const Case cases[] = {
      {"tiM", 3, bytes_of<int32_t>({14, -1, 0}), {"14M", "-1M", "0M"}},
      {"tiD", 2, bytes_of<int32_t>({3, 250, -1, -2147483648}), {"3d250ms", "-1d-2147483648ms"}},
      {"tin", 1, bytes_of<int32_t>({1, -2, 3, 0}), {"1M-2d3ns"}},
      {"tDn", 2, bytes_of<int64_t>({INT64_MIN, INT64_MAX}), {"-9223372036854775808", "9223372036854775807"}},
      {"tts", 3, bytes_of<int32_t>({0, 86399, 86400}),
       {"00:00:00", "23:59:59", "ERROR: Time32 value 86400 is outside the 24 hours of a day"}},
      {"ttm", 2, bytes_of<int32_t>({1, 86399999}), {"00:00:00.001", "23:59:59.999"}},
      {"ttu", 3, bytes_of<int64_t>({1, 1000, 1000000}), {"00:00:00.000001", "00:00:00.001", "00:00:01"}},
      {"ttn", 3, bytes_of<int64_t>({1, INT64_MIN, INT64_MAX}),
       {"00:00:00.000000001", "ERROR: Time64 value -9223372036854775808 is outside the 24 hours of a day",
        "ERROR: Time64 value 9223372036854775807 is outside the 24 hours of a day"}},
      // Float16: the exact value of the half, written as a double; subnormals, the largest half, NaN.
      {"e", 6, bytes_of<uint16_t>({0x0001, 0x7BFF, 0x8000, 0x7C00, 0xFC00, 0x7E00}),
       {"5.960464477539063e-8", "65504.0", "-0.0", "inf", "-inf", "NaN"}},
      {"w:3", 2, bytes_of<uint8_t>({0x00, 0xAB, 0xFF, 0x10, 0x20, 0x30}), {"00abff", "102030"}},
      {"w:0", 1, bytes_of<uint8_t>({}), {""}},
      {"d:9,3,32", 2, bytes_of<int32_t>({INT32_MIN, 7}), {"-2147483.648", "0.007"}},
      {"d:9,10,32", 1, bytes_of<int32_t>({7}),
       {"ERROR: Decimal32 value 7 with scale 10 is outside the displayable scales -9 to 9"}},
      {"d:18,-3,64", 2, bytes_of<int64_t>({INT64_MIN, 0}), {"-9223372036854775808000", "0"}},
      {"d:18,19,64", 1, bytes_of<int64_t>({-12}),
       {"ERROR: Decimal64 value -12 with scale 19 is outside the displayable scales -18 to 18"}},
      // Decimal256: the words of the two's complement, least significant first; 10^19 marks a group boundary.
      {"d:76,0,256", 4,
       words({kAllOnes, kAllOnes, kAllOnes, kAllOnes, 0, 0, 0, kTopBit, 10000000000000000000ull, 0, 0, 0,
              9999999999999999999ull, 0, 0, 0}),
       {"-1", "-57896044618658097711785492504343953926634992332820282019728792003956564819968",
        "10000000000000000000", "9999999999999999999"}},
      {"d:76,76,256", 1, words({1, 0, 0, 0}), {"0." + std::string(75, '0') + "1"}},
      {"d:76,-76,256", 1, words({5, 0, 0, 0}), {"5" + std::string(76, '0')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The case is const and its data is passed by value, so the helper consumes a copy.
    EXPECT_EQ(texts(c.format, c.length, c.data), c.expected);
  }
}

}  // namespace
}  // namespace qv::arrow
