#include "distinct/merge.h"

#include <utility>

namespace qv {
namespace {

// The heap orders positions; `less(a, b)` compares the entries at positions a and b.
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

void MergeHeap::fill(std::vector<ExactRunReader>& readers) {
  views_.assign(readers.size(), ExactRecordView{});
  order_.clear();
  order_.reserve(readers.size());
  for (uint32_t run = 0; run < readers.size(); ++run) {
    if (!read_exact_view(readers[run], views_[run])) continue;
    order_.push_back(run);
    sift_up(order_.size() - 1);
  }
}

void MergeHeap::sift_up(size_t index) {
  sift_up_positions(order_, index, [this](uint32_t a, uint32_t b) { return less(a, b); });
}

void MergeHeap::sift_top_down() {
  sift_down_positions(order_, [this](uint32_t a, uint32_t b) { return less(a, b); });
}

void MergeHeap::drop_top() {
  order_.front() = order_.back();
  order_.pop_back();
  if (!order_.empty()) sift_top_down();
}

}  // namespace qv
