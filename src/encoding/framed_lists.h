// V2's framed rows for a block of up to 64 rows of a list of fixed-width numbers whose child has no nulls:
// per row the byte 0 for a null row, else 1, the u64 size, the list's tag and u64 count, then per element its
// u64 length, the element's tag and its bytes.
//
// Internal to src/encoding/. Two forms give the same bytes: a portable one, and one for CPUs with AVX-512 VBMI
// that builds a row of up to a few elements with one byte permutation. The AVX-512 form lives in its own file,
// the only one built with those flags; it must use no inline code shared with other files (the linker may keep
// its copy for every caller). The tests run each form this CPU supports against a plain oracle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::framed_lists {

//! One block of rows, with the list's offsets and the child's values resolved.
struct PlainListBlock {
  const uint8_t* offsets = nullptr;  //!< the offset of the block's first row (32 or 64 bit); unused for fixed size
  int offset_width = 4;              //!< 4 or 8; 0 for a fixed-size list
  int64_t first = 0;                 //!< fixed size: where the block's first row starts in the child
  int64_t list_size = 0;             //!< fixed size: elements per row
  const uint8_t* values = nullptr;   //!< the child's value 0
  uint8_t width = 4;                 //!< bytes per element: 1, 2, 4, 8 or 16
  uint8_t list_tag = 0;
  uint8_t tag = 0;                   //!< the elements' tag
  int count = 0;                     //!< rows, at most 64
  uint64_t valid = 0;                //!< bit i set when row i is valid
};

//! Bytes either form may write past the end it returns: room for them must follow.
constexpr size_t kSlack = 64;

using Fn = uint8_t* (*)(const PlainListBlock& block, uint8_t* p);

//! Writes the block's framed rows at p and returns their end; any x86-64 CPU and other targets.
uint8_t* write_portable(const PlainListBlock& block, uint8_t* p);
#if defined(__x86_64__)
//! The same, only where the CPU has AVX-512 F, BW, VL and VBMI.
uint8_t* write_avx512(const PlainListBlock& block, uint8_t* p);
#endif
//! The form this CPU runs, chosen once.
Fn backend();
//! The form in force, or the portable one when `portable` (for tests).
Fn form(bool portable);

//! Where the elements of the block's row i start in the child (i <= count): a 32- or 64-bit offset.
template <class OffsetT>
struct OffsetStarts {
  const uint8_t* at;  //!< the offset of the block's first row
  int64_t operator()(int i) const {
    OffsetT value;
    std::memcpy(&value, at + i * static_cast<int64_t>(sizeof(OffsetT)), sizeof value);
    return static_cast<int64_t>(value);
  }
};
//! The same for a fixed-size list.
struct FixedSizeStarts {
  int64_t first;  //!< where the block's first row starts
  int64_t size;
  int64_t operator()(int i) const { return first + i * size; }
};

//! For the baseline forms: writes the byte 0 for each null row of the block and p = row(p, begin, end) for
//! each valid one, whose elements are [begin, end) of the child; returns the end.
template <class Starts, class Row>
uint8_t* each_row(Starts starts, int count, uint64_t valid, uint8_t* p, Row&& row) {
  int64_t begin = starts(0);
  for (int i = 0; i < count; ++i) {
    const int64_t end = starts(i + 1);
    if (((valid >> i) & 1) == 0) {
      *p++ = 0;
    } else {
      p = row(p, begin, end);
    }
    begin = end;
  }
  return p;
}

}  // namespace qv::framed_lists
