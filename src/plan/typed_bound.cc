/*
 * Reads bound texts and JSON literals as values of a column's Arrow type and refuses what falls
 * outside the type's grammar or range. parse_typed_bound and type_literal_operand each branch on
 * the type and share the integer and float readers, but bounds also accept calendar text and
 * decimals, which literals do not. Digits are gathered in a 128-bit magnitude that saturates
 * instead of wrapping, so a range check after reading is enough. The integer, date and float
 * readers report failure as false, and their callers turn that into an error carrying the path;
 * the value they write counts only after true.
 */
#include "plan/typed_bound.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "arrow/display_text.h"
#include "base/error.h"
#include "contract/contract_errors.h"
#include "text/decimal_double.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {

using arrow::DataType;
using arrow::TimeUnit;
using arrow::TypeId;
using u128 = unsigned __int128;

namespace {

constexpr u128 kI128Max = (u128{1} << 127) - 1;
constexpr u128 kSaturated = (u128{1} << 127) + 1;  // beyond every range we check

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

//! Appends one decimal digit to a magnitude that saturates at kSaturated.
void push_digit(u128& value, unsigned digit) {
  // The test comes before the multiplication, so the result cannot pass kSaturated or wrap. A
  // saturated value is itself above the threshold, so it stays saturated however many digits
  // follow.
  value = value > (kSaturated - digit) / 10 ? kSaturated : value * 10 + digit;
}

u128 read_digits(std::string_view digits) {
  u128 value = 0;
  for (char c : digits) push_digit(value, static_cast<unsigned>(c - '0'));
  return value;
}

EngineError invalid_bound(std::string_view text, const std::string& path, std::string_view reason) {
  return EngineError::contract(ErrorCode::ContractInvalidBound,
                               "Invalid bound `" + std::string(text) + "` at " + path + ": " + std::string(reason),
                               path);
}

EngineError invalid_timestamp(std::string_view text, const std::string& path, std::string_view reason) {
  return EngineError::contract(
      ErrorCode::ContractInvalidBound,
      "Invalid timestamp bound `" + std::string(text) + "` at " + path + ": " + std::string(reason), path);
}

EngineError unsupported_bound(const DataType& type, const std::string& path) {
  return EngineError::contract(ErrorCode::ContractTypeMismatch,
                               "Bounds are not supported for Arrow type `" + arrow::display_text(type) + "`", path);
}

//! The signed value of an integer text when it lies in [lo, hi].
bool signed_in_range(std::string_view text, int64_t lo, int64_t hi, int64_t& out) {
  bool negative = false;
  u128 magnitude = 0;
  if (!parse_integer_text(text, negative, magnitude)) return false;
  if (negative) {
    // `lo` is widened before it is negated because -INT64_MIN does not fit in int64_t. For Int8
    // the limit is 128, so `-128` passes and `-129` fails, while the positive branch stops at 127.
    if (magnitude > static_cast<u128>(-static_cast<__int128>(lo))) return false;
    out = static_cast<int64_t>(-static_cast<__int128>(magnitude));
  } else {
    if (magnitude > static_cast<u128>(hi)) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

//! The unsigned value of an integer text when it is at most `hi`; a `-` only before zero, and only when
//! `negative_zero` allows it.
bool unsigned_in_range(std::string_view text, uint64_t hi, uint64_t& out, bool negative_zero = false) {
  bool negative = false;
  u128 magnitude = 0;
  if (!parse_integer_text(text, negative, magnitude) || magnitude > hi) return false;
  // A text such as `-5` has a magnitude within range and is stopped only here. parse_typed_bound
  // asks for `-0` to be accepted; type_literal_operand keeps the default and refuses it.
  if (negative && !(negative_zero && magnitude == 0)) return false;
  out = static_cast<uint64_t>(magnitude);
  return true;
}

// Signed types use `lo` and `hi`, unsigned ones only `uhi`, so is_signed must be read before the
// limits.
struct IntegerDomain {
  bool is_signed;
  int64_t lo;
  int64_t hi;
  uint64_t uhi;
};

//! The range of an integer type, or nullptr for any other type.
const IntegerDomain* integer_domain(TypeId id) {
  // Static storage keeps the returned pointers valid after the call.
  static constexpr IntegerDomain kI8{true, INT8_MIN, INT8_MAX, 0}, kI16{true, INT16_MIN, INT16_MAX, 0},
      kI32{true, INT32_MIN, INT32_MAX, 0}, kI64{true, INT64_MIN, INT64_MAX, 0}, kU8{false, 0, 0, UINT8_MAX},
      kU16{false, 0, 0, UINT16_MAX}, kU32{false, 0, 0, UINT32_MAX}, kU64{false, 0, 0, UINT64_MAX};
  switch (id) {
    case TypeId::Int8: return &kI8;
    case TypeId::Int16: return &kI16;
    case TypeId::Int32: return &kI32;
    case TypeId::Int64: return &kI64;
    case TypeId::UInt8: return &kU8;
    case TypeId::UInt16: return &kU16;
    case TypeId::UInt32: return &kU32;
    case TypeId::UInt64: return &kU64;
    default: return nullptr;
  }
}

// 1900 is divisible by 100 but not by 400, so it is a common year; 2000 is a leap year.
bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, since it indexes the table unchecked.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

//! Days from 1970-01-01 to a proleptic Gregorian date (the civil-days algorithm, exact for every year).
int64_t days_from_civil(int64_t year, int month, int day) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last in its year.
  year -= month <= 2;
  // Division truncates toward zero, so negative years are shifted to round down. January of year
  // 0000 becomes year -1, which gives era -1 and year 399 within it.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  // The zero-based day within the March-based year: March 1 gives 2 / 5 + 0 = 0, and January 1
  // gives (153 * 10 + 2) / 5 + 0 = 306.
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, so era is 4, yoe 369, doy 306 and doe 134685 + 92 - 3 +
  // 306 = 135080. Then 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Both positions must already be known to hold digits; callers check with digits_at first.
int two_digits(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

bool digits_at(std::string_view text, size_t at, size_t count) {
  // A range running past the end is a plain mismatch, which lets callers probe fixed positions
  // without checking the length themselves.
  if (at + count > text.size()) return false;
  return all_digits(text.substr(at, count));
}

//! YYYY-MM-DD naming an existing day; the day count from 1970-01-01.
bool parse_date(std::string_view text, int64_t& days) {
  // The exact length is tested first, so the separator positions are within the text when they are
  // read.
  if (text.size() != 10 || !digits_at(text, 0, 4) || text[4] != '-' || !digits_at(text, 5, 2) || text[7] != '-' ||
      !digits_at(text, 8, 2)) {
    return false;
  }
  const int64_t year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + two_digits(text, 2);
  const int month = two_digits(text, 5);
  const int day = two_digits(text, 8);
  // The month is checked before days_in_month uses it as an index. 2023-02-29 is refused here and
  // 2024-02-29 is accepted.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  days = days_from_civil(year, month, day);
  return true;
}

//! An RFC 3339 date-time with an explicit offset: whole UTC seconds since the epoch and nanoseconds within the
//! second (only the first nine fraction digits count).
bool parse_rfc3339(std::string_view text, int64_t& seconds, int64_t& nanos) {
  int64_t days = 0;
  // Twenty characters is the shortest form, `YYYY-MM-DDTHH:MM:SSZ`. The check also makes the fixed
  // separator positions below readable.
  if (text.size() < 20 || !parse_date(text.substr(0, 10), days)) return false;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;
  if (!digits_at(text, 11, 2) || text[13] != ':' || !digits_at(text, 14, 2) || text[16] != ':' ||
      !digits_at(text, 17, 2)) {
    return false;
  }
  const int hour = two_digits(text, 11), minute = two_digits(text, 14), second = two_digits(text, 17);
  // NOTE: a leap second (:60) is refused: ticks have no place for it.
  if (hour > 23 || minute > 59 || second > 59) return false;
  size_t pos = 19;
  nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      // Digits after the ninth are consumed but leave `nanos` unchanged, which keeps it below one
      // second.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return false;
    // Short fractions are scaled up to nanoseconds: `.5` reads as 5 with one digit and is
    // multiplied by ten eight times, giving 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    // The first digits_at only proves that the text reaches pos + 2, so the length is tested again
    // before the colon is read.
    if (!digits_at(text, pos + 1, 2) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits_at(text, pos + 4, 2)) {
      return false;
    }
    const int off_hour = two_digits(text, pos + 1), off_minute = two_digits(text, pos + 4);
    if (off_hour > 23 || off_minute > 59) return false;
    offset = (off_hour * 3600 + off_minute * 60) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  // Trailing text after the offset makes the whole timestamp invalid.
  if (pos != text.size()) return false;
  // The offset is subtracted because local time east of UTC is ahead of it:
  // 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return true;
}

CompiledBound parse_timestamp_bound(std::string_view text, TimeUnit unit, const std::string& path) {
  int64_t ticks = 0;
  // Integer text is tried first and taken as ticks in the column's own unit, so `2024` means 2024
  // ticks and not a year.
  if (signed_in_range(text, INT64_MIN, INT64_MAX, ticks)) return {TimestampBound{unit, ticks}};
  int64_t seconds = 0, nanos = 0;
  if (!parse_rfc3339(text, seconds, nanos)) {
    throw invalid_timestamp(text, path, "expected integer ticks or an ISO-8601 timestamp with an explicit UTC offset");
  }
  // `multiplier` turns seconds into ticks and `divisor` turns nanoseconds into ticks. For
  // milliseconds, 1970-01-01T00:00:01.5Z gives 1 * 1000 + 500000000 / 1000000 = 1500.
  int64_t multiplier = 1, divisor = 1;
  switch (unit) {
    case TimeUnit::Second: multiplier = 1; divisor = 1000000000; break;
    case TimeUnit::Millisecond: multiplier = 1000; divisor = 1000000; break;
    case TimeUnit::Microsecond: multiplier = 1000000; divisor = 1000; break;
    case TimeUnit::Nanosecond: multiplier = 1000000000; divisor = 1; break;
  }
  // A half second fits a millisecond column but leaves a remainder in a second column, where it is
  // refused instead of rounded.
  if (nanos % divisor != 0) {
    throw invalid_timestamp(text, path, "fractional precision exceeds the Arrow timestamp unit; rounding is not allowed");
  }
  // Seconds are bounded by the four-digit year, so the 128-bit sum is exact; only the final range matters.
  const __int128 wide = static_cast<__int128>(seconds) * multiplier + nanos / divisor;
  // The range matters mainly for nanoseconds: int64_t covers about 292 years either side of 1970,
  // far less than four-digit years can name.
  if (wide < INT64_MIN || wide > INT64_MAX) {
    throw invalid_timestamp(text, path, "timestamp exceeds the signed Arrow tick range");
  }
  return {TimestampBound{unit, static_cast<int64_t>(wide)}};
}

bool is_white_space_at_edge(std::string_view text) {
  const Utf8Step first = decode_utf8(text, 0);
  if (first.length > 0 && is_white_space(first.code_point)) return true;
  // `text` must not be empty, or this subtraction wraps; parse_decimal_bound tests for that first.
  // The loop then steps back over UTF-8 continuation bytes to the start of the last character.
  size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const Utf8Step last = decode_utf8(text, start);
  return last.length > 0 && is_white_space(last.code_point);
}

CompiledBound parse_decimal_bound(std::string_view text, int precision, int8_t scale, const std::string& path) {
  auto fail = [&](std::string_view reason) { return invalid_decimal_bound_error(text, path, reason); };
  // The order matters: the empty test protects the edge check. Exponents are refused here, so
  // `1e3` is no decimal bound even though the float grammar takes it.
  if (text.empty() || is_white_space_at_edge(text) || text.find_first_of("eE") != std::string_view::npos) {
    throw fail("expected a plain base-10 decimal");
  }
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
    if (body.empty()) throw fail("missing decimal digits");
  }
  // Only the first point splits the text. A second one ends up in the fraction and fails
  // all_digits. `5.` is accepted with an empty fraction, while `.5` is refused for lack of an
  // integer part.
  const size_t point = body.find('.');
  std::string_view integer_part = body.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : body.substr(point + 1);
  if (integer_part.empty() || !all_digits(integer_part) || !all_digits(fraction)) {
    throw fail("expected digits with at most one decimal point");
  }
  u128 magnitude = 0;
  if (scale >= 0) {
    const size_t keep = static_cast<size_t>(scale);
    // Excess fraction digits are tolerated only when they are zeros: at scale 2, `1.500` is
    // accepted and `1.505` is refused.
    if (fraction.size() > keep && fraction.substr(keep).find_first_not_of('0') != std::string_view::npos) {
      throw fail("fractional digits exceed the Arrow scale");
    }
    if (fraction.size() > keep) fraction = fraction.substr(0, keep);
    magnitude = read_digits(integer_part);
    for (char c : fraction) push_digit(magnitude, static_cast<unsigned>(c - '0'));
    // Pads to the full scale, so at scale 2 `1.5` goes from 15 to 150. Zero needs no padding, and
    // the loop skips it.
    for (size_t i = fraction.size(); i < keep && magnitude != 0; ++i) push_digit(magnitude, 0);
    if (magnitude > kI128Max) throw fail("decimal magnitude exceeds i128");
  } else {
    if (fraction.find_first_not_of('0') != std::string_view::npos) {
      throw fail("negative-scale decimals cannot contain a fractional value");
    }
    magnitude = read_digits(integer_part);
    if (magnitude > kI128Max) throw fail("decimal magnitude exceeds i128");
    // 10^38 fits in 128 bits but 10^39 does not, so this check has to precede the loop that builds
    // the divisor.
    if (-static_cast<int>(scale) >= 39) throw fail("decimal scale is too large");
    u128 divisor = 1;
    for (int i = 0; i < -static_cast<int>(scale); ++i) divisor *= 10;
    // With a negative scale the stored value counts multiples of a power of ten. At scale -2,
    // `1200` is stored as 12 and `1250` is refused.
    if (magnitude % divisor != 0) throw fail("value is not aligned to the negative Arrow scale");
    magnitude /= divisor;
  }
  // The magnitude is at most kI128Max on both branches, so the cast and the negation cannot
  // overflow.
  const __int128 value = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  // Precision is checked on the stored integer, so padding counts: at scale 2, `1.5` needs three
  // digits.
  if (decimal_digit_count(value) > precision) throw fail("value exceeds the Arrow decimal precision");
  return {DecimalBound{scale, value}};
}

// Only `text` is folded to lower case, and only for ASCII letters, so `word` must be given in
// lower case.
bool is_word(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

//! The float grammar; on a match `special` is 0 for a numeral, 1 for an infinity, 2 for NaN.
bool float_grammar(std::string_view text, bool& negative, int& special) {
  negative = false;
  special = 0;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (is_word(body, "inf") || is_word(body, "infinity")) {
    special = 1;
    return true;
  }
  if (is_word(body, "nan")) {
    special = 2;
    return true;
  }
  size_t pos = 0, digits = 0;
  while (pos < body.size() && is_digit(body[pos])) ++pos, ++digits;
  if (pos < body.size() && body[pos] == '.') {
    ++pos;
    while (pos < body.size() && is_digit(body[pos])) ++pos, ++digits;
  }
  // Digits on both sides of the point are counted together, so `5.` and `.5` pass but a lone `.`
  // does not.
  if (digits == 0) return false;
  if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
    size_t exponent_digits = 0;
    while (pos < body.size() && is_digit(body[pos])) ++pos, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return pos == body.size();
}

template <class T>
bool parse_float_as(std::string_view text, T& out, std::optional<T> (*parse)(std::string_view)) {
  bool negative = false;
  int special = 0;
  // The grammar is checked before `parse` runs, so the accepted spellings are decided here and not
  // by the number parser.
  if (!float_grammar(text, negative, special)) return false;
  if (special == 1) {
    out = negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    return true;
  }
  if (special == 2) {
    out = std::numeric_limits<T>::quiet_NaN();
    return true;
  }
  // `parse` receives the whole text with its sign, so `negative` is needed only for infinities. A
  // NaN drops its sign.
  std::optional<T> value = parse(text);
  if (!value) return false;
  out = *value;
  return true;
}

//! A finite double rounded to the nearest float as IEEE 754 does it: values from FLT_MAX + half an ulp on
//! round to infinity. (A plain cast of an out-of-range double is undefined.)
float round_to_float(double value) {
  // The spacing of floats just below FLT_MAX is 2^104, so half of it is 2^103. The exact midpoint
  // belongs to infinity under ties-to-even, hence `>=` in the test below.
  constexpr double kFloatOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  const double magnitude = std::fabs(value);
  if (magnitude >= kFloatOverflow) return value < 0 ? -std::numeric_limits<float>::infinity()
                                                    : std::numeric_limits<float>::infinity();
  // Values between FLT_MAX and the midpoint round down to FLT_MAX. They are handled apart because
  // they are still outside float's range for a cast.
  if (magnitude > FLT_MAX) return value < 0 ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(value);
}

EngineError literal_error(const DataType& type, const std::string& path) {
  return EngineError::contract(ErrorCode::ContractTypeMismatch,
                               "Literal is not representable as Arrow type `" + arrow::display_text(type) + "`", path);
}

}  // namespace

bool parse_integer_text(std::string_view text, bool& negative, u128& magnitude) {
  negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !all_digits(digits)) return false;
  // The magnitude may come back saturated while the result is still true, so callers must apply
  // their own range check.
  magnitude = read_digits(digits);
  return true;
}

bool parse_float_text(std::string_view text, double& out) { return parse_float_as<double>(text, out, parse_decimal_double); }

bool parse_float_text(std::string_view text, float& out) { return parse_float_as<float>(text, out, parse_decimal_float); }

template <class T>
bool parse_float_bound_as(std::string_view text, T& out) {
  bool negative = false;
  u128 magnitude = 0;
  // A zero written as an integer, such as `-0` or `000`, becomes positive zero here. Literals
  // bypass this step, because type_literal_operand calls parse_float_text directly.
  if (parse_integer_text(text, negative, magnitude) && magnitude == 0) {
    out = 0;
    return true;
  }
  return parse_float_text(text, out);
}

bool parse_float_bound_text(std::string_view text, double& out) { return parse_float_bound_as(text, out); }

bool parse_float_bound_text(std::string_view text, float& out) { return parse_float_bound_as(text, out); }

int decimal_digit_count(__int128 value) {
  // Negating in unsigned arithmetic also works for the smallest __int128, whose magnitude has no
  // signed counterpart. Zero counts as one digit.
  u128 magnitude = value < 0 ? u128{0} - static_cast<u128>(value) : static_cast<u128>(value);
  int digits = 1;
  while (magnitude >= 10) {
    magnitude /= 10;
    ++digits;
  }
  return digits;
}

CompiledBound parse_typed_bound(std::string_view text, const DataType& type, const std::string& path) {
  if (const IntegerDomain* domain = integer_domain(type.id)) {
    const std::string reason = std::string("expected an integer in the ") + arrow::type_word(type.id) + " domain";
    if (domain->is_signed) {
      int64_t value = 0;
      if (!signed_in_range(text, domain->lo, domain->hi, value)) throw invalid_bound(text, path, reason);
      return {value};
    }
    uint64_t value = 0;
    // -0 is the value zero, as it is for every other numeric type.
    if (!unsigned_in_range(text, domain->uhi, value, true)) throw invalid_bound(text, path, reason);
    return {value};
  }
  switch (type.id) {
    case TypeId::Float32: {
      float value = 0;
      // The text is parsed directly as a float, so the value is rounded once. Infinity and NaN
      // pass the grammar and are then refused by the isfinite check, with an error of their own.
      if (!parse_float_bound_text(text, value)) throw invalid_bound(text, path, "expected a finite 32-bit float");
      if (!std::isfinite(value)) throw nonfinite_bound_error(text, path);
      return {value};
    }
    case TypeId::Float64: {
      double value = 0;
      if (!parse_float_bound_text(text, value)) throw invalid_bound(text, path, "expected a finite 64-bit float");
      if (!std::isfinite(value)) throw nonfinite_bound_error(text, path);
      return {value};
    }
    case TypeId::Date32:
    case TypeId::Date64: {
      const bool is_date32 = type.id == TypeId::Date32;
      int64_t value = 0;
      // A plain integer is taken in the type's stored unit, days for Date32 and milliseconds for
      // Date64, before calendar text is tried.
      if (signed_in_range(text, is_date32 ? INT32_MIN : INT64_MIN, is_date32 ? INT32_MAX : INT64_MAX, value)) {
        return {value};
      }
      int64_t days = 0;
      if (!parse_date(text, days)) {
        throw invalid_bound(text, path,
                            is_date32 ? "expected `YYYY-MM-DD` or a day count in the Date32 domain"
                                      : "expected `YYYY-MM-DD` or a millisecond count in the Date64 domain");
      }
      // 1970-01-02 becomes 1 for Date32 and 86400000 for Date64. Four-digit years keep both
      // results well within their ranges.
      return {is_date32 ? days : days * 86400000};
    }
    case TypeId::Timestamp: return parse_timestamp_bound(text, type.time_unit, path);
    case TypeId::Decimal128:
      // The scale is narrowed to int8_t on the next line, so one that would not fit is reported as
      // an unsupported type.
      if (type.scale < -128 || type.scale > 127) break;
      return parse_decimal_bound(text, type.precision, static_cast<int8_t>(type.scale), path);
    default: break;
  }
  throw unsupported_bound(type, path);
}

int compare_bounds(const CompiledBound& a, const CompiledBound& b) {
  auto order = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  return std::visit(
      [&](const auto& left) -> int {
        using T = std::decay_t<decltype(left)>;
        // Both bounds must hold the same alternative, or std::get throws. Timestamp units and
        // decimal scales are not compared, only raw ticks and unscaled values, so the order is
        // meaningful just for bounds of one column type.
        const T& right = std::get<T>(b.value);
        if constexpr (std::is_same_v<T, DecimalBound>) {
          return order(left.value, right.value);
        } else if constexpr (std::is_same_v<T, TimestampBound>) {
          return order(left.ticks, right.ticks);
        } else {
          return order(left, right);
        }
      },
      a.value);
}

CompiledLiteral type_literal_operand(const JsonValue& literal, const DataType& type, const std::string& path) {
  // The JSON kind must match the type, with no coercion: the string `"1"` is refused for an
  // integer column and the number 1 for a Boolean one.
  if (type.id == TypeId::Boolean) {
    if (!literal.is_bool()) throw literal_error(type, path);
    return {literal.as_bool()};
  }
  if (type.id == TypeId::Utf8 || type.id == TypeId::LargeUtf8 || type.id == TypeId::Utf8View) {
    if (!literal.is_string()) throw literal_error(type, path);
    return {std::string(literal.as_string())};
  }
  if (!literal.is_number()) throw literal_error(type, path);
  // Integers are read from the number's text and not through a double, so large 64-bit values stay
  // exact. It also means that `1.0` and `1e3` are refused for integer columns.
  const std::string_view text = literal.number_text();
  if (const IntegerDomain* domain = integer_domain(type.id)) {
    if (domain->is_signed) {
      int64_t value = 0;
      if (!signed_in_range(text, domain->lo, domain->hi, value)) throw literal_error(type, path);
      return {value};
    }
    uint64_t value = 0;
    if (!unsigned_in_range(text, domain->uhi, value)) throw literal_error(type, path);
    return {value};
  }
  switch (type.id) {
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Timestamp: {
      const bool is_date32 = type.id == TypeId::Date32;
      int64_t value = 0;
      // Temporal literals are stored counts only. Calendar strings were already refused by the
      // is_number check above.
      if (!signed_in_range(text, is_date32 ? INT32_MIN : INT64_MIN, is_date32 ? INT32_MAX : INT64_MAX, value)) {
        throw literal_error(type, path);
      }
      return {value};
    }
    case TypeId::Float32:
    case TypeId::Float64: {
      // A literal is read as a double first and only then narrowed: rounded twice, unlike a bound.
      double value = 0;
      if (!parse_float_text(text, value) || !std::isfinite(value)) throw literal_error(type, path);
      if (type.id == TypeId::Float64) return {value};
      const float narrow = round_to_float(value);
      // A finite double can still round to infinity as a float: 1e39 is refused for Float32 and
      // accepted for Float64.
      if (!std::isfinite(narrow)) throw literal_error(type, path);
      // Widening back to double is exact, so Float32 and Float64 literals are both handed on as
      // double.
      return {static_cast<double>(narrow)};
    }
    // Decimal columns end up here too, so they can be compared with another column but not with a
    // literal.
    default: throw literal_error(type, path);
  }
}

}  // namespace qv
