#include "distinct/cursor.h"

#include <cstring>

namespace qv {

DistinctCursor open_distinct_cursor(std::span<const ExactRun> runs, const ResourceAccount& account,
                                    CancelFlag cancel) {
  verify_exact_runs(runs, cancel);
  DistinctCursor cursor(std::move(cancel));
  cursor.memory_ = reserve_merge_memory(runs, account);
  cursor.readers_ = open_exact_runs(runs);
  cursor.heap_.fill(cursor.readers_);
  return cursor;
}

DistinctCursor open_store_cursor(ExactStore& store, CancelFlag cancel) {
  store.check_usable();
  cancel.throw_if_set();
  compact_exact_runs(store);
  store.seal_for_walks();
  DistinctCursor cursor(std::move(cancel));
  // From here the store keeps its buffer where the walk reads it (and so is asked to give nothing back).
  cursor.buffer_ = std::make_unique<DistinctCursor::StoreWalk>(store);
  verify_exact_runs(store.runs(), cursor.cancel_);
  cursor.memory_ = reserve_merge_memory(store.runs(), store.account());
  cursor.readers_ = open_exact_runs(store.runs());
  cursor.heap_.fill(cursor.readers_);
  store.start_buffer_walk(cursor.buffer_->walk);
  store.step_buffer_walk(cursor.buffer_->walk);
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
  BufferWalk* buffered = buffer_ && buffer_->walk.live ? &buffer_->walk : nullptr;
  if (heap_.empty() && buffered == nullptr) return false;
  // The buffer merges after the runs: on an equal (value, row) the record is the same either way.
  const auto run_count = static_cast<uint32_t>(readers_.size());
  const bool from_buffer = buffered != nullptr && (heap_.empty() || view_merge_less(buffered->view, run_count,
                                                                                   heap_.top(), heap_.top_run()));
  // The value is copied into `current_` before its run is read on (which may overwrite what the view shows),
  // and stays there until its repeats are skipped, so a failed read leaves `out` alone.
  const ExactRecordView& top = from_buffer ? buffered->view : heap_.top();
  const ExactOrderKey key = top.key;
  current_.kind = top.kind;
  current_.bits = top.bits;
  current_.row = top.row;
  if (top.len != 0) {
    current_.bytes.assign(reinterpret_cast<const char*>(top.data), top.len);
  } else {
    current_.bytes.clear();
  }
  const ExactStore* store = buffer_ ? buffer_->store : nullptr;
  if (from_buffer) {
    store->step_buffer_walk(*buffered);
  } else {
    heap_.advance_top(readers_);
  }
  // Merge order puts a value's smallest row first, so every later entry of the value is a repeat to skip, in the
  // runs and in the buffer alike.
  auto repeats = [&](const ExactRecordView& next) {
    if (next.key != key || next.kind != current_.kind || next.len != current_.bytes.size()) return false;
    return next.len <= kOrderKeyBytes || std::memcmp(next.data + kOrderKeyBytes, current_.bytes.data() + kOrderKeyBytes,
                                                     next.len - kOrderKeyBytes) == 0;
  };
  while (!heap_.empty() && repeats(heap_.top())) heap_.advance_top(readers_);
  if (buffered != nullptr) {
    while (buffered->live && repeats(buffered->view)) store->step_buffer_walk(*buffered);
  }
  out.kind = current_.kind;
  out.bits = current_.bits;
  out.row = current_.row;
  out.bytes.swap(current_.bytes);
  current_.bytes.clear();  // what the caller held must not ride along with a later numeric record
  return true;
}

}  // namespace qv
