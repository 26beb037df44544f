#include "diff/record_arena.h"

#include <algorithm>

namespace qv {
namespace {

// A block holds many rows, so that taking one costs a bump of a pointer; a row larger than a block gets one of
// its own size. What bounds the size is memory, not speed: the rows are charged to the call's budget one by one,
// and the unused rest of the last block (and of a block a larger row left behind) is not, so at most 4 MiB go
// uncharged, a sixteenth of a 64 MiB budget. Speed asks little: a block of bench_diff.py's rows (about 120 bytes)
// takes some 35,000 of them, so even 1 MiB blocks would cost one allocation per 8,000 rows.
constexpr size_t kArenaBlockBytes = size_t{4} << 20;

}  // namespace

char* RecordArena::allocate(size_t size) {
  size = (size + 7) & ~size_t{7};
  if (size > left_) {
    const size_t block = std::max(size, kArenaBlockBytes);
    blocks_.push_back(std::unique_ptr<char[]>(new char[block]));  // not zeroed: every byte is written before use
    next_ = blocks_.back().get();
    left_ = block;
  }
  char* out = next_;
  next_ += size;
  left_ -= size;
  return out;
}

}  // namespace qv
