// DominantValueState: how often each value of one column occurs, for max_dominant_value_ratio.
//
// Every row counts, a null included (its key part is the byte 0; a value's is 1 and its key encoding). The map
// is bounded by a budget of its own, a run's max_memory_bytes / 8: each new key charges its length + 56 bytes,
// and a charge past the budget is ResourceLimit "dominant_value_map" {requested = the key's charge, used = the
// raised total, limit = the budget}, the total keeping the raised value. The charge is local to the state and
// never reserved on the run's account. Keys with no key encoding fail as encode_key_value does.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "arrow/array_view.h"
#include "plan/column_kernel.h"
#include "plan/dataset_column_rules.h"

namespace qv {

inline constexpr uint64_t kDominantKeyOverhead = 56;

struct DominantValueState {
  DominantValueRule rule;
  std::string key_buffer;  //!< reused from row to row, never shrunk
  std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>> counts;
  uint64_t rows = 0;
  uint64_t budget = 0;
  uint64_t charged = 0;

  //! The largest count of any value; 0 with no row.
  uint64_t largest_count() const;
};

DominantValueState make_dominant_value_state(const DominantValueRule& rule, uint64_t max_memory_bytes);

//! Counts every row of the rule's column in one batch.
void update_dominant_values(DominantValueState& state, const arrow::ArrayView& column);

}  // namespace qv
