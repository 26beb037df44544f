#include "scan/value_sets.h"

#include <algorithm>
#include <utility>

namespace qv {
namespace {

using value_sets::partition_of;

//! A ByteSet's arena stays below 4 GiB: its slots address it with 32 bits (offset + 1).
constexpr uint64_t kArenaLimit = uint64_t{UINT32_MAX} - 1;

//! A partition's first table. Small, because most partitions of a column of few values hold one or two, and a
//! split set puts about three values in each (kSingleSlots): 16 slots take twelve before they double.
constexpr uint64_t kFirstSlots = 16;

bool is_resource_limit(const EngineError& error) { return error.code() == ErrorCode::ResourceLimit; }

// Never the same: a find() with it gives the empty slot where a new key of that hash goes.
template <class Slot>
bool never_same(const Slot&) {
  return false;
}

// Doubles a partition's table (or makes its first), moving its slots by `home` (a slot's hash); a refused
// reservation freezes the partition instead.
template <class Slot, class Home>
bool grow_table(value_sets::Partition<Slot>& partition, value_sets::Charges& charges, Home home) {
  const uint64_t old_slots = partition.table.capacity();
  if (!partition.table.resize(old_slots == 0 ? kFirstSlots : 2 * old_slots, charges, home)) {
    partition.frozen = true;
    return false;
  }
  return true;
}

template <class Slot>
void release_table(value_sets::Partition<Slot>& partition, value_sets::Charges& charges) noexcept {
  partition.table.release(charges);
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
  bool refused = false;
  single.table.for_each([&](const Slot& slot) {
    if (refused) return;
    value_sets::Partition<Slot>& target = partitions.of(home(slot));
    if (target.table.full() && !grow_table(target, charges, home)) {
      refused = true;
      return;
    }
    target.table.put(target.table.find(home(slot), never_same<Slot>).slot, slot);
  });
  if (refused) {
    for (value_sets::Partition<Slot>& partition : partitions.array()) release_table(partition, charges);
    partitions.drop_array(charges);
    single.frozen = true;
    return false;
  }
  release_table(single, charges);
  return true;
}

// Grows the partition of `hash` until it has room (after a split the value's partition may be one still without
// a table) and sets `at` to the empty slot a new value of that hash takes; nullptr when refused.
template <class Slot, class Grow>
value_sets::Partition<Slot>* grown_partition(value_sets::Partitions<Slot>& partitions, uint64_t hash, Slot*& at,
                                             Grow grow) {
  value_sets::Partition<Slot>* partition;
  do {
    if (!grow(hash)) return nullptr;
    partition = &partitions.of(hash);
  } while (partition->table.full());
  at = partition->table.find(hash, never_same<Slot>).slot;
  return partition;
}

// The block loop of both sets: every value hashed first, then each value's slot asked for ahead of its probe.
// Returns the number of refused values, whose indices go to `missing`.
template <class Slot, class Value, class Hash, class Add>
size_t add_in_block(const value_sets::Partitions<Slot>& partitions, const Value* values, size_t n, uint32_t* missing,
                    Hash hash, Add add) {
  uint64_t hashes[kSetBlock];
  for (size_t i = 0; i < n; ++i) hashes[i] = hash(values[i]);
  size_t missed = 0;
  visit_prefetched(
      n, [&](size_t i) { return hashes[i]; },
      [&](uint64_t h) -> const OpenTable<Slot>& { return partitions.of(h).table; },
      [&](size_t i) {
        if (!add(values[i], hashes[i])) missing[missed++] = static_cast<uint32_t>(i);
      });
  return missed;
}

}  // namespace

namespace value_sets {

bool Charges::charge(uint64_t bytes, Reservation& out) {
  if (bytes > budget_->limit - std::min(budget_->limit, budget_->held)) return false;
  try {
    out = reserve_bytes_as_is(account_, bytes, ResourceKind::Memory);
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

// ---------------------------------------------------------------------------------------------------------------
// U64Set

U64Set::SmallAdd U64Set::add_small(uint64_t key, uint64_t hash) {
  if (key == 0) {
    has_zero_ = true;
    return SmallAdd::Held;
  }
  OpenTable<WordSlot>& table = small_.table;
  WordSlot* at = nullptr;
  if (table.capacity() != 0) {
    const auto probe = table.find(hash, [key](const WordSlot& slot) { return slot.word == key; });
    if (probe.found) return SmallAdd::Held;
    at = probe.slot;
  }
  if (small_.frozen) return SmallAdd::Refused;
  if (table.full()) {
    if (table.capacity() >= kSmallWordSlots) return to_chains() ? SmallAdd::Chained : SmallAdd::Refused;
    if (!grow_table(small_, charges_, [this](const WordSlot& slot) { return home(slot.word); })) {
      return SmallAdd::Refused;
    }
    at = table.find(hash, never_same<WordSlot>).slot;
  }
  table.put(at, WordSlot{key});
  ++size_;
  return SmallAdd::Held;
}

bool U64Set::to_chains() {
  if (!chains_.start(charges_)) {
    small_.frozen = true;
    return false;
  }
  uint64_t keys[kSetBlock], hashes[kSetBlock];
  uint32_t missing[kSetBlock];
  size_t n = 0;
  bool refused = false;
  auto flush = [&] {
    refused = refused || chains_.add_block(keys, hashes, n, missing, charges_, seed_) != 0;
    n = 0;
  };
  small_.table.for_each([&](const WordSlot& slot) {
    keys[n] = slot.word;
    hashes[n] = home(slot.word);
    if (++n == kSetBlock) flush();
  });
  flush();
  if (refused) {
    chains_.release(charges_);
    small_.frozen = true;
    return false;
  }
  // A table filled by mostly new keys foretells chains that find few duplicates either: their first
  // compactions would be wasted on them.
  chains_.take_as_distinct(4 * size_ >= 3 * offered_);
  release_table(small_, charges_);
  size_ = 0;
  return true;
}

size_t U64Set::add_block(const uint64_t* keys, size_t n, uint32_t* missing) {
  uint64_t hashes[kSetBlock];
  for (size_t i = 0; i < n; ++i) hashes[i] = home(keys[i]);
  size_t missed = 0, i = 0;
  if (!chained()) {
    const OpenTable<WordSlot>& table = small_.table;
    for (; i < n; ++i) {
      if (i + kPrefetchAhead < n && table.capacity() != 0) table.prefetch(hashes[i + kPrefetchAhead]);
      // Most keys of a small table are held already: those are found without a call.
      const uint64_t key = keys[i];
      if (key != 0 && table.capacity() != 0 &&
          table.find(hashes[i], [key](const WordSlot& slot) { return slot.word == key; }).found) {
        continue;
      }
      const SmallAdd added = add_small(key, hashes[i]);
      if (added == SmallAdd::Chained) break;  // key i goes to the chains with the rest
      if (added == SmallAdd::Refused) missing[missed++] = static_cast<uint32_t>(i);
    }
    offered_ += i;
  }
  if (i == n) return missed;
  // The chains keep 0 out: it stays beside them.
  for (size_t k = i; k < n; ++k) has_zero_ = has_zero_ || keys[k] == 0;
  uint32_t refused[kSetBlock];
  const size_t count = chains_.add_block(keys + i, hashes + i, n - i, refused, charges_, seed_);
  for (size_t k = 0; k < count; ++k) missing[missed++] = static_cast<uint32_t>(i + refused[k]);
  return missed;
}

void U64Set::release() noexcept {
  release_table(small_, charges_);
  if (chained()) chains_.release(charges_);
  size_ = 0;
  has_zero_ = false;
}

// ---------------------------------------------------------------------------------------------------------------
// ByteSet

bool ByteSet::grow_arena(uint64_t needed) {
  // Doubling keeps the steps few; refused, the step narrows to what was needed. The arena grows in place
  // (FlatBuffer remaps its pages), so only each step is charged and the old bytes are never held twice.
  const uint64_t capacity = arena_.capacity();
  if (needed > kArenaLimit) {
    arena_frozen_ = true;
    return false;
  }
  uint64_t target = std::min<uint64_t>(std::max<uint64_t>({needed, 2 * capacity, 4096}), kArenaLimit);
  for (;;) {
    Reservation step;
    if (charges_.charge(target - capacity, step)) {
      arena_.reserve(target);
      arena_reservations_.push_back(std::move(step));
      return true;
    }
    if (target == needed) break;
    target = std::max(needed, capacity + (target - capacity) / 2);
  }
  arena_frozen_ = true;
  return false;
}

bool ByteSet::grow(uint64_t hash) {
  return grow_partition_of(partitions_, charges_, hash, [](const TagRefSlot& slot) { return home(slot); });
}

bool ByteSet::add(std::string_view value, uint64_t hash) {
  Partition* partition = &partitions_.of(hash);
  TagRefSlot* at = nullptr;
  const auto tag = static_cast<uint32_t>(hash);
  if (partition->table.capacity() != 0) {
    const auto probe = partition->table.find(
        hash, [&](const TagRefSlot& slot) { return slot.tag() == tag && value_of(slot) == value; });
    if (probe.found) return true;
    at = probe.slot;
  }
  if (partition->frozen || arena_frozen_) return false;
  const uint64_t entry = 4 + value.size();
  if (entry > arena_.capacity() - arena_.size() && !grow_arena(arena_.size() + entry)) return false;
  if (partition->table.full()) {
    partition = grown_partition(partitions_, hash, at, [this](uint64_t h) { return grow(h); });
    if (partition == nullptr) return false;
  }
  const uint64_t offset = arena_.size();
  const auto len = static_cast<uint32_t>(value.size());
  std::memcpy(arena_.extend_within_capacity(4), &len, 4);
  if (len != 0) std::memcpy(arena_.extend_within_capacity(len), value.data(), len);
  partition->table.put(at, TagRefSlot::of(tag, static_cast<uint32_t>(offset + 1)));
  ++size_;
  return true;
}

size_t ByteSet::add_block(const std::string_view* values, size_t n, uint32_t* missing) {
  return add_in_block(
      partitions_, values, n, missing,
      [this](std::string_view value) { return table_hash(hash_bytes(value, seed_)); },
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
