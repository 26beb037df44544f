// RecordArena: append-only storage for the records a diff keeps, in blocks that never move, so that what is kept
// may be pointed at (by a key index, or a list of differences) until the arena is dropped. Each block is charged
// to the arena's DiffMemory as it is taken and given back when the arena is dropped; blocks start small and
// double, so a small diff holds little and a large one takes few blocks. Blocks are not zeroed: every byte is
// written before it is read. One thread at a time; move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "diff/diff_memory.h"

namespace qv {

class RecordArena {
 public:
  //! Blocks start at `first_block` bytes and double up to `largest_block`; a larger record gets its own.
  RecordArena(DiffMemory& memory, size_t first_block, size_t largest_block)
      : memory_(&memory), next_block_(first_block), largest_block_(largest_block) {}
  RecordArena(RecordArena&&) = default;
  RecordArena& operator=(RecordArena&&) = default;

  //! Room for `size` contiguous bytes; valid until the arena is dropped. Throws ResourceLimit.
  char* allocate(size_t size) {
    if (size > left_) add_block(size);
    char* out = next_;
    next_ += size;
    left_ -= size;
    return out;
  }
  //! The bytes of its blocks.
  uint64_t bytes() const { return bytes_; }
  //! Calls fn(begin, end) for the bytes allocated in each block, in the order they were allocated.
  template <class Fn>
  void for_each_span(Fn&& fn) const {
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const char* begin = blocks_[i].bytes.get();
      fn(begin, i + 1 < blocks_.size() ? begin + blocks_[i].used : next_);
    }
  }

 private:
  void add_block(size_t size);

  struct Block {
    BlockBytes bytes;
    Reservation memory;
    size_t used = 0;  //!< set once the next block is taken
  };
  DiffMemory* memory_;
  size_t next_block_;
  size_t largest_block_;
  std::vector<Block> blocks_;
  size_t left_ = 0;
  char* next_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace qv
