#include "distinct/merge.h"

#include <utility>

namespace qv {

void MergeHeap::sift_up_merge_entry(size_t index) {
  while (index > 0) {
    size_t parent = (index - 1) / 2;
    if (!merge_entry_less(entries_[index], entries_[parent])) break;
    std::swap(entries_[index], entries_[parent]);
    index = parent;
  }
}

void MergeHeap::push(MergeEntry entry) {
  entries_.push_back(std::move(entry));
  sift_up_merge_entry(entries_.size() - 1);
}

bool MergeHeap::pop(MergeEntry& out) {
  if (entries_.empty()) return false;
  out = std::move(entries_.front());
  if (entries_.size() == 1) {
    entries_.pop_back();
    return true;
  }
  entries_.front() = std::move(entries_.back());
  entries_.pop_back();
  // The moved element usually belongs near the bottom: walk it down along the smaller children without
  // comparing it, then sift it back up the short way it went too far.
  size_t index = 0;
  const size_t count = entries_.size();
  for (;;) {
    size_t child = 2 * index + 1;
    if (child >= count) break;
    if (child + 1 < count && merge_entry_less(entries_[child + 1], entries_[child])) ++child;
    std::swap(entries_[index], entries_[child]);
    index = child;
  }
  sift_up_merge_entry(index);
  return true;
}

bool refill_from_run(MergeHeap& heap, std::vector<ExactRunReader>& readers, uint32_t run_index) {
  MergeEntry entry;
  if (!read_exact_record(readers[run_index], entry.record)) return false;
  entry.run_index = run_index;
  heap.push(std::move(entry));
  return true;
}

void fill_merge_heap(MergeHeap& heap, std::vector<ExactRunReader>& readers) {
  heap.reserve(readers.size());
  for (size_t i = 0; i < readers.size(); ++i) refill_from_run(heap, readers, static_cast<uint32_t>(i));
}

}  // namespace qv
