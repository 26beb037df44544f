/*
 * Takes zeroed memory from the heap or from an anonymous mapping, chosen by size; mapped_ stays
 * zero for a heap block, and release() reads it to pick delete[] or munmap.
 */
#include "diff/large_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace qv {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

LargeBlock::LargeBlock(size_t size) : size_(size) {
  if (size == 0) return;
  if (size < kHugePage) {
    data_ = new char[size]();
    return;
  }
  // Whole huge pages, on a huge-page boundary: map one more and trim the ends.
  const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  // Near the top of size_t the rounding sum wraps to a small value, which would map far less than
  // size.
  if (rounded < size) throw std::bad_alloc();
  const size_t span = rounded + kHugePage;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* base = static_cast<char*>(mapped);
  // For 3 MiB, rounded is 4 and span 6: a base at 3 MiB moves up to 4, and 1 MiB is unmapped at
  // each end.
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
  if (aligned > base) ::munmap(base, static_cast<size_t>(aligned - base));
  char* end = aligned + rounded;
  if (base + span > end) ::munmap(end, static_cast<size_t>(base + span - end));
#ifdef MADV_HUGEPAGE
  // Only a request: without huge pages the block works as well, in small pages.
  (void)::madvise(aligned, rounded, MADV_HUGEPAGE);
#endif
  data_ = aligned;
  // The rounded length, not size_, since munmap must cover the whole mapping.
  mapped_ = rounded;
}

LargeBlock& LargeBlock::operator=(LargeBlock&& other) noexcept {
  if (this != &other) {
    // Self-assignment must not get here, as this would free the block being moved.
    release();
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = other.mapped_ = 0;
  }
  return *this;
}

void LargeBlock::release() noexcept {
  if (data_ != nullptr && mapped_ == 0) delete[] data_;
  if (data_ != nullptr && mapped_ != 0) ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
}

}  // namespace qv
