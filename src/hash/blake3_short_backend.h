// The lane kernels behind blake3_short_digests (internal to src/hash/).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::blake3 {

//! One message's remaining work: `blocks` blocks (at least 1) from `data`, starting from chaining value `cv`;
//! the first of them is the message's first block when `from_start`, the last holds `last_len` bytes.
struct ShortJob {
  const uint8_t* data;
  const uint32_t* cv;
  uint32_t blocks;
  uint32_t last_len;
  bool from_start;
};

#if defined(__x86_64__)
namespace avx2 {
//! The root digests of eight jobs, out[32 * lane]; built with -mavx2.
void short_jobs8(const ShortJob* jobs, uint8_t* out);
}  // namespace avx2
#endif

}  // namespace qv::blake3
