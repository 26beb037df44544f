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
    const bool bytes = kind_ == ExactValueKind::Bytes;
    const uint64_t count = buffered_entries();
    const uint64_t max_samples = account_.limits().max_samples;
    summary.duplicate_samples.reserve(std::min(max_samples, count));
    size_t group_first = 0;
    for (size_t i = 0; i < count; ++i) {
      if (i % kCancelIntervalEntries == 0) cancel_.throw_if_set();
      bool same;
      if (i == 0) {
        same = false;
      } else if (bytes) {
        const ByteEntry& a = byte_entries_[group_first];
        const ByteEntry& b = byte_entries_[i];
        same = a.length == b.length && std::memcmp(arena_.data() + a.offset, arena_.data() + b.offset, a.length) == 0;
      } else {
        same = numeric_[group_first].value == numeric_[i].value;
      }
      if (same) {
        ++summary.duplicate_count;
        if (summary.duplicate_samples.size() < max_samples) {
          uint64_t first_row = bytes ? byte_entries_[group_first].row : numeric_[group_first].row;
          uint64_t row = bytes ? byte_entries_[i].row : numeric_[i].row;
          summary.duplicate_samples.push_back({first_row, row});
        }
      } else {
        ++summary.distinct_count;
        group_first = i;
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
  MergeEntry entry;
  uint64_t popped = 0;
  while (heap.pop(entry)) {
    if (popped % kCancelIntervalEntries == 0) cancel_.throw_if_set();
    const uint32_t run_index = entry.run_index;
    if (have_current && same_exact_value(current, entry.record)) {
      ++summary.duplicate_count;
      if (summary.duplicate_samples.size() < max_samples) {
        summary.duplicate_samples.push_back({current.row, entry.record.row});
      }
    } else {
      ++summary.distinct_count;
      current = std::move(entry.record);
      have_current = true;
    }
    refill_from_run(heap, readers, run_index);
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

}  // namespace qv
