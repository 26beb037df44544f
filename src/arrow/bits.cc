#include "arrow/bits.h"

#include <bit>
#include <cstring>

namespace qv::arrow {

int64_t count_set_bits(const uint8_t* bits, int64_t bit_offset, int64_t length) {
  int64_t count = 0;
  int64_t i = bit_offset;
  const int64_t end = bit_offset + length;
  // Ragged start up to a byte boundary, whole 64-bit words, then the ragged end.
  for (; i < end && (i & 7) != 0; ++i) count += get_bit(bits, i);
  for (; end - i >= 64; i += 64) {
    uint64_t word;
    std::memcpy(&word, bits + (i >> 3), sizeof word);
    count += std::popcount(word);
  }
  for (; i < end; ++i) count += get_bit(bits, i);
  return count;
}

}  // namespace qv::arrow
