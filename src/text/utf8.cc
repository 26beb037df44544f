#include "text/utf8.h"

#include <algorithm>
#include <cstring>

#include "base/cpu_features.h"
#include "text/ascii_scan.h"

namespace qv {

Utf8Step decode_utf8(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, 0};
  size_t count = 0;
  uint32_t code_point = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2, code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3, code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 0, pos};
  }
  for (size_t i = 1; i <= count; ++i) {
    if (pos + i >= text.size()) return {0, 0, text.size()};
    const unsigned char c = byte(pos + i);
    if (c < low || c > high) return {0, 0, pos + i};
    code_point = (code_point << 6) | (c & 0x3F);
    low = 0x80, high = 0xBF;
  }
  return {code_point, count + 1, 0};
}

std::string escape_invalid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t valid = utf8_valid_prefix(bytes, text.size());
  if (valid == text.size()) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(text.substr(0, valid));
  for (size_t pos = valid; pos < text.size();) {
    const Utf8Step step = decode_utf8(text, pos);
    if (step.length != 0) {
      out.append(text, pos, step.length);
      pos += step.length;
      continue;
    }
    // The bytes up to the one that cannot continue the sequence (at least the lead byte) are shown escaped.
    const size_t end = std::max(step.fault, pos + 1);
    for (; pos < end; ++pos) {
      out += "\\x";
      out.push_back(kHex[bytes[pos] >> 4]);
      out.push_back(kHex[bytes[pos] & 15]);
    }
  }
  return out;
}

namespace {

// The high bit of each byte of a word: a word of ASCII bytes has none of them.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether a text of at most 16 bytes is all ASCII, from at most two overlapping words: short texts (display
// keys, names) are mostly ASCII, and the wide scan costs a call and its setup for them. The diff's partition
// reader checks every record's display key: a seven-byte one took 83 instructions through the wide scan and 44
// with this test (callgrind, bench_diff.py's tables).
bool short_ascii(const uint8_t* bytes, size_t size) {
  if (size >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, bytes, 8);
    std::memcpy(&tail, bytes + size - 8, 8);
    return ((head | tail) & kHighBits) == 0;
  }
  uint8_t any = 0;
  for (size_t i = 0; i < size; ++i) any |= bytes[i];
  return any < 0x80;
}

}  // namespace

size_t utf8_valid_prefix(const uint8_t* bytes, size_t size) {
  if (size <= 16 && short_ascii(bytes, size)) return size;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  size_t i = 0;
  while (i < size) {
    // A lone ASCII byte between sequences costs no call; a run of them goes to the wide scan.
    if (bytes[i] < 0x80) {
      if (i + 1 == size || bytes[i + 1] >= 0x80) {
        i += 1;
        continue;
      }
      i += ascii_prefix(bytes + i, size - i);
      if (i >= size) break;
    }
    const Utf8Step step = decode_utf8(text, i);
    if (step.length == 0) return i;
    i += step.length;
  }
  return size;
}

namespace text_detail {

size_t ascii_prefix_portable(const uint8_t* bytes, size_t size) {
  size_t i = 0;
  for (; size - i >= 32; i += 32) {
    uint64_t words[4];
    std::memcpy(words, bytes + i, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
  }
  for (; size - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  for (; i < size; ++i) {
    if (bytes[i] >= 0x80) return i;
  }
  return size;
}

AsciiPrefixFn ascii_prefix_backend() {
#if defined(__x86_64__)
  static const AsciiPrefixFn chosen = cpu::supports(cpu::kAvx2) ? &ascii_prefix_avx2 : &ascii_prefix_portable;
  return chosen;
#else
  return &ascii_prefix_portable;
#endif
}

AsciiPrefixFn ascii_prefix_form(bool portable) { return portable ? &ascii_prefix_portable : ascii_prefix_backend(); }

}  // namespace text_detail

size_t ascii_prefix(const uint8_t* bytes, size_t size) { return text_detail::ascii_prefix_backend()(bytes, size); }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool utf8_to_utf16(std::string_view text, std::u16string& out) {
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8(text, pos);
    if (step.length == 0) return false;
    pos += step.length;
    if (step.code_point < 0x10000) {
      out.push_back(static_cast<char16_t>(step.code_point));
    } else {
      const uint32_t v = step.code_point - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return true;
}

}  // namespace qv
