// RecordArena: append-only storage for the rows a diff keeps, in large blocks that never move, so that what is
// kept may be pointed at (by a key index, or a list of differences) until the arena is dropped. Blocks are not
// zeroed: every byte is written before it is read. One thread at a time; move-only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qv {

class RecordArena {
 public:
  //! Room for `size` contiguous bytes at an 8-byte boundary; valid until the arena is dropped.
  char* allocate(size_t size);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t left_ = 0;
  char* next_ = nullptr;
};

}  // namespace qv
