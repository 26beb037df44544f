// DistinctCursor: an ordered walk over a sealed run list that yields each distinct value once, with the
// smallest row at which it occurs in any of the runs.
//
// Values come out strictly ascending in the merge order (value.h), so two cursors over runs of one kind can be
// walked side by side as a merge join (compare_exact_record_values) to find values present in one and absent
// from the other.
//
// A cursor is the distinct side of the one walk of runs plus buffer (walk.h). Ownership: the cursor holds one
// reader and one heap entry per run and the memory reservation of merge_memory_size over the list, made once at
// opening and released when the cursor is dropped. It does NOT
// own the runs: the caller keeps the run list, and with it the files, alive while the cursor exists. Every run
// is verified whole when the cursor opens, since its values go out before its end; a record that breaks the
// file's structure may still surface as CorruptData in the middle of a walk, and bytes changed after the check as
// "Exact run payload checksum is invalid" at the end of their run. The heap has then lost an entry, so every
// later call fails with CorruptData "Exact distinct cursor is unusable after a failed read" instead of yielding
// a walk with a value missing.
//
// A cursor opened over a store (open_store_cursor) walks the store's runs and, merged with them, what its buffer
// still holds, sorted in place: keys that fit in memory are never written out to be walked. The store is sealed
// (it takes no further entry) and is not asked to give its memory back while the cursor lives, since the walk
// reads its buffer; it may be walked again later. The caller keeps the store alive while the cursor exists.
//
// Used by one thread; takes no lock.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel.h"
#include "base/resource.h"
#include "distinct/run.h"
#include "distinct/store.h"
#include "distinct/walk.h"

namespace qv {

//! Move-only: it owns open file handles and a reservation.
class DistinctCursor {
 public:
  //! A cursor over the walk `walk`, testing `cancel`.
  DistinctCursor(ExactWalk walk, CancelFlag cancel) : walk_(std::move(walk)), cancel_(std::move(cancel)) {
    walk_->start_distinct();
  }
  //! A cursor over a store's walk, which keeps the store from being asked for memory while it lives.
  DistinctCursor(ExactStore::Walked walked, CancelFlag cancel)
      : store_walk_(std::move(walked)), cancel_(std::move(cancel)) {
    store_walk_->walk().start_distinct();
  }
  DistinctCursor(DistinctCursor&&) noexcept = default;
  DistinctCursor& operator=(DistinctCursor&&) noexcept = default;
  DistinctCursor(const DistinctCursor&) = delete;
  DistinctCursor& operator=(const DistinctCursor&) = delete;

  //! Bytes of memory the cursor reserved at opening.
  uint64_t reserved_bytes() const { return walk_ ? walk_->reserved_bytes() : store_walk_->walk().reserved_bytes(); }
  //! Moves the next distinct value and its smallest row into `out` (see next_distinct_value).
  bool next(ExactRecord& out);
  //! The walk's sorted numeric entries where they lie, while it has no runs (ExactWalk::numbers_in_place); for a
  //! caller that walks them itself instead of calling next.
  std::optional<std::span<const ExactBuffer::NumericEntry>> numbers_in_place() { return walk().numbers_in_place(); }

 private:
  ExactWalk& walk() { return walk_ ? *walk_ : store_walk_->walk(); }

  std::optional<ExactWalk> walk_;
  std::optional<ExactStore::Walked> store_walk_;
  CancelFlag cancel_;
  bool broken_ = false;
};

//! Verifies every run, reserves the readers' memory on `account`, opens the runs and reads one record of each.
DistinctCursor open_distinct_cursor(std::span<const ExactRun> runs, const ResourceAccount& account,
                                    CancelFlag cancel);

//! A cursor over everything `store` holds (ExactStore::walk, its runs checked first), reserving on the store's
//! account. Stores busy with the walk are not asked to give memory back; other stores may be. Throws the store's
//! errors (an unusable store's), Cancelled, and those of open_distinct_cursor.
DistinctCursor open_store_cursor(ExactStore& store, CancelFlag cancel);

//! Moves the next distinct value and its smallest row into `out` and returns true, or returns false at the end
//! (and again on every later call). Tests the cancel flag once per call, before anything else.
inline bool next_distinct_value(DistinctCursor& cursor, ExactRecord& out) { return cursor.next(out); }

}  // namespace qv
