// Messages of the typed readers, and the descriptions of found values inside them.
//
// Every typed reader of a contract document (records, scalars, enumerations, the dataset rules, later the evidence
// and receipt documents) fails with a ReaderError holding one of the fixed message forms built here. A reader
// error carries no position and no path: the document reader that started the typed read wraps it in an
// EngineError with its own prefix ("Invalid contract value: {}", "Invalid V2 contract value: {}").
//
// Found values are described in one of two ways. Read directly, any number is "number". Read from the buffered
// form (the values that are tried against several forms: bounds, declared column types, operands), a number is
// classified first (classify_number): an integer is "integer `N`", a double "floating point `F`" in its short
// form, and a number that stays exact text is "map" (it is held as a one-member object in that form).
//
// ReaderError is thrown inside the contract readers and caught by the document readers; it never crosses the
// engine boundary. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"

namespace qv {

//! A typed-reader failure: the message text alone.
class ReaderError {
 public:
  explicit ReaderError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] inline void reader_fail(std::string message) { throw ReaderError(std::move(message)); }

// Names of the scalar types in expectation texts.
inline constexpr std::string_view kU64Name = "u64";
inline constexpr std::string_view kF64Name = "f64";
inline constexpr std::string_view kU8Name = "u8";
inline constexpr std::string_view kI8Name = "i8";
inline constexpr std::string_view kU128Name = "u128";
inline constexpr std::string_view kI128Name = "i128";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectStringOrMap = "string or map";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectSingleKey = "map with a single key";
inline constexpr std::string_view kExpectFewerElements = "fewer elements in array";

//! `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string expectation_list(std::span<const std::string_view> names);
inline std::string expectation_list(std::initializer_list<std::string_view> names) {
  return expectation_list(std::span<const std::string_view>(names.begin(), names.size()));
}

std::string missing_field_message(std::string_view name);
std::string unknown_field_message(std::string_view name, std::string_view expected);
std::string duplicate_field_message(std::string_view name);
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(uint64_t length, std::string_view expected);
std::string unknown_variant_message(std::string_view name, std::string_view expected);
std::string untagged_message(std::string_view enum_name);
inline constexpr std::string_view kInvalidNumber = "invalid number";

//! The description of a value read directly: null, boolean `true`, number, string "..", sequence, map.
std::string describe_value(const JsonValue& value);

//! How a number looks in the buffered form.
struct NumberForm {
  enum class Kind : uint8_t { Unsigned, Signed, Double, Exact };
  Kind kind = Kind::Exact;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double double_value = 0;
};

//! Classifies a JSON number text: a digit run that fits 64 bits; a minus sign and digits that fit a signed 64-bit
//! integer (-0 is 0); a finite double whose short or positional form equals the text; otherwise exact text.
NumberForm classify_number(std::string_view text);

//! The description of a value read from the buffered form (numbers classified, see above).
std::string describe_buffered(const JsonValue& value);

//! The double nearest to a JSON number text (ties to even); beyond the double range an infinity or a zero with
//! the number's sign.
double json_number_to_double(std::string_view text);

//! The plain unsigned 64-bit reading of a number text: a non-empty digit run whose value fits 64 bits.
bool parse_plain_u64(std::string_view text, uint64_t& out);

}  // namespace qv
