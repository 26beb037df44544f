// Column loops of the scans: the valid slots of the first rows of one validated array, walked 64 validity bits
// at a time (a tight loop where all are valid, a skip where none is), and the byte values of the string and
// binary kinds. Only for arrays that passed import validation; NOTE: a Null-type array has no bitmap, so its
// slots count as valid here, as they do for the cell encoding.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "arrow/array_view.h"
#include "arrow/binary_array.h"
#include "arrow/bits.h"

namespace qv {

//! The bytes of a text of at most 8 bytes in a word, its first byte lowest and the rest zero: loads that stay
//! within the text, overlapping in its middle, rather than a copy of a variable length, which is a call. The
//! suggestion over the four columns of few texts of bench_profile.py's order lines took 1.04 s of CPU with the
//! copy, 0.90 s so (medians of 4, on a loaded machine).
inline uint64_t short_text_word(const char* text, size_t len) {
  const auto load = [text](size_t at, auto width) {
    decltype(width) value;
    std::memcpy(&value, text + at, sizeof value);
    return uint64_t{value};
  };
  if (len == 8) return load(0, uint64_t{});
  if (len >= 4) return load(0, uint32_t{}) | load(len - 4, uint32_t{}) << (8 * (len - 4));
  if (len >= 2) return load(0, uint16_t{}) | load(len - 2, uint16_t{}) << (8 * (len - 2));
  return len == 0 ? 0 : load(0, uint8_t{});
}

//! Calls fn(i) for every valid slot i in [0, end), in order.
template <class Fn>
void for_each_valid(const arrow::ArrayView& array, int64_t end, Fn&& fn) {
  const uint8_t* validity = array.validity();
  if (validity == nullptr) {
    for (int64_t i = 0; i < end; ++i) fn(i);
    return;
  }
  for (int64_t run = 0; run < end; run += 64) {
    const int n = static_cast<int>(std::min<int64_t>(64, end - run));
    const uint64_t word = arrow::bits_word(validity, array.offset() + run, n);
    if (word == ~uint64_t{0}) {
      for (int64_t i = run; i < run + 64; ++i) fn(i);
      continue;
    }
    for (uint64_t rest = word; rest != 0; rest &= rest - 1) fn(run + std::countr_zero(rest));
  }
}

//! Calls fn(run, n, valid) for each block of n <= 64 slots from `run` in [0, end), in order: bit k of `valid` says
//! whether slot run + k is valid (none past n).
template <class Fn>
void for_each_valid_block(const arrow::ArrayView& array, int64_t end, Fn&& fn) {
  const uint8_t* validity = array.validity();
  for (int64_t run = 0; run < end; run += 64) {
    const int n = static_cast<int>(std::min<int64_t>(64, end - run));
    const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    fn(run, n, validity == nullptr ? all : arrow::bits_word(validity, array.offset() + run, n) & all);
  }
}

//! Valid slots in [0, end).
inline int64_t count_valid(const arrow::ArrayView& array, int64_t end) {
  const uint8_t* validity = array.validity();
  if (validity == nullptr) return end;
  int64_t valid = 0;
  for (int64_t run = 0; run < end; run += 64) {
    const int n = static_cast<int>(std::min<int64_t>(64, end - run));
    valid += std::popcount(arrow::bits_word(validity, array.offset() + run, n));
  }
  return valid;
}

//! The value of slot i of a fixed-width array of T (producers need not align their buffers).
template <class T>
T fixed_value(const arrow::ArrayView& array, int64_t i) {
  T value;
  std::memcpy(&value, array.buffer<uint8_t>(1) + (array.offset() + i) * static_cast<int64_t>(sizeof(T)), sizeof value);
  return value;
}

//! Calls fn(i, bytes) for every valid slot i in [0, end) of a Utf8, Binary, LargeUtf8, LargeBinary, Utf8View or
//! BinaryView array, in order.
template <class Fn>
void for_each_bytes(const arrow::ArrayView& array, int64_t end, Fn&& fn) {
  switch (array.type().id) {
    case arrow::TypeId::Utf8:
    case arrow::TypeId::Binary: {
      const arrow::BinaryArray values(array);
      for_each_valid(array, end, [&](int64_t i) { fn(i, values.value_unchecked(i)); });
      break;
    }
    case arrow::TypeId::LargeUtf8:
    case arrow::TypeId::LargeBinary: {
      const arrow::LargeBinaryArray values(array);
      for_each_valid(array, end, [&](int64_t i) { fn(i, values.value_unchecked(i)); });
      break;
    }
    default: {
      const arrow::BinaryViewArray values(array);
      for_each_valid(array, end, [&](int64_t i) { fn(i, values.value_unchecked(i)); });
      break;
    }
  }
}

}  // namespace qv
