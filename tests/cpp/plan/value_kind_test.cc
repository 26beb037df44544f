/*
 * Checks which ValueKind value_kind_of gives for an arrow::DataType and which text
 * value_kind_debug_text gives for that kind. The first test runs a table of types that have a kind
 * of their own or share Nested, and the second runs a list of type ids that must fall back to
 * NullOnly. The last one compares whole ValueKind values, which shows what takes part in equality:
 * the time unit does, the time zone does not.
 */
#include "plan/value_kind.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace qv {
namespace {

using arrow::TimeUnit;
using arrow::TypeId;
using test::type_of;

TEST(ValueKind, MapsEveryArrowTypeWithItsDebugText) {
  struct Case {
    arrow::DataType type;
    ValueKindCode code;
    // The full expected text, parameters included: the decimal row must print precision 10 and
    // scale -2, while the "UTC" row prints its unit and no zone.
    const char* debug;
  };
  const Case cases[] = {
      {type_of(TypeId::Boolean), ValueKindCode::Boolean, "Boolean"},
      {type_of(TypeId::Int8), ValueKindCode::I8, "I8"},
      {type_of(TypeId::Int64), ValueKindCode::I64, "I64"},
      {type_of(TypeId::UInt8), ValueKindCode::U8, "U8"},
      {type_of(TypeId::UInt64), ValueKindCode::U64, "U64"},
      {type_of(TypeId::Float32), ValueKindCode::F32, "F32"},
      {type_of(TypeId::Float64), ValueKindCode::F64, "F64"},
      {type_of(TypeId::Date32), ValueKindCode::Date32, "Date32"},
      {type_of(TypeId::Date64), ValueKindCode::Date64, "Date64"},
      {test::decimal_type(10, -2), ValueKindCode::Decimal128, "Decimal128 { precision: 10, scale: -2 }"},
      {test::timestamp_type(TimeUnit::Millisecond), ValueKindCode::Timestamp, "Timestamp(Millisecond)"},
      {test::timestamp_type(TimeUnit::Nanosecond, "UTC"), ValueKindCode::Timestamp, "Timestamp(Nanosecond)"},
      {type_of(TypeId::Utf8), ValueKindCode::Utf8, "Utf8"},
      {type_of(TypeId::LargeUtf8), ValueKindCode::LargeUtf8, "LargeUtf8"},
      {type_of(TypeId::Utf8View), ValueKindCode::Utf8View, "Utf8View"},
      {type_of(TypeId::Binary), ValueKindCode::Binary, "Binary"},
      {type_of(TypeId::LargeBinary), ValueKindCode::LargeBinary, "LargeBinary"},
      {type_of(TypeId::BinaryView), ValueKindCode::BinaryView, "BinaryView"},
      {test::list_of(type_of(TypeId::Int32)), ValueKindCode::Nested, "Nested"},
      {type_of(TypeId::LargeList), ValueKindCode::Nested, "Nested"},
      {type_of(TypeId::FixedSizeList), ValueKindCode::Nested, "Nested"},
      {test::struct_of({}), ValueKindCode::Nested, "Nested"},
      {type_of(TypeId::Map), ValueKindCode::Nested, "Nested"},
  };
  for (const Case& c : cases) {
    // All rows share the two expectations below, so the trace is what names the failing row.
    SCOPED_TRACE(c.debug);
    const ValueKind kind = value_kind_of(c.type);
    EXPECT_EQ(kind.code, c.code);
    EXPECT_EQ(value_kind_debug_text(kind), c.debug);
  }
}

TEST(ValueKind, EveryOtherTypeIsNullOnly) {
  // Being close to a supported type is not enough: Decimal32, Decimal64 and Decimal256 are listed
  // here although Decimal128 has its own kind, and so is Float16 beside F32 and F64.
  for (TypeId id : {TypeId::Null, TypeId::Float16, TypeId::Time32, TypeId::Time64, TypeId::Duration,
                    TypeId::Interval, TypeId::FixedSizeBinary, TypeId::ListView, TypeId::LargeListView,
                    TypeId::Union, TypeId::Dictionary, TypeId::Decimal32, TypeId::Decimal64, TypeId::Decimal256,
                    TypeId::RunEndEncoded}) {
    SCOPED_TRACE(static_cast<int>(id));
    EXPECT_EQ(value_kind_of(type_of(id)).code, ValueKindCode::NullOnly);
  }
  EXPECT_EQ(value_kind_debug_text(value_kind_of(type_of(TypeId::Float16))), "NullOnly");
  // Parameters that do not fit the kind cannot come from a sound import; they are not narrowed.
  EXPECT_EQ(value_kind_of(test::decimal_type(10, 300)).code, ValueKindCode::NullOnly);
}

TEST(ValueKind, TimeZoneIsNotPartOfTheKind) {
  EXPECT_EQ(value_kind_of(test::timestamp_type(TimeUnit::Microsecond, "Europe/Paris")),
            value_kind_of(test::timestamp_type(TimeUnit::Microsecond)));
  // Both sides have the code Timestamp, so an equality that looked at the code alone would pass
  // the expectation above and fail here.
  EXPECT_NE(value_kind_of(test::timestamp_type(TimeUnit::Microsecond)),
            value_kind_of(test::timestamp_type(TimeUnit::Millisecond)));
}

}  // namespace
}  // namespace qv
