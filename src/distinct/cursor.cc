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
  std::swap(current_, heap_.mutable_top().record);
  advance_merge_top(heap_, readers_);
  // Merge order puts a value's smallest row first, so every later entry of the value is a repeat to skip.
  while (!heap_.empty() && same_exact_value(heap_.top().record, current_)) advance_merge_top(heap_, readers_);
  std::swap(out, current_);
  current_.bytes.clear();  // what the caller held must not ride along with a later numeric record
  return true;
}

}  // namespace qv
