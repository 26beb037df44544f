// Column kernels: every cell of one column in one record batch checked against the column's compiled rules.
//
// run_column_kernel visits the cells in index order. A null cell (validity bitmap present, bit 0) is offered to
// not_null only: it is never tested against another rule nor inserted into the store. A non-null cell is tested
// by its kind: strict bounds (a value equal to a bound passes) in the column's own precision, NaN reaching only
// the NaN policy and never the bounds; for texts the store insert first, then the unanchored pattern search,
// the byte-exact allowlist and the lengths in Unicode scalar values, each failure its own violation. With a
// store (exactly when the column is `unique`) every non-null value goes into it with its absolute row.
//
// Loops run over whole typed buffers, 64 validity bits at a time; without a store a block of valid numbers is
// first scanned for any value out of bounds and only then walked cell by cell. Texts are made for retained
// findings only (the sink's sample-full test comes first). Findings name the kernel's column and the row
// row_offset + index.
//
// Errors: only a store insert (or, for nested columns, encode_cell) can fail; the error is thrown as it comes
// and the remaining cells are not visited, findings already recorded staying in the sink. A memory refusal of a
// finding is latched in the sink, not thrown. An array whose type is not the kernel's kind, or a bound of the
// wrong form, is an internal fault (std::logic_error). Kernels are shared read-only; concurrent calls with
// separate sinks and stores are safe.
#pragma once

#include <cstdint>

#include "arrow/array_view.h"
#include "distinct/store.h"
#include "execution/findings_sink.h"
#include "plan/column_kernel.h"

namespace qv {

//! Checks the cells of `column` (the kernel's column in a batch whose first row is `row_offset`), recording
//! violations in `sink` and inserting non-null values into `store` when it is given (the `unique` rule).
void run_column_kernel(const ColumnKernel& kernel, const arrow::ArrayView& column, uint64_t row_offset,
                       FindingsSink& sink, ExactStore* store);

}  // namespace qv
