// The ordered-value rules: monotonicity and gap detection over one column in stream order.
//
// Both carry the previous non-null value across record batches (empty batches included), so they judge the
// order of the whole stream. A null row is skipped, or under nulls = reject records "Rule `{name}` rejects
// null values" at its row; either way the next row is compared with the last non-null value before it.
//
// Monotonicity judges each row against its immediate non-null predecessor and records an out-of-order row at
// once; floats follow the IEEE total order, so -0.0 < +0.0 and a NaN is ordered by its sign. Gap detection only
// counts steps longer than expected_step + tolerance (strictly; a NaN or falling step never counts) and the row
// that ended the first one; its finding is made at the end of the data.
//
// Errors end the update: the UnsupportedType of a kind without an ordered value (ordered_value.h), and
// CorruptData "Monotonicity compared two different value kinds" / "Gap detection compared two different value
// kinds" when the previous value has another form (or, for gaps, both are Bytes), which a compiled plan never
// reaches. Message texts are built only when the sink still keeps findings. Single-threaded state.
#pragma once

#include <cstdint>
#include <optional>

#include "arrow/array_view.h"
#include "execution/findings_sink.h"
#include "execution/ordered_value.h"
#include "plan/dataset_column_rules.h"

namespace qv {

struct MonotonicityState {
  MonotonicityRule rule;
  std::optional<OrderedValue> previous;
};

struct GapState {
  GapDetectionRule rule;
  std::optional<OrderedValue> previous;
  std::optional<uint64_t> first_gap_row;  //!< the absolute row that ended the first gap
  uint64_t gaps = 0;                      //!< saturating
};

//! Folds the rule's column of one batch (first row `row_offset`) into the state.
void update_monotonicity_state(MonotonicityState& state, const arrow::ArrayView& column, uint64_t row_offset,
                               FindingsSink& sink);
void update_gap_state(GapState& state, const arrow::ArrayView& column, uint64_t row_offset, FindingsSink& sink);

//! The step from `previous` to `value` in the column's units, as a double: the exact 128-bit difference
//! rounded (Signed), both rounded then subtracted (Unsigned), or the double difference (Float).
double gap_step(const OrderedCell& previous, const OrderedCell& value);

}  // namespace qv
