/*
 * Turns one slot of an Arrow array into display text. The ValueDisplay constructor resolves a data
 * type once into a kind, its parameters (unit, scale, width, zone) and a child display per nested
 * type, and append() then switches on that kind for a row and writes to the end of the caller's
 * string. Nested values go through append_nested_item(), which writes "null" for an invalid slot
 * and otherwise recurses into the matching child. append() itself does not look at the validity of
 * its own row, so a caller has to test that first. Values the calendar, the day or the decimal
 * scale cannot show become text starting with "ERROR: ", while an unknown time zone name is thrown
 * as an EngineError.
 */
#include "arrow/value_display.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>

#include <date/date.h>
#include <date/tz.h>

#include "arrow/binary_array.h"
#include "arrow/nested_array.h"
#include "arrow/primitive_array.h"
#include "base/error.h"
#include "text/short_double.h"

namespace qv::arrow {

// Kinds follow what append() has to do, not the type ids one for one: Interval splits into three
// kinds by its unit, and the text and binary kinds carry the layout that picks the array accessor.
// Text kinds copy their bytes out while binary kinds write them as hex.
enum class ValueDisplay::Kind : uint8_t {
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Text32,
  Text64,
  TextView,
  Binary32,
  Binary64,
  BinaryView,
  Date32,
  Date64,
  Timestamp,
  Time32,
  Time64,
  Duration,
  IntervalYearMonth,
  IntervalDayTime,
  IntervalMonthDayNano,
  Float16,
  FixedSizeBinary,
  Decimal32,
  Decimal64,
  Decimal128,
  Decimal256,
  List,
  LargeList,
  ListView,
  LargeListView,
  FixedSizeList,
  Struct,
  Map,
  Union,
  Dictionary,
  RunEndEncoded,
  Null,
};

// A timestamp's zone: a fixed offset, a zone of the system database, or the reason the name was refused.
struct ValueDisplay::Zone {
  // Seconds to add to UTC to get local time. It stays 0 when `named` is set, because the offset
  // then depends on the instant and is looked up for each value.
  int64_t fixed_offset = 0;
  const date::time_zone* named = nullptr;
  // Set when the name could not be resolved. The constructor keeps the reason here and append()
  // throws it, so building a display for such a column still succeeds.
  std::optional<std::string> failure;
};

namespace {


constexpr int64_t kSecondsPerDay = 86400;

// Division rounding toward negative infinity, where C++ rounds toward zero. Times before 1970 need
// it: second -1 gives day -1 (1969-12-31), while plain -1 / 86400 would give day 0. The quotient
// is lowered only when there is a remainder and the signs differ, so exact multiples stay
// untouched.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The days (since 1970-01-01) of the first and last day the display can show: years -32767 to 32767.
const int64_t kFirstDay = date::sys_days(date::year::min() / 1 / 1).time_since_epoch().count();
const int64_t kLastDay = date::sys_days(date::year::max() / 12 / 31).time_since_epoch().count();

void append_int(std::string& out, int64_t value) {
  char buffer[24];
  // The longest 64-bit integers take 20 characters, so 24 are enough and the error code needs no
  // test. to_chars writes no terminator, which is why the length comes from result.ptr.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_uint(std::string& out, uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Requires value below 100, since a larger one would give a first character that is not a digit.
// Callers pass hours, minutes, seconds, months and days.
void append_two(std::string& out, unsigned value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// `width` is a minimum: shorter numbers get leading zeros and longer ones are written in full.
// With width 4, 87 becomes "0087".
void append_padded(std::string& out, uint64_t value, int width) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  for (int pad = width - static_cast<int>(result.ptr - buffer); pad > 0; --pad) out.push_back('0');
  out.append(buffer, result.ptr);
}

// "ERROR: " and the reason, for a value outside the calendar's range.
void append_out_of_range(std::string& out, const char* what, int64_t value) {
  out += "ERROR: ";
  out += what;
  out += " value ";
  append_int(out, value);
  out += " is outside the displayable years -32767 to 32767";
}

// Has to hold before append_date() is called, which narrows the day to int and builds a calendar
// date from it.
bool day_in_range(int64_t day) { return day >= kFirstDay && day <= kLastDay; }

// YYYY-MM-DD of a day in range.
void append_date(std::string& out, int64_t day) {
  const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(day)}}};
  const int year = static_cast<int>(ymd.year());
  // Years outside 0 to 9999 carry a sign, so a longer year cannot be mistaken for a four-digit
  // one: -5 is written "-0005", 987 is "0987" and 12345 is "+12345".
  if (year < 0) {
    out.push_back('-');
    append_padded(out, static_cast<uint64_t>(-static_cast<int64_t>(year)), 4);
  } else if (year > 9999) {
    out.push_back('+');
    append_uint(out, static_cast<uint64_t>(year));
  } else {
    append_padded(out, static_cast<uint64_t>(year), 4);
  }
  out.push_back('-');
  append_two(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  append_two(out, static_cast<unsigned>(ymd.day()));
}

// ".fff", ".ffffff" or ".fffffffff" of a fraction given in nanoseconds; nothing for zero.
void append_fraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  out.push_back('.');
  // Picks the shortest of three fixed widths that loses nothing. 120000000 ns gives ".120",
  // 1500000 ns gives ".001500" and 1500 ns gives ".000001500"; zeros at the end of a group stay.
  if (nanos % 1000000 == 0) {
    append_padded(out, static_cast<uint64_t>(nanos / 1000000), 3);
  } else if (nanos % 1000 == 0) {
    append_padded(out, static_cast<uint64_t>(nanos / 1000), 6);
  } else {
    append_padded(out, static_cast<uint64_t>(nanos), 9);
  }
}

// +HH:MM (with :SS when the offset has seconds, as old local mean times do), or Z for zero.
void append_offset(std::string& out, int64_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is written once and the parts are taken from the magnitude, so that division and
  // remainder do not produce negative parts. 19800 gives "+05:30" and -1172 gives "-00:19:32".
  out.push_back(offset < 0 ? '-' : '+');
  const uint64_t magnitude = static_cast<uint64_t>(offset < 0 ? -offset : offset);
  append_two(out, static_cast<unsigned>(magnitude / 3600));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(magnitude / 60 % 60));
  if (magnitude % 60 != 0) {
    out.push_back(':');
    append_two(out, static_cast<unsigned>(magnitude % 60));
  }
}

// Each result divides 1000000000 evenly, so 1000000000 / per_second is an exact factor from ticks
// to nanoseconds in the callers.
int64_t ticks_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 1;
    case TimeUnit::Millisecond: return 1000;
    case TimeUnit::Microsecond: return 1000000;
    case TimeUnit::Nanosecond: return 1000000000;
  }
  return 1;
}

// A fixed offset written as +HH:MM, +HHMM or +HH (or with "-"), in seconds; nothing for any other text.
std::optional<int64_t> parse_fixed_offset(std::string_view text) {
  if (text.size() < 3 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  // Reads two digits at a position, or gives -1 when they are not both there. The length test
  // comes first in the condition, so the characters are not read past the end of the text.
  auto two = [&](size_t at) -> int {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') {
      return -1;
    }
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
  };
  const int hours = two(1);
  int minutes = 0;
  // The length selects the form: "+05" has 3 characters, "+0530" has 5 and "+05:30" has 6. Text
  // such as "+5:30" also has 5 characters but fails in two(1), because ':' is not a digit.
  if (text.size() == 3) {
    minutes = 0;
  } else if (text.size() == 6 && text[3] == ':') {
    minutes = two(4);
  } else if (text.size() == 5) {
    minutes = two(3);
  } else {
    return std::nullopt;
  }
  // Catches the -1 of two() as well as hours and minutes beyond a clock's range. The constructor
  // takes an empty result as a sign to look the text up as a zone name.
  if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return std::nullopt;
  const int64_t seconds = hours * 3600 + minutes * 60;
  return text[0] == '-' ? -seconds : seconds;
}

void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The bytes are read as unsigned char because a negative char would make byte >> 4 a negative
  // index into kHex.
  for (unsigned char byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
}

// The unscaled digits of a decimal of any width (little-endian two's-complement words, most significant last),
// written into the end of `buffer`; 78 digits hold the largest 256-bit magnitude.
std::string_view decimal_digits(const uint64_t* words, size_t count, bool& negative, char (&buffer)[80]) {
  uint64_t magnitude[4];
  // The sign is the top bit of the most significant word, so `count` must be at least 1 and
  // narrower values must be sign-extended to 64 bits first.
  negative = (words[count - 1] >> 63) != 0;
  // Negation by inverting the words and adding one, with the carry moving up. For a 128-bit -2^64
  // the words are {0, all ones}: the low word inverts to all ones, and adding 1 wraps it to 0 with
  // carry 1; the high word inverts to 0 and takes the carry, giving {0, 1}, which is 2^64. The
  // smallest value works too, since its magnitude fits the unsigned words.
  uint64_t carry = 1;
  for (size_t k = 0; k < count; ++k) {
    magnitude[k] = negative ? ~words[k] + carry : words[k];
    carry = negative && carry != 0 && magnitude[k] == 0 ? 1 : 0;
  }
  // Repeated division of the magnitude by 10^19, one 19-digit group at a time, least significant first.
  constexpr uint64_t kGroup = 10000000000000000000ull;
  char* const end = buffer + sizeof buffer;
  char* p = end;
  // Number of words still in use; dropping high zero words shortens the divisions and ends the
  // loop when the quotient reaches zero.
  size_t used = count;
  while (used > 0 && magnitude[used - 1] == 0) --used;
  // A do-while, so that zero, which starts with no words in use, still runs once and writes its
  // single "0".
  do {
    unsigned __int128 remainder = 0;
    for (size_t k = used; k-- > 0;) {
      // The remainder is below 10^19, so each partial quotient fits 64 bits and the narrowing cast
      // below loses nothing.
      const unsigned __int128 part = (remainder << 64) | magnitude[k];
      magnitude[k] = static_cast<uint64_t>(part / kGroup);
      remainder = part % kGroup;
    }
    while (used > 0 && magnitude[used - 1] == 0) --used;
    auto group = static_cast<uint64_t>(remainder);
    // A group below the most significant one keeps its leading zeros.
    for (int digit = 0; digit < 19 && (used > 0 || group != 0 || digit == 0); ++digit) {
      *--p = static_cast<char>('0' + group % 10);
      group /= 10;
    }
  } while (used > 0);
  // Points into the caller's buffer, so the digits are usable only as long as that buffer is.
  return std::string_view(p, static_cast<size_t>(end - p));
}

// The columnar library formats no decimal whose scale lies outside the type's precision range (-38..38 for
// Decimal128; -9..9, -18..18 and -76..76 for the 32-, 64- and 256-bit forms); such a value shows as "ERROR: ",
// its unscaled digits and the reason, so that its text stays short whatever the scale.
void append_decimal(std::string& out, const char* type_name, int32_t max_scale, const uint64_t* words,
                    size_t count, int32_t scale) {
  bool negative = false;
  char buffer[80];
  const std::string_view digits = decimal_digits(words, count, negative, buffer);
  // Also bounds the zeros added below: without this test a scale far from zero would append that
  // many characters.
  if (scale < -max_scale || scale > max_scale) {
    out += "ERROR: ";
    out += type_name;
    out += " value ";
    if (negative) out.push_back('-');
    out += digits;
    out += " with scale ";
    append_int(out, scale);
    out += " is outside the displayable scales -";
    append_int(out, max_scale);
    out += " to ";
    append_int(out, max_scale);
    return;
  }
  if (negative) out.push_back('-');
  // A scale of zero or less means a whole number with -scale zeros after its digits: 7 with scale
  // -2 is "700". Zero stays "0" and does not become "000".
  if (scale <= 0) {
    out += digits;
    if (digits != "0") out.append(static_cast<size_t>(-static_cast<int64_t>(scale)), '0');
    return;
  }
  const size_t fraction = static_cast<size_t>(scale);
  // With no digits left for the whole part, a "0" is put before the point and the gap is filled
  // with zeros: digits "5" with scale 2 give "0.05". Longer digits are split further down, so
  // "12345" with scale 2 gives "123.45".
  if (digits.size() <= fraction) {
    out += "0.";
    out.append(fraction - digits.size(), '0');
    out += digits;
    return;
  }
  out.append(digits, 0, digits.size() - fraction);
  out.push_back('.');
  out.append(digits, digits.size() - fraction, fraction);
}

// A 32- or 64-bit decimal widened to one 64-bit word, sign included.
void append_narrow_decimal(std::string& out, const char* type_name, int32_t max_scale, int64_t value, int32_t scale) {
  // The int64_t parameter has already extended the sign of a 32-bit value, so bit 63, where
  // decimal_digits() looks for it, is right for both widths.
  const uint64_t word = static_cast<uint64_t>(value);
  append_decimal(out, type_name, max_scale, &word, 1, scale);
}

// The exact value of a half-precision float, for the double display (every half is a double).
double half_to_double(uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1F;
  const int mantissa = bits & 0x3FF;
  double magnitude;
  if (exponent == 0x1F) {
    magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else if (exponent == 0) {
    // Subnormal halves and zero: no implicit leading bit, and a unit of 2^-24.
    magnitude = std::ldexp(static_cast<double>(mantissa), -24);
  } else {
    // Normal halves get their implicit bit (0x400) back. As the mantissa is then an integer scaled
    // by 2^10, the bias of 15 becomes 25: bits 0x3C00 have exponent 15 and mantissa 0, giving 1024
    // * 2^-10 = 1.
    magnitude = std::ldexp(static_cast<double>(mantissa | 0x400), exponent - 25);
  }
  return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

// hh:mm:ss and the fraction (as for timestamps) of a time of day; "ERROR: " for a value outside the day.
void append_time_of_day(std::string& out, const char* type_name, int64_t value, int64_t per_second) {
  const int64_t seconds = floor_div(value, per_second);
  // The end of the day is exclusive, so 24:00:00 is refused. After this test the value is not
  // negative, and the plain remainders below are right.
  if (value < 0 || seconds >= kSecondsPerDay) {
    out += "ERROR: ";
    out += type_name;
    out += " value ";
    append_int(out, value);
    out += " is outside the 24 hours of a day";
    return;
  }
  append_two(out, static_cast<unsigned>(seconds / 3600));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(seconds / 60 % 60));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(seconds % 60));
  // Scales the leftover ticks to nanoseconds. 3723004 ms has 4 ticks left, which become 4000000
  // ns, so the text is "01:02:03.004".
  append_fraction(out, (value % per_second) * (1000000000 / per_second));
}

// An integer of the given type read at slot `index` of a buffer: dictionary indices and run ends.
int64_t integer_at(const uint8_t* buffer, TypeId id, int64_t index) {
  // `index` is a slot in the raw buffer, so callers add the array's offset themselves. Wider
  // values are copied with memcpy because the buffer need not be aligned for them.
  switch (id) {
    case TypeId::Int8: return static_cast<int8_t>(buffer[index]);
    case TypeId::UInt8: return buffer[index];
    case TypeId::Int16: { int16_t v; std::memcpy(&v, buffer + index * 2, 2); return v; }
    case TypeId::UInt16: { uint16_t v; std::memcpy(&v, buffer + index * 2, 2); return v; }
    case TypeId::Int32: { int32_t v; std::memcpy(&v, buffer + index * 4, 4); return v; }
    case TypeId::UInt32: { uint32_t v; std::memcpy(&v, buffer + index * 4, 4); return v; }
    default: { int64_t v; std::memcpy(&v, buffer + index * 8, 8); return v; }
  }
}

// Reads a fixed-width value from buffer 1, the data buffer that follows the validity bitmap. It
// adds the array's offset itself, so `row` counts from the start of the array view; nothing checks
// the row's bounds or validity.
template <class T>
T fixed_value(const ArrayView& array, int64_t row) {
  T value;
  std::memcpy(&value, array.buffer<uint8_t>(1) + (array.offset() + row) * static_cast<int64_t>(sizeof(T)),
              sizeof value);
  return value;
}

}  // namespace

ValueDisplay::ValueDisplay(const DataType& type) : kind_(Kind::Null) {
  switch (type.id) {
    case TypeId::Boolean: kind_ = Kind::Boolean; break;
    case TypeId::Int8: kind_ = Kind::Int8; break;
    case TypeId::Int16: kind_ = Kind::Int16; break;
    case TypeId::Int32: kind_ = Kind::Int32; break;
    case TypeId::Int64: kind_ = Kind::Int64; break;
    case TypeId::UInt8: kind_ = Kind::UInt8; break;
    case TypeId::UInt16: kind_ = Kind::UInt16; break;
    case TypeId::UInt32: kind_ = Kind::UInt32; break;
    case TypeId::UInt64: kind_ = Kind::UInt64; break;
    case TypeId::Float32: kind_ = Kind::Float32; break;
    case TypeId::Float64: kind_ = Kind::Float64; break;
    case TypeId::Utf8: kind_ = Kind::Text32; break;
    case TypeId::LargeUtf8: kind_ = Kind::Text64; break;
    case TypeId::Utf8View: kind_ = Kind::TextView; break;
    case TypeId::Binary: kind_ = Kind::Binary32; break;
    case TypeId::LargeBinary: kind_ = Kind::Binary64; break;
    case TypeId::BinaryView: kind_ = Kind::BinaryView; break;
    case TypeId::Date32: kind_ = Kind::Date32; break;
    case TypeId::Date64: kind_ = Kind::Date64; break;
    case TypeId::Null: kind_ = Kind::Null; break;
    case TypeId::Float16: kind_ = Kind::Float16; break;
    case TypeId::FixedSizeBinary:
      kind_ = Kind::FixedSizeBinary;
      width_ = type.width;
      break;
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
      kind_ = type.id == TypeId::Time32 ? Kind::Time32 : type.id == TypeId::Time64 ? Kind::Time64 : Kind::Duration;
      unit_ = type.time_unit;
      break;
    case TypeId::Interval:
      kind_ = type.interval_unit == IntervalUnit::YearMonth ? Kind::IntervalYearMonth
              : type.interval_unit == IntervalUnit::DayTime ? Kind::IntervalDayTime
                                                            : Kind::IntervalMonthDayNano;
      break;
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      kind_ = type.id == TypeId::Decimal32   ? Kind::Decimal32
              : type.id == TypeId::Decimal64 ? Kind::Decimal64
              : type.id == TypeId::Decimal128 ? Kind::Decimal128
                                              : Kind::Decimal256;
      scale_ = type.scale;
      break;
    case TypeId::Timestamp: {
      kind_ = Kind::Timestamp;
      unit_ = type.time_unit;
      // Without a zone, zone_ stays empty and timestamps are shown with no suffix, which sets them
      // apart from UTC ones ending in "Z".
      if (!type.timezone) break;
      auto zone = std::make_shared<Zone>();
      const std::string& name = *type.timezone;
      if (std::optional<int64_t> offset = parse_fixed_offset(name)) {
        zone->fixed_offset = *offset;
      } else {
        // Text that is not a fixed offset is looked up as a zone name. locate_zone throws for an
        // unknown one, and the message is stored for append().
        try {
          zone->named = date::locate_zone(name);
        } catch (const std::exception&) {
          zone->failure = "display value: unknown time zone `" + name + "`";
        }
      }
      zone_ = std::move(zone);
      break;
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::FixedSizeList:
    case TypeId::Map:
      kind_ = type.id == TypeId::List            ? Kind::List
              : type.id == TypeId::LargeList     ? Kind::LargeList
              : type.id == TypeId::ListView      ? Kind::ListView
              : type.id == TypeId::LargeListView ? Kind::LargeListView
              : type.id == TypeId::Map           ? Kind::Map
                                                 : Kind::FixedSizeList;
      if (type.id == TypeId::Map) {
        // A map has one child, a struct of key and value. The struct level is skipped, leaving the
        // key display at children_[0] and the value display at children_[1], the positions
        // append() uses.
        const DataType& entries = type.children.at(0).type;
        children_.emplace_back(entries.children.at(0).type);
        children_.emplace_back(entries.children.at(1).type);
      } else {
        children_.emplace_back(type.children.at(0).type);
      }
      break;
    case TypeId::Struct:
      kind_ = Kind::Struct;
      // names_ and children_ grow together, so index k refers to the same member in both.
      for (const Field& member : type.children) {
        children_.emplace_back(member.type);
        names_.push_back(member.name);
      }
      break;
    case TypeId::Union:
      kind_ = Kind::Union;
      // Maps a type id (0 to 127) to a child position, with -1 for ids the type does not declare.
      // With type ids {5, 7}, entry 5 is 0 and entry 7 is 1. append() uses the entry as an index
      // without testing it, so slots must hold declared ids.
      union_child_.assign(128, -1);
      for (size_t child_idx = 0; child_idx < type.children.size(); ++child_idx) {
        children_.emplace_back(type.children[child_idx].type);
        if (child_idx < type.union_type_ids.size() && type.union_type_ids[child_idx] >= 0) {
          union_child_[static_cast<size_t>(type.union_type_ids[child_idx])] = static_cast<int8_t>(child_idx);
        }
      }
      dense_ = type.union_mode == UnionMode::Dense;
      break;
    case TypeId::Dictionary:
      kind_ = Kind::Dictionary;
      // Shared by two kinds: here it is the type of the dictionary indices, and for run-end
      // encoding the type of the run ends. In both cases integer_at() uses it to choose the width.
      index_type_ = type.index_type;
      children_.emplace_back(*type.dictionary);
      break;
    case TypeId::RunEndEncoded:
      kind_ = Kind::RunEndEncoded;
      index_type_ = type.children.at(0).type.id;
      children_.emplace_back(type.children.at(1).type);
      break;
  }
}

// `array` is the child array holding the value, `row` a position in that array, and `child` the
// entry of children_ built for its type. The validity test has to come before append(), which
// would format whatever bytes lie under a null.
void ValueDisplay::append_nested_item(std::string& out, const ArrayView& array, int64_t row, size_t child) const {
  if (!array.is_valid_unchecked(row)) {
    out += "null";
    return;
  }
  children_[child].append(out, array, row);
}

void ValueDisplay::append(std::string& out, const ArrayView& array, int64_t row) const {
  switch (kind_) {
    case Kind::Boolean:
      out += BooleanArray(array).value_unchecked(row) ? "true" : "false";
      return;
    case Kind::Int8: append_int(out, fixed_value<int8_t>(array, row)); return;
    case Kind::Int16: append_int(out, fixed_value<int16_t>(array, row)); return;
    case Kind::Int32: append_int(out, fixed_value<int32_t>(array, row)); return;
    case Kind::Int64: append_int(out, fixed_value<int64_t>(array, row)); return;
    case Kind::UInt8: append_uint(out, fixed_value<uint8_t>(array, row)); return;
    case Kind::UInt16: append_uint(out, fixed_value<uint16_t>(array, row)); return;
    case Kind::UInt32: append_uint(out, fixed_value<uint32_t>(array, row)); return;
    case Kind::UInt64: append_uint(out, fixed_value<uint64_t>(array, row)); return;
    case Kind::Float32: out += short_float(fixed_value<float>(array, row)); return;
    case Kind::Float64: out += short_double(fixed_value<double>(array, row)); return;
    // Text is copied without quotes or escapes, also inside lists, maps and structs.
    case Kind::Text32: out += BinaryArray(array).value_unchecked(row); return;
    case Kind::Text64: out += LargeBinaryArray(array).value_unchecked(row); return;
    case Kind::TextView: out += BinaryViewArray(array).value_unchecked(row); return;
    case Kind::Binary32: append_hex(out, BinaryArray(array).value_unchecked(row)); return;
    case Kind::Binary64: append_hex(out, LargeBinaryArray(array).value_unchecked(row)); return;
    case Kind::BinaryView: append_hex(out, BinaryViewArray(array).value_unchecked(row)); return;
    case Kind::Date32: {
      const int64_t day = fixed_value<int32_t>(array, row);
      if (!day_in_range(day)) return append_out_of_range(out, "Date32", day);
      append_date(out, day);
      return;
    }
    case Kind::Date64: {
      const int64_t millis = fixed_value<int64_t>(array, row);
      // Rounds down to the day, so a count that is not a whole number of days still shows the day
      // it falls in. The message below reports the stored milliseconds, not this day.
      const int64_t day = floor_div(millis, kSecondsPerDay * 1000);
      if (!day_in_range(day)) return append_out_of_range(out, "Date64", millis);
      append_date(out, day);
      return;
    }
    case Kind::Null: out += "null"; return;
    case Kind::Float16: out += short_double(half_to_double(fixed_value<uint16_t>(array, row))); return;
    case Kind::FixedSizeBinary:
      append_hex(out, std::string_view(array.buffer<char>(1) + (array.offset() + row) * int64_t{width_},
                                       static_cast<size_t>(width_)));
      return;
    case Kind::Time32: append_time_of_day(out, "Time32", fixed_value<int32_t>(array, row), ticks_per_second(unit_)); return;
    case Kind::Time64: append_time_of_day(out, "Time64", fixed_value<int64_t>(array, row), ticks_per_second(unit_)); return;
    case Kind::Duration: append_int(out, fixed_value<int64_t>(array, row)); return;
    case Kind::IntervalYearMonth:
      append_int(out, fixed_value<int32_t>(array, row));
      out.push_back('M');
      return;
    case Kind::IntervalDayTime: {
      int32_t parts[2];
      // An 8-byte slot with days first and milliseconds second; 2 and 500 give "2d500ms".
      std::memcpy(parts, array.buffer<uint8_t>(1) + (array.offset() + row) * 8, sizeof parts);
      append_int(out, parts[0]);
      out.push_back('d');
      append_int(out, parts[1]);
      out += "ms";
      return;
    }
    case Kind::IntervalMonthDayNano: {
      // A 16-byte slot: months at byte 0, days at 4 and nanoseconds at 8. The parts are written
      // separately, since a month has no fixed number of days: 1, 2 and 3 give "1M2d3ns".
      const uint8_t* at = array.buffer<uint8_t>(1) + (array.offset() + row) * 16;
      int32_t months;
      int32_t days;
      int64_t nanos;
      std::memcpy(&months, at, 4);
      std::memcpy(&days, at + 4, 4);
      std::memcpy(&nanos, at + 8, 8);
      append_int(out, months);
      out.push_back('M');
      append_int(out, days);
      out.push_back('d');
      append_int(out, nanos);
      out += "ns";
      return;
    }
    case Kind::Decimal32: append_narrow_decimal(out, "Decimal32", 9, fixed_value<int32_t>(array, row), scale_); return;
    case Kind::Decimal64: append_narrow_decimal(out, "Decimal64", 18, fixed_value<int64_t>(array, row), scale_); return;
    case Kind::Decimal128:
    case Kind::Decimal256: {
      const size_t words = kind_ == Kind::Decimal128 ? 2 : 4;
      // Large enough for the 256-bit form; a Decimal128 fills the first two words, and
      // decimal_digits() reads no further than the count passed to it.
      uint64_t value[4];
      std::memcpy(value, array.buffer<uint8_t>(1) + (array.offset() + row) * static_cast<int64_t>(8 * words),
                  8 * words);
      if (kind_ == Kind::Decimal128) return append_decimal(out, "Decimal128", 38, value, words, scale_);
      return append_decimal(out, "Decimal256", 76, value, words, scale_);
    }
    case Kind::Timestamp: {
      // Thrown only when a timestamp is actually formatted, so nested nulls in such a column still
      // show as "null".
      if (zone_ && zone_->failure) throw EngineError::arrow(*zone_->failure);
      const int64_t value = fixed_value<int64_t>(array, row);
      const int64_t per_second = ticks_per_second(unit_);
      int64_t seconds = floor_div(value, per_second);
      // The remainder taken directly: seconds * per_second leaves the 64-bit range near its ends.
      int64_t below_second = value % per_second;
      // Matches the seconds rounded down above. For -1 ms the seconds are -1 and the remainder -1
      // becomes 999, which shows as 1969-12-31T23:59:59.999.
      if (below_second < 0) below_second += per_second;
      const int64_t nanos = below_second * (1000000000 / per_second);
      // The range test comes first, so the offset below cannot overflow.
      if (!day_in_range(floor_div(seconds, kSecondsPerDay))) return append_out_of_range(out, "Timestamp", value);
      int64_t offset = 0;
      if (zone_) {
        offset = zone_->fixed_offset;
        if (zone_->named != nullptr) {
          try {
            // The lookup takes the UTC second, before any offset is added, so each instant has
            // exactly one offset, also around daylight-saving changes. A failure here becomes this
            // value's text instead of ending the display.
            offset = zone_->named->get_info(date::sys_seconds{std::chrono::seconds{seconds}}).offset.count();
          } catch (const std::exception& failure) {
            out += "ERROR: ";
            out += failure.what();
            return;
          }
        }
      }
      seconds += offset;
      const int64_t day = floor_div(seconds, kSecondsPerDay);
      // Tested again because the offset can move a time on the first or last displayable day out
      // of range. The message keeps the stored value, in the column's own unit.
      if (!day_in_range(day)) return append_out_of_range(out, "Timestamp", value);
      const int64_t second_of_day = seconds - day * kSecondsPerDay;
      append_date(out, day);
      out.push_back('T');
      append_two(out, static_cast<unsigned>(second_of_day / 3600));
      out.push_back(':');
      append_two(out, static_cast<unsigned>(second_of_day / 60 % 60));
      out.push_back(':');
      append_two(out, static_cast<unsigned>(second_of_day % 60));
      append_fraction(out, nanos);
      // Writes the offset in force at this instant, so rows of one named zone can differ. A zone
      // whose offset is zero gives "Z", whether it was written as a name or as a number.
      if (zone_) append_offset(out, offset);
      return;
    }
    case Kind::List:
    case Kind::LargeList:
    case Kind::ListView:
    case Kind::LargeListView:
    case Kind::FixedSizeList:
    case Kind::Map: {
      int64_t start = 0;
      int64_t end = 0;
      ArrayView values;
      if (kind_ == Kind::ListView || kind_ == Kind::LargeListView) {
        // Offset and size of the slot; validated on import to lie within the child.
        const int64_t slot = array.offset() + row;
        if (kind_ == Kind::ListView) {
          start = integer_at(array.buffer<uint8_t>(1), TypeId::Int32, slot);
          // The second buffer holds a size, not an end, so it is added to the start. The sum is
          // made in 64 bits and cannot overflow for 32-bit parts.
          end = start + integer_at(array.buffer<uint8_t>(2), TypeId::Int32, slot);
        } else {
          start = integer_at(array.buffer<uint8_t>(1), TypeId::Int64, slot);
          end = start + integer_at(array.buffer<uint8_t>(2), TypeId::Int64, slot);
        }
        values = array.child_array(0);
      } else if (kind_ == Kind::List) {
        ListArray list(array);
        start = list.value_start_unchecked(row);
        end = list.value_end_unchecked(row);
        values = list.values();
      } else if (kind_ == Kind::LargeList) {
        LargeListArray list(array);
        start = list.value_start_unchecked(row);
        end = list.value_end_unchecked(row);
        values = list.values();
      } else if (kind_ == Kind::FixedSizeList) {
        FixedSizeListArray list(array);
        start = list.value_start_unchecked(row);
        end = list.value_end_unchecked(row);
        values = list.values();
      } else {
        MapArray map(array);
        start = map.value_start_unchecked(row);
        end = map.value_end_unchecked(row);
        const ArrayView keys = map.keys();
        const ArrayView items = map.items();
        out.push_back('{');
        // Keys and items are parallel arrays, so one index serves both. An empty map gives "{}",
        // just as an empty list gives "[]".
        for (int64_t i = start; i < end; ++i) {
          if (i > start) out += ", ";
          append_nested_item(out, keys, i, 0);
          out += ": ";
          append_nested_item(out, items, i, 1);
        }
        out.push_back('}');
        return;
      }
      out.push_back('[');
      for (int64_t i = start; i < end; ++i) {
        if (i > start) out += ", ";
        append_nested_item(out, values, i, 0);
      }
      out.push_back(']');
      return;
    }
    case Kind::Struct: {
      StructArray members(array);
      out.push_back('{');
      for (size_t k = 0; k < children_.size(); ++k) {
        if (k > 0) out += ", ";
        out += names_[k];
        out += ": ";
        // The row is passed on unchanged, whereas the sparse union below adds the array's offset
        // itself because it takes its child through child_array().
        append_nested_item(out, members.field(static_cast<int64_t>(k)), row, k);
      }
      out.push_back('}');
      return;
    }
    case Kind::Union: {
      // Sparse children hold a slot for every slot of the union; dense ones are reached through the offsets.
      const int64_t slot = array.offset() + row;
      // A union keeps its type ids in buffer 0, where other layouts have the validity bitmap, and
      // the offsets of a dense one in buffer 1. Whether the value is null is therefore decided by
      // the child slot.
      const int8_t type_id = static_cast<int8_t>(array.buffer<uint8_t>(0)[slot]);
      const size_t child = static_cast<size_t>(union_child_[static_cast<size_t>(type_id)]);
      const int64_t child_slot = dense_ ? integer_at(array.buffer<uint8_t>(1), TypeId::Int32, slot) : slot;
      append_nested_item(out, array.child_array(static_cast<int64_t>(child)), child_slot, child);
      return;
    }
    case Kind::Dictionary: {
      // The index is read from the raw buffer, hence the added offset, and then used as a row of
      // the dictionary. The dictionary entry can itself be null, which append_nested_item()
      // handles.
      const int64_t index = integer_at(array.buffer<uint8_t>(1), index_type_, array.offset() + row);
      append_nested_item(out, array.dictionary_array(), index, 0);
      return;
    }
    case Kind::RunEndEncoded: {
      // The run whose end is the first one beyond the slot; run ends strictly increase (checked on import).
      const ArrayView ends = array.child_array(0);
      const uint8_t* ends_data = ends.buffer<uint8_t>(1);
      // The array's offset counts logical slots, not runs, so it is added to the position searched
      // for and not to the run number.
      const int64_t logical = array.offset() + row;
      int64_t low = 0;
      int64_t high = ends.length() - 1;
      // Binary search that keeps the wanted run within low to high. With run ends 3, 5, 9 and
      // logical slot 3, the middle run 1 ends at 5, beyond 3, so high becomes 1; run 0 ends at 3,
      // not beyond it, so low becomes 1. Slot 3 is thus the first slot of run 1. At least one run
      // is required.
      while (low < high) {
        const int64_t middle = low + (high - low) / 2;
        if (integer_at(ends_data, index_type_, ends.offset() + middle) > logical) {
          high = middle;
        } else {
          low = middle + 1;
        }
      }
      append_nested_item(out, array.child_array(1), low, 0);
      return;
    }
  }
}

// Builds the whole display, including any zone lookup, for a single value; for many rows of one
// type it is cheaper to keep one ValueDisplay and call append(). Like append(), it does not test
// whether the row is null.
std::string display_value(const ArrayView& array, int64_t row) {
  std::string out;
  ValueDisplay(array.type()).append(out, array, row);
  return out;
}

}  // namespace qv::arrow
