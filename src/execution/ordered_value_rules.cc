/*
 * Folds a column batch by batch into a state that remembers the last non-null value, so the first
 * value of a batch is judged against the last one before it. walk_ordered does the traversal for
 * both rules and calls back with pairs of neighbouring values: the monotonicity callback records
 * findings at once, the gap callback only updates its state. Batches must arrive in stream order
 * with row_offset equal to the rows already seen, or the pairs and reported rows are wrong.
 */
#include "execution/ordered_value_rules.h"

#include <string>

#include "base/checked.h"
#include "execution/valid_slots.h"

namespace qv {
namespace {

void record_rejected_null(FindingsSink& sink, std::string_view rule_kind, const std::string& column,
                          const std::string& name, uint64_t row) {
  record_violation_with(sink, rule_kind, column, row, [&] { return "Rule `" + name + "` rejects null values"; });
}

const char* direction_text(MonotonicDirection direction) {
  switch (direction) {
    case MonotonicDirection::Increasing: return "must not decrease";
    case MonotonicDirection::StrictlyIncreasing: return "must increase";
    case MonotonicDirection::Decreasing: return "must not increase";
    case MonotonicDirection::StrictlyDecreasing: return "must decrease";
  }
  return "";
}

//! `order` is the three-way comparison of the value with its predecessor.
bool out_of_order(MonotonicDirection direction, int order) {
  // Equal neighbours give order 0, which only the strict directions reject: for 5 then 5,
  // StrictlyIncreasing tests 0 <= 0 and reports the row, while Increasing tests 0 < 0 and accepts
  // it.
  switch (direction) {
    case MonotonicDirection::Increasing: return order < 0;
    case MonotonicDirection::StrictlyIncreasing: return order <= 0;
    case MonotonicDirection::Decreasing: return order > 0;
    case MonotonicDirection::StrictlyDecreasing: return order >= 0;
  }
  return false;
}

// The walk both rules share: rows in order, nulls to on_null, and each non-null cell handed to on_value with
// its predecessor (absent for the first one). Within a batch the predecessor is borrowed from the batch; only
// the last value is copied into `previous`, once per batch.
template <class OnNull, class OnValue>
void walk_ordered(ValueKind kind, const arrow::ArrayView& column, std::optional<OrderedValue>& previous,
                  OnNull&& on_null, OnValue&& on_value) {
  visit_ordered_column(kind, column, [&](const auto& reader) {
    bool has_last = previous.has_value();
    OrderedCell last = has_last ? previous->cell() : OrderedCell{};
    bool moved = false;
    for_each_slot(
        column,
        [&](int64_t i) {
          const OrderedCell cell = reader(i);
          if (has_last) on_value(i, last, cell);
          // The value becomes the predecessor even if it was out of order: in 1, 5, 3, 4 under
          // Increasing only 3 is reported, since 4 is compared with 3 and not with 5.
          last = cell;
          has_last = true;
          moved = true;
        },
        on_null);
    // Without a non-null value in this batch, last still views the string inside previous, so
    // there is nothing to copy and the state stays as it was.
    if (moved) {
      if (!previous) previous.emplace();
      previous->assign(last);
    }
  });
}

}  // namespace

void update_monotonicity_state(MonotonicityState& state, const arrow::ArrayView& column, uint64_t row_offset,
                               FindingsSink& sink) {
  const MonotonicityRule& rule = state.rule;
  walk_ordered(
      rule.kind, column, state.previous,
      [&](int64_t i) {
        if (rule.nulls == RuleNulls::Reject) {
          record_rejected_null(sink, "monotonicity", rule.column, rule.name, row_offset + static_cast<uint64_t>(i));
        }
      },
      [&](int64_t i, const OrderedCell& before, const OrderedCell& value) {
        if (before.form != value.form) throw corrupt_data_error("Monotonicity compared two different value kinds");
        if (!out_of_order(rule.direction, compare_ordered(value, before))) return;
        record_violation_with(sink, "monotonicity", rule.column, row_offset + static_cast<uint64_t>(i), [&] {
          return "Rule `" + rule.name + "` " + direction_text(rule.direction) + " but this row is out of order";
        });
      });
}

double gap_step(const OrderedCell& previous, const OrderedCell& value) {
  if (previous.form != value.form || value.form == OrderedForm::Bytes) {
    throw corrupt_data_error("Gap detection compared two different value kinds");
  }
  switch (value.form) {
    case OrderedForm::Signed: {
      // Subtracting before rounding keeps small steps between large values: 2^53 + 1 minus 2^53
      // gives 1, where rounding both to double first would give 0.
      __int128 difference;
      // Ordered values of gap columns are 64-bit, so the difference always fits; rounding both is the fallback.
      if (sub_overflows(value.signed_value, previous.signed_value, &difference)) {
        return static_cast<double>(value.signed_value) - static_cast<double>(previous.signed_value);
      }
      return static_cast<double>(difference);
    }
    case OrderedForm::Unsigned:
      return static_cast<double>(value.unsigned_value) - static_cast<double>(previous.unsigned_value);
    default:
      return value.float_value - previous.float_value;
  }
}

void update_gap_state(GapState& state, const arrow::ArrayView& column, uint64_t row_offset, FindingsSink& sink) {
  const GapDetectionRule& rule = state.rule;
  const double limit = rule.expected_step + rule.tolerance;
  walk_ordered(
      rule.kind, column, state.previous,
      [&](int64_t i) {
        if (rule.nulls == RuleNulls::Reject) {
          record_rejected_null(sink, "gap_detection", rule.column, rule.name, row_offset + static_cast<uint64_t>(i));
        }
      },
      [&](int64_t i, const OrderedCell& before, const OrderedCell& value) {
        // The negated comparison also sends a NaN step out here. With an expected step of 10 and a
        // tolerance of 2, a step of 12 is no gap and 13 is one.
        if (!(gap_step(before, value) > limit)) return;
        if (state.gaps != UINT64_MAX) ++state.gaps;
        if (!state.first_gap_row) state.first_gap_row = row_offset + static_cast<uint64_t>(i);
      });
}

}  // namespace qv
