// ValueKind: the small classification of a column's Arrow data type that the compile steps, the plan digest,
// the kernels and the dataset-rule state switch on instead of the full type.
//
// The mapping is one lookup on the type's variant and never fails: a type without a kind of its own is
// NullOnly. Only Decimal128 (precision, scale) and Timestamp (unit) carry parameters; the time zone is not part
// of a kind. A Decimal128 whose precision or scale does not fit the kind's u8/i8 parameters (possible only for a
// malformed import) is NullOnly, so no later step has to narrow them. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "arrow/data_type.h"

namespace qv {

//! The 23 kinds; the value is the kind code.
enum class ValueKindCode : uint8_t {
  Boolean,
  I8,
  I16,
  I32,
  I64,
  U8,
  U16,
  U32,
  U64,
  F32,
  F64,
  Date32,
  Date64,
  Decimal128,
  Timestamp,
  Utf8,
  LargeUtf8,
  Utf8View,
  Binary,
  LargeBinary,
  BinaryView,
  Nested,
  NullOnly,
};

struct ValueKind {
  ValueKindCode code = ValueKindCode::NullOnly;
  uint8_t precision = 0;                           //!< Decimal128 only
  int8_t scale = 0;                                //!< Decimal128 only
  arrow::TimeUnit unit = arrow::TimeUnit::Second;  //!< Timestamp only

  bool operator==(const ValueKind&) const = default;
};

ValueKind value_kind_of(const arrow::DataType& type);

//! "I64", "Decimal128 { precision: 10, scale: -2 }", "Timestamp(Millisecond)".
std::string value_kind_debug_text(const ValueKind& kind);

//! "Second", "Millisecond", "Microsecond", "Nanosecond".
const char* time_unit_name(arrow::TimeUnit unit);

//! Kinds 1 to 14: every integer, float, date, decimal and timestamp kind (not Boolean).
inline bool is_bound_kind(ValueKind kind) {
  return kind.code >= ValueKindCode::I8 && kind.code <= ValueKindCode::Timestamp;
}
//! Utf8, LargeUtf8, Utf8View.
inline bool is_utf8_kind(ValueKind kind) {
  return kind.code >= ValueKindCode::Utf8 && kind.code <= ValueKindCode::Utf8View;
}
inline bool is_float_kind(ValueKind kind) {
  return kind.code == ValueKindCode::F32 || kind.code == ValueKindCode::F64;
}

}  // namespace qv
