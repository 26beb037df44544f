/*
 * Pins how text and JSON values from a contract become typed values for an Arrow column.
 * parse_typed_bound takes the text of a bound, and type_literal_operand takes a JSON value under
 * stricter rules, so the same input can pass one and fail the other. Both are driven by tables,
 * with one set of rows for accepted values and one for refusals with their exact messages. Smaller
 * tests cover the decimal digit count and the ordering of two bounds, mostly at the edges of the
 * 64-bit and 128-bit ranges.
 */
#include "plan/typed_bound.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstring>
#include <limits>

#include "arrow/display_text.h"
#include "plan_test_util.h"

namespace qv {
namespace {

using arrow::DataType;
using arrow::TimeUnit;
using arrow::TypeId;
using test::decimal_type;
using test::timestamp_type;
using test::type_of;

// Passed to the parser as the place of the bound; a refusal must repeat it in the message and also
// carry it as the error's path.
constexpr const char* kPath = "$.columns.c.min";

// The shift is done unsigned because 2^127 does not fit the signed type. After subtracting 1 the
// value fits and the cast keeps it.
__int128 i128_max() { return static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1); }

// nines(3) is 999. The count may go up to 38: 10^38 - 1 is below 2^127, about 1.7 * 10^38, while
// 39 nines would overflow.
__int128 nines(int count) {
  __int128 value = 0;
  for (int i = 0; i < count; ++i) value = value * 10 + 9;
  return value;
}

// expected is compared together with the kind of value it holds, so an Int8 bound must come back
// as int64_t and a UInt8 bound as uint64_t. The table spells these types out for that reason.
struct AcceptCase {
  DataType type;
  const char* text;
  CompiledBound expected;
};

// Integers may have a plus sign and any leading zeros shown here, and -0 is accepted as 0 even for
// unsigned types. Floats may lack digits on one side of the point, and values too small to
// represent become 0 instead of being refused. A date is counted in days from 1970-01-01:
// 2024-01-01 is day 19723, and 59 days later 2024-02-29 is 19782. For Date64 the count is
// multiplied by 86400000.
TEST(TypedBound, AcceptedTexts) {
  // A UTC offset is subtracted: 01:00 at +01:00 and 19:30 on the day before at -04:30 both give
  // midnight UTC, 1704067200000. The column's timezone has no effect on the result. Text that is a
  // plain integer is taken as ticks of the column's unit, so 1704067200 stays as it is and is not
  // read as seconds.
  const DataType ms = timestamp_type(TimeUnit::Millisecond);
  // Nanoseconds are the finest unit, and a tenth fractional digit is dropped: .1234567891 gives
  // 123456789. The 1677 row lands exactly on the lowest int64_t.
  const DataType ns = timestamp_type(TimeUnit::Nanosecond);
  // Decimals are stored as an integer with the column's scale: at scale 2, 123.45 is 12345 and
  // -0.5 is -50. Zeros past the scale are harmless, so 123.450 is accepted. A negative scale
  // divides instead: at scale -2, 12300 is stored as 123.
  const AcceptCase cases[] = {
      {type_of(TypeId::Int8), "127", {int64_t{127}}},
      {type_of(TypeId::Int8), "-128", {int64_t{-128}}},
      {type_of(TypeId::Int8), "+5", {int64_t{5}}},
      {type_of(TypeId::Int8), "007", {int64_t{7}}},
      {type_of(TypeId::Int8), "-0", {int64_t{0}}},
      {type_of(TypeId::Int16), "32767", {int64_t{32767}}},
      {type_of(TypeId::Int32), "-2147483648", {int64_t{-2147483648LL}}},
      {type_of(TypeId::Int64), "9223372036854775807", {std::numeric_limits<int64_t>::max()}},
      {type_of(TypeId::Int64), "-9223372036854775808", {std::numeric_limits<int64_t>::min()}},
      {type_of(TypeId::Int64), "000000000000000000000000000000000000000000000042", {int64_t{42}}},
      {type_of(TypeId::UInt8), "+255", {uint64_t{255}}},
      {type_of(TypeId::UInt8), "-0", {uint64_t{0}}},
      {type_of(TypeId::UInt64), "18446744073709551615", {std::numeric_limits<uint64_t>::max()}},
      {type_of(TypeId::Float32), "0.1", {0.1f}},
      {type_of(TypeId::Float32), "1.", {1.0f}},
      {type_of(TypeId::Float32), ".5", {0.5f}},
      {type_of(TypeId::Float32), "1e-50", {0.0f}},
      {type_of(TypeId::Float64), "1e-400", {0.0}},
      {type_of(TypeId::Float64), "-2.5E+3", {-2500.0}},
      {type_of(TypeId::Date32), "1970-01-02", {int64_t{1}}},
      {type_of(TypeId::Date32), "1969-12-31", {int64_t{-1}}},
      {type_of(TypeId::Date32), "2024-02-29", {int64_t{19782}}},
      {type_of(TypeId::Date32), "0000-01-01", {int64_t{-719528}}},
      {type_of(TypeId::Date32), "20240101", {int64_t{20240101}}},  // an integer text: a day count
      {type_of(TypeId::Date64), "1970-01-02", {int64_t{86400000}}},
      {type_of(TypeId::Date64), "-86400000", {int64_t{-86400000}}},
      {ms, "2024-01-01T00:00:00.123Z", {TimestampBound{TimeUnit::Millisecond, 1704067200123}}},
      {ms, "2024-01-01T01:00:00+01:00", {TimestampBound{TimeUnit::Millisecond, 1704067200000}}},
      {ms, "2023-12-31 19:30:00-04:30", {TimestampBound{TimeUnit::Millisecond, 1704067200000}}},
      {ms, "2024-01-01t00:00:00.120z", {TimestampBound{TimeUnit::Millisecond, 1704067200120}}},
      {ms, "1704067200", {TimestampBound{TimeUnit::Millisecond, 1704067200}}},
      {timestamp_type(TimeUnit::Millisecond, "Asia/Tokyo"), "2024-01-01T00:00:00Z",
       {TimestampBound{TimeUnit::Millisecond, 1704067200000}}},
      {timestamp_type(TimeUnit::Second), "1969-12-31T23:59:59Z", {TimestampBound{TimeUnit::Second, -1}}},
      {ns, "2024-01-01T00:00:00.1234567891Z", {TimestampBound{TimeUnit::Nanosecond, 1704067200123456789}}},
      {ns, "1677-09-21T00:12:43.145224192Z", {TimestampBound{TimeUnit::Nanosecond, std::numeric_limits<int64_t>::min()}}},
      {decimal_type(5, 2), "123.45", {DecimalBound{2, 12345}}},
      {decimal_type(5, 2), "123.450", {DecimalBound{2, 12345}}},
      {decimal_type(5, 2), "-0.5", {DecimalBound{2, -50}}},
      {decimal_type(5, 2), "5.", {DecimalBound{2, 500}}},
      {decimal_type(5, 2), "0005.00", {DecimalBound{2, 500}}},
      {decimal_type(5, 2), "-0", {DecimalBound{2, 0}}},
      {decimal_type(5, -2), "12300", {DecimalBound{-2, 123}}},
      {decimal_type(5, -2), "12300.00", {DecimalBound{-2, 123}}},
      {decimal_type(38, 0), "99999999999999999999999999999999999999", {DecimalBound{0, nines(38)}}},
      {decimal_type(38, 10), "0.00000000000000000000", {DecimalBound{10, 0}}},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<EngineError> error;
    // The parser reports a refusal by throwing. Catching it here records the message and lets the
    // remaining rows run.
    try {
      EXPECT_EQ(parse_typed_bound(c.text, c.type, kPath), c.expected);
    } catch (const EngineError& e) {
      ADD_FAILURE() << error_message(e);
    }
  }
}

TEST(TypedBound, Float32BoundIsRoundedOnceFromTheText) {
  // Just above the midpoint between 1 and the next float; the nearest double is the midpoint itself, so
  // rounding through a double would give 1.0.
  const CompiledBound bound = parse_typed_bound("1.0000000596046448", type_of(TypeId::Float32), kPath);
  // The bits are compared so that neighbouring floats cannot be confused: 0x3F800000 is 1.0 and
  // 0x3F800001 is the next float up.
  EXPECT_EQ(std::bit_cast<uint32_t>(std::get<float>(bound.value)), 0x3F800001u);
  EXPECT_EQ(std::bit_cast<uint32_t>(std::get<float>(parse_typed_bound("0.1", type_of(TypeId::Float32), kPath).value)),
            0x3DCCCCCDu);
}

struct RejectCase {
  DataType type;
  const char* text;
  ErrorCode code;
  std::string reason;  //!< the whole message when `whole` is set
  bool whole = false;
};

// Each row fixes the exact message, so where a text has more than one fault the table also fixes
// which one is reported.
TEST(TypedBound, RefusedTextsWithExactMessages) {
  const DataType ms = timestamp_type(TimeUnit::Millisecond);
  // One reason serves every bad Int8 text, whether it is out of range, has a fraction or exponent,
  // has spaces around it, or is empty.
  const std::string int8 = "expected an integer in the Int8 domain";
  const std::string uint8 = "expected an integer in the UInt8 domain";
  // Used for text that reads as a float but has no finite value in the column's type: NaN,
  // infinities and overflow. For Float32 1e39 is too large, as the limit is about 3.4e38. Text
  // that is not a number at all gets the other float message.
  const std::string finite = "floating-point bounds must be finite";
  // Dates must exist in the calendar and have two digits for month and day. 2147483648 is refused
  // because a day count has to fit 32 bits.
  const std::string date32 = "expected `YYYY-MM-DD` or a day count in the Date32 domain";
  const std::string date64 = "expected `YYYY-MM-DD` or a millisecond count in the Date64 domain";
  // Covers any text of the wrong form or with impossible fields: no offset, a one-digit offset
  // hour, hour 24, second 60, a point without digits, or February 30. An integer too large for
  // int64_t ends here too, not in the tick range message.
  const std::string not_ts = "expected integer ticks or an ISO-8601 timestamp with an explicit UTC offset";
  // A fraction finer than the unit is refused, not rounded: .1234 needs a tenth of a millisecond.
  // The exception is the digit beyond nanoseconds in the accepted table.
  const std::string rounding = "fractional precision exceeds the Arrow timestamp unit; rounding is not allowed";
  // Nanoseconds in an int64_t run from 1677-09-21 to 2262-04-11. The 2262 row is just past the
  // end, and the 1677 row is one tick below the lowest value accepted above.
  const std::string tick_range = "timestamp exceeds the signed Arrow tick range";
  const auto bad = ErrorCode::ContractInvalidBound;
  // For decimals the order of checks shows at scale -39: a fraction or an oversized number is
  // reported before the scale itself. 10^38 fits 128 bits but has 39 digits, so it fails on
  // precision, while 2^127 fails on magnitude. The limit is on the magnitude for both signs, so
  // -2^127 is refused although the signed type could hold it. 1234.5 at scale 2 becomes 123450,
  // six digits where five are allowed.
  const RejectCase cases[] = {
      {type_of(TypeId::Int8), "128", bad, int8},
      {type_of(TypeId::Int8), "-129", bad, int8},
      {type_of(TypeId::Int8), "5.0", bad, int8},
      {type_of(TypeId::Int8), "1e2", bad, int8},
      {type_of(TypeId::Int8), " 5", bad, int8},
      {type_of(TypeId::Int8), "5 ", bad, int8},
      {type_of(TypeId::Int8), "+", bad, int8},
      {type_of(TypeId::Int8), "", bad, int8},
      {type_of(TypeId::Int8), "1_0", bad, int8},
      {type_of(TypeId::Int16), "32768", bad, "expected an integer in the Int16 domain"},
      {type_of(TypeId::Int32), "2147483648", bad, "expected an integer in the Int32 domain"},
      {type_of(TypeId::Int64), "9223372036854775808", bad, "expected an integer in the Int64 domain"},
      {type_of(TypeId::Int64), "-99999999999999999999999999999999999999999999999999", bad,
       "expected an integer in the Int64 domain"},
      {type_of(TypeId::UInt8), "256", bad, uint8},
      {type_of(TypeId::UInt16), "65536", bad, "expected an integer in the UInt16 domain"},
      {type_of(TypeId::UInt32), "4294967296", bad, "expected an integer in the UInt32 domain"},
      {type_of(TypeId::UInt64), "18446744073709551616", bad, "expected an integer in the UInt64 domain"},
      {type_of(TypeId::Float32), "1e39", bad, finite},
      {type_of(TypeId::Float32), "NaN", bad, finite},
      {type_of(TypeId::Float32), "-Infinity", bad, finite},
      {type_of(TypeId::Float32), "abc", bad, "expected a finite 32-bit float"},
      {type_of(TypeId::Float32), ".", bad, "expected a finite 32-bit float"},
      {type_of(TypeId::Float32), "nan(1)", bad, "expected a finite 32-bit float"},
      {type_of(TypeId::Float64), "1e309", bad, finite},
      {type_of(TypeId::Float64), "inf", bad, finite},
      {type_of(TypeId::Float64), "1e", bad, "expected a finite 64-bit float"},
      {type_of(TypeId::Float64), "0x10", bad, "expected a finite 64-bit float"},
      {type_of(TypeId::Float64), "++1", bad, "expected a finite 64-bit float"},
      {type_of(TypeId::Date32), "2024-02-30", bad, date32},
      {type_of(TypeId::Date32), "2023-02-29", bad, date32},
      {type_of(TypeId::Date32), "2024-13-01", bad, date32},
      {type_of(TypeId::Date32), "2024-1-01", bad, date32},
      {type_of(TypeId::Date32), "2147483648", bad, date32},
      {type_of(TypeId::Date64), " 1970-01-02", bad, date64},
      {type_of(TypeId::Date64), "1970-01-02T00:00:00Z", bad, date64},
      {ms, "2024-01-01T00:00:00.1234Z", bad, rounding},
      {timestamp_type(TimeUnit::Second), "2024-01-01T00:00:00.5Z", bad, rounding},
      {ms, "2024-01-01", bad, not_ts},
      {ms, "2024-01-01T00:00:00", bad, not_ts},
      {ms, "2024-01-01T00:00:00.Z", bad, not_ts},
      {ms, "2024-01-01T24:00:00Z", bad, not_ts},
      {ms, "2024-01-01T23:59:60Z", bad, not_ts},
      {ms, "2024-01-01T00:00:00+1:00", bad, not_ts},
      {ms, "2024-01-01T00:00:00+01:00 ", bad, not_ts},
      {ms, "2024-02-30T00:00:00Z", bad, not_ts},
      {ms, "9223372036854775808", bad, not_ts},
      {timestamp_type(TimeUnit::Nanosecond), "2262-04-12T00:00:00Z", bad, tick_range},
      {timestamp_type(TimeUnit::Nanosecond), "1677-09-21T00:12:43.145224191Z", bad, tick_range},
      {decimal_type(5, 2), "123.456", bad, "fractional digits exceed the Arrow scale"},
      {decimal_type(5, 2), "1234.5", bad, "value exceeds the Arrow decimal precision"},
      {decimal_type(5, 2), ".5", bad, "expected digits with at most one decimal point"},
      {decimal_type(5, 2), "1.2.3", bad, "expected digits with at most one decimal point"},
      {decimal_type(5, 2), "1_000", bad, "expected digits with at most one decimal point"},
      {decimal_type(5, 2), "+-1", bad, "expected digits with at most one decimal point"},
      {decimal_type(5, 2), "1e3", bad, "expected a plain base-10 decimal"},
      {decimal_type(5, 2), " 1", bad, "expected a plain base-10 decimal"},
      {decimal_type(5, 2), "1\u00a0", bad, "expected a plain base-10 decimal"},
      {decimal_type(5, 2), "\u30001", bad, "expected a plain base-10 decimal"},
      {decimal_type(5, 2), "", bad, "expected a plain base-10 decimal"},
      {decimal_type(5, 2), "-", bad, "missing decimal digits"},
      {decimal_type(5, -2), "12345", bad, "value is not aligned to the negative Arrow scale"},
      {decimal_type(5, -2), "12300.5", bad, "negative-scale decimals cannot contain a fractional value"},
      {decimal_type(38, -39), "1", bad, "decimal scale is too large"},
      {decimal_type(38, -39), "1.5", bad, "negative-scale decimals cannot contain a fractional value"},
      {decimal_type(38, -39), "999999999999999999999999999999999999999999", bad, "decimal magnitude exceeds i128"},
      {decimal_type(38, 0), "100000000000000000000000000000000000000", bad, "value exceeds the Arrow decimal precision"},
      {decimal_type(38, 0), "170141183460469231731687303715884105728", bad, "decimal magnitude exceeds i128"},
      {decimal_type(38, 2), "-1701411834604692317316873037158841057.28", bad, "decimal magnitude exceeds i128"},
      {decimal_type(38, 100), "1", bad, "decimal magnitude exceeds i128"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Timestamps and decimals have their own opening words; the rest of the message is put
    // together the same way. For 128 as Int8 it reads: Invalid bound `128` at $.columns.c.min:
    // expected an integer in the Int8 domain.
    std::string prefix = "Invalid bound `";
    if (c.type.id == TypeId::Timestamp) prefix = "Invalid timestamp bound `";
    if (c.type.id == TypeId::Decimal128) prefix = "Invalid decimal bound `";
    test::expect_contract_error([&] { (void)parse_typed_bound(c.text, c.type, kPath); }, c.code,
                                prefix + c.text + "` at " + kPath + ": " + c.reason, kPath);
  }
}

TEST(TypedBound, TypesWithoutBounds) {
  struct Case {
    DataType type;
    const char* display;
  };
  // Decimal256 and Float16 are in the list although Decimal128 and the wider floats take bounds.
  const Case cases[] = {{type_of(TypeId::Float16), "Float16"},   {type_of(TypeId::Utf8), "Utf8"},
                        {type_of(TypeId::Boolean), "Boolean"},   {type_of(TypeId::Binary), "Binary"},
                        {decimal_type(10, 2, TypeId::Decimal256), "Decimal256(10, 2)"},
                        {type_of(TypeId::Null), "Null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    // The text "1" is a valid number, so the refusal comes from the column type. That is why the
    // code is a type mismatch and not an invalid bound.
    test::expect_contract_error([&] { (void)parse_typed_bound("1", c.type, kPath); },
                                ErrorCode::ContractTypeMismatch,
                                std::string("Bounds are not supported for Arrow type `") + c.display + "`", kPath);
  }
}

TEST(TypedBound, DecimalDigitCount) {
  const __int128 max = i128_max();
  // Derived from max because the lowest value cannot be written as the negation of a positive one:
  // 2^127 does not fit.
  const __int128 min = -max - 1;
  // 10^38 is the largest power of ten that fits, so no value has more than 39 digits.
  __int128 ten_38 = 1;
  for (int i = 0; i < 38; ++i) ten_38 *= 10;
  // Zero counts as one digit and the sign is not counted. The lowest value is the hard row:
  // negating it would overflow, so its digits must be found without a signed negation.
  const std::pair<__int128, int> cases[] = {{0, 1},           {9, 1},          {10, 2},         {-10, 2},
                                            {ten_38 - 1, 38}, {ten_38, 39},    {-ten_38, 39},   {max, 39},
                                            {min, 39},        {min + 1, 39}};
  for (const auto& [value, digits] : cases) EXPECT_EQ(decimal_digit_count(value), digits);
}

// Both bounds hold the same kind of value in each call, and only the sign of the result is
// checked.
TEST(TypedBound, CompareBoundsByVariant) {
  EXPECT_LT(compare_bounds({int64_t{-5}}, {int64_t{3}}), 0);
  // Read as signed, the largest uint64_t would be -1 and sort below 1, so unsigned bounds need a
  // comparison of their own.
  EXPECT_GT(compare_bounds({std::numeric_limits<uint64_t>::max()}, {uint64_t{1}}), 0);
  EXPECT_EQ(compare_bounds({DecimalBound{2, 150}}, {DecimalBound{2, 150}}), 0);
  // The difference of these two values does not fit 128 bits, so an implementation that subtracts
  // would get the wrong sign or overflow.
  EXPECT_LT(compare_bounds({DecimalBound{2, -i128_max()}}, {DecimalBound{2, i128_max()}}), 0);
  EXPECT_GT(compare_bounds({1.5f}, {-2.0f}), 0);
  EXPECT_GT(compare_bounds({TimestampBound{TimeUnit::Second, 2}}, {TimestampBound{TimeUnit::Second, 1}}), 0);
}

struct LiteralCase {
  DataType type;
  JsonValue literal;
  std::optional<CompiledLiteral> expected;  //!< none: refused
};

TEST(TypedLiteral, StrictTyping) {
  const JsonValue::Array empty;
  // Builds a JSON number from its written text, so spellings such as 1.0, 1e2 and -0 reach the
  // function under test as they stand.
  auto num = [](const char* text) { return JsonValue::number_text(text); };
  // No conversion between JSON kinds takes place: a string is refused for a number or date column,
  // and a number for text. Unlike a bound, -0 is refused for UInt8. Timestamps take ticks only and
  // come back as a bare int64_t without a unit. Float32 literals are rounded to float and held as
  // double, so 0.1 becomes 0.10000000149011612. FLT_MAX still passes and 1e39 does not. Decimal
  // columns refuse both numbers and strings.
  const LiteralCase cases[] = {
      {type_of(TypeId::Boolean), JsonValue::boolean(true), CompiledLiteral{true}},
      {type_of(TypeId::Boolean), num("1"), std::nullopt},
      {type_of(TypeId::Int8), num("127"), CompiledLiteral{int64_t{127}}},
      {type_of(TypeId::Int8), num("-0"), CompiledLiteral{int64_t{0}}},
      {type_of(TypeId::Int8), num("128"), std::nullopt},
      {type_of(TypeId::Int8), num("1.0"), std::nullopt},
      {type_of(TypeId::Int8), num("1e2"), std::nullopt},
      {type_of(TypeId::Int8), JsonValue::string("1"), std::nullopt},
      {type_of(TypeId::Int64), JsonValue::null(), std::nullopt},
      {type_of(TypeId::UInt8), num("255"), CompiledLiteral{uint64_t{255}}},
      {type_of(TypeId::UInt8), num("-0"), std::nullopt},
      {type_of(TypeId::UInt64), num("18446744073709551615"), CompiledLiteral{std::numeric_limits<uint64_t>::max()}},
      {type_of(TypeId::Float32), num("0.1"), CompiledLiteral{0.10000000149011612}},
      {type_of(TypeId::Float32), num("1.0000000596046448"), CompiledLiteral{1.0}},  // rounded twice
      {type_of(TypeId::Float32), num("3.4028235e38"), CompiledLiteral{static_cast<double>(FLT_MAX)}},
      {type_of(TypeId::Float32), num("1e39"), std::nullopt},
      {type_of(TypeId::Float64), num("1e-400"), CompiledLiteral{0.0}},
      {type_of(TypeId::Float64), num("1e309"), std::nullopt},
      {type_of(TypeId::Float64), num("-7"), CompiledLiteral{-7.0}},
      {type_of(TypeId::Date32), num("5"), CompiledLiteral{int64_t{5}}},
      {type_of(TypeId::Date32), num("2147483648"), std::nullopt},
      {type_of(TypeId::Date32), JsonValue::string("1970-01-02"), std::nullopt},
      {type_of(TypeId::Date64), num("86400000"), CompiledLiteral{int64_t{86400000}}},
      {timestamp_type(TimeUnit::Millisecond, "UTC"), num("1704067200000"), CompiledLiteral{int64_t{1704067200000}}},
      {timestamp_type(TimeUnit::Millisecond), JsonValue::string("2024-01-01T00:00:00Z"), std::nullopt},
      {decimal_type(5, 2), num("1"), std::nullopt},
      {decimal_type(5, 2), JsonValue::string("1.00"), std::nullopt},
      {type_of(TypeId::Utf8View), JsonValue::string("x\u00e9"), CompiledLiteral{std::string("x\u00e9")}},
      {type_of(TypeId::Utf8), num("1"), std::nullopt},
      {type_of(TypeId::Utf8), JsonValue::array(), std::nullopt},
      {type_of(TypeId::Utf8), JsonValue::object(), std::nullopt},
      {type_of(TypeId::Binary), JsonValue::string("x"), std::nullopt},
      {type_of(TypeId::Float16), num("1"), std::nullopt},
  };
  // Copied into the error of a refused literal; it has no influence on the typing.
  const std::string path = "$.row_rules[0].compare.right.literal";
  for (const LiteralCase& c : cases) {
    // The trace names the column type but not the literal, so among rows of one type the failure
    // message has to tell them apart.
    SCOPED_TRACE(arrow::display_text(c.type));
    if (c.expected) {
      try {
        EXPECT_EQ(type_literal_operand(c.literal, c.type, path), *c.expected);
      } catch (const EngineError& e) {
        ADD_FAILURE() << error_message(e);
      }
    } else {
      // Every refusal gives the same message whatever the cause, naming the column type and
      // leaving out the literal.
      test::expect_contract_error([&] { (void)type_literal_operand(c.literal, c.type, path); },
                                  ErrorCode::ContractTypeMismatch,
                                  "Literal is not representable as Arrow type `" + arrow::display_text(c.type) + "`",
                                  path);
    }
  }
}

}  // namespace
}  // namespace qv
