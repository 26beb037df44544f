#include "scan/value_sets.h"

#include <algorithm>
#include <utility>

#include "base/secret.h"
#include "base/prefetch.h"
#include "distinct/store.h"

namespace qv {
namespace {

using value_sets::partition_of;

//! A partition's first table. Small, because most partitions of a column of few values hold one or two.
constexpr uint64_t kFirstSlots = 16;
//! How far ahead of the probe the block loops ask for a value's slot. The 10 M-row profile of
//! bench_profile.py took 4.98 s of CPU without asking ahead, 3.02 s with 8 or 16 and 3.27 s with 32 (medians
//! of 3): the tables are far larger than the caches, and each probe otherwise waits for memory.
constexpr size_t kPrefetchAhead = 16;

// Grows at three quarters full: linear probing then stays within a cache line or two per lookup.
uint64_t grow_threshold(uint64_t slots) { return slots - slots / 4; }

bool is_resource_limit(const EngineError& error) { return error.code() == ErrorCode::ResourceLimit; }

bool occupied(uint64_t slot) { return slot != 0; }
bool occupied(const value_sets::ByteSlot& slot) { return slot.ref != 0; }

// Doubles a partition's table (or makes its first), moving its slots by `home` (a slot's hash); a refused
// reservation freezes the partition instead.
template <class Slot, class Home>
bool grow_table(value_sets::Partition<Slot>& partition, value_sets::Charges& charges, Home home) {
  const uint64_t old_slots = partition.table.capacity();
  const uint64_t slots = old_slots == 0 ? kFirstSlots : 2 * old_slots;
  Reservation reservation;
  if (!charges.charge(slots * sizeof(Slot), reservation)) {
    partition.frozen = true;
    return false;
  }
  value_sets::ZeroedBlock<Slot> table(slots);
  const uint64_t mask = slots - 1;
  Slot* out = table.data();
  const Slot* old = partition.table.data();
  for (uint64_t i = 0; i < old_slots; ++i) {
    if (!occupied(old[i])) continue;
    uint64_t at = home(old[i]) & mask;
    while (occupied(out[at])) at = (at + 1) & mask;
    out[at] = old[i];
  }
  partition.table = std::move(table);
  charges.uncharge(partition.reservation);
  partition.reservation = std::move(reservation);
  partition.mask = mask;
  partition.grow_at = grow_threshold(slots);
  return true;
}

template <class Slot>
void release_table(value_sets::Partition<Slot>& partition, value_sets::Charges& charges) noexcept {
  partition.table.release();
  charges.uncharge(partition.reservation);
  partition.count = partition.mask = partition.grow_at = 0;
  partition.frozen = true;
}

// Grows the partition of `hash`, or, when the single partition of a small set is due to outgrow kSingleSlots,
// copies its slots into kPartitions partitions and frees it. A refusal at any step leaves the set as it was, its
// partition frozen.
template <class Slot, class Home>
bool grow_partition_of(value_sets::Partitions<Slot>& partitions, value_sets::Charges& charges, uint64_t hash,
                       Home home) {
  value_sets::Partition<Slot>& single = partitions.single();
  if (partitions.split() || single.table.capacity() < value_sets::kSingleSlots) {
    return grow_table(partitions.of(hash), charges, home);
  }
  if (!partitions.make_array(charges)) {
    single.frozen = true;
    return false;
  }
  for (uint64_t i = 0; i < single.table.capacity(); ++i) {
    const Slot& slot = single.table.data()[i];
    if (!occupied(slot)) continue;
    value_sets::Partition<Slot>& target = partitions.of(home(slot));
    if (target.count >= target.grow_at && !grow_table(target, charges, home)) {
      for (value_sets::Partition<Slot>& partition : partitions.array()) release_table(partition, charges);
      partitions.drop_array(charges);
      single.frozen = true;
      return false;
    }
    uint64_t at = home(slot) & target.mask;
    while (occupied(target.table.data()[at])) at = (at + 1) & target.mask;
    target.table.data()[at] = slot;
    ++target.count;
  }
  release_table(single, charges);
  return true;
}

// Grows the partition of `hash` until it has room (after a split the value's partition may be one still without
// a table) and sets `at` to the empty slot a new value of that hash takes; nullptr when refused.
template <class Slot, class Grow>
value_sets::Partition<Slot>* grown_partition(value_sets::Partitions<Slot>& partitions, uint64_t hash, uint64_t& at,
                                             Grow grow) {
  value_sets::Partition<Slot>* partition;
  do {
    if (!grow(hash)) return nullptr;
    partition = &partitions.of(hash);
  } while (partition->count >= partition->grow_at);
  at = hash & partition->mask;
  while (occupied(partition->table.data()[at])) at = (at + 1) & partition->mask;
  return partition;
}

// The block loop of both sets: every value hashed first, then each value's slot asked for kPrefetchAhead
// values before its probe. Returns the number of refused values, whose indices go to `missing`.
template <class Slot, class Value, class Hash, class Add>
size_t add_in_block(const value_sets::Partitions<Slot>& partitions, const Value* values, size_t n, uint32_t* missing,
                    Hash hash, Add add) {
  uint64_t hashes[kSetBlock];
  for (size_t i = 0; i < n; ++i) hashes[i] = hash(values[i]);
  auto prefetch = [&](size_t i) {
    const value_sets::Partition<Slot>& partition = partitions.of(hashes[i]);
    if (partition.table.data() != nullptr) prefetch_line(partition.table.data() + (hashes[i] & partition.mask));
  };
  for (size_t i = 0; i < std::min(n, kPrefetchAhead); ++i) prefetch(i);
  size_t missed = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) prefetch(i + kPrefetchAhead);
    if (!add(values[i], hashes[i])) missing[missed++] = static_cast<uint32_t>(i);
  }
  return missed;
}

}  // namespace

namespace value_sets {

bool Charges::charge(uint64_t bytes, Reservation& out) {
  if (bytes > budget_->limit - std::min(budget_->limit, budget_->held)) return false;
  try {
    out = reserve_bytes(account_, bytes, ResourceKind::Memory);
  } catch (const EngineError& error) {
    if (!is_resource_limit(error)) throw;
    return false;
  }
  budget_->held += bytes;
  held_ += bytes;
  return true;
}

void Charges::uncharge(Reservation& reservation) noexcept {
  const uint64_t bytes = reservation.bytes();
  budget_->held -= std::min(budget_->held, bytes);
  held_ -= std::min(held_, bytes);
  reservation.release();
}

}  // namespace value_sets

uint64_t random_set_seed() {
  uint8_t bytes[8];
  if (secure_random_bytes(bytes, sizeof bytes)) return 0x9e3779b97f4a7c15ull;
  uint64_t seed;
  std::memcpy(&seed, bytes, sizeof seed);
  return seed;
}

uint64_t hash_bytes(const uint8_t* data, size_t size, uint64_t seed) {
  // Words folded in with a multiply each, then mixed with the length: two loads for the short texts that are
  // most of a column's values.
  uint64_t h = seed ^ (size * 0x9e3779b97f4a7c15ull);
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, data + at, 8);
    h = (h ^ mix_word(word)) * 0x9fb21c651e98df25ull;
  }
  if (at < size) {
    uint64_t word = 0;
    std::memcpy(&word, data + at, size - at);
    h = (h ^ mix_word(word ^ 0x5bd1e995ull)) * 0x9fb21c651e98df25ull;
  }
  return mix_word(h);
}

// ---------------------------------------------------------------------------------------------------------------
// U64Set

bool U64Set::grow(uint64_t hash) {
  return grow_partition_of(partitions_, charges_, hash, [this](uint64_t key) { return home(key); });
}

bool U64Set::add(uint64_t key, uint64_t hash) {
  if (key == 0) {
    has_zero_ = true;
    return true;
  }
  Partition* partition = &partitions_.of(hash);
  uint64_t* slots = partition->table.data();
  uint64_t at = hash & partition->mask;
  if (slots != nullptr) {
    for (;; at = (at + 1) & partition->mask) {
      if (slots[at] == key) return true;
      if (slots[at] == 0) break;
    }
  }
  if (partition->frozen) return false;
  if (partition->count >= partition->grow_at) {
    partition = grown_partition(partitions_, hash, at, [this](uint64_t h) { return grow(h); });
    if (partition == nullptr) return false;
    slots = partition->table.data();
  }
  slots[at] = key;
  ++partition->count;
  ++size_;
  return true;
}

size_t U64Set::add_block(const uint64_t* keys, size_t n, uint32_t* missing) {
  return add_in_block(partitions_, keys, n, missing, [this](uint64_t key) { return home(key); },
                      [this](uint64_t key, uint64_t hash) { return add(key, hash); });
}

void U64Set::release_partition(Partition& partition) noexcept { release_table(partition, charges_); }

void U64Set::release() noexcept {
  partitions_.for_each([this](Partition& partition) { release_partition(partition); });
  if (partitions_.split()) partitions_.drop_array(charges_);
  size_ = 0;
  has_zero_ = false;
}

// ---------------------------------------------------------------------------------------------------------------
// ByteSet

bool ByteSet::grow_arena(uint64_t needed) {
  // Doubling keeps the steps few. The arena grows in place (FlatBuffer remaps its pages), so only each step is
  // charged and the old bytes are never held twice.
  const uint64_t capacity = arena_.capacity();
  const uint64_t target = std::max<uint64_t>({needed, 2 * capacity, 4096});
  Reservation step;
  if (!charges_.charge(target - capacity, step)) {
    arena_frozen_ = true;
    return false;
  }
  arena_.reserve(target);
  arena_reservations_.push_back(std::move(step));
  return true;
}

bool ByteSet::grow(uint64_t hash) {
  return grow_partition_of(partitions_, charges_, hash, [](const Slot& slot) { return slot.hash; });
}

bool ByteSet::add(std::string_view value, uint64_t hash) {
  Partition* partition = &partitions_.of(hash);
  Slot* slots = partition->table.data();
  uint64_t at = hash & partition->mask;
  if (slots != nullptr) {
    for (;; at = (at + 1) & partition->mask) {
      const Slot& slot = slots[at];
      if (slot.ref == 0) break;
      if (slot.hash == hash && holds(slot, value)) return true;
    }
  }
  if (partition->frozen || arena_frozen_ || value.size() > UINT32_MAX) return false;
  const uint64_t entry = 4 + value.size();
  if (entry > arena_.capacity() - arena_.size() && !grow_arena(arena_.size() + entry)) return false;
  if (partition->count >= partition->grow_at) {
    partition = grown_partition(partitions_, hash, at, [this](uint64_t h) { return grow(h); });
    if (partition == nullptr) return false;
    slots = partition->table.data();
  }
  const uint64_t offset = arena_.size();
  const auto len = static_cast<uint32_t>(value.size());
  std::memcpy(arena_.extend_within_capacity(4), &len, 4);
  if (len != 0) std::memcpy(arena_.extend_within_capacity(len), value.data(), len);
  slots[at] = Slot{hash, offset + 1};
  ++partition->count;
  ++size_;
  return true;
}

size_t ByteSet::add_block(const std::string_view* values, size_t n, uint32_t* missing) {
  return add_in_block(
      partitions_, values, n, missing,
      [this](std::string_view value) {
        return hash_bytes(reinterpret_cast<const uint8_t*>(value.data()), value.size(), seed_);
      },
      [this](std::string_view value, uint64_t hash) { return add(value, hash); });
}

void ByteSet::release_partition(Partition& partition) noexcept { release_table(partition, charges_); }

void ByteSet::release() noexcept {
  partitions_.for_each([this](Partition& partition) { release_partition(partition); });
  if (partitions_.split()) partitions_.drop_array(charges_);
  size_ = 0;
  arena_.release();
  for (Reservation& step : arena_reservations_) charges_.uncharge(step);
  arena_reservations_.clear();
  arena_frozen_ = true;
}

}  // namespace qv
