#include "hash/blake3_short.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "hash/blake3.h"
#include "hash/blake3_backend.h"

namespace qv {
namespace {

using blake3::ShortGroup;

// Leading blocks of the first message whose chaining values are kept: identities of up to a few columns share
// their first block or two; beyond that the cell bytes differ anyway. bench_blake3.py's short shapes (AVX2,
// medians of 7 alternating runs on a loaded machine): keeping none made leakage key and full_row identities 1.19
// and 1.40 times as slow and the diff's shapes, which share no block, 0.89 to 0.98; 1, 2 or 8 were within these
// runs' noise (about 10 %).
constexpr size_t kCachedBlocks = 4;
// A group's lanes are what the backends' ShortGroup holds: eight, one AVX2 register of 32-bit words (the SSE4.1
// form runs a group as two of four, AVX-512 takes the AVX2 form, the portable one goes message by message).
constexpr size_t kLanes = std::size(ShortGroup{}.data);
constexpr size_t kMaxBlocks = kShortMessageMax / 64;
// Messages are hashed in groups alike in shape (blocks left, leading blocks reused): one class per shape.
constexpr size_t kClasses = kMaxBlocks * (kCachedBlocks + 1);

bool same_block(const uint8_t* a, const uint8_t* b) {
  uint64_t diff = 0;
  for (int w = 0; w < 8; ++w) {
    uint64_t x, y;
    std::memcpy(&x, a + 8 * w, 8);
    std::memcpy(&y, b + 8 * w, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// The digests of messages that are all at most kShortMessageMax bytes long.
void short_digests(const uint8_t* const* messages, const uint32_t* lengths, size_t count, uint8_t* out) {
  if (count == 0) return;
  const blake3::Backend& backend = blake3::active_backend();
  auto blocks_of = [](uint32_t len) { return std::max<uint32_t>(1, (len + 63) / 64); };

  // Chaining values after each of the first message's leading blocks (never its last one), computed when a
  // message first shares them: where none does (the diff's rows) nothing is spent on them. The first message
  // itself goes last, so that it joins the others' groups: skipping what was computed when some shared it,
  // from its start otherwise (alone in a group of its own, it cost a serial hash on every call).
  const uint8_t* reference = messages[0];
  const size_t cacheable = std::min<size_t>(kCachedBlocks, blocks_of(lengths[0]) - 1);
  size_t cached = 0;
  uint32_t cvs[kCachedBlocks + 1][8];
  std::memcpy(cvs[0], blake3::kIv, sizeof cvs[0]);

  // Each group fills up within its class and is hashed as soon as it holds eight messages, so every group the
  // lanes take is uniform: no lane waits for a longer one, and flags and lengths need no per-lane selection.
  // Messages of one layout mostly fall in one class.
  ShortGroup groups[kClasses];
  uint8_t filled[kClasses] = {};
  const auto place = [&](size_t i, uint32_t blocks, size_t skip) {
    const size_t shape = (blocks - skip - 1) * (kCachedBlocks + 1) + skip;
    ShortGroup& group = groups[shape];
    const size_t lane = filled[shape]++;
    if (lane == 0) {
      group.cv = cvs[skip];
      group.blocks = static_cast<uint32_t>(blocks - skip);
      group.from_start = skip == 0;
    }
    group.data[lane] = messages[i] + 64 * skip;
    group.out[lane] = out + 32 * i;
    group.last_len[lane] = lengths[i] - 64 * (blocks - 1);
    if (lane + 1 < kLanes) return;
    filled[shape] = 0;
    group.count = kLanes;
    backend.short_group(group);
  };
  for (size_t i = 1; i < count; ++i) {
    const uint32_t blocks = blocks_of(lengths[i]);
    const uint8_t* data = messages[i];
    size_t skip = 0;
    const size_t can_skip = std::min<size_t>(cacheable, blocks - 1);
    while (skip < can_skip && same_block(data + 64 * skip, reference + 64 * skip)) {
      if (skip == cached) {
        std::memcpy(cvs[skip + 1], cvs[skip], sizeof cvs[skip]);
        const uint8_t flags = skip == 0 ? blake3::kChunkStart : 0;
        backend.compress_in_place(cvs[skip + 1], reference + 64 * skip, 64, 0, flags);
        ++cached;
      }
      ++skip;
    }
    place(i, blocks, skip);
  }
  place(0, blocks_of(lengths[0]), cached);
  for (size_t shape = 0; shape < kClasses; ++shape) {
    if (filled[shape] == 0) continue;
    groups[shape].count = filled[shape];
    backend.short_group(groups[shape]);
  }
}

}  // namespace

void blake3_short_digests(const uint8_t* const* messages, const uint32_t* lengths, size_t count, uint8_t* out) {
  // A message longer than one chunk would index past the shape classes: it is hashed on its own, and the short
  // ones on either side of it go on in batches of their own.
  size_t from = 0;
  for (size_t i = 0; i < count; ++i) {
    if (lengths[i] <= kShortMessageMax) continue;
    short_digests(messages + from, lengths + from, i - from, out + 32 * from);
    const Digest32 digest = blake3_digest({reinterpret_cast<const char*>(messages[i]), lengths[i]});
    std::memcpy(out + 32 * i, digest.data(), digest.size());
    from = i + 1;
  }
  short_digests(messages + from, lengths + from, count - from, out + 32 * from);
}

}  // namespace qv
