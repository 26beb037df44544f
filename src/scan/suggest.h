// The contract suggestion: one row-major pass over a stream keeps a small observation per column (counts,
// extremes and order of numeric values, the texts of string columns while they stay few, optionally an exact
// distinct count) and the V1 fingerprint; write_suggested_contract then turns the observations into a draft
// version 2 contract for a person to review and activate.
//
// Bounds are widened by the tolerance with 64-bit saturating arithmetic and are NOT limited to the column's own
// Arrow type, so a draft may need its bounds narrowed before it compiles. Everything belongs to one call; runs
// on the calling thread without the interpreter lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arrow/data_type.h"
#include "arrow/stream_reader.h"
#include "base/resource.h"
#include "encoding/value_encoder.h"
#include "json/value.h"
#include "scan/number_class.h"
#include "scan/scan_distinct.h"

namespace qv {

struct SuggestOptions {
  ResourceLimits limits;
  uint64_t max_categories = 20;
  double range_tolerance = 0.0;
  bool infer_uniqueness = false;
  bool infer_categories = false;
  bool infer_required = false;
  bool infer_ranges = true;
  bool infer_row_count = true;
  std::optional<uint64_t> row_count_hint;
};

//! How a column's extremes are read: Signed, Unsigned, Float, or None for untracked columns.
using RangeKind = NumberClass;

//! One 64-bit slot read by the column's RangeKind.
union RangeSlot {
  int64_t signed_value;
  uint64_t unsigned_value;
  double float_value;
};

struct ColumnObservation {
  //! Bytewise ordered; once dropped, gone for the call.
  std::optional<std::set<std::string, std::less<>>> categories;
  std::optional<ScanDistinct> exact;
  std::optional<uint64_t> counted;  //!< the count of a counter finished ahead of the others
  RangeKind range_kind = RangeKind::None;
  bool monotonic = true;
  RangeSlot min{};
  RangeSlot max{};
  RangeSlot last{};
  uint64_t null_count = 0;
  uint64_t non_null_count = 0;
  bool is_timestamp = false;
};

//! max_categories = 0 and a tolerance that is not finite or below zero (-0.0 passes) are InvalidContract.
void check_suggest_options(const SuggestOptions& options);

//! A column's starting observation; with infer_uniqueness its counter on a child account of `root`. `encoder`
//! is the column's and must outlive the observation.
ColumnObservation start_column_observation(const arrow::Field& field, const SuggestOptions& options,
                                           const ValueEncoder& encoder, const ResourceAccount& root,
                                           const std::optional<std::string>& temp_dir, DistinctSetup& setup);

//! The draft document from the observations (consumed; their counters are finished here).
JsonValue write_suggested_contract(const std::vector<arrow::Field>& fields,
                                   std::vector<ColumnObservation> observations, uint64_t rows,
                                   const std::string& fingerprint_hex, const SuggestOptions& options);

//! The checks of the options, the pass over `reader` (consumed) and the document.
JsonValue suggest_stream(arrow::StreamReader reader, const SuggestOptions& options);

}  // namespace qv
