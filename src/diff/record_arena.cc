/*
 * Takes an arena's next block, charging it before anything else changes, so a refused reservation
 * leaves the arena as it was.
 */
#include "diff/record_arena.h"

#include <algorithm>

namespace qv {

void RecordArena::add_block(size_t size) {
  const size_t block = std::max(size, next_block_);
  Reservation memory = memory_->reserve(block);
  // Records where the old block's data ends, for for_each_span; its leftover room stays unused.
  if (!blocks_.empty()) blocks_.back().used = static_cast<size_t>(next_ - blocks_.back().bytes.get());
  blocks_.push_back(Block{new_block_bytes(block), std::move(memory)});
  next_ = blocks_.back().bytes.get();
  left_ = block;
  bytes_ += block;
  next_block_ = std::min(2 * next_block_, largest_block_);
}

}  // namespace qv
