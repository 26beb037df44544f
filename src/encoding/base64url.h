// Unpadded URL-safe base64 (alphabet A-Z a-z 0-9 - _), written without pad characters and read strictly.
//
// Strict reading gives each byte string exactly one accepted text: pad characters, characters outside the
// alphabet, a single leftover character and non-zero bits beyond the decoded bytes in the last character are
// all refused. A refusal is one of these texts (byte values and offsets in decimal, offsets zero-based):
//   "Invalid symbol {byte}, offset {offset}."  a character outside the alphabet, or a "=" anywhere but the pad
//                                             positions of the last group (for a character after a "=", the
//                                             first "=" is named);
//   "Invalid input length: {length}"           the last group holds a single character;
//   "Invalid last symbol {byte}, offset {offset}."  the last character carries non-zero spare bits;
//   "Invalid padding"                          well-placed pad characters at the very end.
// Character faults come first and the leftmost is named, except that a text whose last group holds one
// character names that character first when it is outside the alphabet (a trailing line break, say).
//
// Used for signing keys and signatures and for the personal-data fingerprint key. Pure functions, thread-safe.
// Callers holding secrets wipe the buffers they pass in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

//! The unpadded text of `size` bytes.
std::string base64url_encode(const uint8_t* data, size_t size);

//! The refusal text of `text`, or nullopt when it is a strict unpadded base64url text.
std::optional<std::string> base64url_refusal(std::string_view text);

//! The number of bytes an accepted text of `text_size` characters decodes to.
inline size_t base64url_decoded_size(size_t text_size) { return text_size / 4 * 3 + (text_size % 4) * 3 / 4; }

//! Decodes a text that base64url_refusal accepted into `out` (base64url_decoded_size bytes).
void base64url_decode_accepted(std::string_view text, uint8_t* out);

}  // namespace qv
