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
