// Where the diff's structures charge the memory they hold: record blocks, arenas, key indexes, orders.
//
// Every structure reserves what it allocates, as it allocates it, and gives it back when it frees it, so the
// call's peak is the memory it really held. The in-memory strategy charges each side under a limit of its own
// (SideMemory, in_memory_diff.h); the partitioned strategy charges the call's account, where a refusal first asks
// the partitions holding the most to write themselves out (SpillContext, record_run.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mapped_block.h"
#include "base/resource.h"

namespace qv {

class DiffMemory {
 public:
  //! `bytes` of memory, or a ResourceLimit error.
  virtual Reservation reserve(uint64_t bytes) = 0;

 protected:
  DiffMemory() = default;
  DiffMemory(const DiffMemory&) = delete;
  DiffMemory& operator=(const DiffMemory&) = delete;
  ~DiffMemory() = default;
};

//! Blocks of at least this many bytes hand their pages back to the kernel as they are freed: the C library keeps a
//! freed block resident for its next allocations, and the partitioned diff of bench_peak_memory.py (4 M rows a
//! side under 64 MiB, its partitions written out and read back in blocks of other sizes) grew 85.5 MiB of resident
//! memory where it held 64.
inline constexpr size_t kDiscardedBlockBytes = size_t{64} << 10;

struct BlockFree {
  size_t bytes = 0;
  void operator()(char* block) const noexcept {
    if (bytes >= kDiscardedBlockBytes) discard_whole_pages(block, bytes);
    delete[] block;
  }
};
//! The bytes of a block of records: not zeroed, every byte written before it is read.
using BlockBytes = std::unique_ptr<char[], BlockFree>;
inline BlockBytes new_block_bytes(size_t bytes) { return BlockBytes(new char[bytes], BlockFree{bytes}); }

//! The memory an OpenTable grows into (open_table.h), charged to a DiffMemory.
struct ChargedTableMemory {
  DiffMemory* memory = nullptr;
  bool charge(uint64_t bytes, Reservation& out) {
    out = memory->reserve(bytes);
    return true;
  }
  void uncharge(Reservation& reservation) noexcept { reservation.release(); }
};

//! A list whose storage is charged to a DiffMemory as it grows.
template <class T>
class ChargedList {
 public:
  explicit ChargedList(DiffMemory& memory) : memory_(&memory) {}
  void push_back(const T& item) {
    if (items_.size() == items_.capacity()) grow();
    items_.push_back(item);
  }
  size_t size() const { return items_.size(); }
  const T& operator[](size_t i) const { return items_[i]; }
  const std::vector<T>& items() const { return items_; }

 private:
  void grow() {
    const size_t capacity = items_.capacity() < 16 ? 16 : 2 * items_.capacity();
    Reservation reservation = memory_->reserve(capacity * sizeof(T));
    items_.reserve(capacity);
    reservation_ = std::move(reservation);
  }
  DiffMemory* memory_;
  std::vector<T> items_;
  Reservation reservation_;
};

}  // namespace qv
