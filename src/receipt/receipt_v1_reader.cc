/*
 * Reads a signed receipt from JSON text or from a parsed value into the same record. Both routes
 * settle the signature first, then hand the members to one body reader, which checks their types,
 * ignores unknown names and finally looks for missing ones. The text route sets body members aside
 * until the whole object has been read, so signature faults are reported before body faults. Its
 * errors go through the cursor, while the value route raises plain JSON errors.
 */
#include "receipt/receipt_v1_reader.h"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "contract/reader_messages.h"
#include "json/reader.h"

namespace qv {
namespace {

constexpr std::string_view kRecordType = "struct SignedReceipt";
constexpr std::string_view kSignatureName = "signature";
// The body members in declared order, which is also the order missing ones are named in.
constexpr std::array<std::string_view, 7> kBodyNames = {"schema",      "algorithm", "engine_version",
                                                        "issued_at_unix_ms", "report_hash", "report", "public_key"};

std::string read_text_member(const JsonValue& value) {
  if (!value.is_string()) reader_fail(invalid_type_message(describe_buffered(value), kExpectString));
  return std::string(value.as_string());
}

// An unsigned integer is returned as it is. A negative one such as -5 is refused as a wrong value,
// while any other number form or a non-number is refused as a wrong type.
uint64_t read_u64_member(const JsonValue& value) {
  if (value.is_number()) {
    const NumberForm form = classify_number(value.number_text());
    if (form.kind == NumberForm::Kind::Unsigned) return form.unsigned_value;
    if (form.kind == NumberForm::Kind::Signed) {
      if (form.signed_value >= 0) return 0;  // -0
      reader_fail(invalid_value_message(describe_buffered(value), kU64Name));
    }
  }
  reader_fail(invalid_type_message(describe_buffered(value), kU64Name));
}

bool is_body_name(std::string_view name) {
  for (std::string_view body_name : kBodyNames) {
    if (name == body_name) return true;
  }
  return false;
}

// The body, filled member by member from the members set aside.
class BodyReader {
 public:
  void take(std::string_view name, JsonValue value) {
    size_t index = 0;
    while (index < kBodyNames.size() && kBodyNames[index] != name) ++index;
    if (index == kBodyNames.size()) return;  // not ours: ignored
    // Each name comes at most once: a parsed value holds it once, and the text reader refuses a repeat.
    seen_ |= static_cast<uint8_t>(1u << index);
    UnsignedReceipt& b = body_;
    // The case numbers are positions in kBodyNames, so reordering that array means reordering
    // these cases too.
    switch (index) {
      case 0: b.schema = read_text_member(value); break;
      case 1: b.algorithm = read_text_member(value); break;
      case 2: b.engine_version = read_text_member(value); break;
      case 3: b.issued_at_unix_ms = read_u64_member(value); break;
      case 4: b.report_hash = read_text_member(value); break;
      // The report is taken whatever its JSON type; only its presence is checked.
      case 5: b.report = std::move(value); break;
      default: b.public_key = read_text_member(value); break;
    }
  }

  // Bit i of `seen_` stands for kBodyNames[i], so a full body gives 0x7F. With engine_version (bit
  // 2) and report (bit 5) absent it is 0x5B, and engine_version is the one named. The body is
  // moved out, so call this once, after the last take.
  UnsignedReceipt finish() {
    for (size_t i = 0; i < kBodyNames.size(); ++i) {
      if ((seen_ & (1u << i)) == 0) reader_fail(missing_field_message(kBodyNames[i]));
    }
    return std::move(body_);
  }

 private:
  UnsignedReceipt body_;
  uint8_t seen_ = 0;
};

// The value's description as the receipt reader's refusals give it; a container is named by its first byte.
std::string describe_at(JsonTextCursor& cursor) {
  // Containers are named without being read, so the cursor stays on the opening bracket and their
  // content is not parsed for the message.
  if (cursor.peek() == '[') return "sequence";
  if (cursor.peek() == '{') return "map";
  return describe_buffered(cursor.read_value(1));
}

}  // namespace

SignedReceipt read_signed_receipt_text(std::string_view text) {
  // A signed document has one reading: no object in it, this one included, may repeat a member name.
  JsonTextCursor cursor(text, JsonRepeats::Refuse);
  cursor.skip_ws();
  if (cursor.at_end()) cursor.fail_eof("EOF while parsing a value");
  if (cursor.peek() != '{') cursor.fail_here(invalid_type_message(describe_at(cursor), kRecordType));
  cursor.advance();

  std::optional<std::string> signature;
  std::set<std::string, std::less<>> names;
  std::vector<std::pair<std::string, JsonValue>> set_aside;  // the body members, in document order
  for (bool first = true;; first = false) {
    std::optional<std::string> name = cursor.next_member(first);
    if (!name.has_value()) break;
    // Checked for unknown names as well, and before the value is read, so a repeated name is
    // refused even if its second value is malformed.
    if (!names.insert(*name).second) {
      cursor.skip_ws();
      cursor.fail_here(duplicate_field_message(*name));
    }
    if (*name != kSignatureName) {
      cursor.member_colon();
      // Unknown members are parsed too, then dropped, so malformed JSON inside them still fails
      // the receipt.
      JsonValue value = cursor.read_value(1);
      if (is_body_name(*name)) set_aside.emplace_back(std::move(*name), std::move(value));
      continue;
    }
    cursor.member_colon();
    cursor.skip_ws();
    if (cursor.at_end()) cursor.fail_eof("EOF while parsing a value");
    // The signature's type is checked as soon as it is met, whereas a body member of the wrong
    // type is refused only after the object ends.
    if (cursor.peek() != '"') cursor.fail_here(invalid_type_message(describe_at(cursor), kExpectString));
    signature = cursor.read_value(1).as_string();
  }
  if (!signature.has_value()) cursor.fail_here(missing_field_message(kSignatureName));

  SignedReceipt receipt;
  try {
    BodyReader body;
    // Members are taken in document order, so the first one of a wrong type is reported, and a
    // missing one only when all types are right.
    for (auto& [name, value] : set_aside) body.take(name, std::move(value));
    receipt.body = body.finish();
  } catch (const ReaderError& error) {
    // A ReaderError from the body is raised again through the cursor, which by now has passed all
    // the members, not at the member at fault.
    cursor.fail_here(error.message());
  }
  receipt.signature = std::move(*signature);
  cursor.finish();
  return receipt;
}

SignedReceipt read_signed_receipt_value(const JsonValue& value) {
  try {
    if (!value.is_object()) reader_fail(invalid_type_message(describe_buffered(value), kRecordType));
    SignedReceipt receipt;
    const JsonValue* signature = value.find(kSignatureName);
    if (signature == nullptr) reader_fail(missing_field_message(kSignatureName));
    receipt.signature = read_text_member(*signature);
    BodyReader body;
    // The source value is const, so each member, the report included, is copied into the receipt
    // and the caller's value stays intact.
    for (const auto& [name, member] : value.as_object()) body.take(name, member);
    receipt.body = body.finish();
    return receipt;
  } catch (const ReaderError& error) {
    throw EngineError::json(error.message());
  }
}

}  // namespace qv
