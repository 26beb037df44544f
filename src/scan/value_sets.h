// Value sets: the exact hash sets that hold a scan column's distinct values in memory, in front of the exact
// store the column falls back to.
//
// A scan wants only the number of distinct values of a column, not its rows, so while the distinct values fit
// in memory they are kept once each in a hash set instead of once per cell in a store: a column of four texts
// needs a few bytes instead of a buffer per row, and counting needs no sort. Two kinds of set: U64Set for values
// that fit one 64-bit word (fixed-width numbers, short texts packed with their length), ByteSet for byte
// strings (their bytes in an arena of the set).
//
// Each set is split by the top bits of the hash into 64 partitions that grow separately, so that growing holds
// the old and the new table of one partition at once, never of the whole set (a small set has one partition
// until it holds some hundred values). Every table, arena and descriptor array is reserved on the column's
// account before it is held, and on the scan's SetBudget, which keeps part of the memory budget free for exact
// stores. When a partition cannot grow (a refused reservation or the SetBudget)
// it is frozen: it still answers lookups but takes no new value, and add_block reports the values it could not
// take. Its caller then either frees memory elsewhere and thaws the set to offer them again, or moves
// everything the set holds into the column's exact store and drops the set (scan_distinct.h).
//
// Hashes are seeded per call from the secure random source, so data cannot be made to collide on purpose.
// Ownership: a set owns its tables, arena and reservations and releases them when dropped; move-only. One
// thread at a time, like the scan it serves.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "base/resource.h"
#include "distinct/flat_buffer.h"

namespace qv {

//! What the value sets of one scan hold together and may hold at most, in bytes.
struct SetBudget {
  uint64_t limit = 0;
  uint64_t held = 0;
};

//! A random seed for the hashes of one call (a fixed one should the random source fail: only collisions
//! crafted against it could then slow a scan down).
uint64_t random_set_seed();

//! A strong 64-bit mixer of a seeded word: every input bit moves every output bit.
inline uint64_t mix_word(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

//! The seeded hash of a byte string.
uint64_t hash_bytes(const uint8_t* data, size_t size, uint64_t seed);

//! The largest block add_block takes at once. The 10 M-row profile of bench_profile.py took 3.20 s of CPU
//! with blocks of 64, 3.13 s with 256 and 3.07 s with 1024 (medians of 3): the asking ahead restarts per block.
inline constexpr size_t kSetBlock = 1024;

namespace value_sets {

//! What one set holds on its account and on the scan's budget.
class Charges {
 public:
  Charges(ResourceAccount account, SetBudget& budget) : account_(std::move(account)), budget_(&budget) {}
  Charges(Charges&& other) noexcept
      : account_(std::move(other.account_)), budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}
  Charges& operator=(Charges&& other) noexcept {
    account_ = std::move(other.account_);
    budget_ = other.budget_;
    held_ = std::exchange(other.held_, 0);
    return *this;
  }
  //! Reserves `bytes` on the account and the budget into `out`; false (nothing reserved) when either refuses.
  bool charge(uint64_t bytes, Reservation& out);
  //! Releases `reservation` from both.
  void uncharge(Reservation& reservation) noexcept;
  uint64_t held() const { return held_; }

 private:
  ResourceAccount account_;
  SetBudget* budget_;
  uint64_t held_ = 0;
};

inline constexpr int kPartitionBits = 6;
inline constexpr size_t kPartitions = size_t{1} << kPartitionBits;

//! A ByteSet slot: `ref` is the value's arena offset + 1, 0 in an empty slot; the arena holds a u32 length,
//! then the bytes.
struct ByteSlot {
  uint64_t hash;
  uint64_t ref;
};

//! Tables of at least this many bytes are mapped from the kernel and returned to it when freed. From the heap,
//! the C library keeps the freed blocks that a growing table leaves behind: the 10 M-row profile of
//! bench_profile.py under 128 MiB then peaked at 172 MiB of resident memory above its input, with mapped tables
//! at 109 MiB.
inline constexpr size_t kMappedTableBytes = size_t{64} << 10;

//! A zeroed block of `capacity()` trivially copyable T, from the heap when small, else mapped. Move-only: the
//! block is held by a unique_ptr whose deleter knows its size and where it came from.
template <class T>
class ZeroedBlock {
 public:
  ZeroedBlock() = default;
  //! Throws std::bad_alloc when the memory cannot be had.
  explicit ZeroedBlock(size_t count) {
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
        std::free(block);
      }
    }
  };
  std::unique_ptr<T, Free> data_;
};

//! One partition's table of Slot; capacity 0 until its first value.
template <class Slot>
struct Partition {
  ZeroedBlock<Slot> table;  //!< capacity() slots, a power of two
  uint64_t mask = 0;       //!< capacity - 1
  uint64_t count = 0;
  uint64_t grow_at = 0;  //!< the count at which the next value first grows the table
  bool frozen = false;
  Reservation reservation;
};

//! A small set keeps one partition, inline; one whose partition would outgrow this many slots is split into
//! kPartitions (whose descriptors are then reserved too), so that a column of few values costs a few hundred
//! bytes rather than the descriptors of all partitions.
inline constexpr uint64_t kSingleSlots = 256;

inline size_t partition_of(uint64_t hash) { return static_cast<size_t>(hash >> (64 - kPartitionBits)); }

//! A set's partitions: the single one while the set is small, then kPartitions of them.
template <class Slot>
class Partitions {
 public:
  using Array = std::array<Partition<Slot>, kPartitions>;
  Partition<Slot>& of(uint64_t hash) { return array_ ? (*array_)[partition_of(hash)] : single_; }
  const Partition<Slot>& of(uint64_t hash) const { return array_ ? (*array_)[partition_of(hash)] : single_; }
  bool split() const { return array_ != nullptr; }
  Partition<Slot>& single() { return single_; }
  Array& array() { return *array_; }
  //! Calls fn(partition) for each partition in use.
  template <class Fn>
  void for_each(Fn&& fn) {
    if (!array_) return fn(single_);
    for (Partition<Slot>& partition : *array_) fn(partition);
  }
  //! Makes the kPartitions descriptors, reserved on `charges`; false when refused.
  bool make_array(Charges& charges) {
    Reservation reservation;
    if (!charges.charge(sizeof(Array), reservation)) return false;
    array_ = std::make_unique<Array>();
    reservation_ = std::move(reservation);
    return true;
  }
  //! Frees the descriptors (their tables must be released first) and goes back to the single partition.
  void drop_array(Charges& charges) noexcept {
    array_.reset();
    charges.uncharge(reservation_);
  }

 private:
  Partition<Slot> single_;
  std::unique_ptr<Array> array_;
  Reservation reservation_;
};

}  // namespace value_sets

class U64Set {
 public:
  U64Set(ResourceAccount account, SetBudget& budget, uint64_t seed) : charges_(std::move(account), budget),
                                                                       seed_(seed) {}
  U64Set(U64Set&&) noexcept = default;
  U64Set& operator=(U64Set&&) noexcept = default;
  ~U64Set() { release(); }

  //! Adds keys[0..n), n <= kSetBlock. Writes the indices of the keys that are missing and could not be added
  //! (their partition is frozen) to `missing` and returns how many there are.
  size_t add_block(const uint64_t* keys, size_t n, uint32_t* missing);
  //! Distinct keys held.
  uint64_t size() const { return size_ + (has_zero_ ? 1 : 0); }
  //! Memory the set holds.
  uint64_t held_bytes() const { return charges_.held(); }
  //! Lets frozen partitions grow again. Only for a set that was not released and none of whose refused values
  //! went anywhere else.
  void thaw() {
    partitions_.for_each([](Partition& partition) { partition.frozen = false; });
  }
  //! Calls fn(key) for every key held, in no particular order, and frees each partition once its keys are
  //! through, so that what fn does with them may use the memory the set gives back. The set is then empty and
  //! must not be used again (also when fn throws).
  template <class Fn>
  void drain(Fn&& fn) {
    if (has_zero_) fn(uint64_t{0});
    partitions_.for_each([&](Partition& partition) {
      for (uint64_t i = 0; i < partition.table.capacity(); ++i) {
        if (partition.table.data()[i] != 0) fn(partition.table.data()[i]);
      }
      release_partition(partition);
    });
    release();
  }
  //! Frees every table and releases its reservations; the set is then empty and must not be used again.
  void release() noexcept;

 private:
  using Partition = value_sets::Partition<uint64_t>;
  bool add(uint64_t key, uint64_t hash);
  //! Makes room in the partition of `hash` (growing or splitting); false when refused.
  bool grow(uint64_t hash);
  void release_partition(Partition& partition) noexcept;
  uint64_t home(uint64_t key) const { return mix_word(key ^ seed_); }

  value_sets::Partitions<uint64_t> partitions_;
  value_sets::Charges charges_;
  uint64_t seed_;
  uint64_t size_ = 0;
  bool has_zero_ = false;  //!< 0 marks an empty slot, so the key 0 is held here
};

class ByteSet {
 public:
  ByteSet(ResourceAccount account, SetBudget& budget, uint64_t seed) : charges_(std::move(account), budget),
                                                                        seed_(seed) {}
  ByteSet(ByteSet&&) noexcept = default;
  ByteSet& operator=(ByteSet&&) noexcept = default;
  ~ByteSet() { release(); }

  //! As U64Set::add_block, for byte strings. A value of 4 GiB or more is never held.
  size_t add_block(const std::string_view* values, size_t n, uint32_t* missing);
  uint64_t size() const { return size_; }
  uint64_t held_bytes() const { return charges_.held(); }
  //! As U64Set::thaw.
  void thaw() {
    partitions_.for_each([](Partition& partition) { partition.frozen = false; });
    arena_frozen_ = false;
  }
  //! As U64Set::drain; the arena goes last.
  template <class Fn>
  void drain(Fn&& fn) {
    partitions_.for_each([&](Partition& partition) {
      for (uint64_t i = 0; i < partition.table.capacity(); ++i) {
        const Slot& slot = partition.table.data()[i];
        if (slot.ref == 0) continue;
        uint32_t len;
        std::memcpy(&len, arena_.data() + slot.ref - 1, 4);
        fn(std::string_view(reinterpret_cast<const char*>(arena_.data() + slot.ref + 3), len));
      }
      release_partition(partition);
    });
    release();
  }
  void release() noexcept;

 private:
  using Slot = value_sets::ByteSlot;
  using Partition = value_sets::Partition<Slot>;
  bool add(std::string_view value, uint64_t hash);
  bool grow(uint64_t hash);
  void release_partition(Partition& partition) noexcept;
  bool grow_arena(uint64_t needed);
  bool holds(const Slot& slot, std::string_view value) const {
    uint32_t len;
    std::memcpy(&len, arena_.data() + slot.ref - 1, 4);
    return len == value.size() && (len == 0 || std::memcmp(arena_.data() + slot.ref + 3, value.data(), len) == 0);
  }

  value_sets::Partitions<Slot> partitions_;
  FlatBuffer<uint8_t> arena_;
  std::vector<Reservation> arena_reservations_;  //!< one per growth step
  value_sets::Charges charges_;
  uint64_t seed_;
  uint64_t size_ = 0;
  bool arena_frozen_ = false;
};

}  // namespace qv
