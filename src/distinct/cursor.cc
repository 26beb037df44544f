#include "distinct/cursor.h"

#include <cstring>

namespace qv {

DistinctCursor open_distinct_cursor(std::span<const ExactRun> runs, const ResourceAccount& account,
                                    CancelFlag cancel) {
  verify_exact_runs(runs, cancel);
  Reservation memory = reserve_merge_memory(runs, account);
  DistinctCursor cursor(open_exact_runs(runs), std::move(memory), std::move(cancel));
  cursor.heap_.fill(cursor.readers_);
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
  // The value is copied into `current_` before its run is read on (which may overwrite what the view shows),
  // and stays there until its repeats are skipped, so a failed read leaves `out` alone.
  const ExactRecordView& top = heap_.top();
  const ExactOrderKey key = top.key;
  current_.kind = top.kind;
  current_.bits = top.bits;
  current_.row = top.row;
  if (top.len != 0) {
    current_.bytes.assign(reinterpret_cast<const char*>(top.data), top.len);
  } else {
    current_.bytes.clear();
  }
  heap_.advance_top(readers_);
  // Merge order puts a value's smallest row first, so every later entry of the value is a repeat to skip.
  auto repeats = [&](const ExactRecordView& next) {
    if (next.key != key || next.kind != current_.kind || next.len != current_.bytes.size()) return false;
    return next.len <= kOrderKeyBytes || std::memcmp(next.data + kOrderKeyBytes, current_.bytes.data() + kOrderKeyBytes,
                                                     next.len - kOrderKeyBytes) == 0;
  };
  while (!heap_.empty() && repeats(heap_.top())) heap_.advance_top(readers_);
  out.kind = current_.kind;
  out.bits = current_.bits;
  out.row = current_.row;
  out.bytes.swap(current_.bytes);
  current_.bytes.clear();  // what the caller held must not ride along with a later numeric record
  return true;
}

}  // namespace qv
