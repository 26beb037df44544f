// The match core of both diff strategies: the rows of `before` are loaded into a key index, the rows of `after`
// are matched against it as they stream, and the `before` rows that no `after` row met come out last, in
// ascending order of their key bytes. The in-memory diff runs it once over the two streams; the partitioned
// diff runs it once per partition, over the two partition files.
//
// A key repeated within one side is found at the row that repeats it, which is the order in which a map filled
// row by row would find it: a `before` key while `before` loads; an `after` key while `after` is matched, whether
// or not `before` has it (the met `before` row carries a mark in its slot, and the keys `before` lacks go into an
// index of their own). The caller refuses it, or notes where it was. The unmet `before` rows are handed out for
// the caller to order by their key bytes.
//
// What a row is and where it is kept is the strategy's, through its Rows: before_key(row) and added_key(row)
// read the key bytes back from a kept row's address, prefetch(row) asks for a kept row ahead of its comparison.
// Rows come in groups: the index slots a group needs, then the `before` rows they name, are asked for together
// before the lookups instead of one after the other. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "diff/key_index.h"
#include "diff/diff_memory.h"

namespace qv {

//! A `before` row of a group, once the strategy has kept it.
struct KeptRow {
  const char* row;  //!< where it is kept (never null), read back through Rows::before_key
  std::string_view key;
};

//! The most rows a group may hold.
inline constexpr size_t kMatchGroupMax = 32;

template <class Rows>
class MatchCore {
 public:
  //! Both indexes are hashed under `seed` and charge `memory`.
  MatchCore(const HashSeed& seed, DiffMemory& memory) : before_(seed, memory), added_(seed, memory) {}

  uint64_t hash(std::string_view key) const { return before_.hash(key); }
  uint64_t before_rows() const { return before_.size(); }

  //! Empties both indexes for about `expected` `before` rows; the `before` index keeps its table when that is
  //! large enough.
  void clear(uint64_t expected) {
    before_.clear(expected);
    added_.release();
  }
  //! Gives back the index of the keys `before` lacks, once `after` is matched.
  void release_added() { added_.release(); }
  //! Gives both tables back.
  void release() {
    before_.release();
    added_.release();
  }
  uint64_t bytes() const { return before_.bytes() + added_.bytes(); }

  //! Loads a group of n `before` rows whose key hashes are `hashes`: keep(i) keeps row i and returns it, in row
  //! order. Returns n, or the index of the first row whose key the index already holds (the rows after it are
  //! not loaded).
  template <class Keep>
  size_t load(size_t n, const uint64_t* hashes, Keep&& keep) {
    for (size_t i = 0; i < n; ++i) before_.prefetch(hashes[i]);
    for (size_t i = 0; i < n; ++i) {
      const KeptRow row = keep(i);
      if (before_.insert_unique(row.row, row.key, hashes[i], before_key) != nullptr) return i;
    }
    return n;
  }

  //! Matches a group of n `after` rows, in row order: key(i) gives row i's key, then met(i, before row) is called
  //! for a key `before` has, or added(i) for one it lacks, which returns where its key is kept (Rows::added_key).
  //! Returns n, or the index of the first row whose key an earlier `after` row had (it and the rows after it are
  //! not matched).
  template <class KeyOf, class Met, class Added>
  size_t match(size_t n, const uint64_t* hashes, KeyOf&& key, Met&& met, Added&& added) {
    for (size_t i = 0; i < n; ++i) before_.prefetch(hashes[i]);
    const char* candidates[kMatchGroupMax];
    for (size_t i = 0; i < n; ++i) {
      candidates[i] = before_.candidate(hashes[i]);
      if (candidates[i] != nullptr) Rows::prefetch(candidates[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string_view row_key = key(i);
      RefSlot* found = candidates[i] == nullptr ? nullptr : before_.find(row_key, hashes[i], before_key);
      if (found == nullptr) {
        if (added_.find(row_key, hashes[i], added_key) != nullptr) return i;
        added_.insert(added(i), hashes[i]);
        continue;
      }
      if (found->marked()) return i;
      KeyIndex::mark(*found);
      met(i, KeyIndex::row_of(*found));
    }
    return n;
  }

  //! Calls fn(row) for every `before` row no `after` row met, in no particular order.
  template <class Fn>
  void for_each_unmet(Fn&& fn) const {
    before_.for_each_unmarked(fn);
  }

 private:
  // Lambdas, not functions, so that the index's key compares inline them.
  static constexpr auto before_key = [](const char* row) { return Rows::before_key(row); };
  static constexpr auto added_key = [](const char* row) { return Rows::added_key(row); };

  KeyIndex before_;
  KeyIndex added_;
};

}  // namespace qv
