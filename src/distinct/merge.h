// The merge through which every k-way merge of sorted runs goes (compaction, finishing a store, the distinct
// cursor), and the merge order of its entries. An entry is a view of each run's next record where its
// reader holds it, so no value is copied to be merged.
//
// Entries are ordered by the record's kind, value and row (value.h) and then by the position of their run in the
// list being merged, so a merged stream is ascending in (value, row) and ties across runs come out in run order.
// The merge holds at most one entry per run.
//
// Used by one thread; no validation here (records were checked by the run reader).
#pragma once

#include <cstdint>
#include <vector>

#include "distinct/run.h"
#include "distinct/value.h"

namespace qv {

//! Three-way comparison of two views of one kind whose keys are equal.
inline int compare_exact_views_past_key(const ExactRecordView& a, const ExactRecordView& b) {
  // Numeric views have length 0, so they compare equal here.
  return compare_bytes_past_key(a.data, a.len, b.data, b.len);
}

//! The merge order: kind, key, the bytes past the key, row, then run index.
inline bool view_merge_less(const ExactRecordView& a, uint32_t a_run, const ExactRecordView& b, uint32_t b_run) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.key != b.key) return a.key < b.key;
  const int c = compare_exact_views_past_key(a, b);
  if (c != 0) return c < 0;
  if (a.row != b.row) return a.row < b.row;
  return a_run < b_run;
}

//! The merge for callers that look at each record before the next is read. The readers must stay where they are
//! while the heap is used.
//!
//! It is kept as a tournament of losers rather than a binary heap: a new record of the winning run is compared
//! once per level on its way up, log2(runs) comparisons, where a heap's sift down compares twice per level. On
//! bench_dataset_rules.py's `--scaling` case (unique int64, 16 M rows at 64 MiB, 4 runs in the final merge;
//! Release, farm-bench, 7 alternating runs, medians) the whole process took 0.98 s of user time against 1.11 s
//! with the heap (ratio 0.84 to 0.92): the heap's merge was 22 % of the call's CPU samples, this one 15 %.
//! A run that has ended holds a view of no kind that orders after every record, so ended runs need no test of
//! their own.
class MergeHeap {
 public:
  //! Reads each reader's first record, in reader order.
  void fill(std::vector<ExactRunReader>& readers);
  bool empty() const { return live_ == 0; }
  //! The smallest record and the index of its run; the heap must not be empty.
  const ExactRecordView& top() const { return views_[winner_]; }
  uint32_t top_run() const { return winner_; }
  //! Reads the next record of the smallest record's run in its place and plays it up the tree, or marks the run
  //! ended. Read errors are thrown (the heap is then of no further use).
  [[gnu::always_inline]] void advance_top(std::vector<ExactRunReader>& readers) {
    const uint32_t run = winner_;
    if (!read_exact_view(readers[run], views_[run])) end_run(run);
    // Exchanged by masks rather than branches: which run wins is data, not a pattern a predictor learns.
    uint32_t candidate = run;
    for (size_t node = (run + leaves_) >> 1; node != 0; node >>= 1) {
      const uint32_t other = losers_[node];
      const uint32_t exchange = (candidate ^ other) & -uint32_t{less(other, candidate)};
      losers_[node] = other ^ exchange;
      candidate ^= exchange;
    }
    winner_ = candidate;
  }

 private:
  bool less(uint32_t a, uint32_t b) const { return view_merge_less(views_[a], a, views_[b], b); }
  void end_run(uint32_t run);

  std::vector<ExactRecordView> views_;  //!< one per leaf: the readers' in order, then ended padding
  std::vector<uint32_t> losers_;        //!< [1, leaves_): the run that lost at each inner node
  size_t leaves_ = 1;                   //!< the readers, rounded up to a power of two
  size_t live_ = 0;                     //!< runs that have not ended
  uint32_t winner_ = 0;
};

//! Calls visit(view, run) for every record of the readers' runs in the merge order of MergeHeap, reading the
//! records in the order it reads them, so read errors are met in the same order too. Two runs, the common case of
//! a spilled finish, are merged without a heap: the smaller run's index stays in a register instead of going
//! through the heap's memory from one record to the next. The readers must stay where they are meanwhile.
template <class Visit>
void merge_views(std::vector<ExactRunReader>& readers, Visit&& visit) {
  if (readers.size() != 2) {
    MergeHeap heap;
    heap.fill(readers);
    while (!heap.empty()) {
      visit(heap.top(), heap.top_run());
      heap.advance_top(readers);
    }
    return;
  }
  ExactRecordView views[2];
  const bool first = read_exact_view(readers[0], views[0]);
  const bool second = read_exact_view(readers[1], views[1]);
  if (!first && !second) return;
  uint32_t top = first ? 0 : 1;
  if (first && second) {
    top = view_merge_less(views[1], 1, views[0], 0);
    for (;;) {
      visit(views[top], top);
      if (!read_exact_view(readers[top], views[top])) break;
      const uint32_t other = top ^ 1;
      top ^= static_cast<uint32_t>(view_merge_less(views[other], other, views[top], top));
    }
    top ^= 1;
  }
  // One run is left.
  do {
    visit(views[top], top);
  } while (read_exact_view(readers[top], views[top]));
}

}  // namespace qv
