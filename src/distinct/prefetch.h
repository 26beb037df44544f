// The one way the exact store asks for memory ahead of use.
#pragma once

namespace qv {

//! Asks for the cache line at `p`, to be read (or, with kForWrite, written) soon. A hint only, which never faults,
//! so an address past an array's end is harmless.
template <bool kForWrite = false>
[[gnu::always_inline]] inline void prefetch_line(const void* p) {
  __builtin_prefetch(p, kForWrite ? 1 : 0);
}

}  // namespace qv
