// Checked integer arithmetic: the exact result when it fits its type, and a flag when it does not, for every
// size computed from outside data (Arrow lengths, file headers) and for the exact totals and differences of the
// checks, where an overflow must be seen rather than wrap.
#pragma once

namespace qv {

//! Stores a + b in *out and returns false; returns true (and *out is the wrapped value) when it overflows T.
template <class T>
[[nodiscard]] constexpr bool add_overflows(T a, T b, T* out) {
  return __builtin_add_overflow(a, b, out);
}

//! Stores a - b in *out and returns false; returns true when it overflows T.
template <class T>
[[nodiscard]] constexpr bool sub_overflows(T a, T b, T* out) {
  return __builtin_sub_overflow(a, b, out);
}

//! Stores a * b in *out and returns false; returns true when it overflows T.
template <class T>
[[nodiscard]] constexpr bool mul_overflows(T a, T b, T* out) {
  return __builtin_mul_overflow(a, b, out);
}

}  // namespace qv
