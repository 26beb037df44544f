// ExactRunSet: the run files of one exact store: it writes a sorted buffer out as a run, compacts the list once it
// holds more than kCompactionFanIn runs, and opens walks over its runs (with the store's buffer when asked).
//
// Compaction merges levels of similar size: spills come last at level 0, a merge replaces the newest runs with one
// run a level above them, and a pass merges the newest level (or the newest two when the newest is one run), at
// most its oldest kCompactionFanIn runs. So every entry is rewritten about once per level, and runs of one level
// hold about kCompactionFanIn times what the level below holds.
//
// Every walk over the set's runs opens them through one seam (RunReadHook): tests set it to change a run's file
// just before a merge reads it.
//
// Ownership: the set owns its runs (and so their files and temporary-storage reservations) and handles on the
// account and the cancel flag; the directory belongs to the caller. Move-only. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/resource.h"
#include "distinct/buffer.h"
#include "distinct/run.h"
#include "distinct/walk.h"

namespace qv {

//! A store keeps at most this many runs after compaction, which merges at most this many at once.
inline constexpr size_t kCompactionFanIn = 32;
//! Long loops over entries test the cancel flag once per this many entries.
inline constexpr uint64_t kCancelIntervalEntries = 4096;

//! ResourceLimit "exact_state_values_without_spill": a store without a directory asked to spill `used` entries.
EngineError without_spill_error(const ResourceAccount& account, uint64_t used);

class ExactRunSet {
 public:
  ExactRunSet(std::optional<std::string> temp_dir, ResourceAccount account, CancelFlag cancel)
      : temp_dir_(std::move(temp_dir)), account_(std::move(account)), cancel_(std::move(cancel)) {}
  ExactRunSet(ExactRunSet&&) noexcept = default;
  ExactRunSet& operator=(ExactRunSet&&) noexcept = default;

  const std::vector<ExactRun>& runs() const { return runs_; }
  bool empty() const { return runs_.empty(); }
  size_t size() const { return runs_.size(); }
  const std::optional<std::string>& temp_dir() const { return temp_dir_; }
  const ResourceAccount& account() const { return account_; }
  const CancelFlag& cancel() const { return cancel_; }
  uint64_t compactions() const { return compactions_; }
  uint64_t widest_merge() const { return widest_merge_; }
  //! File bytes of the runs.
  uint64_t file_bytes() const;
  bool needs_compaction() const { return runs_.size() > kCompactionFanIn; }

  //! Sorts `buffer` (entries of its kind, at least one) and writes it out as runs appended to the list: one run,
  //! or two for a large byte buffer without room for its sort (ExactBuffer::spill_parts). Needs a directory. The
  //! buffer is left sorted, to be emptied: after two runs it has no walk.
  void write_run(ExactBuffer& buffer);
  //! Appends a run made elsewhere.
  void add(ExactRun run) { runs_.push_back(std::move(run)); }
  //! One pass of compaction, for a list of more than kCompactionFanIn runs: merges a group into one run in its
  //! place (every record kept). A pass that fails drops its group.
  void compact_pass();

  //! The readers' memory of a walk over the runs (merge_memory_size), reserved on the set's account.
  Reservation reserve_walk_memory() const;
  //! A walk of the runs (and of `buffer`, sorted, after them, when given), holding `memory` from
  //! reserve_walk_memory.
  ExactWalk walk(const ExactBuffer* buffer, Reservation memory) const;
  //! Runs `work`, which reads the runs, with them checked as `check` says (with_run_check).
  template <class Work>
  decltype(auto) checked(RunCheck check, Work&& work) const {
    return with_run_check(check, cancel_, [this] { return std::array{std::span<const ExactRun>(runs_)}; }, work);
  }
  //! The seam every walk of the set opens its runs through (for tests).
  void set_read_hook(RunReadHook hook) { read_hook_ = std::move(hook); }

 private:
  void write_numeric_run(ExactBuffer& buffer);
  //! Writes the byte entries [begin, end) of `buffer` as one run: the whole buffer, or a part of it.
  void write_byte_run(ExactBuffer& buffer, size_t begin, size_t end);
  //! Merges `group` (of `kind`) into one new run, one level above the highest of them.
  ExactRun merge_group(std::span<const ExactRun> group, ExactValueKind kind);

  std::vector<ExactRun> runs_;
  std::optional<std::string> temp_dir_;
  ResourceAccount account_;
  CancelFlag cancel_;
  uint64_t compactions_ = 0;
  uint64_t widest_merge_ = 0;
  RunReadHook read_hook_;
};

}  // namespace qv
