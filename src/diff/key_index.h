// Finding rows of a diff side by their key bytes: a 64-bit mix of the bytes and an open-addressing index from
// that mix to entry numbers.
//
// The index holds no keys: the caller keeps them and hands them over by entry number (`key_at`), and the index
// compares whole keys, so the mix only spreads them. Both strategies use it to meet rows of the two sides and to
// find a key repeated within one side in the order the rows came, which is the order in which a map filled row
// by row would report it. A slot is 16 bytes and the table grows at half load, so an entry costs at most 64
// bytes of slots right after a growth (96 while the old table is still being moved); the diff's per-row charge
// of 192 bytes covers that. One thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace qv {

//! A 64-bit mix of key bytes, eight at a time.
inline uint64_t hash_key(std::string_view key) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
  size_t i = 0;
  auto mix = [&h](uint64_t word) {
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  };
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    mix(word);
  }
  if (i < key.size()) {
    uint64_t word = 0;
    std::memcpy(&word, key.data() + i, key.size() - i);
    mix(word);
  }
  h = (h ^ (h >> 29)) * 0x94D049BB133111EBull;
  return h ^ (h >> 32);
}

class KeyIndex {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;

  explicit KeyIndex(uint64_t expected = 0) { resize(capacity_for(expected)); }

  uint64_t size() const { return count_; }
  uint64_t bytes() const { return slots_.size() * sizeof(Slot); }

  //! Empties the index for about `expected` entries, keeping its table when that is large enough.
  void clear(uint64_t expected) {
    const uint64_t capacity = capacity_for(expected);
    if (slots_.size() < capacity) {
      std::vector<Slot>().swap(slots_);
      resize(capacity);
    } else {
      std::fill(slots_.begin(), slots_.end(), Slot{});
    }
    count_ = 0;
  }
  //! Gives its table back.
  void release() {
    std::vector<Slot>().swap(slots_);
    resize(16);
    count_ = 0;
  }

  //! Asks the processor for the slot a key of this hash starts at, ahead of a find() or insert().
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  //! Once the slots are at hand: the first entry with this hash, or kNone, so that the caller can ask for its
  //! key ahead of the find() that compares it.
  uint64_t first_candidate(uint64_t hash) const {
    for (uint64_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const Slot& s = slots_[slot];
      if (s.entry == kNone || s.hash == hash) return s.entry;
    }
  }

  //! The entry whose key equals `key`, or kNone.
  template <class KeyAt>
  uint64_t find(std::string_view key, uint64_t hash, const KeyAt& key_at) const {
    for (uint64_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const Slot& s = slots_[slot];
      if (s.entry == kNone) return kNone;
      if (s.hash == hash && key_at(s.entry) == key) return s.entry;
    }
  }

  //! Adds `entry` unless an entry with an equal key is there already; returns that entry, or kNone when added.
  template <class KeyAt>
  uint64_t insert_unique(uint64_t entry, std::string_view key, uint64_t hash, const KeyAt& key_at) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    uint64_t slot = hash & mask_;
    for (;; slot = (slot + 1) & mask_) {
      const Slot& s = slots_[slot];
      if (s.entry == kNone) break;
      if (s.hash == hash && key_at(s.entry) == key) return s.entry;
    }
    slots_[slot] = Slot{hash, entry};
    ++count_;
    return kNone;
  }

  //! Adds an entry whose key is not in the index yet.
  void insert(uint64_t entry, uint64_t hash) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(Slot{hash, entry});
    ++count_;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint64_t entry = kNone;
  };
  static uint64_t capacity_for(uint64_t expected) {
    uint64_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    return capacity;
  }
  void resize(uint64_t capacity) {
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    resize(old.size() * 2);
    for (const Slot& s : old) {
      if (s.entry != kNone) place(s);
    }
  }
  void place(const Slot& s) {
    uint64_t slot = s.hash & mask_;
    while (slots_[slot].entry != kNone) slot = (slot + 1) & mask_;
    slots_[slot] = s;
  }

  std::vector<Slot> slots_;
  uint64_t mask_ = 0;
  uint64_t count_ = 0;
};

}  // namespace qv
