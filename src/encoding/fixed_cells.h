// The V2 cells of a fixed-width column (the byte 0 for a null, else the byte 1 and the value's bytes as stored),
// written into a staging buffer by the form this CPU runs best.
//
// Internal to src/encoding/. The AVX-512 form lives in its own file, the only one built with those flags; it must
// use no inline code shared with other files (the linker may keep its AVX-512 copy for every caller). Every form
// writes the same bytes for every input; the tests run each one this CPU supports against the portable one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::encoding_detail {

//! Bytes a form may write past the end it returns (room the next cells overwrite).
constexpr size_t kFixedCellSlack = 64;

//! Writes the cells of `rows` values of one width from `values` (the first row's value), whose validity is bit
//! `bit` on of `validity` (NULL: all valid), at `out`, and returns the end. Needs rows * (width + 1) +
//! kFixedCellSlack bytes of room.
using FixedCellsFn = uint8_t* (*)(uint8_t* out, const uint8_t* values, const uint8_t* validity, int64_t bit,
                                  int64_t rows);

//! Widths 1, 2, 4, 8 and 16; one value at a time, for any CPU.
FixedCellsFn fixed_cells_portable(int width);
#if defined(__x86_64__)
//! 64 rows a step by byte permutes; only where the CPU has AVX-512 F, BW, VBMI, VBMI2 and BITALG.
FixedCellsFn fixed_cells_avx512(int width);
#endif
//! The form this CPU runs, chosen once.
FixedCellsFn fixed_cells_backend(int width);
//! The form in force, or the portable one when `portable` (for tests).
FixedCellsFn fixed_cells_form(int width, bool portable);

}  // namespace qv::encoding_detail
