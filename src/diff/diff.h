// The keyed diff of two Arrow streams: argument texts, the strategy choice and the run.
//
// A diff reads `before` whole, then `after` whole, checks that both have the same column list, and hands every
// added, removed and changed row to a DiffSink, which counts, samples and optionally writes them; the result
// document carries the counts, the samples and the resource metrics. The in-memory strategy holds both sides
// in memory; the partitioned strategy spills each side into hash partitions first (the choice: `spill`
// "never" is always in memory, "auto" is in memory only when all three size hints are given and the estimate
// fits within three quarters of max_memory_bytes).
//
// Runs on the calling thread; everything the run creates is released when it returns, on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/stream_reader.h"
#include "base/cancel.h"
#include "base/resource.h"
#include "diff/sink.h"
#include "json/value.h"

namespace qv {

enum class SpillPolicy : uint8_t { Auto, Never };
enum class DiffStrategy : uint8_t { InMemory, Partitioned };

//! "auto" or "never", compared exactly; else InvalidContract "Unsupported spill policy `{}`; expected `auto` or
//! `never`".
SpillPolicy parse_spill_policy(std::string_view text);
//! "jsonl", or "arrow" and "ipc" (the same format); else InvalidContract "Unsupported diff output format `{}`;
//! expected jsonl or arrow".
DiffOutputFormat parse_diff_output_format(std::string_view text);

struct DiffSizeHints {
  std::optional<uint64_t> before_rows;
  std::optional<uint64_t> after_rows;
  std::optional<uint64_t> input_bytes;
};

//! 2 * input_bytes + (before_rows + after_rows) * (32 * fields + 256), every step saturating at 2^64 - 1.
uint64_t diff_memory_estimate(uint64_t input_bytes, uint64_t before_rows, uint64_t after_rows, uint64_t fields);

//! The strategy for a policy, the hints, the larger field count of the two schemas and the memory limit.
DiffStrategy choose_diff_strategy(SpillPolicy spill, const DiffSizeHints& hints, uint64_t fields,
                                  uint64_t max_memory_bytes);

struct DiffRequest {
  std::vector<std::string> keys;
  ResourceLimits limits;
  std::optional<DiffOutputTarget> output;
  DiffSizeHints hints;
  SpillPolicy spill = SpillPolicy::Auto;
};

//! Where a test looks at a partitioned diff's temporary files while they exist: `written` after each write to
//! one of them (its path), and `ending` once the result is built, before the directory is removed (only when the
//! call has created it).
struct DiffSpillObserver {
  std::function<void(const std::string& path)> written;
  std::function<void(const std::string& directory)> ending;
};

//! Runs the whole diff and returns the result document. Consumes both readers. An output that cannot be written
//! (check_diff_output_directory) is refused before any batch is read, after an empty key list and a key that
//! `before` lacks; a column-list mismatch carries a note naming the first field that differs.
JsonValue run_diff(arrow::StreamReader before, arrow::StreamReader after, const DiffRequest& request,
                   const CancelFlag& cancel, const DiffSpillObserver* observer = nullptr);

}  // namespace qv
