// HashFeeder: gathers the many small pieces of a fingerprint byte stream (tags, lengths, cell values) in one
// reused staging buffer and hands them to a BLAKE3 hasher in large updates, so hashing runs over whole chunks
// instead of a call per cell.
//
// When the buffer fills, the feeder hands over only whole groups of 16 chunks, aligned on the hasher's chunk
// boundary, and keeps the ragged tail (at least one byte) for later, so the hasher runs every one of those chunks
// through its widest backend. `flush` hands over everything; call it before retargeting the feeder or reading
// the hasher. `park` and `resume` let one feeder serve many hashers in turn (one per column) without flushing
// each: the tail waits in a FeedTail.
//
// Owns its 256 KiB buffer. Movable, not copyable; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "hash/blake3.h"

namespace qv {

//! The bytes a parked hasher has not received yet: at most one chunk.
struct FeedTail {
  uint8_t bytes[Blake3Hasher::kChunkLen];
  size_t size = 0;
};

class HashFeeder {
 public:
  static constexpr size_t kCapacity = size_t{256} * 1024;
  //! A full buffer is handed over in groups of this many bytes: the widest backend hashes 16 chunks at once,
  //! and a smaller remainder would go through the narrower ones.
  static constexpr size_t kGroup = 16 * Blake3Hasher::kChunkLen;
  //! The largest piece `room` may be asked for: a hand-over leaves at most one group behind.
  static constexpr size_t kMaxPiece = kCapacity - kGroup - Blake3Hasher::kChunkLen;

  HashFeeder() : buffer_(std::make_unique<uint8_t[]>(kCapacity)) {}

  //! Flushes what is pending into the current hasher, then feeds `hasher` from now on.
  void retarget(Blake3Hasher& hasher) {
    flush();
    hasher_ = &hasher;
  }
  //! Feeds `hasher` from now on, pending bytes included: for an owner whose hasher has moved (the same
  //! stream at a new address).
  void attach(Blake3Hasher& hasher) { hasher_ = &hasher; }
  void flush() {
    if (used_ != 0) hasher_->update(buffer_.get(), used_);
    used_ = 0;
  }

  //! Hands over the whole chunks and moves the rest into `tail`; the feeder is then empty and detached.
  void park(FeedTail& tail) {
    hand_over_chunks(Blake3Hasher::kChunkLen);
    std::memcpy(tail.bytes, buffer_.get(), used_);
    tail.size = used_;
    used_ = 0;
    hasher_ = nullptr;
  }
  //! Feeds `hasher` from now on, continuing after the bytes parked in `tail` (the feeder must be empty).
  void resume(Blake3Hasher& hasher, const FeedTail& tail) {
    hasher_ = &hasher;
    std::memcpy(buffer_.get(), tail.bytes, tail.size);
    used_ = tail.size;
  }

  //! Space for `size` <= kMaxPiece bytes; write them, then commit the number written.
  uint8_t* room(size_t size) {
    if (used_ + size > kCapacity) hand_over_chunks(kGroup);
    return buffer_.get() + used_;
  }
  void commit(size_t size) { used_ += size; }
  //! Bytes that fit without a hand-over.
  size_t available() const { return kCapacity - used_; }

  void put(const void* data, size_t size) {
    if (size == 0) return;
    if (size > kCapacity / 4) return put_large(static_cast<const uint8_t*>(data), size);
    std::memcpy(room(size), data, size);
    used_ += size;
  }
  void put_byte(uint8_t byte) { *room(1) = byte, commit(1); }

 private:
  // The bytes up to the hasher's next chunk boundary and then whole multiples of `granule` (a multiple of
  // the chunk length); at least one byte and at most `granule` bytes stay.
  void hand_over_chunks(size_t granule) {
    if (used_ == 0) return;
    const size_t fill = hasher_->chunk_fill();
    const size_t to_boundary = fill == 0 ? 0 : Blake3Hasher::kChunkLen - fill;
    if (used_ <= to_boundary) return;
    const size_t give = to_boundary + (used_ - to_boundary - 1) / granule * granule;
    if (give == 0) return;
    hasher_->update(buffer_.get(), give);
    used_ -= give;
    std::memmove(buffer_.get(), buffer_.get() + give, used_);
  }
  // A large value goes to the hasher straight from its memory: what is pending first (the value follows it),
  // then the value's whole chunks; its last bytes stay in the buffer.
  void put_large(const uint8_t* data, size_t size) {
    if (used_ != 0) hasher_->update(buffer_.get(), used_);
    used_ = 0;
    const size_t fill = hasher_->chunk_fill();
    const size_t to_boundary = fill == 0 ? 0 : Blake3Hasher::kChunkLen - fill;
    const size_t give = to_boundary + (size - to_boundary - 1) / Blake3Hasher::kChunkLen * Blake3Hasher::kChunkLen;
    hasher_->update(data, give);
    std::memcpy(buffer_.get(), data + give, size - give);
    used_ = size - give;
  }

  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  Blake3Hasher* hasher_ = nullptr;
};

}  // namespace qv
