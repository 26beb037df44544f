#include "distinct/walk.h"

#include <cstring>

namespace qv {

ExactWalk::ExactWalk(std::span<const ExactRun> runs, const ExactBuffer* buffer, Reservation memory,
                     const RunReadHook& hook)
    : buffer_(buffer), memory_(std::move(memory)) {
  if (hook) hook(runs);
  readers_ = open_exact_runs(runs);
  if (buffer_ != nullptr) {
    buffer_walk_ = std::make_unique<BufferWalk>();
    buffer_->start_walk(*buffer_walk_);
  }
}

ExactWalk open_exact_walk(std::span<const ExactRun> runs, const ExactBuffer* buffer, const ResourceAccount& account,
                          const RunReadHook& hook) {
  return ExactWalk(runs, buffer, reserve_merge_memory(runs, account), hook);
}

void ExactWalk::start_distinct() { heap_.fill(source_count(), reader()); }

bool ExactWalk::repeats(const ExactRecordView& view) const {
  if (view.key != current_.key || view.kind != current_.kind || view.len != current_.len) return false;
  return view.len <= kOrderKeyBytes || std::memcmp(view.data + kOrderKeyBytes, current_bytes_.data() + kOrderKeyBytes,
                                                   view.len - kOrderKeyBytes) == 0;
}

bool ExactWalk::next_distinct() {
  if (heap_.empty()) return false;
  // The value is copied before its source is read on (which may overwrite what the view shows), and stays while its
  // repeats are passed. Merge order puts a value's smallest row first, so every later entry of it is a repeat.
  const ExactRecordView& top = heap_.top();
  current_ = top;
  if (top.len != 0) {
    current_bytes_.assign(reinterpret_cast<const char*>(top.data), top.len);
  } else {
    current_bytes_.clear();
  }
  current_.data = reinterpret_cast<const uint8_t*>(current_bytes_.data());
  auto read = reader();
  heap_.advance_top(read);
  while (!heap_.empty() && repeats(heap_.top())) heap_.advance_top(read);
  return true;
}

}  // namespace qv
