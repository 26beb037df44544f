#include "text/debug_quote.h"

#include <unicode/uchar.h>

#include <cstdint>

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

// Decodes one well-formed UTF-8 sequence at bytes[i] (no overlong forms, no surrogates, at most U+10FFFF) and
// advances i past it; returns -1 and leaves i unchanged for a malformed sequence.
int32_t next_code_point(const uint8_t* bytes, size_t size, size_t& i) {
  const uint8_t lead = bytes[i];
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t count;
  uint32_t c;
  uint32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3, c = lead & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (size - i <= count) return -1;
  for (size_t k = 1; k <= count; ++k) {
    const uint8_t next = bytes[i + k];
    if ((next & 0xC0) != 0x80) return -1;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  i += count + 1;
  return static_cast<int32_t>(c);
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
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  size_t i = 0;
  while (i < utf8.size()) {
    const size_t start = i;
    const UChar32 c = next_code_point(bytes, utf8.size(), i);
    if (c < 0) {
      // One malformed byte at a time, so the rest of the text still shows.
      ++i;
      append_unicode_escape(out, 0xFFFD);
      continue;
    }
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
