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

std::optional<std::span<const ExactBuffer::NumericEntry>> ExactWalk::numbers_in_place() const {
  if (!readers_.empty() || (buffer_ != nullptr && buffer_->bytes())) return std::nullopt;
  if (buffer_ == nullptr) return std::span<const ExactBuffer::NumericEntry>{};
  return std::span(buffer_->numeric_data(), buffer_->entries());
}

void ExactWalk::start_distinct() {
  heap_.fill(readers_.size(), run_reader());
  if (buffer_ != nullptr) buffer_->step_walk(*buffer_walk_);
}

bool ExactWalk::repeats(const ExactRecordView& view) const {
  if (view.key != current_.key || view.kind != current_.kind || view.len != current_.len) return false;
  return view.len <= kOrderKeyBytes || std::memcmp(view.data + kOrderKeyBytes, current_bytes_.data() + kOrderKeyBytes,
                                                   view.len - kOrderKeyBytes) == 0;
}

bool ExactWalk::next_distinct() {
  // The buffer is walked beside the runs' heap rather than as one of its sources, so that its records are compared
  // where its walk holds them instead of copied into the heap: on the TPC-H-shaped reference rule of
  // bench_dataset_rules.py (6 M and 1.5 M keys, both in memory) the distinct walks took 27 % of the call's samples
  // through the heap, 15 % beside it.
  BufferWalk* buffered = buffer_walk_ && buffer_walk_->live ? buffer_walk_.get() : nullptr;
  if (heap_.empty() && buffered == nullptr) return false;
  const auto run_count = static_cast<uint32_t>(readers_.size());
  const bool from_buffer = buffered != nullptr && (heap_.empty() || view_merge_less(buffered->view, run_count,
                                                                                   heap_.top(), heap_.top_run()));
  // The value is copied before its source is read on (which may overwrite what the view shows), and stays while its
  // repeats are passed. Merge order puts a value's smallest row first, so every later entry of it is a repeat.
  const ExactRecordView& top = from_buffer ? buffered->view : heap_.top();
  current_ = top;
  if (top.len != 0) {
    current_bytes_.assign(reinterpret_cast<const char*>(top.data), top.len);
  } else {
    current_bytes_.clear();
  }
  current_.data = reinterpret_cast<const uint8_t*>(current_bytes_.data());
  auto read = run_reader();
  if (from_buffer) {
    buffer_->step_walk(*buffered);
  } else {
    heap_.advance_top(read);
  }
  while (!heap_.empty() && repeats(heap_.top())) heap_.advance_top(read);
  if (buffered != nullptr) {
    while (buffered->live && repeats(buffered->view)) buffer_->step_walk(*buffered);
  }
  return true;
}

}  // namespace qv
