// The compiled bounds of a kernel as native values of the column's kind, read once per batch.
//
// A bound's form is fixed by the column's kind at compile time (signed for integers, dates and timestamps,
// unsigned, 32-bit or 64-bit float, signed 128-bit decimal). An absent bound becomes the extreme of its type
// (or an infinity for floats), so that `v < lo` and `v > hi` are the strict tests with no presence check: no
// value is below the lowest value or -inf, none above the highest or +inf. A form that does not fit the kind
// is an internal fault, never a user error.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <optional>
#include <variant>

#include "execution/internal_fault.h"
#include "plan/typed_bound.h"

namespace qv {

//! The bound as B: int64_t (I64 or Timestamp ticks), uint64_t, float, double or __int128 (Decimal128).
template <class B>
B bound_value(const CompiledBound& bound) {
  if constexpr (std::is_same_v<B, int64_t>) {
    if (const auto* v = std::get_if<int64_t>(&bound.value)) return *v;
    if (const auto* t = std::get_if<TimestampBound>(&bound.value)) return t->ticks;
  } else if constexpr (std::is_same_v<B, __int128>) {
    if (const auto* d = std::get_if<DecimalBound>(&bound.value)) return d->value;
  } else {
    if (const auto* v = std::get_if<B>(&bound.value)) return *v;
  }
  bound_form_fault();
}

template <class B>
struct BoundRange {
  B lo;
  B hi;
};

template <class B>
constexpr B lowest_bound() {
  if constexpr (std::is_floating_point_v<B>) return -std::numeric_limits<B>::infinity();
  else if constexpr (std::is_same_v<B, __int128>) return static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  else return std::numeric_limits<B>::min();
}
template <class B>
constexpr B highest_bound() {
  if constexpr (std::is_floating_point_v<B>) return std::numeric_limits<B>::infinity();
  else if constexpr (std::is_same_v<B, __int128>) return static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  else return std::numeric_limits<B>::max();
}

template <class B>
BoundRange<B> bound_range(const std::optional<CompiledBound>& min, const std::optional<CompiledBound>& max) {
  return {min ? bound_value<B>(*min) : lowest_bound<B>(), max ? bound_value<B>(*max) : highest_bound<B>()};
}

}  // namespace qv
