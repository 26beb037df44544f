// The lane kernel behind blake3_short_digests (internal to src/hash/).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::blake3 {

//! Eight messages' remaining work, alike in shape: `blocks` blocks (at least 1) from data[lane], all starting
//! from chaining value `cv`; the first of them is each message's first block when `from_start`, and the last
//! holds last_len[lane] bytes. The root digest of lane k goes to out[k].
struct ShortGroup {
  const uint8_t* data[8];
  uint8_t* out[8];
  uint32_t last_len[8];
  const uint32_t* cv;
  uint32_t blocks;
  bool from_start;
};

#if defined(__x86_64__)
namespace avx2 {
//! Built with -mavx2.
void short_group8(const ShortGroup& group);
}  // namespace avx2
#endif

}  // namespace qv::blake3
