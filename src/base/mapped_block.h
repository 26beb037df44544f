// Blocks of memory mapped from the kernel directly: for the large buffers and tables that grow to hundreds of
// megabytes, whose fresh pages come zeroed and which can grow by moving their pages instead of copying them.
// Large mappings are advised onto transparent huge pages where the kernel grants them without compacting memory
// first: their users read and write them all over, and with 4 KiB pages nearly every such access would also miss
// the TLB. Thread-safe (the functions hold no state but a setting read once).
#pragma once

#include <cstddef>

namespace qv {

//! The huge page size. Growable buffers (flat_buffer.h) round their mappings up to whole multiples of it, so that
//! huge pages can cover them; hash tables (zeroed_block.h) map whole 4 KiB pages only. Mappings of at least four
//! of it are advised onto huge pages.
inline constexpr size_t kMappingGranule = size_t{2} << 20;

//! A mapping of `bytes` (a multiple of the page size) holding the first `keep` bytes of `old` (a mapping of
//! `old_bytes`, or nullptr), which it replaces; nullptr when the kernel refuses.
void* map_block(void* old, size_t old_bytes, size_t bytes, size_t keep) noexcept;
//! Hands the whole pages inside the `bytes` at `block` back to the kernel; the partial pages at either end are
//! left alone, so the range may be a heap block whose neighbours share them. The pages stay mapped and read as
//! zeros when next touched. Used on the tail of a mapped block whose contents moved elsewhere, and on a heap
//! block just before it is freed: the C library keeps a freed block resident for its next allocations, which a
//! table that moved to a mapped block never makes.
void discard_whole_pages(void* block, size_t bytes) noexcept;
//! Returns a block of map_block to the kernel.
void unmap_block(void* block, size_t bytes) noexcept;

}  // namespace qv
