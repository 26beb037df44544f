// UniqueStates: the exact stores of the `unique` columns of one run, and their duplicates turned into findings.
//
// build_unique_states makes one ExactStore per kernel with `unique` (absent entries for the others, kernel
// order), each on a child account of the run's account with the call's memory and temporary-storage limits, so
// its use shows on its own node and on the run's. Unless state is kept in memory, the stores share one new
// temporary directory (exclusive, owner-only, random name, made by the first spill) into which they spill; none
// is named when no column is `unique`. The column kernels insert every non-null value with its absolute row (column_kernels.h).
//
// finish_unique_states consumes the stores at end of data, in kernel order: every occurrence of a value after
// its lowest row is one violation; the store's samples (ascending by value, then row) become "unique" findings
// at the duplicate row, "Duplicate value detected", and the duplicates beyond them are only counted. The
// sink's latched memory refusal is taken after each finding and thrown, so the run fails right after the
// finding whose reservation was refused. The directory lives as long as the UniqueStates; dropping it removes
// the directory with every file left in it, on success and on every error path. Single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/cancel.h"
#include "base/resource.h"
#include "base/temp_dir.h"
#include "distinct/store.h"
#include "execution/findings_sink.h"
#include "plan/column_kernel.h"

namespace qv {

struct UniqueStates {
  //! Declared first so that it is dropped last, after the stores whose files it holds.
  std::optional<TempDir> temp_dir;
  std::vector<std::optional<ExactStore>> stores;  //!< one per column kernel; present exactly for `unique`
};

//! The stores of `kernels`. `row_count_hint` sizes each store's buffer (with a directory).
UniqueStates build_unique_states(const std::vector<ColumnKernel>& kernels, const ResourceAccount& account,
                                 bool keep_state_in_memory, std::optional<uint64_t> row_count_hint,
                                 const CancelFlag& cancel);

struct UniqueTotals {
  uint64_t spill_bytes = 0;  //!< saturating
  uint64_t exact_runs = 0;   //!< saturating
};

//! Finishes every store into findings in `sink`; consumes `states` (its directory is removed on return).
UniqueTotals finish_unique_states(const std::vector<ColumnKernel>& kernels, UniqueStates&& states,
                                  FindingsSink& sink);

}  // namespace qv
