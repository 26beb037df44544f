// ExactWalk: the one walk of an exact store's entries in merge order (value.h): the records of its runs, viewed
// where their readers hold them, merged with what its sorted buffer holds, where it lies. Finishing a store,
// compacting its runs, the distinct cursor and the leakage intersection all walk this way.
//
// Its sources are the readers of the runs, in list order, then the buffer's walk; ties in value and row come out in
// that order (records equal in both are alike, whichever comes first). It is read one of two ways: pushed through
// every record at once (for_each_record, for_each_number), or pulled a distinct value at a time (next_distinct),
// each value with the smallest row at which any source holds it.
//
// When run files are checked whole is the one parameter RunCheck, applied by with_run_check: before anything is
// read, for a walk whose values leave before its runs end (the cursor), or only once the work fails, for work whose
// results come only after every run was read to its end, where each reader compares its payload's digest
// (finishing, compaction, leakage); the failure then gives way to the error checking first would have given.
//
// Ownership: the walk owns its readers and the memory reservation of merge_memory_size over its runs. It does NOT
// own the runs or the buffer: the caller keeps them alive and unchanged while the walk exists. Move-only (the
// readers' buffers and the buffer's walk stay where they are when it moves). One thread at a time.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/resource.h"
#include "distinct/buffer.h"
#include "distinct/merge.h"
#include "distinct/run.h"

namespace qv {

//! When a walk's run files are checked whole (see the top of this file).
enum class RunCheck : uint8_t { First, AfterFailure };

//! Runs `work`, which reads the run lists that lists() gives (spans of ExactRun, in order), with the lists checked
//! whole as `check` says: all of them before `work`, or only once it fails, when a list that does not check whole
//! replaces the failure with its error (a Cancelled failure is left as it is: a cancel meets the work only after
//! the checks it stands in for). lists() is asked where the check happens, so work that adds runs is checked with
//! them.
template <class Lists, class Work>
decltype(auto) with_run_check(RunCheck check, const CancelFlag& cancel, Lists&& lists, Work&& work) {
  if (check == RunCheck::First) {
    for (std::span<const ExactRun> list : lists()) verify_exact_runs(list, cancel);
    return work();
  }
  try {
    return work();
  } catch (...) {
    for (std::span<const ExactRun> list : lists()) verify_exact_runs_after_failure(list, cancel);
    throw;
  }
}

//! Called with the runs a walk is about to open, just before it opens them: the seam between a run set and its
//! readers, where tests change a file a merge is about to read.
using RunReadHook = std::function<void(std::span<const ExactRun>)>;

class ExactWalk {
 public:
  //! A walk of `runs` and, when given, of `buffer` (sorted) after them; `memory` holds merge_memory_size(runs).
  //! Opens the runs (calling `hook` first, when set).
  ExactWalk(std::span<const ExactRun> runs, const ExactBuffer* buffer, Reservation memory, const RunReadHook& hook);
  ExactWalk(ExactWalk&&) noexcept = default;
  ExactWalk& operator=(ExactWalk&&) noexcept = default;
  ExactWalk(const ExactWalk&) = delete;
  ExactWalk& operator=(const ExactWalk&) = delete;

  size_t run_count() const { return readers_.size(); }
  bool has_buffer() const { return buffer_ != nullptr; }
  //! Bytes of memory reserved for the readers.
  uint64_t reserved_bytes() const { return memory_.bytes(); }

  //! Calls visit(view, source) for every record in merge order. Once only, and not after next_distinct.
  template <class Visit>
  void for_each_record(Visit&& visit);
  //! For numeric kinds: calls visit(bits, row) for every record in merge order, a block of records at a time from
  //! each source. Once only, and not after next_distinct.
  template <class Visit>
  void for_each_number(ExactValueKind kind, Visit&& visit);

  //! For a walk of a numeric buffer alone, or of nothing: its sorted entries where they lie (none for nothing), for
  //! a caller that merges them itself; nullopt for a walk of runs or of bytes.
  std::optional<std::span<const ExactBuffer::NumericEntry>> numbers_in_place() const;

  //! Reads each source's first record, before the first next_distinct.
  void start_distinct();
  //! Moves to the next distinct value, which value() then views with its smallest row; false at the end (and
  //! again on every later call). A failed read leaves the walk of no further use.
  bool next_distinct();
  //! The value next_distinct moved to; it lives until the next call.
  const ExactRecordView& value() const { return current_; }

 private:
  size_t source_count() const { return readers_.size() + (buffer_ != nullptr ? 1 : 0); }
  //! Views run `run`'s next record where its reader holds it.
  auto run_reader() {
    return [this](uint32_t run, ExactRecordView& view) __attribute__((always_inline)) {
      return read_exact_view(readers_[run], view);
    };
  }
  //! Views source `source`'s next record: a run's where its reader holds it, or the buffer's where its walk does.
  auto reader() {
    return [this](uint32_t source, ExactRecordView& view) __attribute__((always_inline)) {
      if (source < readers_.size()) return read_exact_view(readers_[source], view);
      if (!buffer_->step_walk(*buffer_walk_)) return false;
      view = buffer_walk_->view;
      return true;
    };
  }
  //! Whether `view` holds the value of current_.
  bool repeats(const ExactRecordView& view) const;

  std::vector<ExactRunReader> readers_;  //!< never resized: views point into their buffers
  const ExactBuffer* buffer_ = nullptr;
  std::unique_ptr<BufferWalk> buffer_walk_;  //!< kept where it is: views may point into it
  Reservation memory_;
  MergeHeap heap_;
  ExactRecordView current_;
  std::string current_bytes_;  //!< current_'s bytes, copied before the sources move on
};

template <class Visit>
void ExactWalk::for_each_record(Visit&& visit) {
  merge_sources(source_count(), reader(), visit);
}

template <class Visit>
void ExactWalk::for_each_number(ExactValueKind kind, Visit&& visit) {
  // The records are merged straight from the readers' staging and the buffer's entries, which are laid out alike.
  const uint64_t flip = kind == ExactValueKind::Signed ? uint64_t{1} << 63 : 0;
  const size_t run_count = readers_.size();
  bool buffer_read = false;
  auto next = [&](uint64_t source, NumericRecords& block) __attribute__((always_inline)) {
    if (source < run_count) return read_numeric_block(readers_[source], block);
    if (buffer_read || buffer_->entries() == 0) return false;
    buffer_read = true;
    block = {reinterpret_cast<const uint8_t*>(buffer_->numeric_data()), buffer_->entries()};
    return true;
  };
  merge_numeric_sources(source_count(), flip, next, visit);
}

//! Reserves the readers' memory of a walk over `runs` on `account` and opens it (see ExactWalk).
ExactWalk open_exact_walk(std::span<const ExactRun> runs, const ExactBuffer* buffer, const ResourceAccount& account,
                          const RunReadHook& hook = {});

}  // namespace qv
