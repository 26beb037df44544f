/*
 * Folds numeric columns, batch by batch, into a running mean and sum of squared deviations, from
 * which the rule's statistic is read.
 */
#include "execution/running_statistic.h"

#include <cmath>

#include "arrow/display_text.h"
#include "base/error.h"
#include "execution/numeric_column.h"
#include "execution/valid_slots.h"

namespace qv {

double StatisticState::value() const {
  if (rule.statistic == StatisticKind::Mean) return mean;
  return std::sqrt(m2 / static_cast<double>(count));
}

void update_statistic_state(StatisticState& state, const arrow::ArrayView& column) {
  const bool visited = visit_numeric_column(state.rule.kind, column, [&](const auto& array) {
    uint64_t count = state.count;
    double mean = state.mean;
    double m2 = state.m2;
    for_each_valid_slot(column, [&](int64_t i) {
      const double x = static_cast<double>(array.value_unchecked(i));
      ++count;
      // The order matters: d uses the old mean, the m2 step also the new one. For 2 then 4, d is
      // 2, mean becomes 3 and m2 grows by 1 * 2, so the deviation is sqrt(2 / 2) = 1.
      const double d = x - mean;
      mean += d / static_cast<double>(count);
      m2 += (x - mean) * d;
    });
    state.count = count;
    state.mean = mean;
    state.m2 = m2;
  });
  if (!visited) throw EngineError::unsupported_type("statistic for " + arrow::display_text(column.type()));
}

}  // namespace qv
