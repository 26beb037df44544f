// BLAKE3 compression backends: the portable code and, on x86-64, SSE4.1, AVX2 and AVX-512 forms of the same
// functions.
//
// Internal to src/hash/. Files built with vector flags must share no inline code with baseline files: the linker
// may keep their vector-built copy for every caller. The byte helpers here have internal linkage, so each file
// gets its own copy. The hasher calls the active backend through a table of function pointers; the table is
// chosen once from the CPU's features (cpu_features.h). Every backend gives bit-identical results; the tests run
// each one the CPU supports against the same vectors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::blake3 {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kMsgPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

enum Flag : uint8_t {
  kChunkStart = 1,
  kChunkEnd = 2,
  kParent = 4,
  kRoot = 8,
  kKeyedHash = 16,
};

namespace {
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
}  // namespace

//! cv = first half of compress(cv, block, ...).
using CompressInPlaceFn = void (*)(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                                   uint8_t flags);
//! The full 64-byte output of compress(cv, block, ...), for the root's extended output.
using CompressXofFn = void (*)(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                               uint8_t flags, uint8_t out[64]);
//! Hashes `count` inputs of `blocks` whole blocks each, every one from chaining value `key`, and writes their
//! 32-byte chaining values to out[32 * i]. Input i uses counter + i when increment_counter, else counter. Every
//! block gets `flags`, the first also `flags_start`, the last also `flags_end`. Used for whole chunks (16 blocks)
//! and for parent nodes (1 block made of two chaining values).
using HashManyFn = void (*)(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
                            uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                            uint8_t flags_end, uint8_t* out);

//! Up to eight short messages (each within one chunk) alike in shape, for blake3_short_digests: their
//! remaining `blocks` blocks (at least 1) from data[k], all starting from chaining value `cv`; the first of them
//! is each message's first block when `from_start`, and the last, read whole (zero-padded), holds last_len[k]
//! bytes (0 to 64) of the message. The root digest of message k goes to out[k], for k < count.
struct ShortGroup {
  const uint8_t* data[8];
  uint8_t* out[8];
  uint32_t last_len[8];
  const uint32_t* cv;
  uint32_t blocks;
  uint32_t count;
  bool from_start;
};
using ShortGroupFn = void (*)(const ShortGroup& group);

enum class BackendKind : uint8_t { Portable, Sse41, Avx2, Avx512 };

struct Backend {
  BackendKind kind;
  const char* name;
  CompressInPlaceFn compress_in_place;
  CompressXofFn compress_xof;
  HashManyFn hash_many;
  ShortGroupFn short_group;
};

//! hash_many done one input at a time with the given compression; the tail of the wide backends.
void hash_serial(CompressInPlaceFn compress, const uint8_t* const* inputs, size_t count, size_t blocks,
                 const uint32_t key[8], uint64_t counter, bool increment_counter, uint8_t flags,
                 uint8_t flags_start, uint8_t flags_end, uint8_t* out);

//! Messages first .. count - 1 of a short group, one at a time with the given compression.
void short_group_serial(CompressInPlaceFn compress, const ShortGroup& group, size_t first);

const Backend& portable_backend();
#if defined(__x86_64__)
// Defined in files built with -msse4.1 / -mavx2 / -mavx512f; call them only once the CPU is known to support them.
const Backend& sse41_backend();
const Backend& avx2_backend();
const Backend& avx512_backend();
namespace sse41 {
void compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                       uint8_t flags);
void compress_xof(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                  uint8_t flags, uint8_t out[64]);
void hash_many(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8], uint64_t counter,
               bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);
void short_group(const ShortGroup& group);
}  // namespace sse41
namespace avx2 {
void hash_many(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8], uint64_t counter,
               bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);
void short_group(const ShortGroup& group);
}  // namespace avx2
#endif

//! Whether the CPU (and OS) can run a backend; only the portable one once cpu::force_portable() was thrown.
bool backend_supported(BackendKind kind);
//! The backend the hasher uses now: at first the widest backend_supported() allows.
const Backend& active_backend();
//! Makes `kind` the active backend (for tests and benchmarks); returns false, changing nothing, when the CPU
//! cannot run it. Not for concurrent use with hashing in other threads.
bool select_backend(BackendKind kind);

}  // namespace qv::blake3
