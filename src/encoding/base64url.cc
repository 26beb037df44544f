/*
 * Turns bytes into URL-safe text and back through one alphabet and the inverse table built from it
 * at compile time. Reading takes two steps: base64url_refusal names a fault or accepts, and
 * base64url_decode_accepted then decodes with no checks of its own, so it may only follow an
 * acceptance. Both directions work on groups of four symbols for three bytes, with a shorter last
 * group for one or two leftover bytes.
 */
#include "encoding/base64url.h"

#include <array>

namespace qv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the symbol values 0 to 63, so one table lookup both classifies and decodes a
// character.
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

uint8_t byte_at(std::string_view text, size_t i) { return static_cast<uint8_t>(text[i]); }

std::string symbol_message(const char* what, unsigned byte, size_t offset) {
  return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64url_encode(const uint8_t* data, size_t size) {
  std::string out;
  // The exact length, 4/3 of the size rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((size * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(group >> shift) & 63]);
  }
  const size_t rest = size - i;
  if (rest > 0) {
    // Missing bytes stay zero, so the last symbol's spare bits are zero, as base64url_refusal
    // demands.
    uint32_t group = uint32_t{data[i]} << 16;
    if (rest == 2) group |= uint32_t{data[i + 1]} << 8;
    const int symbols = rest == 1 ? 2 : 3;
    for (int k = 0; k < symbols; ++k) out.push_back(kAlphabet[(group >> (18 - 6 * k)) & 63]);
  }
  return out;
}

std::optional<std::string> base64url_refusal(std::string_view text) {
  const size_t size = text.size();
  const size_t rest = size % 4;
  // A lone character in the last group that is no symbol at all (a line break after a key, say) is the more
  // telling fault, so it is named before anything to its left.
  if (rest == 1) {
    const uint8_t last = byte_at(text, size - 1);
    if (last != kPad && kDecode[last] == kInvalid) return symbol_message("Invalid symbol ", last, size - 1);
  }
  // Every group but the last holds four symbols; the last one (complete or not) may end in pad characters.
  const size_t tail = rest == 0 ? (size >= 4 ? size - 4 : 0) : size - rest;
  // A pad character is refused here too, since the table marks it invalid.
  for (size_t i = 0; i < tail; ++i) {
    const uint8_t c = byte_at(text, i);
    if (kDecode[c] == kInvalid) return symbol_message("Invalid symbol ", c, i);
  }
  size_t symbols = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  uint8_t values[4] = {0, 0, 0, 0};
  uint8_t last_symbol = 0;
  for (size_t i = tail; i < size; ++i) {
    const uint8_t c = byte_at(text, i);
    if (c == kPad) {
      // Pad characters may only fill the group from its third character on.
      if (i - tail < 2) return symbol_message("Invalid symbol ", c, i);
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return symbol_message("Invalid symbol ", kPad, first_pad);
    if (kDecode[c] == kInvalid) return symbol_message("Invalid symbol ", c, i);
    values[symbols++] = kDecode[c];
    last_symbol = c;
  }
  // Pads before the third position were refused above, so fewer than two symbols means a lone
  // character: "ABCDE" has tail 4 and one symbol, giving length 5.
  if (size > 0 && symbols < 2) return "Invalid input length: " + std::to_string(tail + symbols);
  if (pads > 0) return std::string("Invalid padding");
  if (symbols > 0) {
    const uint32_t bits = (uint32_t{values[0]} << 26) | (uint32_t{values[1]} << 20) | (uint32_t{values[2]} << 14) |
                          (uint32_t{values[3]} << 8);
    const size_t whole_bytes = symbols * 6 / 8;
    // The symbols sit at the top of the 32-bit word, and this mask covers what lies below the
    // whole bytes. "AB" holds 12 bits, so one byte and four spare bits; B is 1, which sets a spare
    // bit, and the text is refused at offset 1. A full group has none to spare.
    const uint32_t spare = ~uint32_t{0} >> (whole_bytes * 8);
    if ((bits & spare) != 0) return symbol_message("Invalid last symbol ", last_symbol, tail + symbols - 1);
  }
  return std::nullopt;
}

void base64url_decode_accepted(std::string_view text, uint8_t* out) {
  size_t o = 0;
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const uint32_t group = (uint32_t{kDecode[byte_at(text, i)]} << 18) | (uint32_t{kDecode[byte_at(text, i + 1)]} << 12) |
                           (uint32_t{kDecode[byte_at(text, i + 2)]} << 6) | kDecode[byte_at(text, i + 3)];
    out[o++] = static_cast<uint8_t>(group >> 16);
    out[o++] = static_cast<uint8_t>(group >> 8);
    out[o++] = static_cast<uint8_t>(group);
  }
  const size_t rest = text.size() - i;
  // Two characters give one byte and three give two; acceptance rules out a remainder of one.
  if (rest >= 2) {
    uint32_t group = (uint32_t{kDecode[byte_at(text, i)]} << 18) | (uint32_t{kDecode[byte_at(text, i + 1)]} << 12);
    if (rest == 3) group |= uint32_t{kDecode[byte_at(text, i + 2)]} << 6;
    out[o++] = static_cast<uint8_t>(group >> 16);
    if (rest == 3) out[o++] = static_cast<uint8_t>(group >> 8);
  }
}

}  // namespace qv
