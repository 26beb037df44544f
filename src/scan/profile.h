// The column profile: per column of one stream its null and non-null counts, the extremes of numeric and
// timestamp columns as doubles and, on request, the exact number of distinct values; and the V1 fingerprint
// of the stream, computed in the same single row-major pass so that a profile names the data it describes.
//
// Distinct counting keeps each column's values in a ScanDistinct of its own (value sets in front of an exact
// store), on a child account with the whole call budget. A column whose store is refused memory or temporary
// storage while values go in is dropped and reported as limited; the other columns stay exact and the call
// succeeds.
//
// Everything belongs to one call; runs on the calling thread without the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/data_type.h"
#include "arrow/stream_reader.h"
#include "base/resource.h"
#include "encoding/value_encoder.h"
#include "json/value.h"
#include "scan/scan_distinct.h"

namespace qv {

enum class DistinctMode : uint8_t { None, Exact };

//! Exactly "none" or "exact"; any other text is InvalidContract
//! "Unsupported distinct mode `{}`; expected `none` or `exact`".
DistinctMode parse_distinct_mode(std::string_view text);

struct ProfileOptions {
  DistinctMode distinct = DistinctMode::None;
  std::optional<uint64_t> row_count_hint;
  uint64_t max_memory_bytes = 536870912;
  uint64_t max_temp_bytes = 4294967296;
};

//! What the pass keeps for one column while it reads.
struct ColumnProfileState {
  std::optional<double> min;
  std::optional<double> max;
  std::optional<ScanDistinct> exact;  //!< present in mode "exact" until its budget runs out, or counted
  std::optional<uint64_t> counted;    //!< the count of a counter finished ahead of the others
  uint64_t null_count = 0;
  uint64_t non_null_count = 0;
  bool distinct_limited = false;
};

struct ColumnProfile {
  std::string name;
  std::string data_type;  //!< the display text the V1 fingerprint hashes
  uint64_t null_count = 0;
  uint64_t non_null_count = 0;
  std::optional<uint64_t> distinct_count;
  bool distinct_limited = false;
  std::optional<double> min;
  std::optional<double> max;
};

struct ProfileResult {
  uint64_t rows = 0;
  std::vector<ColumnProfile> columns;
  std::string fingerprint;  //!< "qv-fp-v1:" and 64 hex digits
};

//! A column's starting state; in mode "exact" its counter on a child account of `root` with the root's limits.
//! `encoder` is the column's and must outlive the state.
ColumnProfileState start_column_profile(DistinctMode mode, const ValueEncoder& encoder, const ResourceAccount& root,
                                        const std::optional<std::string>& temp_dir, DistinctSetup& setup);

//! Finishes the column's counter (its store's errors end the call) and copies the rest.
ColumnProfile finish_column_profile(const arrow::Field& field, ColumnProfileState state);

//! The whole pass over `reader`, which is consumed.
ProfileResult profile_stream(arrow::StreamReader reader, const ProfileOptions& options);

//! The result document: `columns`, `fingerprint`, `rows`; extremes that are absent or not finite are null.
JsonValue profile_document(const ProfileResult& result);

}  // namespace qv
