/*
 * Builds the JSON paths and coded errors that the contract readers throw. append_json_path chooses
 * dot or bracket notation by testing the name, and the unknown-member check uses it to point at
 * the offending member. The error builders only return their error for the caller to throw;
 * reject_unknown_fields_v1 throws its own.
 */
#include "contract/contract_errors.h"

#include <algorithm>

namespace qv {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier(std::string_view name) {
  // The empty test comes first because name[0] needs a character; an empty name therefore takes
  // the bracket form.
  if (name.empty() || !(ascii_letter(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; });
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative, pass the test
    // for values below 0x20 and be escaped as a control character.
    auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string append_json_path(std::string_view path, std::string_view name) {
  std::string out(path);
  if (is_identifier(name)) {
    out.push_back('.');
    out.append(name);
  } else {
    out.push_back('[');
    append_json_string(out, name);
    out.push_back(']');
  }
  return out;
}

EngineError contract_json_error(std::string message, std::string path) {
  return EngineError::contract(ErrorCode::ContractInvalidJson, std::move(message), std::move(path));
}

void reject_unknown_fields_v1(const JsonValue::Object& object, std::span<const std::string_view> allowed,
                              std::string_view path) {
  for (const auto& [name, value] : object) {
    // The binary search relies on `allowed` being in byte order; with an unsorted list it could
    // refuse a declared member.
    if (!std::binary_search(allowed.begin(), allowed.end(), name)) {
      throw EngineError::contract(ErrorCode::ContractUnknownField, "Unknown contract field `" + std::string(name) + "`",
                                  append_json_path(path, name));
    }
  }
}

EngineError column_rules_not_object_error(std::string_view column, std::string path) {
  return contract_json_error("Rules for column `" + std::string(column) + "` must be a JSON object", std::move(path));
}

EngineError nonfinite_bound_error(std::string_view bound, std::string path) {
  // The message copies the path here, before the return statement moves the path away.
  std::string message = "Invalid bound `" + std::string(bound) + "` at " + path + ": floating-point bounds must be finite";
  return EngineError::contract(ErrorCode::ContractInvalidBound, std::move(message), std::move(path));
}

EngineError invalid_decimal_bound_error(std::string_view bound, std::string path, std::string_view reason) {
  std::string message = "Invalid decimal bound `" + std::string(bound) + "` at " + path + ": " + std::string(reason);
  return EngineError::contract(ErrorCode::ContractInvalidBound, std::move(message), std::move(path));
}

}  // namespace qv
