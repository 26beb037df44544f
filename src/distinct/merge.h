// The binary min-heap through which every k-way merge of sorted runs goes (compaction, finishing a store, the
// distinct cursor), and the merge order of its entries. An entry is a view of each run's next record where its
// reader holds it, so no value is copied to be merged.
//
// Entries are ordered by the record's kind, value and row (value.h) and then by the position of their run in the
// list being merged, so a merged stream is ascending in (value, row) and ties across runs come out in run order.
// The heap holds at most one entry per run.
//
// Used by one thread; no validation here (records were checked by the run reader).
#pragma once

#include <cstdint>
#include <vector>

#include "distinct/run.h"
#include "distinct/value.h"

namespace qv {

//! Restores a heap of two positions whose top changed: one comparison (`less` of the entries at two positions).
//! Which run wins is data, not a pattern a branch predictor learns, so the two are exchanged by a mask instead
//! of a branch.
template <class Less>
inline void order_two_positions(std::vector<uint32_t>& order, Less less) {
  const uint32_t first = order[0], second = order[1];
  const uint32_t exchange = (first ^ second) & -uint32_t{less(second, first)};
  order[0] = first ^ exchange;
  order[1] = second ^ exchange;
}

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
class MergeHeap {
 public:
  //! Reads each reader's first record, in reader order.
  void fill(std::vector<ExactRunReader>& readers);
  bool empty() const { return order_.empty(); }
  //! The smallest record and the index of its run; the heap must not be empty.
  const ExactRecordView& top() const { return views_[order_.front()]; }
  uint32_t top_run() const { return order_.front(); }
  //! Reads the next record of the smallest record's run in its place and sifts it down, or removes it when the run
  //! has ended. Read errors are thrown (the heap is then of no further use).
  [[gnu::always_inline]] void advance_top(std::vector<ExactRunReader>& readers) {
    const uint32_t run = order_.front();
    if (!read_exact_view(readers[run], views_[run])) return drop_top();
    if (order_.size() == 2) return order_two_positions(order_, [this](uint32_t a, uint32_t b) { return less(a, b); });
    sift_top_down();
  }

 private:
  bool less(uint32_t a, uint32_t b) const { return view_merge_less(views_[a], a, views_[b], b); }
  void sift_up(size_t index);
  void sift_top_down();
  void drop_top();

  std::vector<ExactRecordView> views_;  //!< one per reader, at the reader's index
  std::vector<uint32_t> order_;         //!< the binary heap of the runs that have not ended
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
