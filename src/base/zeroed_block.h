// ZeroedBlock: a zeroed block of trivially copyable elements of a fixed count, for hash tables, whose empty slot
// is all zero bits. Small blocks come from the heap; large ones are mapped from the kernel (mapped_block.h),
// whose fresh pages are zeroed already and are returned to it when the block is freed. A heap block hands its
// whole pages back before it is freed: a set of many partitions leaves its outgrown small tables on the heap,
// and the 4 M-row profile of bench_peak_memory.py under 64 MiB peaked 4.4 MiB higher (70.5 MiB over its input
// instead of 66.1) while they stayed resident beside the mapped tables that replaced them.
//
// Ownership: the block is held by a unique_ptr whose deleter knows its size and where it came from; move-only.
// Thread-compatible. A block that cannot be had throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#include "base/mapped_block.h"

namespace qv {

//! Blocks of at least this many bytes are mapped. From the heap, the C library keeps the freed blocks that a
//! growing table leaves behind: the 10 M-row profile of bench_profile.py under 128 MiB then peaked at 172 MiB of
//! resident memory above its input, with mapped tables at 109 MiB.
inline constexpr size_t kMappedTableBytes = size_t{64} << 10;

template <class T>
class ZeroedBlock {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedBlock() = default;
  explicit ZeroedBlock(size_t count) {
    if (count > SIZE_MAX / sizeof(T) - kPageBytes) throw std::bad_alloc();
    const size_t bytes = count * sizeof(T);
    Free free{count, 0};
    void* block;
    if (bytes >= kMappedTableBytes) {
      free.mapped_bytes = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
      block = map_block(nullptr, 0, free.mapped_bytes, 0);  // fresh pages are zeroed
    } else {
      block = std::calloc(count, sizeof(T));
    }
    if (block == nullptr) throw std::bad_alloc();
    data_ = std::unique_ptr<T, Free>(static_cast<T*>(block), free);
  }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t capacity() const { return data_ ? data_.get_deleter().count : 0; }
  void release() noexcept { data_.reset(); }

 private:
  static constexpr size_t kPageBytes = 4096;
  struct Free {
    size_t count = 0;
    size_t mapped_bytes = 0;  //!< 0 for a block from the heap
    void operator()(T* block) const noexcept {
      if (mapped_bytes != 0) {
        unmap_block(block, mapped_bytes);
      } else {
        discard_whole_pages(block, count * sizeof(T));
        std::free(block);
      }
    }
  };
  std::unique_ptr<T, Free> data_;
};

}  // namespace qv
