// The portable BLAKE3 compression function: plain 32-bit arithmetic, one block at a time.
#include <cstring>

#include "hash/blake3_backend.h"

namespace qv::blake3 {
namespace {

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Seven rounds over the state; the message words are permuted between rounds.
void compress_state(uint32_t s[16], const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                    uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  for (int i = 0; i < 4; ++i) s[8 + i] = kIv[i];
  s[12] = static_cast<uint32_t>(counter);
  s[13] = static_cast<uint32_t>(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (round == 6) break;
    uint32_t permuted[16];
    for (int i = 0; i < 16; ++i) permuted[i] = m[kMsgPermutation[i]];
    std::memcpy(m, permuted, sizeof m);
  }
}

void compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                       uint8_t flags) {
  uint32_t s[16];
  compress_state(s, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

void compress_xof(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                  uint8_t flags, uint8_t out[64]) {
  uint32_t s[16];
  compress_state(s, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store_le32(out + 4 * i, s[i] ^ s[i + 8]);
    store_le32(out + 32 + 4 * i, s[i + 8] ^ cv[i]);
  }
}

void hash_many(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
               uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
               uint8_t* out) {
  hash_serial(&compress_in_place, inputs, count, blocks, key, counter, increment_counter, flags, flags_start,
              flags_end, out);
}

}  // namespace

void hash_serial(CompressInPlaceFn compress, const uint8_t* const* inputs, size_t count, size_t blocks,
                 const uint32_t key[8], uint64_t counter, bool increment_counter, uint8_t flags,
                 uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    for (size_t b = 0; b < blocks; ++b) {
      uint8_t block_flags = flags;
      if (b == 0) block_flags |= flags_start;
      if (b + 1 == blocks) block_flags |= flags_end;
      compress(cv, inputs[i] + 64 * b, 64, counter, block_flags);
    }
    for (int w = 0; w < 8; ++w) store_le32(out + 32 * i + 4 * w, cv[w]);
    if (increment_counter) ++counter;
  }
}

const Backend& portable_backend() {
  static constexpr Backend kPortable{BackendKind::Portable, "portable", &compress_in_place, &compress_xof, &hash_many};
  return kPortable;
}

}  // namespace qv::blake3
