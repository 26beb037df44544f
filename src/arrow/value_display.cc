#include "arrow/value_display.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include <date/date.h>
#include <date/tz.h>

#include "arrow/binary_array.h"
#include "arrow/display_text.h"
#include "arrow/nested_array.h"
#include "arrow/primitive_array.h"
#include "base/error.h"
#include "text/short_double.h"

namespace qv::arrow {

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
  Decimal128,
  List,
  LargeList,
  FixedSizeList,
  Struct,
  Map,
  Unsupported,
};

// A timestamp's zone: a fixed offset, a zone of the system database, or the reason the name was refused.
struct ValueDisplay::Zone {
  int64_t fixed_offset = 0;
  const date::time_zone* named = nullptr;
  std::optional<std::string> failure;
};

namespace {


constexpr int64_t kSecondsPerDay = 86400;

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
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_uint(std::string& out, uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_two(std::string& out, unsigned value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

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

bool day_in_range(int64_t day) { return day >= kFirstDay && day <= kLastDay; }

// YYYY-MM-DD of a day in range.
void append_date(std::string& out, int64_t day) {
  const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(day)}}};
  const int year = static_cast<int>(ymd.year());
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
  auto two = [&](size_t at) -> int {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') {
      return -1;
    }
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
  };
  const int hours = two(1);
  int minutes = 0;
  if (text.size() == 3) {
    minutes = 0;
  } else if (text.size() == 6 && text[3] == ':') {
    minutes = two(4);
  } else if (text.size() == 5) {
    minutes = two(3);
  } else {
    return std::nullopt;
  }
  if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return std::nullopt;
  const int64_t seconds = hours * 3600 + minutes * 60;
  return text[0] == '-' ? -seconds : seconds;
}

void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
}

// The columnar library formats no Decimal128 whose scale lies outside -38..38; such a value shows as "ERROR: ",
// its unscaled digits and the reason, so that its text stays short whatever the scale.
constexpr int32_t kDisplayableScale = 38;

void append_decimal128(std::string& out, __int128 value, int32_t scale) {
  if (scale < -kDisplayableScale || scale > kDisplayableScale) {
    out += "ERROR: Decimal128 value ";
    append_decimal128(out, value, 0);
    out += " with scale ";
    append_int(out, scale);
    out += " is outside the displayable scales -38 to 38";
    return;
  }
  const bool negative = value < 0;
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  char buffer[48];
  char* end = buffer + sizeof buffer;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  std::string_view digits(p, static_cast<size_t>(end - p));
  if (negative) out.push_back('-');
  if (scale <= 0) {
    out += digits;
    if (digits != "0") out.append(static_cast<size_t>(-static_cast<int64_t>(scale)), '0');
    return;
  }
  const size_t fraction = static_cast<size_t>(scale);
  if (digits.size() <= fraction) {
    out += "0.";
    out.append(fraction - digits.size(), '0');
    out += digits;
    return;
  }
  out += digits.substr(0, digits.size() - fraction);
  out.push_back('.');
  out += digits.substr(digits.size() - fraction);
}

template <class T>
T fixed_value(const ArrayView& array, int64_t row) {
  T value;
  std::memcpy(&value, array.buffer<uint8_t>(1) + (array.offset() + row) * static_cast<int64_t>(sizeof(T)),
              sizeof value);
  return value;
}

}  // namespace

ValueDisplay::ValueDisplay(const DataType& type) : kind_(Kind::Unsupported) {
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
    case TypeId::Decimal128:
      kind_ = Kind::Decimal128;
      scale_ = type.scale;
      break;
    case TypeId::Timestamp: {
      kind_ = Kind::Timestamp;
      unit_ = type.time_unit;
      if (!type.timezone) break;
      auto zone = std::make_shared<Zone>();
      const std::string& name = *type.timezone;
      if (std::optional<int64_t> offset = parse_fixed_offset(name)) {
        zone->fixed_offset = *offset;
      } else {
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
    case TypeId::FixedSizeList:
    case TypeId::Map:
      kind_ = type.id == TypeId::List        ? Kind::List
              : type.id == TypeId::LargeList ? Kind::LargeList
              : type.id == TypeId::Map       ? Kind::Map
                                             : Kind::FixedSizeList;
      if (type.id == TypeId::Map) {
        const DataType& entries = type.children.at(0).type;
        children_.emplace_back(entries.children.at(0).type);
        children_.emplace_back(entries.children.at(1).type);
      } else {
        children_.emplace_back(type.children.at(0).type);
      }
      break;
    case TypeId::Struct:
      kind_ = Kind::Struct;
      for (const Field& member : type.children) {
        children_.emplace_back(member.type);
        names_.push_back(member.name);
      }
      break;
    default:
      // Types without a canonical encoding never reach the display with a value; refuse them all the same.
      kind_ = Kind::Unsupported;
      names_.push_back(display_text(type));
      break;
  }
}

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
      const int64_t day = floor_div(millis, kSecondsPerDay * 1000);
      if (!day_in_range(day)) return append_out_of_range(out, "Date64", millis);
      append_date(out, day);
      return;
    }
    case Kind::Decimal128: append_decimal128(out, fixed_value<__int128>(array, row), scale_); return;
    case Kind::Timestamp: {
      if (zone_ && zone_->failure) throw EngineError::arrow(*zone_->failure);
      const int64_t value = fixed_value<int64_t>(array, row);
      const int64_t per_second = ticks_per_second(unit_);
      int64_t seconds = floor_div(value, per_second);
      // The remainder taken directly: seconds * per_second leaves the 64-bit range near its ends.
      int64_t below_second = value % per_second;
      if (below_second < 0) below_second += per_second;
      const int64_t nanos = below_second * (1000000000 / per_second);
      // The range test comes first, so the offset below cannot overflow.
      if (!day_in_range(floor_div(seconds, kSecondsPerDay))) return append_out_of_range(out, "Timestamp", value);
      int64_t offset = 0;
      if (zone_) {
        offset = zone_->fixed_offset;
        if (zone_->named != nullptr) {
          try {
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
      if (zone_) append_offset(out, offset);
      return;
    }
    case Kind::List:
    case Kind::LargeList:
    case Kind::FixedSizeList:
    case Kind::Map: {
      int64_t start = 0;
      int64_t end = 0;
      ArrayView values;
      if (kind_ == Kind::List) {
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
        append_nested_item(out, members.field(static_cast<int64_t>(k)), row, k);
      }
      out.push_back('}');
      return;
    }
    case Kind::Unsupported:
      throw EngineError::arrow("display value: no display text for type " + names_.front());
  }
}

std::string display_value(const ArrayView& array, int64_t row) {
  std::string out;
  ValueDisplay(array.type()).append(out, array, row);
  return out;
}

}  // namespace qv::arrow
