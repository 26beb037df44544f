/*
 * Each byte gives its high nibble first, so 0x0a becomes "0a" and leading zeros are kept.
 */
#include "hash/hex.h"

namespace qv {

std::string hex_lower(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return text;
}

}  // namespace qv
