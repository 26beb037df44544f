// UTF-8 decoding and encoding steps shared by the JSON reader and the canonical writer.
//
// Well-formed means Unicode's table of well-formed byte sequences: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

//! One decoding step: `length` bytes form `code_point`, or `length` is 0 for a malformed sequence, with `fault`
//! the offset of the first byte that cannot continue it (text.size() when the text ends inside the sequence).
struct Utf8Step {
  uint32_t code_point = 0;
  size_t length = 0;
  size_t fault = 0;
};

//! Decodes the sequence that starts at text[pos] (pos < text.size()).
Utf8Step decode_utf8(std::string_view text, size_t pos);

//! The length of the longest well-formed prefix of bytes[0, size); equals `size` exactly when all of it is
//! well-formed. ASCII runs go through ascii_prefix (import validation of Utf8 arrays).
size_t utf8_valid_prefix(const uint8_t* bytes, size_t size);

//! The length of the leading run of bytes[0, size) below 0x80 (ASCII, so well-formed UTF-8); `size` when all
//! are. With AVX2 where the CPU has it.
size_t ascii_prefix(const uint8_t* bytes, size_t size);

//! The number of Unicode scalar values of well-formed UTF-8 text: the bytes that are not continuation bytes.
inline uint64_t utf8_scalar_count(std::string_view text) {
  uint64_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

//! `text` with every byte that belongs to no well-formed sequence written as \x and two lowercase hex digits
//! (b"a\xffb" becomes the six characters a\xffb); well-formed text comes back unchanged. For texts from outside
//! (a producer's error text) that must become Python str.
std::string escape_invalid_utf8(std::string_view text);

//! Appends the UTF-8 bytes of a Unicode scalar value.
void append_utf8(std::string& out, uint32_t code_point);

//! Appends the UTF-16 code units of well-formed UTF-8 text; false (with `out` partly filled) when it is not.
bool utf8_to_utf16(std::string_view text, std::u16string& out);

}  // namespace qv
