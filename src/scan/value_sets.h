// Value sets: the exact hash sets that hold a scan column's distinct values in memory, in front of the exact
// store the column falls back to.
//
// A scan wants only the number of distinct values of a column, not its rows, so while the distinct values fit
// in memory they are kept once each in a set instead of once per cell in a store: a column of four texts needs a
// few bytes instead of a buffer per row, and counting needs no sort. Two kinds of set: U64Set for values that
// fit one 64-bit word (fixed-width numbers, short texts packed with their length), ByteSet for byte strings
// (their bytes in an arena of the set).
//
// A U64Set is one table while it is small enough for the caches to hold (kSmallWordSlots); past that its words
// go to WordChains (word_chains.h), a chain per partition deduplicated a partition at a time. A ByteSet is split by
// the top bits of the hash into 64 partitions that grow separately, so that growing holds the old and the new
// table of one partition at once, never of the whole set (a small set has one partition until it holds some
// hundred values). Every table, arena, chunk and descriptor array is reserved on the column's account before it
// is held, and on the scan's SetBudget, which keeps part of the memory budget free for exact stores
// (set_charges.h). When a set cannot grow (a refused reservation or the SetBudget) it is frozen: it takes no new
// value, and add_block reports the values it could not take. A table still answers lookups when frozen, so the
// values a ByteSet or a small U64Set refuses are exactly those it does not hold; chains cannot look a word up, so
// some of the words they refuse may be held already, until partitions are given up (refusals_exact, give_up).
// The caller then either frees memory elsewhere and thaws the set to offer them again, or moves everything the
// set holds into the column's exact store and drops the set (scan_distinct.h).
//
// The tables are OpenTables (open_table.h): inline words for U64Set and its chains' compactions, TagRefSlots (32
// bits of the hash with the value's arena offset) for ByteSet, hashed with the seeded hashes of seeded_hash.h
// under the scan's secret, so data cannot be made to collide on purpose. Ownership: a set owns its tables,
// chains, arena and reservations and releases them when dropped; move-only. One thread at a time, like the scan
// it serves.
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
#include "scan/set_charges.h"
#include "scan/word_chains.h"

namespace qv {

//! The largest block add_block takes at once. The 10 M-row profile of bench_profile.py took 3.20 s of CPU
//! with blocks of 64, 3.13 s with 256 and 3.07 s with 1024 (medians of 3): the asking ahead restarts per block.
inline constexpr size_t kSetBlock = 1024;

namespace value_sets {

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

//! The largest table of a U64Set before its words go to chains (1 MiB, which the caches hold). 10 M values
//! (add_block, then count) drawn from a pool of 100,000 took 11.1 ns a value with 2^17 slots, 7.3 with 2^18 and
//! 8.2 with 2^19; from a pool of 200,000 12.0, 14.9 and 7.8; all distinct 18.7, 21.5 and 25.0 (medians of 5,
//! two runs): a larger table holds larger pools, but then lookups wait for memory, and the chains of its words
//! start with more of them, so that their first compaction costs more.
inline constexpr uint64_t kSmallWordSlots = uint64_t{1} << 17;

class U64Set {
 public:
  U64Set(ResourceAccount account, SetBudget& budget, const HashSeed& seed)
      : charges_(std::move(account), budget), seed_(seed) {}
  U64Set(ResourceAccount account, SetBudget& budget, uint64_t seed)
      : U64Set(std::move(account), budget, HashSeed(seed)) {}
  U64Set(U64Set&&) noexcept = default;
  U64Set& operator=(U64Set&&) noexcept = default;
  ~U64Set() { release(); }

  //! Adds keys[0..n), n <= kSetBlock. Writes the indices of the keys that it could not take (it is frozen) to
  //! `missing` and returns how many there are; while the set is one table, none of those is held.
  size_t add_block(const uint64_t* keys, size_t n, uint32_t* missing);
  //! Whether its words went to chains, which cannot say whether they hold a word they refuse.
  bool chained() const { return chains_.started(); }
  //! Distinct keys held, while the set is one table.
  uint64_t size() const { return size_ + (has_zero_ ? 1 : 0); }
  //! Distinct keys held; compacts the chains.
  uint64_t count() { return chained() ? chains_.count(seed_) + (has_zero_ ? 1 : 0) : size(); }
  //! Memory the set holds.
  uint64_t held_bytes() const { return charges_.held(); }
  //! Whether none of the keys that the last add_block refused is held: so but for chains that could not grow.
  bool refusals_exact() const { return !chained() || !chains_.frozen(); }
  //! For a set in chains: gives up the `partitions` longest of their WordChains::kPartitions, calling fn(key)
  //! for each of their keys, and thaws; whether there were any to give up. Only for a set none of whose
  //! refused keys went anywhere else but with those of partitions given up.
  template <class Fn>
  bool give_up(size_t partitions, Fn&& fn) {
    return chains_.give_up(partitions, fn, seed_);
  }
  //! Lets a frozen set grow again. Only for a set that was not released and none of whose refused values went
  //! anywhere else.
  void thaw() {
    small_.frozen = false;
    chains_.thaw();
  }
  //! Calls fn(key) for every key held, at least once (a key of the chains may come more than once), in no
  //! particular order, and gives the memory back as it goes, so that what fn does with them may use it. The set
  //! is then empty and must not be used again (also when fn throws).
  template <class Fn>
  void drain(Fn&& fn) {
    struct Release {
      U64Set& set;
      ~Release() { set.release(); }
    } release{*this};
    if (has_zero_) fn(uint64_t{0});
    if (chained()) return chains_.drain(fn, charges_);
    small_.table.for_each([&](const WordSlot& slot) { fn(slot.word); });
  }
  //! Frees every table and chain and releases their reservations; the set is then empty and must not be used
  //! again.
  void release() noexcept;

 private:
  enum class SmallAdd : uint8_t { Held, Refused, Chained };
  //! Adds one key to the table: held, refused, or not added because the words went to chains just now.
  SmallAdd add_small(uint64_t key, uint64_t hash);
  //! Moves the table's words into chains; false (the set as it was, frozen) when refused.
  bool to_chains();
  uint64_t home(uint64_t key) const { return hash_word(key, seed_); }

  //! At most half full: a lookup in a fuller table more often runs past its first slot, and the branch that ends
  //! it is then mispredicted. 10 M values drawn from a pool of 2,500 took 6.5 ns a value so, 10.3 at most three
  //! quarters full.
  value_sets::Partition<WordSlot> small_{OpenTable<WordSlot>(TableLoad::Half), false};
  WordChains chains_;
  value_sets::Charges charges_;
  HashSeed seed_;
  uint64_t size_ = 0;      //!< keys in the table
  uint64_t offered_ = 0;   //!< keys offered to the table
  bool has_zero_ = false;  //!< 0 marks an empty slot, so the key 0 is held here
};

//! Its slots are TagRefSlots: 32 bits of the value's hash, and its arena offset + 1; the arena holds a u32
//! length, then the bytes, and stays below 4 GiB. A value's 64-bit hash h is used as table_hash(h): its top bits
//! pick the partition and its low 32 bits, the tag, the slot.
class ByteSet {
 public:
  ByteSet(ResourceAccount account, SetBudget& budget, const HashSeed& seed)
      : charges_(std::move(account), budget), seed_(seed) {}
  ByteSet(ResourceAccount account, SetBudget& budget, uint64_t seed)
      : ByteSet(std::move(account), budget, HashSeed(seed)) {}
  ByteSet(ByteSet&&) noexcept = default;
  ByteSet& operator=(ByteSet&&) noexcept = default;
  ~ByteSet() { release(); }

  //! What the tables take for a value whose seeded hash is h: its top 32 bits in both halves, so that the
  //! partition bits stay on top and the tag, which picks the slot, comes to the bottom.
  static uint64_t table_hash(uint64_t h) { return (h & 0xffffffff00000000) | (h >> 32); }

  //! As U64Set::add_block, for byte strings. The values held take less than 4 GiB together.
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
      partition.table.for_each([&](const TagRefSlot& slot) { fn(value_of(slot)); });
      release_partition(partition);
    });
    release();
  }
  void release() noexcept;

 private:
  using Partition = value_sets::Partition<TagRefSlot>;
  static uint64_t home(const TagRefSlot& slot) { return (uint64_t{slot.tag()} << 32) | slot.tag(); }
  bool add(std::string_view value, uint64_t hash);
  bool grow(uint64_t hash);
  void release_partition(Partition& partition) noexcept;
  bool grow_arena(uint64_t needed);
  std::string_view value_of(const TagRefSlot& slot) const {
    uint32_t len;
    std::memcpy(&len, arena_.data() + slot.ref() - 1, 4);
    return std::string_view(reinterpret_cast<const char*>(arena_.data() + slot.ref() + 3), len);
  }

  value_sets::Partitions<TagRefSlot> partitions_;
  FlatBuffer<uint8_t> arena_;
  std::vector<Reservation> arena_reservations_;  //!< one per growth step
  value_sets::Charges charges_;
  HashSeed seed_;
  uint64_t size_ = 0;
  bool arena_frozen_ = false;
};

}  // namespace qv
