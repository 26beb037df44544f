// The end-of-data verdicts of the dataset rules: evaluate_dataset_state consumes a run's DatasetState.
//
// Kinds are judged in a fixed order, each over its list in the state: balance_equal, max_dominant_value_ratio,
// mean and std_dev, sum, gap_detection, row_count, null_ratio, distinct_count and distinct_ratio (column by
// column, ascending schema index, the count's finding before the ratio's), composite_unique, conditional_unique.
// A failed rule records one finding; a uniqueness rule records one per duplicate sample of its store (at the
// later row of the pair) and counts the duplicates beyond the sample without building any text. Comparisons
// are strict (a value equal to its bound passes, a NaN never fails); ratio rules use the exact ratio test
// (ratio_bounds.h), never the rounded quotient. Numbers in messages: counts in decimal digits, 128-bit totals
// with a leading "-" when negative, doubles in their shortest positional form.
//
// The state's exact stores are finished here; the first store error ends the evaluation (the findings already
// recorded stay in the sink) and the states not yet judged are dropped without findings. The state's temporary
// directory is removed before the function returns, with or without an error. A finding's refused memory is
// latched by the sink for the run to take after this phase.
#pragma once

#include <cstdint>

#include "execution/dataset_state.h"
#include "execution/findings_sink.h"

namespace qv {

struct DatasetTotals {
  uint64_t spill_bytes = 0;  //!< over every store finished here, saturating
  uint64_t exact_runs = 0;   //!< runs merged, over every store finished here, saturating
};

//! `rows` is the number of rows the run read over all batches.
DatasetTotals evaluate_dataset_state(DatasetState&& state, uint64_t rows, FindingsSink& sink);

}  // namespace qv
