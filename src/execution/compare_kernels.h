// Comparison kernels: one compiled comparison evaluated on every row of a record batch, the one comparison
// semantics shared by relational row rules, the `when` of conditional row rules and of conditional_unique.
//
// Each row gets one CompareOutcome. A row where an operand is null is not compared; its outcome follows the
// null policy (skip: Skipped; fail: Fails; equal: eq holds when both operands are null, ne when exactly one
// is, every ordering fails). Otherwise the operands are compared as written, a literal on the left staying on
// the left (`5 lt price` holds when 5 < price). Values compare within their kind only: integers at their
// width (signed or unsigned), floats by IEEE 754 in the column's own precision (NaN fails all but ne, -0.0
// equals 0.0; a Float32 literal is narrowed to 32 bits first), dates and timestamps by their counts (the time
// zone is not consulted), decimals by their unscaled 128-bit values, texts bytewise by compare_bytes.
//
// The loops run over whole typed buffers 64 rows at a time, reading validity words and values straight from
// the Arrow buffers; kind, operator and operand shape are chosen once per batch, so a row costs no switch
// and no indirect call. Blocks are handed to an OutcomeBlocks as bit masks, one virtual call per 64 rows;
// compare_columns and compare_column_literal turn them back into one consumer call per row, ascending.
//
// Errors: a kind pair no loop handles (Binary, LargeBinary, BinaryView, Nested and NullOnly operands, a
// Decimal128 column against a literal, an ordering on Booleans, a literal of the wrong form) throws
// relational_execution_error before any row is evaluated. The compiler refuses all of them, so a compiled
// plan never meets it. An array whose type is not the operand's compiled kind, a column index outside the
// batch or columns of different lengths are internal faults (std::logic_error). Pure; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "arrow/array_view.h"
#include "base/error.h"
#include "plan/row_rule.h"

namespace qv {

enum class CompareOutcome : uint8_t { Fails = 0, Holds = 1, Skipped = 2 };

//! Receives the outcomes of consecutive blocks of at most 64 rows, in row order: bit k of `holds` (of
//! `skipped`) is set when row base + k holds (is skipped); the other rows of the block fail. The two masks
//! never share a bit, and neither has a bit at or above `count`.
class OutcomeBlocks {
 public:
  virtual void block(int64_t base, int count, uint64_t holds, uint64_t skipped) = 0;

 protected:
  ~OutcomeBlocks() = default;
};

//! Column against column of the same Arrow type; `kind` is the left column's.
void compare_column_blocks(ValueKind kind, const arrow::ArrayView& left, const arrow::ArrayView& right,
                           const CompiledCompare& compare, OutcomeBlocks& out);

//! Column against a literal; `literal_on_left` when the literal was written as the left operand.
void compare_literal_blocks(ValueKind kind, const arrow::ArrayView& column, const CompiledLiteral& literal,
                            bool literal_on_left, const CompiledCompare& compare, OutcomeBlocks& out);

//! The dispatch of a compiled comparison over a batch's columns (schema order): both operands columns, the
//! literal on the left, or the literal on the right. Two literals are an internal fault.
void evaluate_compare_blocks(const CompiledCompare& compare, std::span<const arrow::ArrayView> columns,
                             OutcomeBlocks& out);

//! Adapts a per-row consumer, consume(uint64_t row_index, CompareOutcome), to outcome blocks.
template <class Consumer>
class RowOutcomes final : public OutcomeBlocks {
 public:
  explicit RowOutcomes(Consumer& consume) : consume_(consume) {}
  void block(int64_t base, int count, uint64_t holds, uint64_t skipped) override {
    for (int k = 0; k < count; ++k) {
      const CompareOutcome outcome = (holds >> k) & 1     ? CompareOutcome::Holds
                                     : (skipped >> k) & 1 ? CompareOutcome::Skipped
                                                          : CompareOutcome::Fails;
      consume_(static_cast<uint64_t>(base + k), outcome);
    }
  }

 private:
  Consumer& consume_;
};

//! The comparison of two columns with one consumer call per row, in ascending row order.
template <class Consumer>
void compare_columns(ValueKind kind, const arrow::ArrayView& left, const arrow::ArrayView& right,
                     const CompiledCompare& compare, Consumer&& consume) {
  RowOutcomes<std::remove_reference_t<Consumer>> rows(consume);
  compare_column_blocks(kind, left, right, compare, rows);
}

//! The comparison of a column and a literal with one consumer call per row, in ascending row order.
template <class Consumer>
void compare_column_literal(ValueKind kind, const arrow::ArrayView& column, const CompiledLiteral& literal,
                            bool literal_on_left, const CompiledCompare& compare, Consumer&& consume) {
  RowOutcomes<std::remove_reference_t<Consumer>> rows(consume);
  compare_literal_blocks(kind, column, literal, literal_on_left, compare, rows);
}

//! Byte strings by `op`: eq and ne by length and bytes; the orderings by the common prefix as unsigned bytes,
//! then the shorter first. No collation: "B" < "a", "ab" < "abc".
bool compare_bytes(std::string_view left, std::string_view right, CompareOp op);

//! UnsupportedType "relational execution for {left} and {right}", each "None" for a literal, else
//! "Some(<kind debug text>)".
EngineError relational_execution_error(const CompiledCompare& compare);

}  // namespace qv
