#include "hash/blake3_short.h"

#include <algorithm>
#include <cstring>

#include "hash/blake3_backend.h"
#include "hash/blake3_short_backend.h"

namespace qv {
namespace {

using blake3::ShortJob;

// Leading blocks of the first message whose chaining values are kept: identities of up to a few columns share
// their first block or two; beyond that the cell bytes differ anyway.
constexpr size_t kCachedBlocks = 4;
constexpr size_t kLanes = 8;

void hash_job(const blake3::Backend& backend, const ShortJob& job, uint8_t out[32]) {
  uint32_t cv[8];
  std::memcpy(cv, job.cv, sizeof cv);
  for (uint32_t b = 0; b < job.blocks; ++b) {
    const bool last = b + 1 == job.blocks;
    uint8_t flags = 0;
    if (b == 0 && job.from_start) flags |= blake3::kChunkStart;
    if (last) flags |= blake3::kChunkEnd | blake3::kRoot;
    backend.compress_in_place(cv, job.data + 64 * size_t{b}, static_cast<uint8_t>(last ? job.last_len : 64), 0,
                              flags);
  }
  for (int i = 0; i < 8; ++i) blake3::store_le32(out + 4 * i, cv[i]);
}

}  // namespace

void blake3_short_digests(const uint8_t* const* messages, const uint32_t* lengths, size_t count, uint8_t* out) {
  if (count == 0) return;
  const blake3::Backend& backend = blake3::active_backend();
  auto blocks_of = [](uint32_t len) { return std::max<uint32_t>(1, (len + 63) / 64); };

  // Chaining values after each of the first message's leading blocks (never its last one).
  const uint8_t* reference = messages[0];
  const size_t cached = std::min<size_t>(kCachedBlocks, blocks_of(lengths[0]) - 1);
  uint32_t cvs[kCachedBlocks + 1][8];
  std::memcpy(cvs[0], blake3::kIv, sizeof cvs[0]);
  for (size_t k = 0; k < cached; ++k) {
    std::memcpy(cvs[k + 1], cvs[k], sizeof cvs[k]);
    backend.compress_in_place(cvs[k + 1], reference + 64 * k, 64, 0, k == 0 ? blake3::kChunkStart : 0);
  }

  ShortJob jobs[kLanes];
  size_t first_in_group = 0;
  const bool wide = false
#if defined(__x86_64__)
                    || backend.kind == blake3::BackendKind::Avx2 || backend.kind == blake3::BackendKind::Avx512
#endif
      ;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t len = lengths[i];
    const uint32_t blocks = blocks_of(len);
    const uint8_t* data = messages[i];
    size_t skip = 0;
    const size_t can_skip = std::min<size_t>(cached, blocks - 1);
    while (skip < can_skip && std::memcmp(data + 64 * skip, reference + 64 * skip, 64) == 0) ++skip;
    ShortJob& job = jobs[i - first_in_group];
    job = {data + 64 * skip, cvs[skip], static_cast<uint32_t>(blocks - skip), len - 64 * (blocks - 1), skip == 0};
    if (i - first_in_group + 1 == kLanes || i + 1 == count) {
      const size_t group = i - first_in_group + 1;
#if defined(__x86_64__)
      if (wide && group == kLanes) {
        blake3::avx2::short_jobs8(jobs, out + 32 * first_in_group);
        first_in_group = i + 1;
        continue;
      }
#endif
      for (size_t g = 0; g < group; ++g) hash_job(backend, jobs[g], out + 32 * (first_in_group + g));
      first_in_group = i + 1;
    }
  }
  (void)wide;
}

}  // namespace qv
