// What every data scan sets up the same way: its call limits, its private temporary directory and the exact
// stores of its columns, each on a child account that may use the whole call budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/resource.h"
#include "base/temp_dir.h"
#include "distinct/store.h"

namespace qv {

//! The scans' ResourceLimits: the two budgets, max_output_records 100000 and the given max_samples.
inline ResourceLimits scan_limits(uint64_t max_memory_bytes, uint64_t max_temp_bytes, uint64_t max_samples) {
  return ResourceLimits{max_memory_bytes, max_temp_bytes, 100000, max_samples};
}

//! A fresh owner-only directory ".tmp" + random suffix in the system temporary directory; Io on failure.
inline TempDir create_scan_temp_dir() { return TempDir::create(system_temp_parent(), ".tmp"); }

//! A Bytes store with a cancel flag of its own on a new child account of `root` with the root's limits.
inline ExactStore new_scan_store(const ResourceAccount& root, const std::optional<std::string>& temp_dir,
                                 std::optional<uint64_t> row_count_hint) {
  const ResourceLimits& limits = root.limits();
  return new_byte_exact_store(child_account(root, limits.max_memory_bytes, limits.max_temp_bytes), temp_dir,
                              row_count_hint);
}

}  // namespace qv
