/*
 * Builds a cursor over a run list or a store, then steps it: each call advances the underlying
 * walk and copies its current value into the caller's record.
 */
#include "distinct/cursor.h"

#include <array>

namespace qv {

DistinctCursor open_distinct_cursor(std::span<const ExactRun> runs, const ResourceAccount& account,
                                    CancelFlag cancel) {
  verify_exact_runs(runs, cancel);
  return DistinctCursor(open_exact_walk(runs, nullptr, account), std::move(cancel));
}

DistinctCursor open_store_cursor(ExactStore& store, CancelFlag cancel) {
  cancel.throw_if_set();
  return DistinctCursor(store.walk(RunCheck::First), std::move(cancel));
}

bool DistinctCursor::next(ExactRecord& out) {
  // Tested outside the try, so a cancellation seen here leaves broken_ unset.
  cancel_.throw_if_set();
  if (broken_) throw corrupt_data_error("Exact distinct cursor is unusable after a failed read");
  try {
    ExactWalk& walked = walk();
    if (!walked.next_distinct()) return false;
    const ExactRecordView& value = walked.value();
    out.kind = value.kind;
    out.bits = value.bits;
    out.row = value.row;
    out.bytes.assign(reinterpret_cast<const char*>(value.data), value.len);
    return true;
  } catch (...) {
    // Set even when only the copy into `out` failed: the walk has already advanced, so a retry
    // would skip that value.
    broken_ = true;
    throw;
  }
}

}  // namespace qv
