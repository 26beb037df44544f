// Reading fixed-width cell values straight from an Arrow value buffer. Producers need not align buffers, so
// values are read through memcpy, which compiles to a plain (unaligned) load.
#pragma once

#include <cstdint>
#include <cstring>

namespace qv {

//! The value of slot i of a buffer of T whose slot 0 is at `values`.
template <class T>
T load_value(const uint8_t* values, int64_t i) {
  T v;
  std::memcpy(&v, values + i * static_cast<int64_t>(sizeof(T)), sizeof v);
  return v;
}

//! Whether pred(value) holds for any of the `count` (<= 64) values from slot `start`: a branch-free scan, with
//! the full block's fixed trip count left to the vectoriser.
template <class T, class Pred>
[[gnu::always_inline]] inline bool any_value_in_block(const uint8_t* values, int64_t start, int count, Pred&& pred) {
  const uint8_t* block = values + start * static_cast<int64_t>(sizeof(T));
  bool any = false;
  if (count == 64) {
    for (int k = 0; k < 64; ++k) any |= pred(load_value<T>(block, k));
  } else {
    for (int k = 0; k < count; ++k) any |= pred(load_value<T>(block, k));
  }
  return any;
}

}  // namespace qv
