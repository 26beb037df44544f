// The portable BLAKE3 compression function: plain 32-bit arithmetic, one block at a time, with the rounds of
// blake3_wide.h over single words.
#include <cstring>

#include "hash/blake3_backend.h"
#include "hash/blake3_wide.h"

namespace qv::blake3 {
namespace {

// Plain 32-bit words as the "vector" of one lane, for the rounds written in blake3_wide.h.
struct Scalar {
  using Reg = uint32_t;
  // n must be 1 to 31, since a shift by 32 is undefined; the callers below pass 16, 12, 8 and 7.
  static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  static Reg add(Reg a, Reg b) { return a + b; }
  static Reg xor_(Reg a, Reg b) { return a ^ b; }
  static Reg rot16(Reg x) { return rotr(x, 16); }
  static Reg rot12(Reg x) { return rotr(x, 12); }
  static Reg rot8(Reg x) { return rotr(x, 8); }
  static Reg rot7(Reg x) { return rotr(x, 7); }
};

// Leaves the state as it stands after the rounds; the callers do the final XOR, each in its own
// way. cv is only read, so compress_xof can still use it afterwards.
void compress_state(uint32_t s[16], const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                    uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  for (int i = 0; i < 4; ++i) s[8 + i] = kIv[i];
  // The 64-bit counter goes in low word first: 2^32 + 5 gives s[12] = 5 and s[13] = 1.
  s[12] = static_cast<uint32_t>(counter);
  s[13] = static_cast<uint32_t>(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
  all_rounds<Scalar>(s, m);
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
  // The first 32 bytes are the words compress_in_place would leave in cv; the other 32 mix the
  // input chaining value back in.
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

void short_group(const ShortGroup& group) { short_group_serial(&compress_in_place, group, 0); }

}  // namespace

// Messages before `first` are not touched, and nothing is written when `first` is at or past the
// count.
void short_group_serial(CompressInPlaceFn compress, const ShortGroup& group, size_t first) {
  for (size_t k = first; k < group.count; ++k) {
    uint32_t cv[8];
    std::memcpy(cv, group.cv, sizeof cv);
    for (uint32_t b = 0; b < group.blocks; ++b) {
      const bool last = b + 1 == group.blocks;
      // With from_start, a one-block message gets 1 | 2 | 8 = 11 on its only block, while a
      // three-block one gets 1, 0 and 10.
      uint8_t flags = b == 0 && group.from_start ? kChunkStart : 0;
      if (last) flags |= kChunkEnd | kRoot;
      // The counter stays 0 because each message fits in a single chunk, the first. Compression
      // reads all 64 bytes even when last_len is smaller, hence the zero padding the group
      // promises.
      compress(cv, group.data[k] + 64 * size_t{b}, last ? group.last_len[k] : 64, 0, flags);
    }
    for (int w = 0; w < 8; ++w) store_le32(group.out[k] + 4 * w, cv[w]);
  }
}

void hash_serial(CompressInPlaceFn compress, const uint8_t* const* inputs, size_t count, size_t blocks,
                 const uint32_t key[8], uint64_t counter, bool increment_counter, uint8_t flags,
                 uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t cv[8];
    // Works on a copy, since compress overwrites cv and every input must start from the same key.
    std::memcpy(cv, key, sizeof cv);
    for (size_t b = 0; b < blocks; ++b) {
      // Both tests can hold at once: a parent node is one block and takes the start and end flags
      // together.
      uint8_t block_flags = flags;
      if (b == 0) block_flags |= flags_start;
      if (b + 1 == blocks) block_flags |= flags_end;
      compress(cv, inputs[i] + 64 * b, 64, counter, block_flags);
    }
    // Writing bytes explicitly in little-endian order keeps the output the same on any host.
    for (int w = 0; w < 8; ++w) store_le32(out + 32 * i + 4 * w, cv[w]);
    // Moves per input, not per block: three chunks from counter 5 use 5, 6 and 7, each for all its
    // blocks.
    if (increment_counter) ++counter;
  }
}

const Backend& portable_backend() {
  // Built at compile time, so the reference is valid even during static initialization elsewhere.
  static constexpr Backend kPortable{BackendKind::Portable, "portable", &compress_in_place, &compress_xof, &hash_many,
                                      &short_group};
  return kPortable;
}

}  // namespace qv::blake3
