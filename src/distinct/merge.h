// The merge under the one walk of a store's runs and buffer (walk.h: compaction, finishing, the distinct cursor,
// the leakage intersection), and the merge order of its entries. An entry is a view of each source's next record
// where its reader (or the buffer) holds it, so no value is copied to be merged.
//
// Entries are ordered by the record's kind, value and row (value.h) and then by the position of their run in the
// list being merged, so a merged stream is ascending in (value, row) and ties across runs come out in run order.
// The merge holds at most one entry per run.
//
// Used by one thread; no validation here (records were checked by the run reader).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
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
//!
//! The sources are run readers, or any `read(run, view)` that views run `run`'s next record and returns true, or
//! returns false at its end; a view must stay valid until that run is read again.
class MergeHeap {
 public:
  //! Reads each of `count` sources' first record, in order.
  template <class Read>
  void fill(size_t count, Read&& read);
  bool empty() const { return live_ == 0; }
  //! The smallest record and the index of its run; the heap must not be empty.
  const ExactRecordView& top() const { return views_[winner_]; }
  uint32_t top_run() const { return winner_; }
  //! Reads the next record of the smallest record's run in its place and plays it up the tree, or marks the run
  //! ended. Read errors are thrown (the heap is then of no further use).
  template <class Read>
  [[gnu::always_inline]] void advance_top(Read&& read) {
    const uint32_t run = winner_;
    if (!read(run, views_[run])) end_run(run);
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

template <class Read>
void MergeHeap::fill(size_t count, Read&& read) {
  leaves_ = std::bit_ceil(std::max<size_t>(count, 1));
  views_.assign(leaves_, ExactRecordView{});
  live_ = leaves_;
  for (uint32_t run = 0; run < leaves_; ++run) {
    if (run >= count || !read(run, views_[run])) end_run(run);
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

//! Calls visit(view, run) for every record of `count` sources (MergeHeap's) in the merge order of MergeHeap,
//! reading the records in the order it reads them, so read errors are met in the same order too. Two sources, the
//! common case of a spilled finish, are merged without a heap: the smaller one's index stays in a register instead
//! of going through the heap's memory from one record to the next.
template <class Read, class Visit>
void merge_sources(size_t count, Read&& read, Visit&& visit) {
  if (count != 2) {
    MergeHeap heap;
    heap.fill(count, read);
    while (!heap.empty()) {
      visit(heap.top(), heap.top_run());
      heap.advance_top(read);
    }
    return;
  }
  ExactRecordView views[2];
  const bool first = read(0, views[0]);
  const bool second = read(1, views[1]);
  if (!first && !second) return;
  uint32_t top = first ? 0 : 1;
  if (first && second) {
    top = view_merge_less(views[1], 1, views[0], 0);
    for (;;) {
      visit(views[top], top);
      if (!read(top, views[top])) break;
      const uint32_t other = top ^ 1;
      top ^= static_cast<uint32_t>(view_merge_less(views[other], other, views[top], top));
    }
    top ^= 1;
  }
  // One source is left.
  do {
    visit(views[top], top);
  } while (read(top, views[top]));
}

//! merge_sources for `count` sources of one numeric kind, whose values order as their bits ^ `flip` (the sign
//! bit for Signed, else 0) order as unsigned numbers: calls visit(bits, row) for every record in the same merge
//! order, value, row, then source. Each source is read a block at a time: next(source, records) sets its next
//! block (at least one record) and returns true, or returns false at the source's end; a block must stay valid
//! until that source is read again. Sources are read when the merge needs their next record, as merge_sources
//! reads them, so read errors are met in the same order too.
//!
//! A tournament of losers over the records' (value ^ flip, row) pairs as 128-bit keys, each inner node holding its
//! loser's key and source: a record plays up the tree against keys held in the nodes rather than through a view
//! per source, and an ended source is a key of all ones whose source lies past every real one (records equal in
//! value and row are alike whichever source wins, so only ended sources need the source to break ties). On
//! bench_dataset_rules.py's `--scaling` case (unique int64, 64 M rows at 64 MiB, 15 runs and the buffer in the
//! final merge; Release, 4 alternating runs against MergeHeap) the call took 4.0-5.0 s against 5.6-6.7 s, and
//! the final merge, timed inside, 1.7-1.8 s against 2.2-2.4 s, of which 0.45 s are the reads and their hashing.
//! Exchanging by branches instead of masks saved nothing (2.2-2.4 s): the branch on the winner mispredicts.
template <class Next, class Visit>
void merge_numeric_sources(size_t count, uint64_t flip, Next&& next, Visit&& visit) {
  using Key = unsigned __int128;
  constexpr Key kEnded = ~Key{0};
  struct Node {
    Key key;
    uint64_t source;
  };
  struct Cursor {
    const uint8_t* at;
    const uint8_t* end;
  };
  const size_t leaves = std::bit_ceil(std::max<size_t>(count, 1));
  std::vector<Cursor> cursors(leaves, Cursor{nullptr, nullptr});
  auto key_at = [flip](const uint8_t* at) __attribute__((always_inline)) {
    uint64_t bits, row;
    std::memcpy(&bits, at, 8);
    std::memcpy(&row, at + 8, 8);
    return (Key{bits ^ flip} << 64) | row;
  };
  // Views a source's next record as its key, reading its next block when the last one is used up; false (and
  // the key of an ended source) at its end. A real record may have a key of all ones too: only the source tells.
  auto load = [&](uint64_t source, Key& key) __attribute__((always_inline)) {
    Cursor& cursor = cursors[source];
    if (cursor.at == cursor.end) {
      NumericRecords block;
      if (source >= count || !next(source, block)) {
        key = kEnded;
        return false;
      }
      cursor.at = block.data;
      cursor.end = block.data + 16 * block.count;
    }
    key = key_at(cursor.at);
    return true;
  };
  auto less = [](Key a, uint64_t a_source, Key b, uint64_t b_source) __attribute__((always_inline)) {
    return (a < b) | ((a == b) & (a_source < b_source));
  };

  // Built as MergeHeap::fill builds its tree: each source read once, in order.
  std::vector<Node> nodes(leaves);
  std::vector<Node> winners(2 * leaves);
  for (uint64_t source = 0; source < leaves; ++source) {
    Key key;
    const bool live = load(source, key);
    winners[leaves + source] = {key, live ? source : leaves + source};
  }
  for (size_t node = leaves - 1; node != 0; --node) {
    const Node& left = winners[2 * node];
    const Node& right = winners[2 * node + 1];
    const bool right_wins = less(right.key, right.source, left.key, left.source);
    winners[node] = right_wins ? right : left;
    nodes[node] = right_wins ? left : right;
  }
  Key key = winners[1].key;
  uint64_t source = winners[1].source;
  while (source < leaves) {
    Cursor& cursor = cursors[source];
    visit(static_cast<uint64_t>(key >> 64) ^ flip, static_cast<uint64_t>(key));
    cursor.at += 16;
    size_t node = (source + leaves) >> 1;
    if (!load(source, key)) source += leaves;
    // Exchanged by masks rather than branches: which source wins is data, not a pattern a predictor learns.
    uint64_t high = static_cast<uint64_t>(key >> 64), low = static_cast<uint64_t>(key);
    for (; node != 0; node >>= 1) {
      Node& loser = nodes[node];
      const uint64_t mask = -static_cast<uint64_t>(less(loser.key, loser.source, (Key{high} << 64) | low, source));
      const uint64_t loser_high = static_cast<uint64_t>(loser.key >> 64), loser_low = static_cast<uint64_t>(loser.key);
      const uint64_t swap_high = (loser_high ^ high) & mask, swap_low = (loser_low ^ low) & mask;
      const uint64_t swap_source = (loser.source ^ source) & mask;
      loser.key = (Key{loser_high ^ swap_high} << 64) | (loser_low ^ swap_low);
      loser.source ^= swap_source;
      high ^= swap_high;
      low ^= swap_low;
      source ^= swap_source;
    }
    key = (Key{high} << 64) | low;
  }
}

}  // namespace qv
