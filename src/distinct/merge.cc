#include "distinct/merge.h"

#include <utility>

namespace qv {
namespace {

// Both heaps order positions; `less(a, b)` compares the entries at positions a and b.
template <class Less>
void sift_up_positions(std::vector<uint32_t>& order, size_t index, Less less) {
  const uint32_t moving = order[index];
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    if (!less(moving, order[parent])) break;
    order[index] = order[parent];
    index = parent;
  }
  order[index] = moving;
}

template <class Less>
void sift_down_positions(std::vector<uint32_t>& order, Less less) {
  const size_t count = order.size();
  const uint32_t moving = order.front();
  size_t index = 0;
  for (;;) {
    size_t child = 2 * index + 1;
    if (child >= count) break;
    if (child + 1 < count && less(order[child + 1], order[child])) ++child;
    if (!less(order[child], moving)) break;
    order[index] = order[child];
    index = child;
  }
  order[index] = moving;
}

}  // namespace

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
  sift_up_positions(order_, index,
                    [this](uint32_t a, uint32_t b) { return keyed_merge_entry_less(pool_[a], pool_[b]); });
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
  auto less = [this](uint32_t a, uint32_t b) { return keyed_merge_entry_less(pool_[a], pool_[b]); };
  // Two runs, the common case of a spilled finish, take one comparison and no walk.
  if (order_.size() == 2) return order_two_positions(order_, less);
  sift_top_down();
}

void MergeHeap::sift_top_down() {
  sift_down_positions(order_, [this](uint32_t a, uint32_t b) { return keyed_merge_entry_less(pool_[a], pool_[b]); });
}

void MergeHeap::drop_top() {
  MergeEntry dropped;
  pop(dropped);
  // The dropped entry's storage goes back to its slot for the next staging.
  std::swap(dropped, pool_[free_.back()]);
}

void ViewMergeHeap::fill(std::vector<ExactRunReader>& readers) {
  views_.assign(readers.size(), ExactRecordView{});
  order_.clear();
  order_.reserve(readers.size());
  for (uint32_t run = 0; run < readers.size(); ++run) {
    if (!read_exact_view(readers[run], views_[run])) continue;
    order_.push_back(run);
    sift_up(order_.size() - 1);
  }
}

void ViewMergeHeap::sift_up(size_t index) {
  sift_up_positions(order_, index, [this](uint32_t a, uint32_t b) { return less(a, b); });
}

void ViewMergeHeap::sift_top_down() {
  sift_down_positions(order_, [this](uint32_t a, uint32_t b) { return less(a, b); });
}

void ViewMergeHeap::drop_top() {
  order_.front() = order_.back();
  order_.pop_back();
  if (!order_.empty()) sift_top_down();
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
