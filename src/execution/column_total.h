// Running totals of numeric columns for the sum and balance_equal rules, and their states.
//
// A ColumnTotal has one of two forms, fixed when it is made. Integer keeps the exact signed 128-bit sum (every
// 64-bit value sign- or zero-extended), which holds 2^63 values of the largest magnitude; leaving that range is
// CorruptData "Column total left the 128-bit integer range", with the values before the failing one added.
// Float keeps a compensated (Neumaier) sum: `sum` plus the rounding error of every step in `compensation`,
// added back only when the total is read. A step whose new sum is not finite leaves the compensation alone,
// so a total that overflows or meets an infinity reads +inf or -inf (and fails the matching bound) instead of
// the NaN that inf - inf would put into the compensation; only a NaN value or +inf meeting -inf reads NaN.
//
// Nulls are skipped, NaN values are not. The float code is built without FMA contraction, so a total is the
// same bits as the plain sequential loop. One pass per column and batch, no allocation. Single-threaded state.
#pragma once

#include <cmath>
#include <cstdint>

#include "arrow/array_view.h"
#include "plan/dataset_column_rules.h"
#include "plan/value_kind.h"

namespace qv {

struct ColumnTotal {
  enum class Form : uint8_t { Integer, Float };

  Form form = Form::Integer;
  __int128 total = 0;       //!< Integer form
  double sum = 0;           //!< Float form
  double compensation = 0;  //!< Float form

  static ColumnTotal integer() { return ColumnTotal{}; }
  static ColumnTotal floating() { return ColumnTotal{Form::Float, 0, 0, 0}; }
  //! The Float form's value, sum + compensation.
  double float_value() const { return sum + compensation; }
};

//! One compensated step of a Float total.
inline void add_compensated(ColumnTotal& total, double x) {
  const double t = total.sum + x;
  if (std::isfinite(t)) {
    if (std::fabs(x) <= std::fabs(total.sum)) {
      total.compensation += (total.sum - t) + x;
    } else {
      total.compensation += (x - t) + total.sum;
    }
  }
  total.sum = t;
}

//! Adds every non-null value of `column` (of kind `kind`) into `total`, in row order. A Float total takes any
//! numeric kind (values rounded to the nearest double); an Integer total takes the integer kinds. Other kinds
//! are UnsupportedType "total for {arrow type}".
void add_column_total(ColumnTotal& total, ValueKind kind, const arrow::ArrayView& column);

//! The state of one sum rule: Integer for integer columns, Float for Float32 and Float64 (by its bounds' form).
struct SumState {
  SumRule rule;
  ColumnTotal total;
};
SumState make_sum_state(const SumRule& rule);

//! The state of one balance_equal rule: two Float totals, whatever the columns' kinds.
struct BalanceState {
  BalanceEqualRule rule;
  ColumnTotal left_total = ColumnTotal::floating();
  ColumnTotal right_total = ColumnTotal::floating();
};
BalanceState make_balance_state(const BalanceEqualRule& rule);

}  // namespace qv
