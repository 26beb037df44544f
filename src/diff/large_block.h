// LargeBlock: a buffer of a few megabytes or more for the diff's arenas, indexes and held partition files,
// mapped in huge pages where the system offers them.
//
// The diff fills such buffers once and drops them, so the cost of taking their pages from the system (a fault
// and a zeroed page every 4 KiB) showed up beside the work itself: at 2 M rows a side, faults, page clearing
// and unmapping were about a tenth of the in-memory diff's time (measured with perf). Asking for huge pages on
// these buffers (where the system gives them only on request) takes the pages 2 MiB at a time; a block below
// 2 MiB is an ordinary allocation, as a huge page would only be more to clear. The contents start zeroed. Move-only; the block is returned to the system when dropped. Allocation failure throws
// std::bad_alloc, as `new` does.
#pragma once

#include <cstddef>

namespace qv {

class LargeBlock {
 public:
  LargeBlock() = default;
  explicit LargeBlock(size_t size);
  LargeBlock(LargeBlock&& other) noexcept : data_(other.data_), size_(other.size_), mapped_(other.mapped_) {
    other.data_ = nullptr;
    other.size_ = other.mapped_ = 0;
  }
  LargeBlock& operator=(LargeBlock&& other) noexcept;
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;
  ~LargeBlock() { release(); }

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void release() noexcept;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

}  // namespace qv
