// Typed bounds and literals: the `min`/`max` of a column rule and the literal of a comparison, typed once at
// compile time against the Arrow data type of their column so that kernels compare native values per row.
//
// parse_typed_bound is lenient about form where a type has a natural text: dates as YYYY-MM-DD, timestamps as
// RFC 3339 date-times (fraction digits beyond the ninth are ignored), decimals as plain base-10 text.
// type_literal_operand is strict: the JSON kind must match the column type, and dates, timestamps and decimals
// have no text form. Both throw an EngineError of the coded contract variant carrying the path they are given.
//
// Every value owns its payload and is immutable once built. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "arrow/data_type.h"
#include "json/value.h"

namespace qv {

struct DecimalBound {
  int8_t scale = 0;
  __int128 value = 0;  //!< the number times 10^scale
  bool operator==(const DecimalBound&) const = default;
};

struct TimestampBound {
  arrow::TimeUnit unit = arrow::TimeUnit::Second;
  int64_t ticks = 0;  //!< count of `unit` since 1970-01-01T00:00:00Z
  bool operator==(const TimestampBound&) const = default;
};

//! A typed bound; the alternative index is the digest tag: I64 (signed integers, Date32 days, Date64
//! milliseconds), U64, F32, F64 (both finite), Decimal128, Timestamp.
struct CompiledBound {
  std::variant<int64_t, uint64_t, float, double, DecimalBound, TimestampBound> value;
  bool operator==(const CompiledBound&) const = default;
};

//! A typed comparison literal; the alternative index is the digest tag: Bool, Int (signed integers, dates and
//! timestamp ticks), UInt, Float (finite; a Float32 column's value rounded to 32 bits and widened back), Text.
struct CompiledLiteral {
  std::variant<bool, int64_t, uint64_t, double, std::string> value;
  bool operator==(const CompiledLiteral&) const = default;
};

//! Types the text of a bound (a JSON number's decimal text or a JSON string's content) against `type`.
//! Throws ContractInvalidBound ("Invalid bound ...", "Invalid timestamp bound ...", "Invalid decimal bound ...")
//! or ContractTypeMismatch ("Bounds are not supported for Arrow type `{}`"), at `path`.
CompiledBound parse_typed_bound(std::string_view text, const arrow::DataType& type, const std::string& path);

//! Types a comparison literal against the column on the other side; throws ContractTypeMismatch
//! "Literal is not representable as Arrow type `{}`" at `path`.
CompiledLiteral type_literal_operand(const JsonValue& literal, const arrow::DataType& type, const std::string& path);

//! Decimal digits of the magnitude, 1 to 39 (zero has one; the most negative value has 39).
int decimal_digit_count(__int128 value);

//! -1, 0 or 1 as `a` is below, equal to or above `b`; both typed against the same column (same alternative).
int compare_bounds(const CompiledBound& a, const CompiledBound& b);

//! An optional sign and one or more ASCII digits, nothing else; `magnitude` saturates at 2^127 + 1 so that any
//! value outside the signed 128-bit range is recognisably out of it. False when the text is not of that form.
bool parse_integer_text(std::string_view text, bool& negative, unsigned __int128& magnitude);

//! The float-text grammar (digits with an optional point and exponent, or inf/infinity/nan in any case, each
//! with an optional sign), then the nearest value of the width, rounded once from the text. Absent when the
//! grammar does not match. Infinities and NaN are returned as such.
bool parse_float_text(std::string_view text, double& out);
bool parse_float_text(std::string_view text, float& out);

//! parse_float_text for a bound: an integer zero is +0 whatever its sign, so -0 types as 0 does.
bool parse_float_bound_text(std::string_view text, double& out);
bool parse_float_bound_text(std::string_view text, float& out);

}  // namespace qv
