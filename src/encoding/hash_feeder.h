// HashFeeder: gathers the many small pieces of a fingerprint byte stream (tags, lengths, cell values) in one
// reused staging buffer and hands them to a BLAKE3 hasher in large updates, so hashing runs over whole chunks
// instead of a call per cell. Large values bypass the buffer.
//
// The feeder points at one hasher at a time; `flush` before retargeting it or reading the hasher. Owns its
// 256 KiB buffer, large enough that the hasher runs its widest backend over almost every chunk (a 64 KiB
// buffer left a noticeable share to the narrow paths at each update's end). Movable, not copyable; one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "hash/blake3.h"

namespace qv {

class HashFeeder {
 public:
  static constexpr size_t kCapacity = size_t{256} * 1024;
  //! The largest piece `room` may be asked for.
  static constexpr size_t kMaxPiece = 256;

  HashFeeder() : buffer_(std::make_unique<uint8_t[]>(kCapacity)) {}

  //! Flushes what is pending into the current hasher, then feeds `hasher` from now on.
  void retarget(Blake3Hasher& hasher) {
    flush();
    hasher_ = &hasher;
  }
  void flush() {
    if (used_ != 0) hasher_->update(buffer_.get(), used_);
    used_ = 0;
  }

  //! Space for `size` <= kMaxPiece bytes; write them, then commit the number written.
  uint8_t* room(size_t size) {
    if (used_ + size > kCapacity) flush();
    return buffer_.get() + used_;
  }
  void commit(size_t size) { used_ += size; }

  void put(const void* data, size_t size) {
    if (size == 0) return;
    if (size > kCapacity / 4) {
      flush();
      hasher_->update(data, size);
      return;
    }
    if (used_ + size > kCapacity) flush();
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }
  void put_byte(uint8_t byte) { *room(1) = byte, commit(1); }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  Blake3Hasher* hasher_ = nullptr;
};

}  // namespace qv
