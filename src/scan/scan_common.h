// What every data scan sets up the same way: its call limits and its private temporary directory.
#pragma once

#include <cstdint>

#include "base/resource.h"
#include "base/temp_dir.h"

namespace qv {

//! The scans' ResourceLimits: the two budgets, max_output_records 100000 and the given max_samples.
inline ResourceLimits scan_limits(uint64_t max_memory_bytes, uint64_t max_temp_bytes, uint64_t max_samples) {
  return ResourceLimits{max_memory_bytes, max_temp_bytes, 100000, max_samples};
}

//! The scan's private directory ".tmp" + random suffix in the system temporary directory, made by its first file.
inline TempDir create_scan_temp_dir() { return TempDir::for_call(); }

}  // namespace qv
