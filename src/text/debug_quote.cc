/*
 * Builds a quoted, escaped copy of a text in one forward pass. Each step decodes one UTF-8
 * sequence and then picks a short escape, a hexadecimal escape or the original bytes. A failed
 * decode still advances by one byte, so the loop ends on malformed input too.
 */
#include "text/debug_quote.h"

#include <cstdint>

#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

bool needs_unicode_escape(uint32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;  // ASCII: only the controls
  // Tested apart from the categories because the switch lets nonspacing marks (Mn) through;
  // unescaped, such a mark would combine with the character before it, even the opening quote.
  if (is_grapheme_extend(c)) return true;
  switch (general_category(c)) {
    case GeneralCategory::Cc:
    case GeneralCategory::Cf:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp:
    case GeneralCategory::Co:
    case GeneralCategory::Cn:
    case GeneralCategory::Cs:
      return true;
    case GeneralCategory::Zs:
      return c != 0x20;
    default:
      return false;
  }
}

void append_unicode_escape(std::string& out, uint32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  // Starts at the top hex digit of 32 bits and stops at shift 0 at the latest, so zero would still
  // give one digit. For 0x7F the shift falls to 4 and the digits are 7f.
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
    const uint32_t c = step.code_point;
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
      append_unicode_escape(out, c);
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
