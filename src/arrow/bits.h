// Bit access over Arrow bitmaps (validity and Boolean values): bit i is bit (i % 8) of byte i / 8, least
// significant bit first. Hot helpers are inline; bitmaps are never bounds-checked here (import validation
// has established how many bits are meaningful).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace qv::arrow {

inline bool get_bit(const uint8_t* bits, int64_t i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }

//! Bits [bit_index, bit_index + count) as a word, bit 0 of the result first; 0 < count <= 64. Reads only the
//! bytes that hold those bits, so it is safe at the ragged end of a bitmap. Kernels walk validity with it 64
//! rows at a time: all ones, all zeros, or mixed.
inline uint64_t bits_word(const uint8_t* bits, int64_t bit_index, int count) {
  const uint8_t* first = bits + (bit_index >> 3);
  const int shift = static_cast<int>(bit_index & 7);
  if constexpr (std::endian::native == std::endian::little) {
    // A whole run, the common case: one 8-byte load, and the ninth byte only when the run starts inside a byte.
    if (count == 64) {
      uint64_t word;
      std::memcpy(&word, first, sizeof word);
      return shift == 0 ? word : (word >> shift) | (uint64_t{first[8]} << (64 - shift));
    }
  }
  const int bytes = (shift + count + 7) >> 3;
  unsigned __int128 word = 0;
  for (int k = 0; k < bytes; ++k) word |= static_cast<unsigned __int128>(first[k]) << (8 * k);
  const uint64_t out = static_cast<uint64_t>(word >> shift);
  return count == 64 ? out : out & ((uint64_t{1} << count) - 1);
}

//! The number of set bits among bits [bit_offset, bit_offset + length). O(length / 64).
int64_t count_set_bits(const uint8_t* bits, int64_t bit_offset, int64_t length);

}  // namespace qv::arrow
