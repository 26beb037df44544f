// Bound tests over a block of up to 64 fixed-width values, in the form the CPU runs fastest.
//
// The column kernels test a block first and walk its cells only when some value may fail. For int64 (and the
// dates and timestamps stored as it) and double columns that scan is the kernel's main loop. Baseline x86-64
// (SSE2) has no packed compare of 64-bit integers (SSE4.2 added one on two lanes) and compares two doubles at a
// time; AVX2 compares four of either, so its forms are chosen at run time where the CPU has it.
#pragma once

#include <cstdint>

namespace qv::block_scan {

//! Whether any of the `count` (1 to 64) little-endian int64 values at `block` lies below `lo` or above `hi`.
using OutsideI64Fn = bool (*)(const uint8_t* block, int count, int64_t lo, int64_t hi);
//! Whether any of the `count` (1 to 64) doubles at `block` lies below `lo` or above `hi`, or is NaN when
//! `nan_fails` (a NaN is never below or above a bound).
using OutsideF64Fn = bool (*)(const uint8_t* block, int count, double lo, double hi, bool nan_fails);

struct Forms {
  OutsideI64Fn outside_i64;
  OutsideF64Fn outside_f64;
};

//! The portable loops when `portable`, else the fastest forms this CPU runs (chosen once).
const Forms& forms(bool portable = false);

namespace detail {
bool outside_i64_avx2(const uint8_t* block, int count, int64_t lo, int64_t hi);
bool outside_f64_avx2(const uint8_t* block, int count, double lo, double hi, bool nan_fails);
}  // namespace detail

}  // namespace qv::block_scan
