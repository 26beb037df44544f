/*
 * Adds numeric columns into running totals and builds the starting states of the sum and balance
 * rules. The total's form, fixed when its state is made, chooses the arithmetic: compensated
 * double addition for Float, checked 128-bit addition for Integer. The total is passed by
 * reference and added to, so calls for successive batches accumulate.
 */
#include "execution/column_total.h"

#include <type_traits>

#include "arrow/display_text.h"
#include "base/checked.h"
#include "base/error.h"
#include "execution/numeric_column.h"
#include "execution/valid_slots.h"

namespace qv {
namespace {

[[noreturn]] void throw_unsupported(const arrow::ArrayView& column) {
  throw EngineError::unsupported_type("total for " + arrow::display_text(column.type()));
}

}  // namespace

void add_column_total(ColumnTotal& total, ValueKind kind, const arrow::ArrayView& column) {
  const bool visited = visit_numeric_column(kind, column, [&](const auto& array) {
    using T = std::decay_t<decltype(array.value_unchecked(0))>;
    if (total.form == ColumnTotal::Form::Float) {
      for_each_valid_slot(column, [&](int64_t i) { add_compensated(total, static_cast<double>(array.value_unchecked(i))); });
      return;
    }
    // Decided per element type at compile time, so a floating column is refused before any of its
    // values is added to an Integer total.
    if constexpr (std::is_floating_point_v<T>) {
      throw_unsupported(column);
    } else {
      // The loop adds into a local copy, which must be written back on both ways out: before the
      // throw and after the last value.
      __int128 sum = total.total;
      for_each_valid_slot(column, [&](int64_t i) {
        __int128 next;
        if (add_overflows(sum, static_cast<__int128>(array.value_unchecked(i)), &next)) {
          total.total = sum;  // the values before this one stay added
          throw corrupt_data_error("Column total left the 128-bit integer range");
        }
        sum = next;
      });
      total.total = sum;
    }
  });
  // A false result means that no typed array was visited, so the total is unchanged here.
  if (!visited) throw_unsupported(column);
}

SumState make_sum_state(const SumRule& rule) {
  const bool integer = std::holds_alternative<IntegerTotalBounds>(rule.bounds.value);
  return SumState{rule, integer ? ColumnTotal::integer() : ColumnTotal::floating()};
}

BalanceState make_balance_state(const BalanceEqualRule& rule) { return BalanceState{rule}; }

}  // namespace qv
