// Reading rows as ordered values, and their order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "execution/column_arrays.h"
#include "execution/ordered_value.h"

namespace qv {
namespace {

using arrow::TypeId;
using test::fixed_array;

// Checks the order of single values and how a row of an Arrow array is read into a comparable
// form. Comparison tests build cells directly and expect exactly -1, 0 or 1 from
// `compare_ordered`. Reading tests pass `read_ordered_value` a kind that matches the array's type,
// then look at the resulting form or the field that belongs to it; a kind without an order throws
// instead.
OrderedCell f(double v) { return OrderedCell::of_float(v); }

TEST(OrderedValue, FloatsFollowTheTotalOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The list must stay strictly ascending, since the expected results come from the indexes alone.
  const OrderedCell ascending[] = {f(-nan), f(-inf), f(-1.5), f(-5e-324), f(-0.0),
                                   f(0.0),  f(5e-324), f(2.0), f(inf),    f(nan)};
  const size_t n = std::size(ascending);
  for (size_t i = 0; i < n; ++i) {
    // Both orders of each pair are tried, and each value against itself, so a NaN must equal
    // itself and -0.0 must differ from 0.0.
    for (size_t j = 0; j < n; ++j) {
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_ordered(ascending[i], ascending[j]), expected) << i << " vs " << j;
    }
  }
}

TEST(OrderedValue, IntegersAndBytes) {
  EXPECT_EQ(compare_ordered(OrderedCell::of_signed(-1), OrderedCell::of_signed(0)), -1);
  // Read as signed, UINT64_MAX would be -1 and sort below 1.
  EXPECT_EQ(compare_ordered(OrderedCell::of_unsigned(UINT64_MAX), OrderedCell::of_unsigned(1)), 1);
  struct Case {
    std::string a, b;
    int expected;
  };
  // A prefix sorts first, and an early byte outweighs length, so "b" is above "abc". Bytes compare
  // as unsigned: as signed chars, 0xff would fall below 0x01.
  const Case cases[] = {{"ab", "abc", -1}, {"b", "abc", 1}, {"", "", 0}, {"\x01", "\xff", -1}, {"x", "x", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(compare_ordered(OrderedCell::of_bytes(c.a), OrderedCell::of_bytes(c.b)), c.expected) << c.a;
  }
}

TEST(OrderedValue, EachKindReadsIntoItsForm) {
  // The null in row 0 puts the value in row 1, so the row index has to be honoured.
  auto i8 = fixed_array<int8_t>(TypeId::Int8, {std::nullopt, -5});
  OrderedValue v = read_ordered_value(ValueKind{ValueKindCode::I8}, i8->view(), 1);
  EXPECT_EQ(v.form(), OrderedForm::Signed);
  EXPECT_TRUE(v.scalar.signed_value == -5);

  ValueKind ts{ValueKindCode::Timestamp};
  ts.unit = arrow::TimeUnit::Nanosecond;
  auto stamps = fixed_array<int64_t>(test::timestamp_type(arrow::TimeUnit::Nanosecond), {INT64_MIN});
  EXPECT_TRUE(read_ordered_value(ts, stamps->view(), 0).scalar.signed_value == INT64_MIN);

  // -2^100 needs more than 64 bits; its low 64 bits are all zero, so a truncated read would give
  // 0.
  const __int128 big = -(static_cast<__int128>(1) << 100);
  arrow::DataType decimal = test::type_of(TypeId::Decimal128);
  decimal.precision = 38;
  auto decimals = fixed_array<__int128>(decimal, {big});
  EXPECT_TRUE(read_ordered_value(ValueKind{ValueKindCode::Decimal128, 38, 0}, decimals->view(), 0).scalar.signed_value == big);

  auto u64 = fixed_array<uint64_t>(TypeId::UInt64, {UINT64_MAX});
  v = read_ordered_value(ValueKind{ValueKindCode::U64}, u64->view(), 0);
  EXPECT_EQ(v.form(), OrderedForm::Unsigned);
  EXPECT_EQ(v.scalar.unsigned_value, UINT64_MAX);

  auto flags = test::bool_array({false, true});
  // Booleans use the unsigned form, with true as 1.
  EXPECT_EQ(read_ordered_value(ValueKind{ValueKindCode::Boolean}, flags->view(), 1).scalar.unsigned_value, 1u);

  auto f32 = fixed_array<float>(TypeId::Float32, {0.1f});
  v = read_ordered_value(ValueKind{ValueKindCode::F32}, f32->view(), 0);
  EXPECT_EQ(v.form(), OrderedForm::Float);
  // 0.1f widened to double differs from the double 0.1, so the expected value is widened the same
  // way.
  EXPECT_EQ(v.scalar.float_value, static_cast<double>(0.1f));

  // Arrow views hold up to 12 bytes inline; the 26 bytes of row 1 must be read from a data buffer.
  auto views = test::view_array(TypeId::Utf8View, {"short", "a value longer than twelve"});
  EXPECT_EQ(read_ordered_value(ValueKind{ValueKindCode::Utf8View}, views->view(), 1).bytes,
            "a value longer than twelve");
  auto texts = test::utf8_array({"x", "yz"});
  v = read_ordered_value(ValueKind{ValueKindCode::Utf8}, texts->view(), 1);
  EXPECT_EQ(v.form(), OrderedForm::Bytes);
  EXPECT_EQ(v.bytes, "yz");
}

TEST(OrderedValue, KindsWithoutAnOrderAreUnsupported) {
  auto binary = test::TestArray::make(test::type_of(TypeId::Binary), 1, {}, {test::bytes_of(std::vector<int32_t>{0, 1}), {'a'}});
  try {
    read_ordered_value(ValueKind{ValueKindCode::Binary}, binary->view(), 0);
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), ErrorCode::UnsupportedType);
    // `text()` holds only the inner detail, without the sentence that `error_message` puts around
    // it.
    EXPECT_EQ(error.text(), "monotonicity for Binary");
  }
}

}  // namespace
}  // namespace qv
