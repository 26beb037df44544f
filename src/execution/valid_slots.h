// Slot walks shared by the column passes of the dataset-rule state.
//
// for_each_valid_slot calls the visitor with the index of every valid slot, ascending; for_each_slot calls one
// visitor per valid slot and another per null slot, in slot order. Both read the bitmap a 64-slot word at a
// time (all valid: a tight loop; all null: skipped or handed over in one go; mixed: bit by bit). A slot is null
// only where the array has a validity bitmap and the slot's bit is 0, so an array without a bitmap (a Null
// array included) has no null slot. Visitors are template parameters: no indirect call per slot.
#pragma once

#include <bit>
#include <cstdint>

#include "arrow/array_view.h"
#include "arrow/bits.h"

namespace qv {

//! The slots the bitmap marks null; 0 without a bitmap (a Null array included).
inline int64_t bitmap_null_count(const arrow::ArrayView& view) {
  return view.validity() == nullptr ? 0 : view.null_count();
}

//! Calls fn(base, count, word, full) for consecutive blocks of at most 64 slots: bit k of `word` is set when
//! slot base + k is valid, and `full` has the low `count` bits set.
template <class Fn>
void for_each_validity_block(const arrow::ArrayView& view, Fn&& fn) {
  const int64_t length = view.length();
  const uint8_t* bits = view.validity();
  for (int64_t base = 0; base < length; base += 64) {
    const int count = length - base < 64 ? static_cast<int>(length - base) : 64;
    const uint64_t full = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    fn(base, count, bits == nullptr ? full : arrow::bits_word(bits, view.offset() + base, count), full);
  }
}

template <class Valid, class Null>
void for_each_slot(const arrow::ArrayView& view, Valid&& valid, Null&& null) {
  for_each_validity_block(view, [&](int64_t base, int count, uint64_t word, uint64_t full) {
    if (word == full) {
      for (int64_t i = base; i < base + count; ++i) valid(i);
      return;
    }
    for (int k = 0; k < count; ++k) {
      if ((word >> k) & 1) valid(base + k);
      else null(base + k);
    }
  });
}

template <class Valid>
void for_each_valid_slot(const arrow::ArrayView& view, Valid&& valid) {
  for_each_validity_block(view, [&](int64_t base, int count, uint64_t word, uint64_t full) {
    if (word == full) {
      for (int64_t i = base; i < base + count; ++i) valid(i);
      return;
    }
    for (uint64_t rest = word; rest != 0; rest &= rest - 1) valid(base + std::countr_zero(rest));
  });
}

}  // namespace qv
