// Bit access over Arrow bitmaps (validity and Boolean values): bit i is bit (i % 8) of byte i / 8, least
// significant bit first. Hot helpers are inline; bitmaps are never bounds-checked here (import validation
// has established how many bits are meaningful).
#pragma once

#include <cstdint>

namespace qv::arrow {

inline bool get_bit(const uint8_t* bits, int64_t i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }

//! The number of set bits among bits [bit_offset, bit_offset + length). O(length / 64).
int64_t count_set_bits(const uint8_t* bits, int64_t bit_offset, int64_t length);

}  // namespace qv::arrow
