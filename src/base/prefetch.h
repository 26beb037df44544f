// The one way the engine asks for memory ahead of use.
#pragma once

namespace qv {

//! Asks for the cache line at `p`, to be read (or, with kForWrite, written) soon. A hint only, which never faults,
//! so an address past an array's end is harmless.
//!
//! A function or lambda that wraps it must be always_inline too: GCC takes a prefetch for an instruction without
//! effect, so a wrapper that does nothing else counts as const, and its calls are dropped before it could be
//! inlined (GCC 12 dropped most of the spill walk's prefetches that way before its lambdas were marked).
template <bool kForWrite = false>
[[gnu::always_inline]] inline void prefetch_line(const void* p) {
  __builtin_prefetch(p, kForWrite ? 1 : 0);
}

}  // namespace qv
