// OpenTable: the one open-addressing hash table under every table the engine keys by data (the value sets of
// the scans, the counting table of a finishing store, the dominant-value counts of a check, the identity tables
// of the leakage overlap, the diff's key index).
//
// A table is a power-of-two array of slots probed linearly from the slot `hash & mask` names; its hashes come
// from seeded_hash.h, so no data can choose how long a probe runs. An empty slot is all zero bits, so a table is
// made of zeroed memory. The slot kind is the table's parameter:
//   WordSlot         an inline word, the key itself (0 marks an empty slot, so the caller keeps the key 0 beside);
//   CountedWordSlot  an inline word with a count beside it (a count of 0 marks an empty slot);
//   RefSlot          the full hash with a reference to where the key is kept (an arena offset or an address,
//                    plus one where it may be 0), compared by hash before the key is;
//   EntrySlot        an entry number plus one into the caller's array, whose hash the caller computes again;
//   TagRefSlot       one word: 32 bits of the hash (which name the slot) above a 32-bit reference plus one.
// What a key is and when two are the same is the caller's: every lookup takes `same(slot)`, and growing moves
// each slot by `home(slot)`, the hash of what it holds.
//
// Memory: a table either grows into zeroed blocks of its own, each charged through the caller's TableMemory
// (the call's account, or what the caller's own charges already cover) before it is held, or lies over memory
// the caller lends it and never grows. Either way the caller decides when it grows: `full()` says that the next
// new key needs room first.
//
// Probes: each table counts the slots its lookups visit and adds them to a process-wide count when it is
// emptied or dropped (`table_probes`), so that tests can tell a flooded table from a sound one without timing.
//
// Ownership: a table owns its blocks and its reservation; move-only. One thread at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/prefetch.h"
#include "base/resource.h"
#include "base/zeroed_block.h"

namespace qv {

struct WordSlot {
  uint64_t word;
  bool empty() const { return word == 0; }
};

struct CountedWordSlot {
  uint64_t word;
  uint64_t count;
  bool empty() const { return count == 0; }
};

//! The top bit of `ref` is the caller's mark (say, a key met): references are arena offsets or user-space
//! addresses, which stay below 2^63.
struct RefSlot {
  static constexpr uint64_t kMark = uint64_t{1} << 63;
  uint64_t hash;
  uint64_t ref;
  bool empty() const { return ref == 0; }
  uint64_t target() const { return ref & ~kMark; }
  bool marked() const { return (ref & kMark) != 0; }
};

struct EntrySlot {
  uint32_t entry;
  bool empty() const { return entry == 0; }
};

//! Half the size of a RefSlot, for tables that hold millions of keys kept elsewhere: the tag is the 32 bits of
//! the hash that the slot comes from (so the caller probes with hashes whose low 32 bits are the tag, and tables
//! have at most 2^32 slots), the reference an arena offset plus one below 2^32.
struct TagRefSlot {
  uint64_t word;
  static TagRefSlot of(uint32_t tag, uint32_t ref) { return {(uint64_t{tag} << 32) | ref}; }
  bool empty() const { return word == 0; }
  uint32_t tag() const { return static_cast<uint32_t>(word >> 32); }
  uint32_t ref() const { return static_cast<uint32_t>(word); }
};

//! The memory a table grows into when the caller's own charges already cover it (each user says which), so
//! that nothing is charged twice: granted always.
struct CoveredMemory {
  bool charge(uint64_t, Reservation&) { return true; }
  void uncharge(Reservation&) noexcept {}
};

//! How full a table may get before it grows. Half leaves the short probes that tables of keys compared by hash
//! and key bytes want; three quarters keeps linear probing within a cache line or two for inline words.
enum class TableLoad : uint8_t { Half, ThreeQuarters };

//! Every probe of every table of the process so far, as the tables have reported them.
uint64_t table_probes();
void add_table_probes(uint64_t probes) noexcept;

//! How far ahead of a probe the block loops ask for a slot. The 10 M-row profile of bench_profile.py took 4.98 s
//! of CPU without asking ahead, 3.02 s with 8 or 16 and 3.27 s with 32 (medians of 3); the counting table of a
//! finishing store, on bench_distinct.py's 10 M u64 with 10 % distinct, took 1.201 times as long asking 8 ahead,
//! 0.984 (0.924 to 1.073) asking 32 and 1.600 without: the tables are far larger than the caches, and each
//! probe otherwise waits for memory.
inline constexpr size_t kPrefetchAhead = 16;

template <class Slot>
class OpenTable {
 public:
  struct Probe {
    Slot* slot;  //!< the slot that holds the key, or the empty one where it goes
    bool found;
  };

  explicit OpenTable(TableLoad load = TableLoad::ThreeQuarters) : load_(load) {}
  OpenTable(OpenTable&& other) noexcept { *this = std::move(other); }
  OpenTable& operator=(OpenTable&& other) noexcept {
    if (this != &other) {
      report_probes();
      slots_ = std::exchange(other.slots_, nullptr);
      mask_ = std::exchange(other.mask_, 0);
      count_ = std::exchange(other.count_, 0);
      grow_at_ = std::exchange(other.grow_at_, 0);
      probes_ = std::exchange(other.probes_, 0);
      load_ = other.load_;
      block_ = std::move(other.block_);
      reservation_ = std::move(other.reservation_);
    }
    return *this;
  }
  ~OpenTable() { report_probes(); }

  //! Slots in all (a power of two, or 0 before the first block).
  uint64_t capacity() const { return slots_ == nullptr ? 0 : mask_ + 1; }
  //! Slots in use.
  uint64_t size() const { return count_; }
  //! Whether a new key needs the table grown first (always so without slots).
  bool full() const { return count_ >= grow_at_; }
  //! The bytes of its own block.
  uint64_t bytes() const { return block_.capacity() * sizeof(Slot); }

  //! The slot holding a key of this hash for which same(slot) holds, or the empty slot where it would go. The
  //! table must have slots.
  template <class Same>
  Probe find(uint64_t hash, Same&& same) const {
    uint64_t steps = 1;
    for (uint64_t at = hash & mask_;; at = (at + 1) & mask_, ++steps) {
      Slot& slot = slots_[at];
      if (slot.empty() || same(slot)) {
        probes_ += steps;
        return {&slot, !slot.empty()};
      }
    }
  }
  //! Fills the empty slot a find() returned.
  void put(Slot* at, const Slot& slot) {
    *at = slot;
    ++count_;
  }
  //! Asks for the slot a key of this hash starts at, ahead of its find().
  template <bool kForWrite = false>
  [[gnu::always_inline]] void prefetch(uint64_t hash) const {
    prefetch_line<kForWrite>(slots_ + (hash & mask_));
  }

  //! Calls fn(slot) for every slot in use, in slot order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (uint64_t i = 0; i < capacity(); ++i) {
      if (!slots_[i].empty()) fn(slots_[i]);
    }
  }

  //! Lays the table over `capacity` (a power of two) slots of the caller's, which it empties; they must outlive
  //! its use, and it never grows there.
  void lend(Slot* slots, uint64_t capacity) {
    release_block();
    std::memset(static_cast<void*>(slots), 0, capacity * sizeof(Slot));  // an empty slot is all zero bits
    set_slots(slots, capacity);
  }
  //! Moves the keys into a new block of `capacity` slots (a power of two, at least size() / load), charged to
  //! `memory` first, and gives the old block and its charge back; false (nothing changed) when refused.
  //! Throws std::bad_alloc when the memory cannot be had.
  template <class Memory, class Home>
  bool resize(uint64_t capacity, Memory& memory, Home&& home) {
    Reservation reservation;
    if (!memory.charge(capacity * sizeof(Slot), reservation)) return false;
    ZeroedBlock<Slot> block;
    try {
      block = ZeroedBlock<Slot>(capacity);
    } catch (...) {
      memory.uncharge(reservation);
      throw;
    }
    const uint64_t mask = capacity - 1;
    Slot* out = block.data();
    for_each([&](const Slot& slot) {
      uint64_t at = home(slot) & mask;
      while (!out[at].empty()) at = (at + 1) & mask;
      out[at] = slot;
    });
    memory.uncharge(reservation_);
    block_ = std::move(block);
    reservation_ = std::move(reservation);
    const uint64_t count = count_;
    set_slots(block_.data(), capacity);
    count_ = count;
    return true;
  }
  //! Empties every slot, keeping the block.
  void clear() {
    report_probes();
    if (slots_ != nullptr) std::uninitialized_value_construct_n(slots_, capacity());
    count_ = 0;
  }
  //! Frees the table's block and gives its charge back to `memory`; the table is then empty without slots.
  template <class Memory>
  void release(Memory& memory) noexcept {
    release_block();
    memory.uncharge(reservation_);
  }

 private:
  void set_slots(Slot* slots, uint64_t capacity) {
    slots_ = slots;
    mask_ = capacity - 1;
    count_ = 0;
    grow_at_ = load_ == TableLoad::Half ? capacity / 2 : capacity - capacity / 4;
  }
  void release_block() noexcept {
    report_probes();
    block_.release();
    slots_ = nullptr;
    mask_ = count_ = grow_at_ = 0;
  }
  void report_probes() noexcept {
    if (probes_ != 0) add_table_probes(std::exchange(probes_, 0));
  }

  Slot* slots_ = nullptr;
  uint64_t mask_ = 0;
  uint64_t count_ = 0;
  uint64_t grow_at_ = 0;
  mutable uint64_t probes_ = 0;
  TableLoad load_ = TableLoad::ThreeQuarters;
  ZeroedBlock<Slot> block_;
  Reservation reservation_;
};

//! Visits i = 0 .. n - 1 in order, having asked kPrefetchAhead keys earlier for the slot that hash_at(i) starts
//! at in table_of(hash), the table that hash probes (one of a set's partitions, or the one table).
template <bool kForWrite = false, class HashAt, class TableOf, class Visit>
void visit_prefetched(size_t n, HashAt&& hash_at, TableOf&& table_of, Visit&& visit) {
  auto ask = [&](size_t i) __attribute__((always_inline)) {
    const uint64_t hash = hash_at(i);
    table_of(hash).template prefetch<kForWrite>(hash);
  };
  for (size_t i = 0; i < std::min(n, kPrefetchAhead); ++i) ask(i);
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) ask(i + kPrefetchAhead);
    visit(i);
  }
}

}  // namespace qv
