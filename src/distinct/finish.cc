// Finishing a store: in memory by one sort and scan, or after spilling by a merge of all its runs. Both paths
// visit entries in (value, row) order, so they give the same counts and samples for the same entries.
#include <algorithm>
#include <cstring>

#include "distinct/merge.h"
#include "distinct/store.h"

namespace qv {
ExactSummary ExactStore::finish_in_memory() {
  ExactSummary summary;
  if (allocated_) {
    sort_buffer();
    const uint64_t count = buffered_entries();
    const uint64_t max_samples = account_.limits().max_samples;
    summary.duplicate_samples.reserve(std::min(max_samples, count));
    // An entry repeats when it equals the one before it; first_row is the row of its group's first entry.
    uint64_t index = 0;
    uint64_t first_row = 0;
    auto visit = [&](bool same, uint64_t row) {
      if (same) {
        ++summary.duplicate_count;
        if (summary.duplicate_samples.size() < max_samples) summary.duplicate_samples.push_back({first_row, row});
      } else {
        ++summary.distinct_count;
        first_row = row;
      }
    };
    if (kind_ == ExactValueKind::Bytes) {
      // The previous value, copied when it is short (its bytes then live only for one call).
      uint8_t previous_copy[8];
      const uint8_t* previous = nullptr;
      uint32_t previous_len = 0;
      visit_sorted_bytes([&](const uint8_t* data, uint32_t len, uint64_t row) {
        if (index % kCancelIntervalEntries == 0) cancel_.throw_if_set();
        visit(index != 0 && len == previous_len && (previous == data || std::memcmp(previous, data, len) == 0), row);
        if (len <= kPackedByteMax) {
          std::memcpy(previous_copy, data, len);
          previous = previous_copy;
        } else {
          previous = data;
        }
        previous_len = len;
        ++index;
      });
    } else {
      for (; index < count; ++index) {
        if (index % kCancelIntervalEntries == 0) cancel_.throw_if_set();
        visit(index != 0 && numeric_[index - 1].value == numeric_[index].value, numeric_[index].row);
      }
    }
  }
  summary.peak_memory_bytes = account_.memory_peak();
  summary.peak_temp_bytes = account_.temp_peak();
  release_buffer();
  return summary;
}

ExactSummary ExactStore::finish_with_runs() {
  cancel_.throw_if_set();
  spill_exact_buffer(*this);
  compact_exact_runs(*this);
  verify_exact_runs(runs_, cancel_);
  Reservation memory = reserve_merge_memory(runs_, account_);
  std::vector<ExactRunReader> readers = open_exact_runs(runs_);
  MergeHeap heap;
  fill_merge_heap(heap, readers);

  ExactSummary summary;
  const uint64_t max_samples = account_.limits().max_samples;
  uint64_t entries = 0;
  for (const ExactRun& run : runs_) entries += run.record_count;
  summary.duplicate_samples.reserve(std::min(max_samples, entries));
  bool have_current = false;
  ExactRecord current;
  uint64_t popped = 0;
  while (!heap.empty()) {
    if (popped % kCancelIntervalEntries == 0) cancel_.throw_if_set();
    MergeEntry& entry = heap.mutable_top();
    if (have_current && same_exact_value(current, entry.record)) {
      ++summary.duplicate_count;
      if (summary.duplicate_samples.size() < max_samples) {
        summary.duplicate_samples.push_back({current.row, entry.record.row});
      }
    } else {
      ++summary.distinct_count;
      // The old current value's storage takes the run's next record.
      std::swap(current, entry.record);
      have_current = true;
    }
    advance_merge_top(heap, readers);
    ++popped;
  }
  summary.runs_merged = runs_.size();
  for (const ExactRun& run : runs_) summary.spill_bytes += run.file_len();
  summary.compactions = compactions_;
  summary.widest_merge = std::max(widest_merge_, summary.runs_merged);
  summary.peak_memory_bytes = account_.memory_peak();
  summary.peak_temp_bytes = account_.temp_peak();
  return summary;
}

ExactSummary finish_exact_store(ExactStore store) {
  // The store is a by-value parameter: whatever happens below, it is dropped on the way out, which removes its
  // run files and releases every reservation it holds.
  store.check_usable();
  return store.runs_.empty() ? store.finish_in_memory() : store.finish_with_runs();
}

std::vector<ExactRun> take_exact_runs(ExactStore store) {
  store.check_usable();
  if (store.buffered_entries() != 0) throw corrupt_data_error("Exact store still buffers entries");
  return std::move(store.runs_);
}

}  // namespace qv
