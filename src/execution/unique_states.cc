/*
 * Sets up duplicate detection before the data is read and settles it afterwards. The builder lays
 * out one slot per kernel, the batch loop fills the slots by position, and the finisher turns each
 * store's summary into findings and run totals. Both calls need the same kernels in the same
 * order, since position alone links a store to its column name.
 */
#include "execution/unique_states.h"

#include <utility>

#include "base/saturating.h"
#include "execution/unique_store.h"

namespace qv {

UniqueStates build_unique_states(const std::vector<ColumnKernel>& kernels, const ResourceAccount& account,
                                 bool keep_state_in_memory, std::optional<uint64_t> row_count_hint,
                                 const CancelFlag& cancel) {
  UniqueStates states;
  bool any_unique = false;
  for (const ColumnKernel& kernel : kernels) any_unique = any_unique || kernel.unique;
  if (any_unique && !keep_state_in_memory) states.temp_dir.emplace(TempDir::for_call());
  std::optional<std::string> dir;
  if (states.temp_dir) dir = states.temp_dir->path();
  const ResourceLimits& limits = account.limits();
  states.stores.reserve(kernels.size());
  for (const ColumnKernel& kernel : kernels) {
    if (!kernel.unique) {
      // The empty slot keeps stores[k] paired with kernels[k]; without it later stores would land
      // on the wrong columns.
      states.stores.emplace_back();
      continue;
    }
    ResourceAccount store_account = child_account(account, limits.max_memory_bytes, limits.max_temp_bytes);
    states.stores.emplace_back(new_exact_store(exact_value_kind_of(kernel.kind), std::move(store_account), dir,
                                               row_count_hint, cancel));
  }
  return states;
}

UniqueTotals finish_unique_states(const std::vector<ColumnKernel>& kernels, UniqueStates&& states,
                                  FindingsSink& sink) {
  // Moving into a local ties the stores and directory to this call, even when it throws; the
  // rvalue reference alone would leave them with the caller.
  UniqueStates owned = std::move(states);
  UniqueTotals totals;
  for (size_t k = 0; k < owned.stores.size() && k < kernels.size(); ++k) {
    std::optional<ExactStore>& store = owned.stores[k];
    if (!store) continue;
    ExactSummary summary = finish_exact_store(std::move(*store));
    store.reset();
    totals.spill_bytes = saturating_add(totals.spill_bytes, summary.spill_bytes);
    totals.exact_runs = saturating_add(totals.exact_runs, summary.runs_merged);
    const std::string& column = kernels[k].field->name;
    for (const ExactSummary::Sample& sample : summary.duplicate_samples) {
      record_violation(sink, "unique", column, sample.duplicate_row, "Duplicate value detected");
      throw_latched_error(sink);
    }
    const uint64_t samples = summary.duplicate_samples.size();
    // With 10 duplicates and 3 samples, 3 became findings above and 7 are counted here. The test
    // keeps the unsigned subtraction from wrapping.
    if (summary.duplicate_count > samples) sink.count_violations(summary.duplicate_count - samples);
  }
  return totals;
}

}  // namespace qv
