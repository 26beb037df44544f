#include "text/debug_quote.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "text/utf8.h"

namespace qv {
namespace {

bool needs_unicode_escape(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
      return true;
    case U_SPACE_SEPARATOR:
      return c != 0x20;
    default:
      return false;
  }
}

void append_unicode_escape(std::string& out, uint32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  out += '}';
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < utf8.size()) {
    const size_t start = i;
    const Utf8Step step = decode_utf8(utf8, i);
    if (step.length == 0) {
      // One malformed byte at a time, so the rest of the text still shows.
      ++i;
      append_unicode_escape(out, 0xFFFD);
      continue;
    }
    i += step.length;
    const auto c = static_cast<UChar32>(step.code_point);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      append_unicode_escape(out, static_cast<uint32_t>(c));
    } else {
      out.append(utf8.data() + start, i - start);
    }
  }
  out += '"';
}

std::string debug_quoted(std::string_view utf8) {
  std::string out;
  append_debug_quoted(out, utf8);
  return out;
}

}  // namespace qv
