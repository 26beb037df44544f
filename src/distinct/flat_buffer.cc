// Mapped blocks of FlatBuffer: grown by remapping their pages, advised onto huge pages as a whole.
#include "distinct/flat_buffer.h"

#include <sys/mman.h>

namespace qv {
namespace {

// A hint only: the kernel may ignore it, and nothing depends on it taking effect. It covers the whole mapping:
// advice on part of one splits it, and the kernel then refuses to remap it as one.
void advise_huge_pages(void* block, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  if (bytes >= 4 * kMappingGranule) ::madvise(block, bytes, MADV_HUGEPAGE);
#else
  (void)block, (void)bytes;
#endif
}

}  // namespace

void* map_block(void* old, size_t old_bytes, size_t bytes, size_t keep) noexcept {
#ifdef MREMAP_MAYMOVE
  if (old != nullptr) {
    void* moved = ::mremap(old, old_bytes, bytes, MREMAP_MAYMOVE);
    if (moved != MAP_FAILED) {
      advise_huge_pages(moved, bytes);
      return moved;
    }
  }
#endif
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  advise_huge_pages(block, bytes);
  if (old != nullptr) {
    if (keep != 0) std::memcpy(block, old, keep);
    ::munmap(old, old_bytes);
  }
  return block;
}

void unmap_block(void* block, size_t bytes) noexcept { ::munmap(block, bytes); }

}  // namespace qv
