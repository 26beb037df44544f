// The one way the engine asks for memory ahead of use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

//! Asks for the cache line at `p`, to be read (or, with kForWrite, written) soon. A hint only: it never faults, so
//! asking for a line no longer in use, or past the end of the memory held, is harmless. Forming such an address
//! by pointer arithmetic is not (a pointer more than one past its array's end is undefined): for a line ahead of
//! a position, use prefetch_line_past.
//!
//! A function or lambda that wraps it must be always_inline too: GCC takes a prefetch for an instruction without
//! effect, so a wrapper that does nothing else counts as const, and its calls are dropped before it could be
//! inlined (GCC 12 dropped most of the spill walk's prefetches that way before its lambdas were marked).
template <bool kForWrite = false>
[[gnu::always_inline]] inline void prefetch_line(const void* p) {
  __builtin_prefetch(p, kForWrite ? 1 : 0);
}

//! prefetch_line of the line `bytes` past `p`, which may lie past the end of p's array: the address is formed as
//! an integer, not by pointer arithmetic.
template <bool kForWrite = false>
[[gnu::always_inline]] inline void prefetch_line_past(const void* p, size_t bytes) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + bytes), kForWrite ? 1 : 0);
}

}  // namespace qv
