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
// Every partition is an OpenTable (open_table.h): inline words for U64Set, the hash with the value's arena
// offset for ByteSet, hashed with the seeded hashes of seeded_hash.h under the scan's secret, so data cannot be
// made to collide on purpose. Ownership: a set owns its tables, arena and reservations and releases them when
// dropped; move-only. One thread at a time, like the scan it serves.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/resource.h"
#include "base/flat_buffer.h"
#include "hashtable/open_table.h"
#include "hashtable/seeded_hash.h"

namespace qv {

//! What the value sets of one scan hold together and may hold at most, in bytes.
struct SetBudget {
  uint64_t limit = 0;
  uint64_t held = 0;
};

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

//! A large set is 64 tables, each grown on its own. What sets the number is memory, not speed (a lookup reads one
//! table either way): a doubling then asks for 1/64 of the set's slots more, not the whole set again at once, so a
//! set grows close to its budget before a refusal, and a refusal freezes 1/64 of the values' hash space while
//! the rest still takes new values. The 64 descriptors (a few bytes each, reserved at the split) are paid only by
//! sets that outgrew kSingleSlots; more partitions would cost more descriptors per column for a smaller step.
inline constexpr int kPartitionBits = 6;
inline constexpr size_t kPartitions = size_t{1} << kPartitionBits;

//! One partition's table; without slots until its first value. A frozen partition still answers lookups but
//! takes no new value.
template <class Slot>
struct Partition {
  OpenTable<Slot> table;
  bool frozen = false;
};

//! A small set keeps one partition, inline; one whose partition would outgrow this many slots is split into
//! kPartitions (whose descriptors are then reserved too), so that a column of few values costs a few hundred
//! bytes rather than the descriptors of all partitions. 256 slots hold 192 values at the tables' load of three
//! quarters, which covers the columns of categories and flags; at the split those 192 values spread about three
//! to a partition, which its first table (kFirstSlots) holds with room for as many again.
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
  U64Set(ResourceAccount account, SetBudget& budget, const HashSeed& seed)
      : charges_(std::move(account), budget), seed_(seed) {}
  U64Set(ResourceAccount account, SetBudget& budget, uint64_t seed)
      : U64Set(std::move(account), budget, HashSeed(seed)) {}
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
      partition.table.for_each([&](const WordSlot& slot) { fn(slot.word); });
      release_partition(partition);
    });
    release();
  }
  //! Frees every table and releases its reservations; the set is then empty and must not be used again.
  void release() noexcept;

 private:
  using Partition = value_sets::Partition<WordSlot>;
  bool add(uint64_t key, uint64_t hash);
  //! Makes room in the partition of `hash` (growing or splitting); false when refused.
  bool grow(uint64_t hash);
  void release_partition(Partition& partition) noexcept;
  uint64_t home(uint64_t key) const { return hash_word(key, seed_); }

  value_sets::Partitions<WordSlot> partitions_;
  value_sets::Charges charges_;
  HashSeed seed_;
  uint64_t size_ = 0;
  bool has_zero_ = false;  //!< 0 marks an empty slot, so the key 0 is held here
};

//! Its slots are RefSlots: the value's hash, and its arena offset + 1; the arena holds a u32 length, then the
//! bytes.
class ByteSet {
 public:
  ByteSet(ResourceAccount account, SetBudget& budget, const HashSeed& seed)
      : charges_(std::move(account), budget), seed_(seed) {}
  ByteSet(ResourceAccount account, SetBudget& budget, uint64_t seed)
      : ByteSet(std::move(account), budget, HashSeed(seed)) {}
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
      partition.table.for_each([&](const RefSlot& slot) { fn(value_of(slot)); });
      release_partition(partition);
    });
    release();
  }
  void release() noexcept;

 private:
  using Partition = value_sets::Partition<RefSlot>;
  bool add(std::string_view value, uint64_t hash);
  bool grow(uint64_t hash);
  void release_partition(Partition& partition) noexcept;
  bool grow_arena(uint64_t needed);
  std::string_view value_of(const RefSlot& slot) const {
    uint32_t len;
    std::memcpy(&len, arena_.data() + slot.ref - 1, 4);
    return std::string_view(reinterpret_cast<const char*>(arena_.data() + slot.ref + 3), len);
  }

  value_sets::Partitions<RefSlot> partitions_;
  FlatBuffer<uint8_t> arena_;
  std::vector<Reservation> arena_reservations_;  //!< one per growth step
  value_sets::Charges charges_;
  HashSeed seed_;
  uint64_t size_ = 0;
  bool arena_frozen_ = false;
};

}  // namespace qv
