// encode_cell: the canonical, self-describing bytes of one cell of an Arrow array (a ValueTag byte and the
// value's payload, value_encoder.h gives the layout).
//
// Equal values of one Arrow type give equal bytes whatever the physical layout (offsets, slices, shared
// buffers, inline or out-of-line views), so the bytes can be hashed, compared and stored as exact values.
// Nulls are tested before types: a null cell of any type, even an unsupported one, is the single byte 0, and
// an unsupported type fails only for a non-null cell (at any depth). A Null-type array has no validity bitmap,
// so its cells are refused rather than taken as nulls.
//
// Works on validated arrays only (record-batch columns or their children). Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "arrow/array_view.h"

namespace qv {

//! The encoding of `array`'s cell at `row` (0 <= row < array.length()) as a new byte string, or EngineError
//! UnsupportedType with the display text of the first refused type met.
std::string encode_cell(const arrow::ArrayView& array, int64_t row);

}  // namespace qv
