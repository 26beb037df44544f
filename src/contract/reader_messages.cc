/*
 * Composes the failure texts of the typed readers and describes the values found in a document.
 * The message functions only return strings; the caller throws, through reader_fail. For a
 * buffered number, describe_buffered asks classify_number, which tries parse_plain_u64 first and
 * turns to json_number_to_double when the text is no 64-bit integer.
 */
#include "contract/reader_messages.h"

#include <cmath>

#include "json/reader.h"
#include "text/debug_quote.h"
#include "text/decimal_double.h"
#include "text/short_double.h"

namespace qv {

std::string expectation_list(std::span<const std::string_view> names) {
  std::string out;
  // Names go between backticks unchanged, with no escaping.
  auto quoted = [&](std::string_view name) {
    out.push_back('`');
    out.append(name);
    out.push_back('`');
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

std::string missing_field_message(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string unknown_field_message(std::string_view name, std::string_view expected) {
  return "unknown field `" + std::string(name) + "`, expected " + std::string(expected);
}

// The wording comes from a shared function, so it is kept in one place.
std::string duplicate_field_message(std::string_view name) { return duplicate_member_message(name); }

// `found` is a finished description, normally from describe_value or describe_buffered, and gets
// no quotes here, unlike the names in the field and variant messages.
std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length_message(uint64_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string unknown_variant_message(std::string_view name, std::string_view expected) {
  return "unknown variant `" + std::string(name) + "`, expected " + std::string(expected);
}

std::string untagged_message(std::string_view enum_name) {
  return "data did not match any variant of untagged enum " + std::string(enum_name);
}

std::string describe_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Number: return "number";
    case JsonValue::Kind::String: return "string " + debug_quoted(value.as_string());
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  // Every enumerator returns above; this return covers a kind outside them and gives the function
  // a result on each path.
  return "map";
}

// `out` is written only on success. Leading zeros are accepted, so "007" gives 7, but a sign, a
// point or an exponent is not.
bool parse_plain_u64(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With
    // 1844674407370955161 read so far, a final 5 passes, as the limit is that same number; a final
    // 6 lowers the limit to 1844674407370955160 and fails.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

double json_number_to_double(std::string_view text) {
  // A JSON number text is always a decimal number, so the conversion cannot fail.
  return parse_decimal_double(text).value_or(0.0);
}

// The order decides the kind: "5" is Unsigned, "-5" Signed and "0.5" Double, while "1.50" stays
// Exact because neither double form writes the trailing zero.
NumberForm classify_number(std::string_view text) {
  NumberForm form;
  if (parse_plain_u64(text, form.unsigned_value)) {
    form.kind = NumberForm::Kind::Unsigned;
    return form;
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  if (text.size() > 1 && text[0] == '-' && parse_plain_u64(text.substr(1), magnitude) && magnitude <= kMinMagnitude) {
    form.kind = NumberForm::Kind::Signed;
    // 2^63 has no positive int64_t counterpart, so the smallest value is given directly; negating
    // after the cast would overflow.
    form.signed_value = magnitude == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return form;
  }
  double value = json_number_to_double(text);
  // Comparing texts, not values, keeps a number whose digits a double would change from passing as
  // one. "1e400" becomes an infinity and stops at the first test.
  if (std::isfinite(value) && (short_double(value) == text || positional_double(value) == text)) {
    form.kind = NumberForm::Kind::Double;
    form.double_value = value;
    return form;
  }
  // The value fields stay 0 for Exact, so a caller must go back to the text for the number.
  form.kind = NumberForm::Kind::Exact;
  return form;
}

std::string describe_buffered(const JsonValue& value) {
  if (!value.is_number()) return describe_value(value);
  NumberForm form = classify_number(value.number_text());
  switch (form.kind) {
    case NumberForm::Kind::Unsigned: return "integer `" + std::to_string(form.unsigned_value) + "`";
    case NumberForm::Kind::Signed: return "integer `" + std::to_string(form.signed_value) + "`";
    case NumberForm::Kind::Double: return "floating point `" + short_double(form.double_value) + "`";
    case NumberForm::Kind::Exact: break;
  }
  return "map";
}

}  // namespace qv
