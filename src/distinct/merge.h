// MergeHeap: the binary min-heap through which every k-way merge of sorted runs goes (compaction, finishing a
// store, the distinct cursor), and the merge order of its entries.
//
// An entry is a record and the position of its run in the list being merged. Entries are ordered by the
// record's kind, value and row (value.h) and then by run position, so a merged stream is ascending in
// (value, row) and ties across runs come out in run order. The heap holds at most one entry per run.
//
// Used by one thread; no validation here (records were checked by the run reader).
#pragma once

#include <cstdint>
#include <vector>

#include "distinct/run.h"
#include "distinct/value.h"

namespace qv {

struct MergeEntry {
  ExactRecord record;
  uint32_t run_index = 0;
};

//! True when `a` comes before `b` in the merge order.
inline bool merge_entry_less(const MergeEntry& a, const MergeEntry& b) {
  int c = compare_exact_records(a.record, b.record);
  if (c != 0) return c < 0;
  return a.run_index < b.run_index;
}

class MergeHeap {
 public:
  void reserve(size_t capacity) { entries_.reserve(capacity); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  //! The smallest entry; the heap must not be empty.
  const MergeEntry& top() const { return entries_.front(); }

  void push(MergeEntry entry);
  //! Moves the smallest entry into `out`; false when the heap is empty.
  bool pop(MergeEntry& out);

 private:
  void sift_up_merge_entry(size_t index);
  std::vector<MergeEntry> entries_;
};

//! Reads the next record of reader `run_index` and pushes it, tagged with that index, unless the run has ended.
//! Returns whether a record was pushed; read errors are thrown.
bool refill_from_run(MergeHeap& heap, std::vector<ExactRunReader>& readers, uint32_t run_index);
//! Sizes the heap for the readers and pushes each reader's first record, in reader order.
void fill_merge_heap(MergeHeap& heap, std::vector<ExactRunReader>& readers);

}  // namespace qv
