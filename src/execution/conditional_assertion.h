// The assertion of a conditional row rule, tested on the rows its `when` selects.
//
// The assertion is a column kernel without length, unique or required rules. On a selected row a null cell
// (validity bitmap present, bit 0) is tested against not_null only; a non-null cell by its kind, with the
// column kernels' value semantics: signed integers, dates and timestamps against signed bounds, unsigned
// integers against unsigned ones, floats in their own precision with NaN reaching only the NaN policy,
// decimals by their unscaled 128-bit values, texts by the unanchored pattern search and then the byte-exact
// allowlist. Booleans have nothing to test beyond not_null. Every failed key is its own "conditional" finding
// at row row_offset + index on the assertion column: "Conditional rule `{rule}` failed `{key}`".
//
// A non-null cell of a kind with no value tests (Binary, LargeBinary, BinaryView, Nested, NullOnly; a Null
// column has no bitmap, so all its cells count as non-null) stores UnsupportedType "conditional assertion for
// {Arrow type}" in the error slot and ends the testing of the rule for the batch; findings recorded before it
// stay. An array that is not of the assertion's kind, or a bound of the wrong form, is an internal fault.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "arrow/array_view.h"
#include "base/error.h"
#include "execution/findings_sink.h"
#include "plan/row_rule.h"

namespace qv {

//! One conditional rule on one batch.
struct ConditionalContext {
  std::optional<EngineError> error;  //!< the error slot; once set, no further row is tested
  ValueKind kind;                    //!< of the assertion column
  const ColumnKernel& kernel;        //!< the assertion
  const arrow::ArrayView& array;     //!< the assertion column in the batch
  std::string_view column;           //!< the assertion column's name
  std::string_view rule;             //!< the rule's name
  uint64_t row_offset;
  FindingsSink& sink;
};

//! Records one failed key: only a count when the sink wants no finding, else the finding.
void record_conditional_failure(FindingsSink& sink, std::string_view key, std::string_view column,
                                std::string_view rule, uint64_t row_offset, uint64_t index);

//! Evaluates `body.when` on the batch and tests the assertion on every row where it holds; throws the
//! comparison's error, else the error the assertion stored.
void run_conditional_rule(std::string_view rule_name, const ConditionalRowRule& body,
                          std::span<const arrow::ArrayView> columns, uint64_t row_offset, FindingsSink& sink);

}  // namespace qv
