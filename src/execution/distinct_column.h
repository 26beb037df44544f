// DistinctColumnState: the exact distinct values of one column, shared by its distinct_count and distinct_ratio
// rules.
//
// Every non-null value goes into an ExactStore with its absolute row (the store counts distinct values at the
// end); a null only sets saw_null, since the rules count null as one value of its own. Values by kind: Boolean
// and unsigned integers as Unsigned; signed integers, dates and timestamp ticks as Signed; floats by their raw
// bits (Float32's 32 bits zero-extended), so 0.0 and -0.0 are two values and NaNs are equal only bit for bit;
// Decimal128 as its 16 little-endian bytes, strings and binaries as their bytes. A non-null value of a Nested
// or NullOnly column is UnsupportedType "exact distinct for {arrow type}". Store errors pass through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "arrow/array_view.h"
#include "base/resource.h"
#include "distinct/store.h"
#include "plan/compiled_plan.h"

namespace qv {

struct RatioRange {
  std::optional<double> min;
  std::optional<double> max;
};

struct DistinctColumnState {
  std::optional<RowCountRange> count_range;  //!< from the column's distinct_count rule
  std::optional<RatioRange> ratio_range;     //!< from its distinct_ratio rule
  std::string column;
  ValueKind kind;
  uint64_t index = 0;
  ResourceAccount account;
  ExactStore store;
  bool saw_null = false;
};

//! Inserts the non-null values of the state's column in one batch (first row `row_offset`).
void update_distinct_column(DistinctColumnState& state, const arrow::ArrayView& column, uint64_t row_offset);

}  // namespace qv
