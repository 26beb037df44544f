// Walking a column's validity 64 rows at a time, the shape of every kernel loop: a word of all ones runs a tight
// loop over values, a word of zeros is all nulls, and only a mixed word tests bits one by one.
//
// A cell is null only where the array has a validity bitmap and the cell's bit is 0 (the array's offset into
// the bitmap honoured); without a bitmap every word is all ones. Header-only so the callbacks inline.
#pragma once

#include <cstdint>

#include "arrow/bits.h"

namespace qv {

//! The mask of the low `count` bits, 0 < count <= 64.
inline uint64_t low_bits_mask(int count) { return count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

//! Calls fn(start, count, word, full) for consecutive blocks of at most 64 rows covering [0, length): bit k of
//! `word` is set when row start + k is valid, and `full` is low_bits_mask(count).
template <class Fn>
void for_each_validity_word(const uint8_t* validity, int64_t bit_offset, int64_t length, Fn&& fn) {
  for (int64_t start = 0; start < length; start += 64) {
    const int count = length - start < 64 ? static_cast<int>(length - start) : 64;
    const uint64_t full = low_bits_mask(count);
    const uint64_t word = validity == nullptr ? full : arrow::bits_word(validity, bit_offset + start, count);
    fn(start, count, word, full);
  }
}

}  // namespace qv
