/*
 * Tests a conditional rule's assertion on the batch rows its `when` selects. run_conditional_rule
 * checks the column and its kind and builds the context; dispatch then picks one tests object for
 * the kind, so no row repeats that choice. SelectedRows carries both into evaluate_compare_blocks,
 * which hands back masks of up to 64 rows, and each set bit becomes one check. Failures go to the
 * sink at once, while an unsupported kind leaves its error in the shared context, which stops
 * further checks and is thrown after the comparison returns.
 */
#include "execution/conditional_assertion.h"

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

#include "arrow/binary_array.h"
#include "arrow/display_text.h"
#include "arrow/primitive_array.h"
#include "execution/allowed_texts.h"
#include "execution/cell_values.h"
#include "execution/compare_kernels.h"
#include "execution/internal_fault.h"
#include "execution/kernel_bounds.h"

namespace qv {
namespace {

void record(ConditionalContext& cx, std::string_view key, uint64_t index) {
  record_conditional_failure(cx.sink, key, cx.column, cx.rule, cx.row_offset, index);
}

// The strict min test, then the max test; an absent bound is the extreme of B, which no value passes beyond.
template <class B>
void check_assertion_bounds(B value, const BoundRange<B>& range, ConditionalContext& cx, uint64_t index) {
  // Both bounds are inclusive: with min 10 and max 20, the values 10 and 20 pass, 9 fails `min`
  // and 21 fails `max`.
  if (value < range.lo) record(cx, "min", index);
  if (value > range.hi) record(cx, "max", index);
}

// The value tests of one assertion kind; check(cx, i) tests the non-null cell i.
struct NoTests {
  void check(ConditionalContext&, uint64_t) const {}
};

// Integers, dates and timestamps stored as T and compared as B (int64_t, uint64_t or __int128).
template <class T, class B>
struct BoundTests {
  // Indexed by batch row with no offset added, unlike the validity bits, so it has to point at the
  // array's first row and not at the start of a shared buffer.
  const uint8_t* values;
  BoundRange<B> range;
  void check(ConditionalContext& cx, uint64_t i) const {
    // Widening keeps the sign of T, so B must match it: a uint64_t of 18446744073709551615
    // compared as int64_t would become -1 and fail a minimum of 0.
    check_assertion_bounds(static_cast<B>(load_value<T>(values, static_cast<int64_t>(i))), range, cx, i);
  }
};

// NaN is taken out before the bounds, because it compares false with both of them and would
// otherwise pass without the NaN policy being asked.
template <class T>
struct FloatTests {
  const uint8_t* values;
  BoundRange<T> range;
  // True when NaN is checked and not allowed; otherwise a NaN cell yields no finding.
  bool nan_reported;
  void check(ConditionalContext& cx, uint64_t i) const {
    const T v = load_value<T>(values, static_cast<int64_t>(i));
    if (!std::isnan(v)) return check_assertion_bounds(v, range, cx, i);
    if (nan_reported) record(cx, "nan", i);
  }
};

// The unanchored pattern search (existence only), then the byte-exact allowlist.
void check_assertion_text(std::string_view text, const CompiledRegex* pattern, const AllowedTexts& allowed,
                          ConditionalContext& cx, uint64_t index) {
  // The two tests are independent, so one text can yield a `pattern` and an `allowed` finding, in
  // that order; a null pattern means there is no pattern to test.
  if (pattern != nullptr && !pattern->search(text)) record(cx, "pattern", index);
  if (allowed.present() && !allowed.contains(text)) record(cx, "allowed", index);
}

// Built once per batch. The pattern is borrowed from the kernel, which must outlive the run, and
// the index comes from the blocks of `when`, so the assertion column needs at least as many rows
// as the columns compared there.
template <class Array>
struct TextTests {
  Array array;
  const CompiledRegex* pattern;
  AllowedTexts allowed;
  void check(ConditionalContext& cx, uint64_t i) const {
    check_assertion_text(array.value_unchecked(static_cast<int64_t>(i)), pattern, allowed, cx, i);
  }
};

// Stores the error instead of throwing it, and only when a selected, non-null cell is reached: a
// batch where `when` selects nothing, or only null cells, completes without an error even for
// these kinds.
struct UnsupportedTests {
  void check(ConditionalContext& cx, uint64_t) const {
    cx.error = EngineError::unsupported_type("conditional assertion for " + arrow::display_text(cx.array.type()));
  }
};

// One selected row: nothing after an error; a null cell reaches not_null only; a value its kind's tests.
template <class Tests>
void check_conditional_assertion(ConditionalContext& cx, const Tests& tests, uint64_t index) {
  if (cx.error) return;
  const uint8_t* validity = cx.array.validity();
  // The bitmap covers the whole underlying buffer, so a slice has to add its offset: row 3 of an
  // array with offset 5 reads bit 8.
  if (validity != nullptr && !arrow::get_bit(validity, cx.array.offset() + static_cast<int64_t>(index))) {
    if (cx.kernel.not_null) record(cx, "not_null", index);
    return;
  }
  tests.check(cx, index);
}

// The selected rows of one batch: each row where `when` holds, tested in ascending order until an error.
template <class Tests>
class SelectedRows final : public OutcomeBlocks {
 public:
  SelectedRows(ConditionalContext& cx, const Tests& tests) : cx_(cx), tests_(tests) {}
  // The skipped mask is ignored because a row that was not compared is treated like one where
  // `when` fails: neither is tested.
  void block(int64_t base, int, uint64_t holds, uint64_t) override {
    // Clearing the lowest set bit each time visits only selected rows, in ascending order. With
    // base 64 and holds 0b10100, rows 66 and 68 are tested. Once an error is set, later blocks
    // still arrive but do nothing.
    for (uint64_t rest = holds; rest != 0 && !cx_.error; rest &= rest - 1) {
      check_conditional_assertion(cx_, tests_, static_cast<uint64_t>(base + std::countr_zero(rest)));
    }
  }

 private:
  ConditionalContext& cx_;
  const Tests& tests_;
};

template <class Tests>
void run_selected(ConditionalContext& cx, const Tests& tests, const CompiledCompare& when,
                  std::span<const arrow::ArrayView> columns) {
  SelectedRows<Tests> rows(cx, tests);
  // Both the context and the tests are held by reference, which works because the comparison
  // delivers all its blocks before this call returns.
  evaluate_compare_blocks(when, columns, rows);
}

template <class T, class B>
void run_bounded(ConditionalContext& cx, const CompiledCompare& when, std::span<const arrow::ArrayView> columns) {
  const BoundTests<T, B> tests{arrow::PrimitiveArray<T>(cx.array).values_bytes(),
                               bound_range<B>(cx.kernel.min, cx.kernel.max)};
  run_selected(cx, tests, when, columns);
}

template <class T>
void run_float(ConditionalContext& cx, const CompiledCompare& when, std::span<const arrow::ArrayView> columns) {
  const FloatTests<T> tests{arrow::PrimitiveArray<T>(cx.array).values_bytes(),
                            bound_range<T>(cx.kernel.min, cx.kernel.max),
                            cx.kernel.nan_checked && !cx.kernel.nan_allowed};
  run_selected(cx, tests, when, columns);
}

template <class Array>
void run_text(ConditionalContext& cx, const CompiledCompare& when, std::span<const arrow::ArrayView> columns) {
  const ColumnKernel& k = cx.kernel;
  const TextTests<Array> tests{Array(cx.array), k.pattern ? k.pattern->regex.get() : nullptr,
                               AllowedTexts(k.allowed.get())};
  run_selected(cx, tests, when, columns);
}

// The first template argument is the stored width, the second the type compared in, so kinds with
// the same storage share a case. Each case returns, and the fault after the switch is reached only
// by a code matching none of them.
void dispatch(ConditionalContext& cx, const CompiledCompare& when, std::span<const arrow::ArrayView> columns) {
  switch (cx.kind.code) {
    case ValueKindCode::Boolean: return run_selected(cx, NoTests{}, when, columns);
    case ValueKindCode::I8: return run_bounded<int8_t, int64_t>(cx, when, columns);
    case ValueKindCode::I16: return run_bounded<int16_t, int64_t>(cx, when, columns);
    case ValueKindCode::I32:
    case ValueKindCode::Date32: return run_bounded<int32_t, int64_t>(cx, when, columns);
    case ValueKindCode::I64:
    case ValueKindCode::Date64:
    case ValueKindCode::Timestamp: return run_bounded<int64_t, int64_t>(cx, when, columns);
    case ValueKindCode::U8: return run_bounded<uint8_t, uint64_t>(cx, when, columns);
    case ValueKindCode::U16: return run_bounded<uint16_t, uint64_t>(cx, when, columns);
    case ValueKindCode::U32: return run_bounded<uint32_t, uint64_t>(cx, when, columns);
    case ValueKindCode::U64: return run_bounded<uint64_t, uint64_t>(cx, when, columns);
    case ValueKindCode::F32: return run_float<float>(cx, when, columns);
    case ValueKindCode::F64: return run_float<double>(cx, when, columns);
    case ValueKindCode::Decimal128: return run_bounded<__int128, __int128>(cx, when, columns);
    case ValueKindCode::Utf8: return run_text<arrow::BinaryArray>(cx, when, columns);
    case ValueKindCode::LargeUtf8: return run_text<arrow::LargeBinaryArray>(cx, when, columns);
    case ValueKindCode::Utf8View: return run_text<arrow::BinaryViewArray>(cx, when, columns);
    case ValueKindCode::Binary:
    case ValueKindCode::LargeBinary:
    case ValueKindCode::BinaryView:
    case ValueKindCode::Nested:
    // `when` is still evaluated for these kinds, so an error of the comparison itself is thrown
    // ahead of the unsupported assertion.
    case ValueKindCode::NullOnly: return run_selected(cx, UnsupportedTests{}, when, columns);
  }
  kernel_type_fault();
}

}  // namespace

void record_conditional_failure(FindingsSink& sink, std::string_view key, std::string_view column,
                                std::string_view rule, uint64_t row_offset, uint64_t index) {
  // The message is passed as a callable, so its text need not be built when the sink only counts.
  record_violation_with(sink, "conditional", column, row_offset + index, [&] {
    std::string message = "Conditional rule `";
    message.append(rule).append("` failed `").append(key).append("`");
    return message;
  });
}

void run_conditional_rule(std::string_view rule_name, const ConditionalRowRule& body,
                          std::span<const arrow::ArrayView> columns, uint64_t row_offset, FindingsSink& sink) {
  if (body.index >= columns.size() || body.field == nullptr) throw std::logic_error("row rule column outside the batch");
  const arrow::ArrayView& array = columns[body.index];
  const ValueKind kind = value_kind_of(body.field->type);
  // The value readers reinterpret raw buffers by the compiled kind, so a batch column of another
  // kind would be read at the wrong width or as the wrong type.
  if (!(value_kind_of(array.type()) == kind)) kernel_type_fault();
  // The initialisers follow the field order of ConditionalContext. Apart from the kind and offset,
  // the values refer to the caller's rule, batch and sink, so the context must not outlive this
  // call.
  ConditionalContext cx{std::nullopt, kind, body.assertion, array, body.field->name, rule_name, row_offset, sink};
  dispatch(cx, body.when, columns);
  if (cx.error) throw std::move(*cx.error);
}

}  // namespace qv
