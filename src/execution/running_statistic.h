// The running state of one mean or std_dev rule: Welford's streaming mean and sum of squared deviations.
//
// Every non-null value, rounded to the nearest double, updates count, mean and m2 in row order; NaN values are
// not skipped and make mean and m2 NaN from then on. The standard deviation read at the end is the population
// one, sqrt(m2 / count). Built without FMA contraction, so the results are the bits of the plain sequential
// loop. One pass per column and batch, no allocation. Single-threaded state.
#pragma once

#include <cstdint>

#include "arrow/array_view.h"
#include "plan/dataset_column_rules.h"

namespace qv {

struct StatisticState {
  StatisticRule rule;
  uint64_t count = 0;
  double mean = 0;
  double m2 = 0;

  //! The statistic the rule bounds: mean, or sqrt(m2 / count). Meaningful only when count > 0.
  double value() const;
};

//! Folds every non-null value of `column` into the state. A kind other than I8 .. F64 is UnsupportedType
//! "statistic for {arrow type}".
void update_statistic_state(StatisticState& state, const arrow::ArrayView& column);

}  // namespace qv
