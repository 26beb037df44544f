// BLAKE3: unkeyed and keyed hashing, incremental, with 32-byte digests and extended output.
//
// Blake3Hasher is a plain value (copyable, no heap): feed it with update() in pieces of any size; the digest is
// the same as for one update with the whole input. finalize() and finalize_xof() read the state without changing
// it, so a hasher can be finalized, fed more and finalized again. One thread at a time per hasher; distinct
// hashers are independent.
//
// Large updates hash whole 1 KiB chunks many at a time through the compression backend chosen for the CPU
// (hash/blake3_backend.h); small updates go block by block. Callers do not see which backend runs. Digests of
// many short inputs at once: hash/blake3_short.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hash/hex.h"

namespace qv {

using Digest32 = std::array<uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();                              //!< unkeyed hash mode
  explicit Blake3Hasher(const Digest32& key);  //!< keyed_hash mode

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  //! Bytes of the chunk being filled (0 at a chunk boundary); a caller feeding whole chunks aligns on it.
  size_t chunk_fill() const { return chunk_len() % kChunkLen; }

  //! The 32-byte digest of everything fed so far. Does NOT change the state.
  Digest32 finalize() const;
  //! The first `size` bytes of the extended output (its first 32 bytes are finalize()).
  void finalize_xof(uint8_t* out, size_t size) const;

  //! Back to the empty input, keeping the key and mode.
  void reset();

  static constexpr size_t kChunkLen = 1024;
  static constexpr size_t kBlockLen = 64;

 private:
  struct Output;

  size_t chunk_len() const { return size_t{blocks_compressed_} * kBlockLen + block_len_; }
  void chunk_update(const uint8_t* data, size_t size);
  Output chunk_output() const;
  void finish_chunk();
  void hash_whole_chunks(const uint8_t* data, size_t chunk_count, bool last);
  void merge_stack(uint64_t chunks);
  void push_subtree(const uint8_t cv[32], uint64_t start);
  void parent_output(const uint8_t left[32], const uint8_t right[32], Output& output) const;
  Output root_output() const;

  // Stack depth: one entry per bit of the chunk counter (2^54 chunks is 2^64 bytes), and one more for the subtree
  // whose merge waits for what follows it.
  static constexpr size_t kMaxDepth = 55;

  std::array<uint32_t, 8> key_;
  uint8_t mode_flags_;

  // The chunk being filled: its chaining value so far, the block not yet compressed (kept back because it may be
  // the last one of the input), and how many blocks were compressed before it.
  std::array<uint32_t, 8> chunk_cv_;
  uint64_t chunk_counter_ = 0;
  uint8_t block_[kBlockLen] = {};
  uint8_t block_len_ = 0;
  uint8_t blocks_compressed_ = 0;

  // Chaining values of complete subtrees to the left of the current chunk, largest first. While the chunk state
  // is empty the last two may still await their merge.
  uint8_t stack_len_ = 0;
  uint8_t stack_[kMaxDepth][32];
};

Digest32 blake3_digest(std::string_view data);

Digest32 blake3_keyed_digest(const Digest32& key, std::string_view data);

inline std::string hex_lower(const Digest32& d) { return hex_lower(d.data(), d.size()); }

}  // namespace qv
