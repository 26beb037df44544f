#include "distinct/merge.h"

#include <utility>

namespace qv {

void MergeHeap::reserve(size_t capacity) {
  pool_.reserve(capacity);
  free_.reserve(capacity);
  order_.reserve(capacity);
}

MergeEntry& MergeHeap::staging() {
  if (free_.empty()) {
    free_.push_back(static_cast<uint32_t>(pool_.size()));
    pool_.emplace_back();
  }
  return pool_[free_.back()];
}

void MergeHeap::push_staged() {
  MergeEntry& entry = pool_[free_.back()];
  entry.key = exact_order_key(entry.record);
  push_staged_keyed();
}

void MergeHeap::push_staged_keyed() {
  order_.push_back(free_.back());
  free_.pop_back();
  sift_up_merge_entry(order_.size() - 1);
}

void MergeHeap::sift_up_merge_entry(size_t index) {
  const uint32_t moving = order_[index];
  while (index > 0) {
    size_t parent = (index - 1) / 2;
    if (!keyed_merge_entry_less(pool_[moving], pool_[order_[parent]])) break;
    order_[index] = order_[parent];
    index = parent;
  }
  order_[index] = moving;
}

void MergeHeap::push(MergeEntry entry) {
  staging() = std::move(entry);
  push_staged();
}

bool MergeHeap::pop(MergeEntry& out) {
  if (order_.empty()) return false;
  const uint32_t smallest = order_.front();
  // Swapping hands the caller's old storage to the free slot, where the next record is read into it.
  std::swap(out, pool_[smallest]);
  free_.push_back(smallest);
  const uint32_t last = order_.back();
  order_.pop_back();
  const size_t count = order_.size();
  if (count == 0) return true;
  // The last element usually belongs near the bottom: walk the hole down along the smaller children without
  // comparing it, then sift it back up the short way it went too far.
  size_t index = 0;
  for (;;) {
    size_t child = 2 * index + 1;
    if (child >= count) break;
    if (child + 1 < count && keyed_merge_entry_less(pool_[order_[child + 1]], pool_[order_[child]])) ++child;
    order_[index] = order_[child];
    index = child;
  }
  order_[index] = last;
  sift_up_merge_entry(index);
  return true;
}

void MergeHeap::sift_top() {
  MergeEntry& top = pool_[order_.front()];
  top.key = exact_order_key(top.record);
  sift_top_keyed();
}

void MergeHeap::sift_top_keyed() {
  if (order_.size() == 2) {
    // Two runs, the common case of a spilled finish: one comparison, no walk. Which run wins is data, not a
    // pattern a branch predictor learns, so the two positions are exchanged by a mask instead of a branch.
    const uint32_t first = order_[0], second = order_[1];
    const uint32_t exchange = (first ^ second) & -uint32_t{keyed_merge_entry_less(pool_[second], pool_[first])};
    order_[0] = first ^ exchange;
    order_[1] = second ^ exchange;
    return;
  }
  sift_top_down();
}

void MergeHeap::sift_top_down() {
  const size_t count = order_.size();
  const uint32_t moving = order_.front();
  size_t index = 0;
  for (;;) {
    size_t child = 2 * index + 1;
    if (child >= count) break;
    if (child + 1 < count && keyed_merge_entry_less(pool_[order_[child + 1]], pool_[order_[child]])) ++child;
    if (!keyed_merge_entry_less(pool_[order_[child]], pool_[moving])) break;
    order_[index] = order_[child];
    index = child;
  }
  order_[index] = moving;
}

void MergeHeap::drop_top() {
  MergeEntry dropped;
  pop(dropped);
  // The dropped entry's storage goes back to its slot for the next staging.
  std::swap(dropped, pool_[free_.back()]);
}

void advance_merge_top(MergeHeap& heap, std::vector<ExactRunReader>& readers) {
  MergeEntry& top = heap.mutable_top();
  if (read_exact_record(readers[top.run_index], top.record, top.key)) {
    heap.sift_top_keyed();
  } else {
    heap.drop_top();
  }
}

bool refill_from_run(MergeHeap& heap, std::vector<ExactRunReader>& readers, uint32_t run_index) {
  MergeEntry& entry = heap.staging();
  if (!read_exact_record(readers[run_index], entry.record, entry.key)) return false;
  entry.run_index = run_index;
  heap.push_staged_keyed();
  return true;
}

void fill_merge_heap(MergeHeap& heap, std::vector<ExactRunReader>& readers) {
  heap.reserve(readers.size());
  for (size_t i = 0; i < readers.size(); ++i) refill_from_run(heap, readers, static_cast<uint32_t>(i));
}

}  // namespace qv
