#include "distinct/merge.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace qv {

// An ended run's view orders after every record: its kind is past every real one, and among ended views the run
// index decides.
constexpr auto kEndedKind = static_cast<ExactValueKind>(0xff);

void MergeHeap::end_run(uint32_t run) {
  views_[run] = ExactRecordView{};
  views_[run].kind = kEndedKind;
  --live_;
}

void MergeHeap::fill(std::vector<ExactRunReader>& readers) {
  leaves_ = std::bit_ceil(std::max<size_t>(readers.size(), 1));
  views_.assign(leaves_, ExactRecordView{});
  live_ = leaves_;
  for (uint32_t run = 0; run < leaves_; ++run) {
    if (run >= readers.size() || !read_exact_view(readers[run], views_[run])) end_run(run);
  }
  // Each inner node keeps the loser of its two subtrees' winners; the root's winner is the smallest.
  std::vector<uint32_t> winners(2 * leaves_);
  for (uint32_t run = 0; run < leaves_; ++run) winners[leaves_ + run] = run;
  losers_.assign(leaves_, 0);
  for (size_t node = leaves_ - 1; node != 0; --node) {
    const uint32_t left = winners[2 * node], right = winners[2 * node + 1];
    const bool right_wins = less(right, left);
    winners[node] = right_wins ? right : left;
    losers_[node] = right_wins ? left : right;
  }
  winner_ = winners[1];
}

}  // namespace qv
