// DistinctCursor: an ordered walk over a sealed run list that yields each distinct value once, with the
// smallest row at which it occurs in any of the runs.
//
// Values come out strictly ascending in the merge order (value.h), so two cursors over runs of one kind can be
// walked side by side as a merge join (compare_exact_record_values) to find values present in one and absent
// from the other.
//
// Ownership: the cursor holds one reader and one heap entry per run and the memory reservation of
// merge_memory_size over the list, made once at opening and released when the cursor is dropped. It does NOT
// own the runs: the caller keeps the run list, and with it the files, alive while the cursor exists. Every run
// is verified whole when the cursor opens; a record that breaks the file's structure may still surface as
// CorruptData in the middle of a walk. The heap has then lost an entry, so every later call fails with CorruptData
// "Exact distinct cursor is unusable after a failed read" instead of yielding a walk with a value missing.
//
// Used by one thread; takes no lock.
#pragma once

#include <span>
#include <vector>

#include "base/cancel.h"
#include "base/resource.h"
#include "distinct/merge.h"
#include "distinct/run.h"

namespace qv {

//! Move-only: it owns open file handles and a reservation.
class DistinctCursor {
 public:
  DistinctCursor(DistinctCursor&&) noexcept = default;
  DistinctCursor& operator=(DistinctCursor&&) noexcept = default;
  DistinctCursor(const DistinctCursor&) = delete;
  DistinctCursor& operator=(const DistinctCursor&) = delete;

  //! Bytes of memory the cursor reserved at opening.
  uint64_t reserved_bytes() const { return memory_.bytes(); }

 private:
  DistinctCursor(std::vector<ExactRunReader> readers, Reservation memory, CancelFlag cancel)
      : readers_(std::move(readers)), memory_(std::move(memory)), cancel_(std::move(cancel)) {}
  bool advance(ExactRecord& out);

  std::vector<ExactRunReader> readers_;  //!< never resized: the heap views records where the readers hold them
  MergeHeap heap_;
  Reservation memory_;
  CancelFlag cancel_;
  ExactRecord current_;  //!< the value being returned while its repeats are skipped
  bool broken_ = false;

  friend DistinctCursor open_distinct_cursor(std::span<const ExactRun> runs, const ResourceAccount& account,
                                             CancelFlag cancel);
  friend bool next_distinct_value(DistinctCursor& cursor, ExactRecord& out);
};

//! Verifies every run, reserves the readers' memory on `account`, opens the runs and reads one record of each.
DistinctCursor open_distinct_cursor(std::span<const ExactRun> runs, const ResourceAccount& account,
                                    CancelFlag cancel);

//! Moves the next distinct value and its smallest row into `out` and returns true, or returns false at the end
//! (and again on every later call). Tests the cancel flag once per call, before anything else.
bool next_distinct_value(DistinctCursor& cursor, ExactRecord& out);

}  // namespace qv
