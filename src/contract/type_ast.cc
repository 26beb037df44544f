/*
 * Recognises a column type in parsed JSON, as a bare primitive or as a decimal or timestamp with
 * parameters, and renders the result as debug text. Names are looked up in constant tables whose
 * positions are cast straight to enumerators, so tables and enums must keep the same order. A
 * parameterized type is read tag first, and the tag then selects how the object or array body is
 * read. The buffered flag separates the two entry points: read_type_ast passes true, which widens
 * the accepted tags and changes the wording of messages, but then replaces a failure with one
 * general message.
 */
#include "contract/type_ast.h"

#include <array>
#include <string_view>
#include <vector>

#include "contract/reader_messages.h"
#include "contract/typed_reader.h"
#include "text/debug_quote.h"

namespace qv {
namespace {

// Entry i names the PrimitiveTypeAst enumerator of value i: "int64" is at index 4, as is Int64. A
// type added to the enum needs an entry at the same place here and in kPrimitiveVariants, or names
// and types shift against each other.
constexpr std::array<std::string_view, 19> kPrimitiveNames{
    "boolean", "int8",    "int16",  "int32", "int64",      "uint8",     "uint16", "uint32",       "uint64",     "float32",
    "float64", "date32", "date64", "utf8",  "large_utf8", "utf8_view", "binary", "large_binary", "binary_view"};
constexpr std::array<std::string_view, 19> kPrimitiveVariants{
    "Boolean", "Int8",   "Int16",  "Int32", "Int64",     "Uint8",    "Uint16", "Uint32",      "Uint64",    "Float32",
    "Float64", "Date32", "Date64", "Utf8",  "LargeUtf8", "Utf8View", "Binary", "LargeBinary", "BinaryView"};
// Both unit tables follow the order of TimeUnitAst; "us" at index 2 becomes TimeUnitAst::Us and
// prints as "Us".
constexpr std::array<std::string_view, 4> kUnitNames{"s", "ms", "us", "ns"};
constexpr std::array<std::string_view, 4> kUnitVariants{"S", "Ms", "Us", "Ns"};
// The order matches Tag, and since the buffered form takes the index itself as a tag, reordering
// would also change what 0 and 1 mean in the input.
constexpr std::array<std::string_view, 2> kTagNames{"decimal128", "timestamp"};
constexpr std::string_view kTaggedEnum = "internally tagged enum ParameterizedTypeAst";
constexpr std::string_view kDecimalLength = "struct variant ParameterizedTypeAst::Decimal128 with 2 elements";
constexpr std::string_view kTimestampLength = "struct variant ParameterizedTypeAst::Timestamp with 2 elements";

enum class Tag : uint8_t { Decimal128, Timestamp };

std::optional<size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// The tag of a parameterized type. Read directly it must be a string; in the buffered form (read_type_ast) the
// variant indices 0 and 1 are accepted too.
Tag read_tag(const JsonValue& value, bool buffered) {
  // A number other than 0 or 1 is not refused here but falls through to the string check, so 2 is
  // reported as an invalid type, not as an unknown variant.
  if (buffered && value.is_number()) {
    NumberForm form = classify_number(value.number_text());
    if (form.kind == NumberForm::Kind::Unsigned && form.unsigned_value <= 1) return static_cast<Tag>(form.unsigned_value);
  }
  if (!value.is_string()) {
    reader_fail(invalid_type_message(buffered ? describe_buffered(value) : describe_value(value), "variant identifier"));
  }
  auto index = find_name(kTagNames, value.as_string());
  if (!index) reader_fail(unknown_variant_message(value.as_string(), expectation_list(kTagNames)));
  return static_cast<Tag>(*index);
}

// An integer of the buffered form within [low, high], else the invalid-value or invalid-type message naming
// `type_name`.
int64_t read_small_integer(const JsonValue& value, int64_t low, int64_t high, std::string_view type_name) {
  if (value.is_number()) {
    NumberForm form = classify_number(value.number_text());
    if (form.kind == NumberForm::Kind::Unsigned) {
      // The comparison is made unsigned, because a value above INT64_MAX would turn negative if it
      // were cast first and could slip under the bound. This relies on high not being negative.
      if (form.unsigned_value > static_cast<uint64_t>(high)) {
        reader_fail(invalid_value_message(describe_buffered(value), type_name));
      }
      return static_cast<int64_t>(form.unsigned_value);
    }
    if (form.kind == NumberForm::Kind::Signed) {
      if (form.signed_value < low || form.signed_value > high) {
        reader_fail(invalid_value_message(describe_buffered(value), type_name));
      }
      return form.signed_value;
    }
  }
  reader_fail(invalid_type_message(describe_buffered(value), type_name));
}

// The bounds are exactly those of the target types, so the narrowing casts lose nothing: 255 is a
// valid precision and 256 is refused, while a scale may run from -128 to 127.
uint8_t read_precision(const JsonValue& value) { return static_cast<uint8_t>(read_small_integer(value, 0, 255, kU8Name)); }
int8_t read_scale(const JsonValue& value) { return static_cast<int8_t>(read_small_integer(value, -128, 127, kI8Name)); }

TimeUnitAst read_unit(const JsonValue& value) {
  return static_cast<TimeUnitAst>(read_variant_index(value, kUnitNames, /*buffered=*/true));
}

// Null and an absent member end alike, with no time zone; a string is kept without checking that
// it names a real zone.
std::optional<std::string> read_timezone(const JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) reader_fail(invalid_type_message(describe_buffered(value), kExpectString));
  return std::string(value.as_string());
}

// The object still contains the tag member "name", which is passed over like an undeclared one.
// Missing members are reported only after the loop, so a scale of the wrong type is reported even
// when precision is absent too.
ParameterizedTypeAst read_body_object(Tag tag, const JsonValue::Object& object) {
  // Members are examined in byte order of their names; undeclared body members are ignored.
  if (tag == Tag::Decimal128) {
    Decimal128TypeAst out;
    bool has_precision = false, has_scale = false;
    for (const auto& [name, value] : object) {
      if (name == "precision") {
        out.precision = read_precision(value);
        has_precision = true;
      } else if (name == "scale") {
        out.scale = read_scale(value);
        has_scale = true;
      }
    }
    if (!has_precision) reader_fail(missing_field_message("precision"));
    if (!has_scale) reader_fail(missing_field_message("scale"));
    return {out};
  }
  TimestampTypeAst out;
  bool has_unit = false;
  for (const auto& [name, value] : object) {
    if (name == "timezone") {
      out.timezone = read_timezone(value);
    } else if (name == "unit") {
      out.unit = read_unit(value);
      has_unit = true;
    }
  }
  if (!has_unit) reader_fail(missing_field_message("unit"));
  return {out};
}

// The body excludes the tag, and so do the reported lengths: ["decimal128", 10] is refused with
// length 1. Elements are read before a surplus is noticed, so a bad precision is reported ahead of
// a third element.
ParameterizedTypeAst read_body_array(Tag tag, std::span<const JsonValue> body) {
  if (tag == Tag::Decimal128) {
    Decimal128TypeAst out;
    if (body.empty()) reader_fail(invalid_length_message(0, kDecimalLength));
    out.precision = read_precision(body[0]);
    if (body.size() < 2) reader_fail(invalid_length_message(1, kDecimalLength));
    out.scale = read_scale(body[1]);
    if (body.size() > 2) reader_fail(invalid_length_message(body.size(), "2 elements in sequence"));
    return {out};
  }
  TimestampTypeAst out;
  if (body.empty()) reader_fail(invalid_length_message(0, kTimestampLength));
  out.unit = read_unit(body[0]);
  // The time zone may be left out of the array form, so a body of one element is complete,
  // although kTimestampLength speaks of two.
  if (body.size() >= 2) out.timezone = read_timezone(body[1]);
  if (body.size() > 2) reader_fail(invalid_length_message(body.size(), "2 elements in sequence"));
  return {out};
}

// Forms 3 and 4 of a parameterized type. `buffered` is the read_type_ast reading, whose tag may be an index.
ParameterizedTypeAst read_parameterized(const JsonValue& value, bool buffered) {
  switch (value.kind()) {
    case JsonValue::Kind::Array: {
      const auto& items = value.as_array();
      // An empty array has no tag, which is reported as the missing member "name", just as for an
      // object. The check also ensures that items[0] and subspan(1) exist.
      if (items.empty()) reader_fail(missing_field_message("name"));
      Tag tag = read_tag(items[0], buffered);
      return read_body_array(tag, std::span<const JsonValue>(items).subspan(1));
    }
    case JsonValue::Kind::Object: {
      const JsonValue* name = value.find("name");
      if (name == nullptr) reader_fail(missing_field_message("name"));
      return read_body_object(read_tag(*name, buffered), value.as_object());
    }
    case JsonValue::Kind::Number: {
      const std::string_view text = value.number_text();
      NumberForm form = classify_number(text);
      std::string found;
      if (form.kind == NumberForm::Kind::Unsigned || form.kind == NumberForm::Kind::Signed) {
        found = describe_buffered(value);
      } else if (!buffered && text.size() <= 40 && text.find_first_of(".eE") == std::string::npos) {
        // An integer beyond 64 bits but within 128 bits is described with its 128-bit type.
        bool negative = text[0] == '-';
        // The 40 characters allowed above cover a sign and 39 digits, the length of both 2^128 - 1
        // and 2^127. With fractions and exponents excluded, only digits remain after the sign.
        unsigned __int128 magnitude = 0;
        bool fits = true;
        const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
        for (char c : std::string_view(text).substr(negative ? 1 : 0)) {
          auto digit = static_cast<unsigned>(c - '0');
          // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
          // The largest value ends in 5: when all digits before the last match it, a final 5
          // passes, but a final 6 lowers the quotient by one and is refused.
          if (magnitude > (max - digit) / 10) {
            fits = false;
            break;
          }
          magnitude = magnitude * 10 + digit;
        }
        // The sign is kept apart from the magnitude, so the lower bound -2^127 becomes a magnitude
        // of 2^127, one more than the largest positive signed value.
        unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 127) : max;
        if (fits && magnitude <= limit) {
          found = "integer `" + std::string(text) + "` as " + std::string(negative ? kI128Name : kU128Name);
        }
      }
      // Reached with found empty for a fraction or exponent, for an integer too large for 128
      // bits, and in the buffered reading for an integer beyond 64 bits.
      if (found.empty() && form.kind == NumberForm::Kind::Double) found = describe_buffered(value);
      // A number that stays exact text is a one-member object in the buffered form, which has no tag.
      if (found.empty()) reader_fail(missing_field_message("name"));
      reader_fail(invalid_type_message(found, kTaggedEnum));
    }
    default: break;
  }
  reader_fail(invalid_type_message(buffered ? describe_buffered(value) : describe_value(value), kTaggedEnum));
}

}  // namespace

PrimitiveTypeAst read_primitive_type_ast(const JsonValue& value) {
  if (!value.is_string()) reader_fail(invalid_type_message(describe_value(value), kExpectString));
  auto index = find_name(kPrimitiveNames, value.as_string());
  if (!index) reader_fail(unknown_variant_message(value.as_string(), expectation_list(kPrimitiveNames)));
  return static_cast<PrimitiveTypeAst>(*index);
}

ParameterizedTypeAst read_parameterized_type_ast(const JsonValue& value) { return read_parameterized(value, false); }

// Tries the primitive forms first, then the parameterized ones. {"int64": null} succeeds at once;
// {"int64": 5} fails the null test, goes on to the parameterized reading and is refused there for
// lack of a "name" member.
TypeAst read_type_ast(const JsonValue& value) {
  if (value.is_string()) {
    if (auto index = find_name(kPrimitiveNames, value.as_string())) return {static_cast<PrimitiveTypeAst>(*index)};
  } else if (value.is_object() && value.as_object().size() == 1) {
    const auto& [name, member] = *value.as_object().begin();
    auto index = find_name(kPrimitiveNames, name);
    if (index && member.is_null()) return {static_cast<PrimitiveTypeAst>(*index)};
  }
  // Strings and nulls can match no parameterized form, so they go straight to the general message
  // without an exception being thrown and caught.
  if (!value.is_string() && !value.is_null()) {
    try {
      return {read_parameterized(value, true)};
    } catch (const ReaderError&) {
      // Both readings failed; only the untagged message is reported.
    }
  }
  reader_fail(untagged_message("TypeAst"));
}

// The enumerator is used as an index without a bounds check, so it must be one of the declared
// values.
std::string_view primitive_json_name(PrimitiveTypeAst type) { return kPrimitiveNames[static_cast<size_t>(type)]; }
std::string_view primitive_variant_name(PrimitiveTypeAst type) { return kPrimitiveVariants[static_cast<size_t>(type)]; }

std::string describe_type_ast(const TypeAst& type) {
  if (const auto* primitive = std::get_if<PrimitiveTypeAst>(&type.value)) {
    return "Primitive(" + std::string(primitive_variant_name(*primitive)) + ")";
  }
  const auto& parameterized = std::get<ParameterizedTypeAst>(type.value);
  std::string out = "Parameterized(";
  if (const auto* decimal = std::get_if<Decimal128TypeAst>(&parameterized.value)) {
    // std::to_string promotes these one-byte integers to int, so a precision of 10 prints as the
    // digits 10 and not as a character.
    out += "Decimal128 { precision: " + std::to_string(decimal->precision) +
           ", scale: " + std::to_string(decimal->scale) + " }";
  } else {
    const auto& timestamp = std::get<TimestampTypeAst>(parameterized.value);
    out += "Timestamp { unit: " + std::string(kUnitVariants[static_cast<size_t>(timestamp.unit)]) + ", timezone: ";
    out += timestamp.timezone ? "Some(" + debug_quoted(*timestamp.timezone) + ")" : "None";
    out += " }";
  }
  return out + ")";
}

}  // namespace qv
