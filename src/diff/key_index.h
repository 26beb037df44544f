// Finding rows of a diff side by their key bytes: the seeded byte hash of the key bytes (seeded_hash.h), under
// the diff call's secret, and an OpenTable of RefSlots from that hash to the address where the row is kept.
//
// The index holds no keys: the caller keeps them and reads them back from an address (`key_of`), and the index
// compares whole keys, so the hash only spreads them; its secret keeps key bytes that outside data chose from
// piling up in one run of slots. Each slot's mark says whether the row was met (by an `after` row). A slot is 16
// bytes and the table grows at half load; its blocks are charged to the index's DiffMemory as they are taken (the
// old one and the new one both while the keys move). One thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "diff/diff_memory.h"
#include "hashtable/open_table.h"
#include "hashtable/seeded_hash.h"

namespace qv {

//! Whether two byte strings are equal: short ones (the compact key of a number is nine bytes, the values of a
//! few columns some tens) by a few word compares without a call, each within both strings.
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 32) return std::memcmp(a.data(), b.data(), n) == 0;
  const auto word = [](const char* p, size_t width) {
    uint64_t value = 0;
    std::memcpy(&value, p, width);
    return value;
  };
  if (n > 16) {
    uint64_t diff = 0;
    for (size_t at : {size_t{0}, size_t{8}, n - 16, n - 8}) diff |= word(a.data() + at, 8) ^ word(b.data() + at, 8);
    return diff == 0;
  }
  if (n >= 8) {
    return (word(a.data(), 8) ^ word(b.data(), 8)) == 0 && (word(a.data() + n - 8, 8) ^ word(b.data() + n - 8, 8)) == 0;
  }
  if (n >= 4) {
    return (word(a.data(), 4) ^ word(b.data(), 4)) == 0 && (word(a.data() + n - 4, 4) ^ word(b.data() + n - 4, 4)) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

class KeyIndex {
 public:
  KeyIndex(const HashSeed& seed, DiffMemory& memory) : seed_(seed), table_(TableLoad::Half), memory_{&memory} {}

  uint64_t hash(std::string_view key) const { return hash_bytes(key, seed_); }
  uint64_t size() const { return table_.size(); }
  uint64_t bytes() const { return table_.bytes(); }

  //! The slots an index of `rows` entries is cleared to (clear()), and the bytes they take.
  static uint64_t capacity_for(uint64_t rows) {
    rows = std::max<uint64_t>(rows, 8);
    uint64_t capacity = 16;
    while (capacity < 2 * rows) capacity *= 2;
    return capacity;
  }
  static uint64_t bytes_for(uint64_t rows) { return capacity_for(rows) * sizeof(RefSlot); }

  //! Empties the index for about `expected` entries, keeping its table when that is large enough. A new table is
  //! zeroed at once, in order: probes read a slot before writing it, so each fresh page of a mapped table faulted
  //! twice at random places (the read maps the shared zero page, the write copies it), once each in order.
  //! spill="never", 4 M rows a side of bench_diff.py: 107 k minor faults to 75 k, 0.77 s to 0.66 s (fastest of
  //! six alternated runs, pinned).
  void clear(uint64_t expected) {
    const uint64_t capacity = capacity_for(expected);
    if (table_.capacity() >= capacity) {
      table_.clear();
    } else {
      table_.release(memory_);
      resize(capacity);
      table_.clear();
    }
  }
  //! Gives its table back; the next insert takes a small one.
  void release() { table_.release(memory_); }

  //! Asks the processor for the slot a key of this hash starts at, ahead of a lookup.
  [[gnu::always_inline]] void prefetch(uint64_t hash) const {
    if (table_.capacity() != 0) table_.prefetch(hash);
  }
  //! Once the slots are at hand: the row of the first entry with this hash, or null, so that the caller can ask
  //! for its key ahead of the find() that compares it.
  const char* candidate(uint64_t hash) const {
    if (table_.capacity() == 0) return nullptr;
    const RefSlot* slot = table_.find(hash, [hash](const RefSlot& s) { return s.hash == hash; }).slot;
    return slot->empty() ? nullptr : row_of(*slot);
  }

  //! The slot of the row whose key equals `key`, or null.
  template <class KeyOf>
  RefSlot* find(std::string_view key, uint64_t hash, const KeyOf& key_of) {
    if (table_.capacity() == 0) return nullptr;
    const auto probe = table_.find(hash, same_key(key, hash, key_of));
    return probe.found ? probe.slot : nullptr;
  }
  //! Adds `row` unless a row with an equal key is there already; returns that row's slot, or null when added.
  template <class KeyOf>
  RefSlot* insert_unique(const char* row, std::string_view key, uint64_t hash, const KeyOf& key_of) {
    if (table_.full()) grow();
    const auto probe = table_.find(hash, same_key(key, hash, key_of));
    if (probe.found) return probe.slot;
    table_.put(probe.slot, RefSlot{hash, reinterpret_cast<uint64_t>(row)});
    return nullptr;
  }
  //! Adds a row whose key is not in the index yet.
  void insert(const char* row, uint64_t hash) {
    if (table_.full()) grow();
    table_.put(table_.find(hash, [](const RefSlot&) { return false; }).slot,
               RefSlot{hash, reinterpret_cast<uint64_t>(row)});
  }

  static const char* row_of(const RefSlot& slot) { return reinterpret_cast<const char*>(slot.target()); }
  static void mark(RefSlot& slot) { slot.ref |= RefSlot::kMark; }
  //! Calls fn(row) for the row of every unmarked slot, in no particular order.
  template <class Fn>
  void for_each_unmarked(Fn&& fn) const {
    table_.for_each([&](const RefSlot& slot) {
      if (!slot.marked()) fn(row_of(slot));
    });
  }

 private:
  template <class KeyOf>
  static auto same_key(std::string_view key, uint64_t hash, const KeyOf& key_of) {
    return [key, hash, &key_of](const RefSlot& slot) {
      return slot.hash == hash && same_bytes(key_of(row_of(slot)), key);
    };
  }
  void resize(uint64_t capacity) { table_.resize(capacity, memory_, [](const RefSlot& slot) { return slot.hash; }); }
  void grow() { resize(table_.capacity() == 0 ? 16 : 2 * table_.capacity()); }

  HashSeed seed_;
  OpenTable<RefSlot> table_;
  ChargedTableMemory memory_;
};

}  // namespace qv
