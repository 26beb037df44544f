// Unsigned LEB128 lengths: seven bits a byte, low bits first, the top bit set on every byte but the last. The
// diff's records give every length this way, so the lengths of short keys and texts take one byte.
//
// The trusted readers are for bytes this process wrote and verified; read_varint checks the bounds, for bytes
// read back from a file before their checksum has vouched for them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

//! The most bytes a varint of a u64 takes.
inline constexpr size_t kMaxVarintBytes = 10;

inline constexpr size_t varint_size(uint64_t value) {
  size_t bytes = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++bytes;
  }
  return bytes;
}

//! Writes `value` at `at`; returns where it ends.
inline char* put_varint(char* at, uint64_t value) {
  while (value >= 0x80) {
    *at++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<char>(value);
  return at;
}

//! The rest of take_varint, after a first byte with its top bit set.
inline uint64_t take_long_varint(const char*& at, uint64_t first) {
  uint64_t value = first & 0x7f;
  for (int shift = 7;; shift += 7) {
    const uint64_t byte = static_cast<uint8_t>(*at++);
    value |= (byte & 0x7f) << shift;
    if (byte < 0x80) return value;
  }
}

//! Reads a varint this process wrote, moving `at` past it. Inlined everywhere: the records' lengths are read
//! once or twice per row in every loop over them, and are nearly always one byte.
[[gnu::always_inline]] inline uint64_t take_varint(const char*& at) {
  const uint64_t byte = static_cast<uint8_t>(*at++);
  if (byte < 0x80) [[likely]] return byte;
  return take_long_varint(at, byte);
}

//! Reads a varint that must end before `end` and fit 64 bits; false (with `at` unchanged) otherwise.
inline bool read_varint(const char*& at, const char* end, uint64_t& value) {
  uint64_t result = 0;
  const char* p = at;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint64_t byte = static_cast<uint8_t>(*p++);
    if (shift == 63 && byte > 1) return false;
    result |= (byte & 0x7f) << shift;
    if (byte < 0x80) {
      value = result;
      at = p;
      return true;
    }
  }
  return false;
}

}  // namespace qv
