/*
 * Converts parsed JSON values into plain C++ values, checking the kind before the content and
 * throwing through reader_fail on a mismatch. The functions keep no state and share one signature,
 * apart from the variant lookup, so they can be passed as element or member readers.
 */
#include "contract/typed_reader.h"

namespace qv {

bool read_bool(const JsonValue& value) {
  if (!value.is_bool()) reader_fail(invalid_type_message(describe_value(value), kExpectBool));
  return value.as_bool();
}

std::string read_string(const JsonValue& value) {
  if (!value.is_string()) reader_fail(invalid_type_message(describe_value(value), kExpectString));
  return std::string(value.as_string());
}

// A non-number is an invalid type, whereas a number that parse_plain_u64 rejects gives the bare
// kInvalidNumber text without naming the value.
uint64_t read_u64(const JsonValue& value) {
  if (!value.is_number()) reader_fail(invalid_type_message(describe_value(value), kU64Name));
  uint64_t out = 0;
  if (!parse_plain_u64(value.number_text(), out)) reader_fail(std::string(kInvalidNumber));
  return out;
}

// Integers are accepted as well, but one such as 9007199254740993 (2^53 + 1) has no exact double
// and loses precision.
double read_f64(const JsonValue& value) {
  if (!value.is_number()) reader_fail(invalid_type_message(describe_value(value), kF64Name));
  return json_number_to_double(value.number_text());
}

std::vector<std::string> read_string_list(const JsonValue& value) { return read_list(value, read_string); }

std::set<std::string> read_string_set(const JsonValue& value) {
  if (!value.is_array()) reader_fail(invalid_type_message(describe_value(value), kExpectSequence));
  std::set<std::string> out;
  // Repeated strings collapse silently and input order is lost: ["b", "a", "b"] gives a, b.
  for (const JsonValue& item : value.as_array()) out.insert(read_string(item));
  return out;
}

size_t read_variant_index(const JsonValue& value, std::span<const std::string_view> names, bool buffered) {
  auto describe = buffered ? describe_buffered : describe_value;
  std::string_view name;
  const JsonValue* unit = nullptr;
  if (value.is_string()) {
    name = value.as_string();
  } else if (value.is_object()) {
    // Exactly one member is required before element 0 is touched, so an empty object is refused
    // here too.
    if (value.as_object().size() != 1) reader_fail(invalid_value_message("map", kExpectSingleKey));
    name = value.as_object()[0].name();
    unit = &value.as_object()[0].value();
  } else {
    reader_fail(invalid_type_message(describe(value), kExpectStringOrMap));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      // A unit variant is null; in the buffered form an empty object is one too.
      bool is_unit = unit == nullptr || unit->is_null() || (buffered && unit->is_object() && unit->as_object().empty());
      // The payload is examined only after its name has matched, so an unknown name with a bad
      // payload is reported as an unknown variant.
      if (!is_unit) reader_fail(invalid_type_message(describe(*unit), kExpectUnit));
      return i;
    }
  }
  reader_fail(unknown_variant_message(name, expectation_list(names)));
}

}  // namespace qv
