// Mapped blocks: grown by remapping their pages, advised onto huge pages as a whole where that cannot stall.
#include "base/mapped_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qv {
namespace {

// The kernel's choice for faults in advised mappings, from its transparent huge page "defrag" setting: under
// "always", "madvise" and "defer+madvise" such a fault compacts memory in place when no huge page is free, and on a
// machine whose memory is fragmented those stalls cost more system time than the fewer TLB misses save (seconds
// for a few hundred megabytes). Under "defer" or "never" a fault takes a huge page only if one is free, so the
// advice costs nothing. The setting is read once; when it cannot be read, no advice is given.
bool advice_is_free() noexcept {
  static const bool free = [] {
    char text[128] = {};
    const int fd = ::open("/sys/kernel/mm/transparent_hugepage/defrag", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    const std::string_view setting(text, static_cast<size_t>(got));
    return setting.find("[defer]") != std::string_view::npos || setting.find("[never]") != std::string_view::npos;
  }();
  return free;
}

// A hint only: the kernel may ignore it, and nothing depends on it taking effect. It covers the whole mapping:
// advice on part of one splits it, and the kernel then refuses to remap it as one.
void advise_huge_pages(void* block, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  if (bytes >= 4 * kMappingGranule && advice_is_free()) ::madvise(block, bytes, MADV_HUGEPAGE);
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

void discard_whole_pages(void* block, size_t bytes) noexcept {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t from = (start + page - 1) / page * page;
  const uintptr_t to = (start + bytes) / page * page;
  if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void unmap_block(void* block, size_t bytes) noexcept { ::munmap(block, bytes); }

}  // namespace qv
