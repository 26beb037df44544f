// Row rules over one record batch, and the row selection of a `when` comparison.
//
// run_row_rule evaluates one compiled row rule on every row of a batch. A relational rule records a "compare"
// finding, "Relational rule `{name}` failed", on every row where its comparison fails (a skipped row is no
// failure); the finding names the left operand's column, or the right one's when the left is a literal. A
// conditional rule hands every row on which its `when` holds to the assertion (conditional_assertion.h);
// rows where `when` fails or is skipped are never tested. Rows are absolute: row_offset + index in the batch.
//
// Every failing row is counted in the sink, also once the sample is full (then no text is built); nothing
// stops the loop. A refused finding reservation is latched in the sink for the batch loop to raise after the
// rule. select_condition_rows appends the batch indices (0-based, ascending) of the rows on which a
// comparison holds, never clearing `selected`.
//
// Errors are thrown: relational_execution_error for a comparison no kernel handles (before any row), or the
// assertion's error after the rows tested before it, whose findings stay in the sink. Single-threaded per
// call; the compiled rule is shared read-only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "arrow/array_view.h"
#include "execution/findings_sink.h"
#include "plan/row_rule.h"

namespace qv {

//! Runs `rule` on the batch whose columns (schema order) are `columns` and whose first row is `row_offset`.
void run_row_rule(const CompiledRowRule& rule, std::span<const arrow::ArrayView> columns, uint64_t row_offset,
                  FindingsSink& sink);

//! Appends to `selected` the indices of the batch rows on which `compare` holds, ascending.
void select_condition_rows(const CompiledCompare& compare, std::span<const arrow::ArrayView> columns,
                           std::vector<uint64_t>& selected);

}  // namespace qv
