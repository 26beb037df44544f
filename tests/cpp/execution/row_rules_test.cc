// Comparison kernels, relational and conditional row rules, and the row selection of a `when`, over
// hand-built batches with rules compiled from contract text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "contract/row_rules.h"
#include "execution/column_arrays.h"
#include "execution/compare_kernels.h"
#include "execution/row_rules.h"
#include "json/reader.h"
#include "plan/row_rule.h"

namespace qv {
namespace {

using arrow::TypeId;
using test::fixed_array;
using test::TestArray;
using O = CompareOutcome;

// A batch of named columns (as a struct root), kept alive with its arrays, with its column views.
struct Batch {
  // Names are written onto the arrays before struct_array takes them over, because the schema is
  // read back from the struct's children. The batch length comes from the first column, so the
  // columns must have equal lengths and there must be a name for each.
  Batch(std::vector<std::string> names, std::vector<std::unique_ptr<TestArray>> columns) {
    const int64_t length = columns.empty() ? 0 : columns[0]->raw.length;
    for (size_t k = 0; k < columns.size(); ++k) columns[k]->name = names[k];
    root = test::struct_array(length, {}, std::move(columns));
    auto shared = std::make_shared<arrow::Schema>();
    shared->fields = root->type.children;
    schema = shared;
    // The batch is imported from the raw form of `root`, so it and its views refer to the arrays
    // that `root` holds.
    batch.emplace(arrow::RecordBatch::import(schema, root->export_raw()));
    for (int64_t k = 0; k < batch->num_columns(); ++k) views.push_back(batch->column(k));
  }
  // Goes through the real JSON reader and compiler, so operand kinds and literals are those a
  // contract would produce. A comparison the compiler refuses cannot be made this way.
  CompiledCompare compare(const std::string& json) const {
    return compile_relational_compare(read_compare_ast(parse_json(json)), schema, "$");
  }
  // Takes a JSON array of rules, which may mix `compare` and `when` rules; the result keeps one
  // compiled rule per entry for run_row_rule.
  std::vector<CompiledRowRule> rules(const std::string& json) const {
    return compile_row_rules(read_row_rules(parse_json(json)), schema);
  }
  // Declared first so that it is destroyed last: members go in reverse order, and the batch and
  // views depend on these arrays.
  std::unique_ptr<TestArray> root;
  std::shared_ptr<const arrow::Schema> schema;
  // Optional because the record batch can be imported only once the constructor body has built the
  // struct and its schema.
  std::optional<arrow::RecordBatch> batch;
  std::vector<arrow::ArrayView> views;
};

// Collects move-only arrays into a vector. A braced vector initializer would have to copy its
// elements, which unique_ptr forbids, so they are pushed one by one in argument order.
template <class... A>
std::vector<std::unique_ptr<TestArray>> arrays(A... a) {
  std::vector<std::unique_ptr<TestArray>> out;
  (out.push_back(std::move(a)), ...);
  return out;
}

// `left` and `right` are complete JSON objects and are pasted in as they are, while `op` and
// `nulls` are bare words that get their quotes here.
std::string compare_json(const std::string& left, const std::string& op, const std::string& right,
                         const std::string& nulls = "skip") {
  return R"({"left": )" + left + R"(, "op": ")" + op + R"(", "right": )" + right + R"(, "nulls": ")" + nulls + R"("})";
}

// The outcomes of `compare` on every row, through the per-row consumer, checking the row order.
std::vector<O> outcomes(const CompiledCompare& compare, const Batch& b) {
  std::vector<O> out;
  auto consume = [&](uint64_t row, O outcome) {
    // The consumer must be called for each row in ascending order, skipped rows included; a gap
    // would make the row number run ahead of the vector's size.
    EXPECT_EQ(row, out.size());
    out.push_back(outcome);
  };
  // get_if returns null when the operand is a literal, and the two pointers pick the kernel. At
  // least one side must be a column, since the last branch dereferences `left` unchecked.
  const auto* left = std::get_if<ColumnOperand>(&compare.left.value);
  const auto* right = std::get_if<ColumnOperand>(&compare.right.value);
  if (left && right) {
    compare_columns(left->kind, b.views[left->index], b.views[right->index], compare, consume);
  } else if (right) {
    // The true flag says that the literal is the left operand. The column is still passed first,
    // so without the flag `0 lt x` would be evaluated as `x lt 0`.
    compare_column_literal(right->kind, b.views[right->index], std::get<CompiledLiteral>(compare.left.value), true,
                           compare, consume);
  } else {
    compare_column_literal(left->kind, b.views[left->index], std::get<CompiledLiteral>(compare.right.value), false,
                           compare, consume);
  }
  return out;
}

TEST(CompareKernels, NullPolicyMatrix) {
  // Rows: both null, left null, right null, both valid and equal.
  const Batch b({"a", "b"}, arrays(fixed_array<int32_t>(TypeId::Int32, {std::nullopt, std::nullopt, 1, 1}),
                                   fixed_array<int32_t>(TypeId::Int32, {std::nullopt, 1, std::nullopt, 1})));
  struct Case {
    const char* nulls;
    const char* op;
    std::vector<O> columns;  // a op b on the four rows
    O literal_null;          // a op literal 1 on row 0 (a null)
  };
  const O S = O::Skipped, F = O::Fails, H = O::Holds;
  // Under `skip`, a null on either side skips the row. Under `fail` it fails even `ne`. Under
  // `equal`, two nulls are equal and a null differs from a value, so `eq` and `ne` give real
  // answers, but ordering operators fail on a null, even `lte` with two nulls.
  const Case cases[] = {
      {"skip", "eq", {S, S, S, H}, S},  {"skip", "ne", {S, S, S, F}, S},  {"skip", "lt", {S, S, S, F}, S},
      {"skip", "gte", {S, S, S, H}, S}, {"fail", "eq", {F, F, F, H}, F},  {"fail", "ne", {F, F, F, F}, F},
      {"fail", "lte", {F, F, F, H}, F}, {"equal", "eq", {H, F, F, H}, F}, {"equal", "ne", {F, H, H, F}, H},
      {"equal", "lt", {F, F, F, F}, F}, {"equal", "lte", {F, F, F, H}, F}, {"equal", "gt", {F, F, F, F}, F},
      {"equal", "gte", {F, F, F, H}, F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nulls) + " " + c.op);
    EXPECT_EQ(outcomes(b.compare(compare_json(R"({"column": "a"})", c.op, R"({"column": "b"})", c.nulls)), b),
              c.columns);
    // A literal is not null, so row 0 acts like a row with one null: under `equal`, `ne` holds and
    // the others fail.
    EXPECT_EQ(outcomes(b.compare(compare_json(R"({"column": "a"})", c.op, R"({"literal": 1})", c.nulls)), b)[0],
              c.literal_null);
    // Moving the literal to the left must not change how a null is treated.
    EXPECT_EQ(outcomes(b.compare(compare_json(R"({"literal": 1})", c.op, R"({"column": "a"})", c.nulls)), b)[0],
              c.literal_null);
  }
}

TEST(CompareKernels, FloatsFollowIeee) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows pair NaN with 1, 1 with NaN, NaN with NaN, -0.0 with 0.0, and 1 with 2.
  const Batch b({"a", "b"}, arrays(fixed_array<double>(TypeId::Float64, {nan, 1.0, nan, -0.0, 1.0}),
                                   fixed_array<double>(TypeId::Float64, {1.0, nan, nan, 0.0, 2.0})));
  const O F = O::Fails, H = O::Holds;
  // A NaN on either side makes `ne` hold and the other five operators fail, even against another
  // NaN. The two zeros are equal although their bits differ, so comparing bit patterns would break
  // row 3.
  const std::pair<const char*, std::vector<O>> cases[] = {
      {"eq", {F, F, F, H, F}}, {"ne", {H, H, H, F, H}},  {"lt", {F, F, F, F, H}},
      {"lte", {F, F, F, H, H}}, {"gt", {F, F, F, F, F}}, {"gte", {F, F, F, H, F}},
  };
  for (const auto& [op, expected] : cases) {
    SCOPED_TRACE(op);
    EXPECT_EQ(outcomes(b.compare(compare_json(R"({"column": "a"})", op, R"({"column": "b"})")), b), expected);
  }
}

TEST(CompareKernels, LiteralsAtTheColumnsKindAndWidth) {
  // The extremes expose a wrong width or sign: the largest uint64 read as signed would be -1 and
  // fail `gt 0`, and -1 read as an unsigned byte would be 255 and fail `lt 0`. The view column
  // mixes a string stored inline (up to 12 bytes) with one kept in a separate buffer.
  const Batch b({"f32", "u64", "i8", "ts", "d32", "s", "v"},
                arrays(fixed_array<float>(TypeId::Float32, {0.1f, 0.2f}),
                       fixed_array<uint64_t>(TypeId::UInt64, {std::numeric_limits<uint64_t>::max(), 0}),
                       fixed_array<int8_t>(TypeId::Int8, {-1, 0}),
                       fixed_array<int64_t>(test::timestamp_type(arrow::TimeUnit::Millisecond), {1500, 999}),
                       fixed_array<int32_t>(TypeId::Date32, {-3, 20000}), test::utf8_array({"ab", "B"}),
                       test::view_array(TypeId::Utf8View, {"a longer text beyond twelve", "z"})));
  struct Case {
    const char* column;
    const char* op;
    const char* literal;
    // Puts the literal first without changing the operator, so the expected outcomes are those of
    // `literal op column`.
    bool literal_on_left;
    std::vector<O> expected;
  };
  const O F = O::Fails, H = O::Holds;
  const Case cases[] = {
      {"f32", "eq", "0.1", false, {H, F}},  // the literal narrowed to the column's 32 bits
      {"u64", "gt", "0", false, {H, F}},
      {"i8", "lt", "0", false, {H, F}},
      {"i8", "lt", "0", true, {F, F}},  // 0 < -1, 0 < 0
      {"ts", "gte", "1000", false, {H, F}},  // ticks of the column's unit
      {"d32", "lt", "0", false, {H, F}},
      {"s", "lt", "\"abc\"", false, {H, H}},  // a prefix sorts first; B (0x42) before a (0x61)
      {"s", "gt", "\"abc\"", true, {H, H}},
      {"v", "lt", "\"a longer text beyond twelve!\"", false, {H, F}},
      {"v", "eq", "\"z\"", false, {F, H}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.op + " " + c.literal);
    const std::string column = std::string(R"({"column": ")") + c.column + "\"}";
    const std::string literal = std::string(R"({"literal": )") + c.literal + "}";
    const CompiledCompare compare = c.literal_on_left ? b.compare(compare_json(literal, c.op, column))
                                                      : b.compare(compare_json(column, c.op, literal));
    EXPECT_EQ(outcomes(compare, b), c.expected);
  }
}

// Calls the byte comparison directly, without arrays. 0x7f against 0x80 is the telling pair: as
// signed chars 0x80 would be -128 and the greater-than would hold. When one string is a prefix of
// the other, the length decides.
TEST(CompareKernels, BytesAreUnsignedWithThePrefixFirst) {
  const struct {
    std::string left, right;
    CompareOp op;
    bool expected;
  } cases[] = {
      {"ab", "abc", CompareOp::Lt, true},     {"abc", "ab", CompareOp::Lt, false}, {"B", "a", CompareOp::Lt, true},
      {"z", "\xC3\xA9", CompareOp::Lt, true}, {"", "", CompareOp::Lte, true},      {"", "", CompareOp::Lt, false},
      {"a", "ab", CompareOp::Ne, true},       {"ab", "ab", CompareOp::Gte, true},  {"\x7f", "\x80", CompareOp::Gt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left + " vs " + c.right);
    EXPECT_EQ(compare_bytes(c.left, c.right, c.op), c.expected);
  }
}

TEST(CompareKernels, EqualityFindsADifferenceAtEveryPositionAndLength) {
  // Equality reads short strings by overlapping words: a single differing byte must be seen wherever it is.
  for (size_t size = 0; size <= 20; ++size) {
    const std::string base(size, 'q');
    EXPECT_TRUE(compare_bytes(base, std::string(size, 'q'), CompareOp::Eq)) << size;
    for (size_t k = 0; k < size; ++k) {
      std::string other = base;
      // 'q' is 0x71, so 0xF1 differs from it in the top bit alone, the smallest possible
      // difference within a byte.
      other[k] = static_cast<char>(0xF1);
      EXPECT_FALSE(compare_bytes(base, other, CompareOp::Eq)) << size << " at " << k;
      // The operands are swapped as well as the operator, so a difference must show from either
      // side.
      EXPECT_TRUE(compare_bytes(other, base, CompareOp::Ne)) << size << " at " << k;
    }
  }
}

TEST(CompareKernels, KindPairsWithoutALoopFailBeforeAnyRow) {
  arrow::DataType decimal_type = test::type_of(TypeId::Decimal128);
  decimal_type.precision = 10;
  decimal_type.scale = 2;
  // The binary column is one cell with offsets 0 and 1 over the byte 'x'. The decimal column also
  // has one row, so a loop that did start would have a row to visit.
  const Batch b({"bin", "dec"}, arrays(TestArray::make(test::type_of(TypeId::Binary), 1, {},
                                                       {test::bytes_of(std::vector<int32_t>{0, 1}), {'x'}}),
                                       fixed_array<__int128>(decimal_type, {5})));
  // The compiler refuses both comparisons, so they are built by hand.
  CompiledCompare binary;
  // The operand carries the column index, its field and its value kind, which is what the kernel
  // is chosen by. Operator and null policy stay at their defaults because they are not reached.
  binary.left.value = ColumnOperand{0, shared_field(b.schema, 0), value_kind_of(b.schema->fields[0].type)};
  binary.right.value = CompiledLiteral{std::string("x")};
  CompiledCompare decimal;
  decimal.left.value = CompiledLiteral{int64_t{5}};
  decimal.right.value = ColumnOperand{1, shared_field(b.schema, 1), value_kind_of(decimal_type)};
  // The text lists left before right and shows a literal as None, so the two cases also prove that
  // the sides are not swapped.
  const std::pair<const CompiledCompare*, std::string> cases[] = {
      {&binary, "relational execution for Some(Binary) and None"},
      {&decimal, "relational execution for None and Some(Decimal128 { precision: 10, scale: 2 })"},
  };
  for (const auto& [compare, text] : cases) {
    std::vector<uint64_t> selected;
    try {
      select_condition_rows(*compare, b.views, selected);
      ADD_FAILURE() << "no error for " << text;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), ErrorCode::UnsupportedType);
      EXPECT_EQ(e.text(), text);
    }
    // No row may be appended before the refusal, since the caller's vector is filled in place.
    EXPECT_TRUE(selected.empty());
  }
}

TEST(SelectConditionRows, AppendsHoldingRowsInOrder) {
  const Batch b({"a"}, arrays(fixed_array<int64_t>(TypeId::Int64, {7, 1, 7, std::nullopt})));
  const CompiledCompare compare = b.compare(compare_json(R"({"column": "a"})", "eq", R"({"literal": 7})"));
  // The 99 already in the vector must survive: rows are appended, so a caller who wants just this
  // selection has to start with an empty vector. Row 3 is null and is not selected.
  std::vector<uint64_t> selected{99};
  select_condition_rows(compare, b.views, selected);
  EXPECT_EQ(selected, (std::vector<uint64_t>{99, 0, 2}));

  // With zero rows the selection ends normally and adds nothing.
  const Batch empty({"a"}, arrays(fixed_array<int64_t>(TypeId::Int64, {})));
  std::vector<uint64_t> none;
  select_condition_rows(empty.compare(compare_json(R"({"column": "a"})", "eq", R"({"literal": 7})")), empty.views,
                        none);
  EXPECT_TRUE(none.empty());
}

TEST(SelectConditionRows, RowsAcrossValidityWordsAndOffsets) {
  // 130 rows, every third null, sliced by one row: exercises the 64-row blocks and the bitmap offset.
  std::vector<std::optional<int32_t>> values;
  // One value more than the 130 rows needed, because the slice below drops the first. Index 0 is a
  // null, so ignoring the offset would shift the nulls as well as the values.
  for (int i = 0; i < 131; ++i) values.push_back(i % 3 == 0 ? std::nullopt : std::optional<int32_t>(i % 5));
  auto array = fixed_array<int32_t>(TypeId::Int32, values);
  // The array is sliced by editing its raw fields, so logical row r reads physical slot r + 1 in
  // both the values and the validity bitmap. 130 rows make two full blocks of 64 and a rest of
  // two.
  array->raw.offset = 1;
  array->raw.length = 130;
  // In the Arrow C data interface -1 means that the null count is unknown, so the bitmap has to be
  // consulted.
  array->raw.null_count = -1;
  const Batch b({"a"}, arrays(std::move(array)));
  std::vector<uint64_t> selected;
  select_condition_rows(b.compare(compare_json(R"({"column": "a"})", "lt", R"({"literal": 2})")), b.views, selected);
  std::vector<uint64_t> expected;
  for (int i = 1; i < 131; ++i) {
    // Indices here are physical, hence the i - 1. Slot 5 is valid with value 0 and becomes row 4;
    // slot 6 has value 1 but is null and is left out.
    if (i % 3 != 0 && i % 5 < 2) expected.push_back(static_cast<uint64_t>(i - 1));
  }
  EXPECT_EQ(selected, expected);
}

FindingsSink sink_with_cap(uint64_t cap) { return FindingsSink(root_account(ResourceLimits{}), cap, 0); }

TEST(RelationalRule, FindingsAtAbsoluteRowsCountedPastTheCap) {
  const Batch b({"price"}, arrays(fixed_array<int64_t>(TypeId::Int64, {9, 6, 7, 5, 4, std::nullopt, 3})));
  const auto rules = b.rules(R"([{"name": "r", "compare": )" +
                             compare_json(R"({"literal": 5})", "lt", R"({"column": "price"})") + "}]");
  FindingsSink sink = sink_with_cap(1);
  // The 1000 is the absolute number of the batch's first row, so the first failure, at row 3 where
  // 5 < 5 is false, is reported as 1003.
  run_row_rule(rules[0], b.views, 1000, sink);
  EXPECT_EQ(sink.violation_count(), 3u);  // rows 3, 4, 6; the null row is skipped
  ASSERT_EQ(sink.findings().size(), 1u);
  const Finding& f = sink.findings()[0];
  EXPECT_EQ(f.rule, "compare");
  // The left operand is a literal, so the finding is filed under the column on the right.
  EXPECT_EQ(f.column, "price");
  EXPECT_EQ(f.row, 1003u);
  EXPECT_EQ(f.message, "Relational rule `r` failed");
}

TEST(RelationalRule, NanFailsLtButNotNe) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Batch b({"a", "b"}, arrays(fixed_array<double>(TypeId::Float64, {1.0, nan}),
                                   fixed_array<double>(TypeId::Float64, {2.0, 2.0})));
  // In row 1, NaN lt 2 is false and gives one violation, while NaN ne 2 is true and gives none.
  // Row 0 holds under both operators.
  for (const auto& [op, count] : {std::pair{"lt", 1u}, std::pair{"ne", 0u}}) {
    const auto rules = b.rules(R"([{"name": "r", "compare": )" +
                               compare_json(R"({"column": "a"})", op, R"({"column": "b"})") + "}]");
    FindingsSink sink = sink_with_cap(10);
    run_row_rule(rules[0], b.views, 0, sink);
    EXPECT_EQ(sink.violation_count(), count) << op;
    if (count == 1) {
      // When both operands are columns, the left one is named.
      EXPECT_EQ(sink.findings()[0].column, "a");
    }
  }
}

std::vector<std::tuple<std::string, uint64_t, std::string>> rows_and_messages(const FindingsSink& sink) {
  std::vector<std::tuple<std::string, uint64_t, std::string>> out;
  for (const Finding& f : sink.findings()) {
    EXPECT_EQ(f.rule, "conditional");
    // The row is dereferenced without a check, so this helper suits sinks whose findings all carry
    // one, as the conditional findings here do.
    out.emplace_back(f.column, *f.row, f.message);
  }
  return out;
}

TEST(ConditionalRule, TestsOnlyTheRowsWhenHolds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // when: k eq 1 (nulls skip). Rows: 0 selected over max; 1 not selected (null x); 2 skipped (null k);
  // 3 selected, x null, no not_null on the second rule; 4 selected NaN.
  const Batch b({"k", "x"}, arrays(fixed_array<int32_t>(TypeId::Int32, {1, 0, std::nullopt, 1, 1}),
                                   fixed_array<double>(TypeId::Float64, {11.0, std::nullopt, std::nullopt,
                                                                         std::nullopt, nan})));
  const std::string when = compare_json(R"({"column": "k"})", "eq", R"({"literal": 1})");
  const auto rules = b.rules(R"([{"name": "r1", "when": )" + when +
                             R"(, "assert": {"column": "x", "not_null": true, "max": 10}},
                              {"name": "r2", "when": )" + when + R"(, "assert": {"column": "x", "min": 0}}])");
  FindingsSink sink = sink_with_cap(10);
  // The rules run one after the other over the whole batch into one sink, so findings are grouped
  // by rule and then ordered by row. Both use 50 as the first row's number.
  run_row_rule(rules[0], b.views, 50, sink);
  run_row_rule(rules[1], b.views, 50, sink);
  using R = std::tuple<std::string, uint64_t, std::string>;
  // Row 4 (54) holds NaN and gives one `nan` finding per rule, not an extra one for the bound. The
  // null at row 3 (53) breaks `r1` through not_null, while `r2` has no such check and lets the
  // null pass its minimum.
  EXPECT_EQ(rows_and_messages(sink), (std::vector<R>{
                                         {"x", 50, "Conditional rule `r1` failed `max`"},
                                         {"x", 53, "Conditional rule `r1` failed `not_null`"},
                                         {"x", 54, "Conditional rule `r1` failed `nan`"},
                                         {"x", 54, "Conditional rule `r2` failed `nan`"},
                                     }));
}

TEST(ConditionalRule, TextKeysAndUnsignedBounds) {
  const Batch b({"s", "u"}, arrays(test::utf8_array({"abc", "zzz", "b"}),
                                   fixed_array<uint64_t>(TypeId::UInt64, {std::numeric_limits<uint64_t>::max(), 0, 5})));
  // None of the strings is empty, so the condition holds on all three rows.
  const std::string when = compare_json(R"({"column": "s"})", "ne", R"({"literal": ""})");
  const auto rules = b.rules(R"([{"name": "t", "when": )" + when +
                             R"(, "assert": {"column": "s", "pattern": "^b", "allowed": ["b", "zzz"]}},
                              {"name": "u", "when": )" + when + R"(, "assert": {"column": "u", "min": 1, "max": 10}}])");
  FindingsSink sink = sink_with_cap(10);
  run_row_rule(rules[0], b.views, 0, sink);
  run_row_rule(rules[1], b.views, 0, sink);
  using R = std::tuple<std::string, uint64_t, std::string>;
  // A failed `pattern` does not stop `allowed`: "abc" breaks both and yields two findings in that
  // order, while "zzz" is in the allowed list and breaks one. The largest uint64 must fail `max`;
  // read as signed it would be -1 and fail `min` instead.
  EXPECT_EQ(rows_and_messages(sink), (std::vector<R>{
                                         {"s", 0, "Conditional rule `t` failed `pattern`"},
                                         {"s", 0, "Conditional rule `t` failed `allowed`"},
                                         {"s", 1, "Conditional rule `t` failed `pattern`"},
                                         {"u", 0, "Conditional rule `u` failed `max`"},
                                         {"u", 1, "Conditional rule `u` failed `min`"},
                                     }));
}

TEST(ConditionalRule, BinaryAssertionFailsOnTheFirstSelectedValue) {
  // Binary x: null, null (not selected), null, "v", null. The first selected non-null cell is row 3.
  auto binary = TestArray::make(test::type_of(TypeId::Binary), 5, {false, false, false, true, false},
                                {test::bytes_of(std::vector<int32_t>{0, 0, 0, 0, 1, 1}), {'v'}});
  // k is 1 except in row 1, so that row's null goes unreported, while rows 0, 2, 3 and 4 are
  // selected.
  const Batch b({"k", "x"}, arrays(fixed_array<int32_t>(TypeId::Int32, {1, 0, 1, 1, 1}), std::move(binary)));
  const auto rules = b.rules(R"([{"name": "rb", "when": )" +
                             compare_json(R"({"column": "k"})", "eq", R"({"literal": 1})") +
                             R"(, "assert": {"column": "x", "not_null": true}}])");
  FindingsSink sink = sink_with_cap(10);
  try {
    run_row_rule(rules[0], b.views, 0, sink);
    FAIL() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), ErrorCode::UnsupportedType);
    EXPECT_EQ(e.text(), "conditional assertion for Binary");
  }
  using R = std::tuple<std::string, uint64_t, std::string>;
  // The nulls in rows 0 and 2 were reported before the error and stay in the sink. The error at
  // row 3 ends the walk, so the selected null in row 4 adds no finding.
  EXPECT_EQ(rows_and_messages(sink), (std::vector<R>{{"x", 0, "Conditional rule `rb` failed `not_null`"},
                                                     {"x", 2, "Conditional rule `rb` failed `not_null`"}}));
}

}  // namespace
}  // namespace qv
