#include "distinct/cursor.h"

namespace qv {

DistinctCursor open_distinct_cursor(std::span<const ExactRun> runs, const ResourceAccount& account,
                                    CancelFlag cancel) {
  verify_exact_runs(runs, cancel);
  Reservation memory = reserve_merge_memory(runs, account);
  DistinctCursor cursor(open_exact_runs(runs), std::move(memory), std::move(cancel));
  fill_merge_heap(cursor.heap_, cursor.readers_);
  return cursor;
}

bool next_distinct_value(DistinctCursor& cursor, ExactRecord& out) {
  cursor.cancel_.throw_if_set();
  if (cursor.broken_) throw corrupt_data_error("Exact distinct cursor is unusable after a failed read");
  try {
    return cursor.advance(out);
  } catch (...) {
    cursor.broken_ = true;
    throw;
  }
}

bool DistinctCursor::advance(ExactRecord& out) {
  if (heap_.empty()) return false;
  // The value is held in `current_` until its repeats are skipped, so a failed read leaves `out` alone; the
  // storage swapped into the heap takes the run's next record.
  MergeEntry& top = heap_.mutable_top();
  const ExactOrderKey key = top.key;
  current_.kind = top.record.kind;
  current_.bits = top.record.bits;
  current_.row = top.record.row;
  current_.bytes.swap(top.record.bytes);
  advance_merge_top(heap_, readers_);
  // Merge order puts a value's smallest row first, so every later entry of the value is a repeat to skip.
  auto repeats = [&](const MergeEntry& next) {
    return next.key == key && next.record.kind == current_.kind &&
           compare_exact_values_past_key(next.record, current_) == 0;
  };
  while (!heap_.empty() && repeats(heap_.top())) advance_merge_top(heap_, readers_);
  out.kind = current_.kind;
  out.bits = current_.bits;
  out.row = current_.row;
  out.bytes.swap(current_.bytes);
  current_.bytes.clear();  // what the caller held must not ride along with a later numeric record
  return true;
}

}  // namespace qv
