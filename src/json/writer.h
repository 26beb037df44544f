// The compact JSON writer: a JsonValue as text without whitespace, members in the value's own order (ascending
// bytes of their names), numbers with the decimal text they carry (an integer written -0 becomes 0), strings
// escaped as in canonical JSON (\" \\ \b \t \n \f \r, other controls as \u00xx, everything else as UTF-8).
//
// This is the form of documents handed back as text (a receipt as written); digests and signatures use the
// canonical writer instead. The walk keeps an explicit stack, so any depth is fine. Pure, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace qv {

//! Appends the compact text of `value`.
void append_json_text(std::string& out, const JsonValue& value);

inline std::string write_json_text(const JsonValue& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

}  // namespace qv
