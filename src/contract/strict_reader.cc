/*
 * Turns JSON into strings, booleans, bounded unsigned integers, 32-byte arrays and tag indices,
 * either from a parsed value or by moving a cursor through the text. The text readers share one
 * StrictText: each looks at the first byte through start_value, refuses a wrong kind there, and
 * only then consumes the value. Containers are bracketed by open and close, which keep the depth
 * that read_scalar hands to the cursor. A refusal is placed where the cursor stands, so what was
 * consumed beforehand decides the reported position.
 */
#include "contract/strict_reader.h"

#include "text/short_double.h"

namespace qv {
namespace {

bool is_number_start(unsigned char c) { return c == '-' || (c >= '0' && c <= '9'); }

// An integer literal that fits 64 bits, signed or unsigned; minus zero reads as a double, not an integer.
bool is_integer_form(const NumberForm& form, std::string_view text) {
  return form.kind == NumberForm::Kind::Unsigned || (form.kind == NumberForm::Kind::Signed && text != "-0");
}

}  // namespace

unsigned char StrictText::start_value() {
  cursor_.skip_ws();
  if (cursor_.at_end()) cursor_.fail_eof("EOF while parsing a value");
  return cursor_.peek();
}

// The limit is checked before the bracket is consumed, so the failure falls on the bracket itself.
// Each successful open needs a matching close, which only lowers depth_; the closing bracket has
// to be consumed through the cursor.
void StrictText::open() {
  if (depth_ >= kJsonMaxDepth) cursor_.fail_on_byte("recursion limit exceeded");
  ++depth_;
  cursor_.advance();
}

// Consumes a scalar but leaves the cursor on an opening bracket, so a refusal built from the
// result is placed after the scalar or at the start of the container. The text 7 gives "integer
// `7`", while 1.5 and -0 give plain "number".
std::string StrictText::describe_found() {
  const unsigned char c = start_value();
  if (c == '[') return "sequence";
  if (c == '{') return "map";
  JsonValue value = read_scalar();
  if (value.is_number()) {
    const std::string_view text = value.number_text();
    const NumberForm form = classify_number(text);
    if (!is_integer_form(form, text)) return "number";
    return "integer `" +
           (form.kind == NumberForm::Kind::Unsigned ? std::to_string(form.unsigned_value)
                                                    : std::to_string(form.signed_value)) +
           "`";
  }
  return describe_value(value);
}

std::string StrictString::from_text(StrictText& in) const {
  if (in.start_value() != '"') in.refuse(invalid_type_message(in.describe_found(), kExpectString));
  return std::string(in.read_scalar().as_string());
}

bool StrictBool::from_text(StrictText& in) const {
  const unsigned char c = in.start_value();
  if (c != 't' && c != 'f') in.refuse(invalid_type_message(in.describe_found(), kExpectBool));
  return in.read_scalar().as_bool();
}

uint64_t StrictUnsigned::from_value(const JsonValue& value) const {
  if (!value.is_number()) reader_fail(invalid_type_message(describe_value(value), type_name));
  uint64_t out = 0;
  if (!parse_plain_u64(value.number_text(), out) || out > max) reader_fail(std::string(kInvalidNumber));
  return out;
}

// With a max of 255, both 300 and -5 are refused as invalid values, being integers out of range,
// while 1.5 is refused as an invalid type. The value form does not make this distinction and
// answers kInvalidNumber.
uint64_t StrictUnsigned::from_text(StrictText& in) const {
  if (!is_number_start(in.start_value())) in.refuse(invalid_type_message(in.describe_found(), type_name));
  const JsonValue number = in.read_scalar();
  const std::string_view text = number.number_text();
  const NumberForm form = classify_number(text);
  if (form.kind == NumberForm::Kind::Unsigned) {
    if (form.unsigned_value > max) {
      in.refuse(invalid_value_message("integer `" + std::to_string(form.unsigned_value) + "`", type_name));
    }
    return form.unsigned_value;
  }
  if (is_integer_form(form, text)) {
    in.refuse(invalid_value_message("integer `" + std::to_string(form.signed_value) + "`", type_name));
  }
  // A fraction, an exponent, minus zero or an integer beyond 64 bits: the number as the double it reads as.
  in.refuse(invalid_type_message("floating point `" + short_double(json_number_to_double(text)) + "`", type_name));
}

std::array<uint8_t, 32> StrictBytes32::from_value(const JsonValue& value) const {
  if (!value.is_array()) reader_fail(invalid_type_message(describe_value(value), kExpectArray32));
  const JsonValue::Items items = value.as_array();
  std::array<uint8_t, 32> out{};
  // Elements are read before the length is judged: in an array of three, a bad element is reported
  // first, and length 3 is refused only once all three have been read.
  for (size_t i = 0; i < out.size(); ++i) {
    if (i >= items.size()) reader_fail(invalid_length_message(items.size(), kExpectArray32));
    out[i] = static_cast<uint8_t>(kStrictU8.from_value(items[i]));
  }
  if (items.size() > out.size()) reader_fail(invalid_length_message(items.size(), kExpectFewerElements));
  return out;
}

std::array<uint8_t, 32> StrictBytes32::from_text(StrictText& in) const {
  if (in.start_value() != '[') in.refuse(invalid_type_message(in.describe_found(), kExpectArray32));
  in.open();
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    // The total length is not known in advance, so i, the number of elements already read, serves
    // as the length: an array that ends after five is refused with length 5.
    if (!in.cursor().next_element(i == 0)) in.refuse(invalid_length_message(i, kExpectArray32));
    out[i] = static_cast<uint8_t>(kStrictU8.from_text(in));
  }
  if (in.cursor().next_element(false)) in.cursor().fail_on_byte("trailing characters");
  in.close();
  return out;
}

size_t read_tag_text(StrictText& in, std::span<const std::string_view> names) {
  auto match = [&](std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    in.refuse(unknown_variant_message(name, expectation_list(names)));
  };
  JsonTextCursor& cursor = in.cursor();
  const unsigned char c = in.start_value();
  if (c == '"') return match(in.read_scalar().as_string());
  if (c != '{') cursor.fail_on_byte("expected value");

  in.open();
  cursor.skip_ws();
  if (cursor.at_end()) cursor.fail_eof("EOF while parsing a value");
  if (cursor.peek() != '"') cursor.fail_on_byte("expected value");
  // The name is matched before the colon and value are read, so an unknown variant is reported
  // ahead of anything wrong behind it.
  const size_t index = match(*cursor.next_member(true));
  cursor.member_colon();
  if (in.start_value() != 'n') in.refuse(invalid_type_message(in.describe_found(), kExpectUnit));
  (void)in.read_scalar();
  // Only one member: anything but the closing brace is refused as the JSON reader refuses a stray value.
  cursor.skip_ws();
  if (cursor.at_end()) cursor.fail_eof("EOF while parsing an object");
  if (cursor.peek() != '}') in.refuse("expected value");
  // The cursor is not asked for a further member, so the brace must be consumed here; close only
  // lowers the depth.
  cursor.advance();
  in.close();
  return index;
}

}  // namespace qv
