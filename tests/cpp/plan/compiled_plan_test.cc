/*
 * Compiles small contracts against Arrow schemas and checks the resulting plan, or the error code,
 * message and JSON path of a refusal. Contract text goes through compile_text with a schema, and
 * the tests then read the plan's column kernels, row count and total bounds, or hand tables of bad
 * contracts to the shared error helpers. Many refused contracts carry more than one fault, so the
 * expected error also pins the order of the compiler's checks. Kernels refer to fields inside the
 * schema, which makes schema positions and field lifetime part of what is tested.
 */
#include "plan/compiled_plan.h"

#include <gtest/gtest.h>

#include <cmath>

#include "plan_test_util.h"

namespace qv {
namespace {

using arrow::TimeUnit;
using arrow::TypeId;
using test::field;
using test::type_of;
using test::v1_contract;
using test::v2_contract;

const auto kMissing = ErrorCode::MissingColumn;
const auto kMismatch = ErrorCode::ContractTypeMismatch;

// Field order matters to the tests below: id is 0, name 1, ts 2, amount 3 and plain_ts 4. The
// scale of 3 on amount decides how its decimal bounds are stored, and ts and plain_ts differ only
// in the timezone, so a timezone mismatch can be told apart from a unit mismatch.
SchemaRef sample_schema() {
  return test::schema_of({field("id", type_of(TypeId::Int64)), field("name", type_of(TypeId::Utf8)),
                          field("ts", test::timestamp_type(TimeUnit::Millisecond, "UTC")),
                          field("amount", test::decimal_type(10, 3)), field("plain_ts", test::timestamp_type(TimeUnit::Millisecond))});
}

// The contract also requires a column that the schema lacks. Getting ContractDraft instead of
// MissingColumn shows that the status is checked before any column is looked up.
TEST(CompileContract, DraftIsRefusedBeforeAnythingElse) {
  test::expect_contract_error(
      [] {
        (void)test::compile_text(v2_contract(R"("status": "draft", "columns": {"nowhere": {"required": true}})"),
                                 sample_schema());
      },
      ErrorCode::ContractDraft,
      "Draft contracts cannot be executed; review the suggested rules and set `status` to `active`", "$.status");
}

// The absent-column wording depends on the contract version: a version one entry with `required`
// says "Required contract column", while the same entry in version two, or a version one entry
// without `required`, says "Contract column". Entries are visited in name order, not in the order
// written, so `b` followed by `a` reports `a`.
TEST(CompileContract, PresenceAndDeclaredTypes) {
  // Each row holds the contract, the error code, the exact message and the path. A name that is
  // not a plain identifier, such as `order id`, is quoted in brackets in the path. Timezones are
  // compared as text, so `Etc/UTC` does not match `UTC`, and a declared timestamp without a
  // timezone does not match a column that has one.
  const test::CompileErrorCase cases[] = {
      {v1_contract(R"("columns": {"x": {"required": true, "not_null": true}})"), kMissing,
       "Required contract column `x` is absent from the Arrow schema", "$.columns.x"},
      {v2_contract(R"("columns": {"x": {"required": true, "not_null": true}})"), kMissing,
       "Contract column `x` is absent from the Arrow schema", "$.columns.x"},
      {v1_contract(R"("columns": {"x": {"unique": true}})"), kMissing,
       "Contract column `x` is absent from the Arrow schema", "$.columns.x"},
      {v2_contract(R"("columns": {"x": {"type": "int64"}})"), kMissing,
       "Contract column `x` is absent from the Arrow schema", "$.columns.x"},
      {v2_contract(R"("columns": {"x": {"max_length": 3}})"), kMissing,
       "Contract column `x` is absent from the Arrow schema", "$.columns.x"},
      {v1_contract(R"("columns": {"b": {"required": true}, "a": {"not_null": true}})"), kMissing,
       "Contract column `a` is absent from the Arrow schema", "$.columns.a"},
      {v2_contract(R"("columns": {"order id": {"required": true}})"), kMissing,
       "Contract column `order id` is absent from the Arrow schema", "$.columns[\"order id\"]"},
      // An absent "a" sorts before a type mismatch on "id".
      {v2_contract(R"("columns": {"id": {"type": "int32"}, "a": {"required": true}})"), kMissing,
       "Contract column `a` is absent from the Arrow schema", "$.columns.a"},
      {v2_contract(R"("columns": {"id": {"type": "int32"}})"), kMismatch,
       "Column `id` requires `Primitive(Int32)`, found `Int64`", "$.columns.id.type"},
      // A type mismatch on a late name comes before a bad bound on an early one.
      {v2_contract(R"("columns": {"amount": {"min": "x"}, "ts": {"type": {"name": "timestamp", "unit": "ms"}}})"),
       kMismatch, "Column `ts` requires `Parameterized(Timestamp { unit: Ms, timezone: None })`, found `Timestamp(ms, \"UTC\")`",
       "$.columns.ts.type"},
      {v2_contract(R"("columns": {"ts": {"type": ["timestamp", "ms", "Etc/UTC"]}})"), kMismatch,
       "Column `ts` requires `Parameterized(Timestamp { unit: Ms, timezone: Some(\"Etc/UTC\") })`, found "
       "`Timestamp(ms, \"UTC\")`",
       "$.columns.ts.type"},
      {v2_contract(R"("columns": {"plain_ts": {"type": ["timestamp", "us"]}})"), kMismatch,
       "Column `plain_ts` requires `Parameterized(Timestamp { unit: Us, timezone: None })`, found `Timestamp(ms)`",
       "$.columns.plain_ts.type"},
      {v2_contract(R"("columns": {"amount": {"type": ["decimal128", 10, 2]}})"), kMismatch,
       "Column `amount` requires `Parameterized(Decimal128 { precision: 10, scale: 2 })`, found `Decimal128(10, 3)`",
       "$.columns.amount.type"},
  };
  test::expect_compile_errors(sample_schema(), cases);

  // Precision and scale agree here, so only the storage width differs. A Decimal256 column must
  // still fail a decimal128 declaration.
  const SchemaRef wide = test::schema_of({field("d", test::decimal_type(10, 2, TypeId::Decimal256))});
  test::expect_contract_error(
      [&] { (void)test::compile_text(v2_contract(R"("columns": {"d": {"type": ["decimal128", 10, 2]}})"), wide); },
      kMismatch, "Column `d` requires `Parameterized(Decimal128 { precision: 10, scale: 2 })`, found `Decimal256(10, 2)`",
      "$.columns.d.type");
}

// An absent column is tolerated when its entry asks for nothing: `{}`, `required: false` and
// `not_null: false` all pass. For columns that exist, `required` and a matching `type` are settled
// while compiling, so they leave no work for a kernel.
TEST(CompileContract, EntriesWithoutRulesAreIgnoredOrMakeNoKernel) {
  const SchemaRef schema = sample_schema();
  for (const std::string& contract :
       {v1_contract(R"("columns": {"x": {}, "y": {"required": false}, "id": {"required": true}, "name": {"not_null": false}})"),
        v2_contract(R"("columns": {"x": {"not_null": false}, "id": {"type": "int64", "required": true},
                                   "ts": {"type": ["timestamp", "ms", "UTC"]}, "plain_ts": {"type": ["timestamp", "ms"]},
                                   "amount": {"type": ["decimal128", 10, 3]}})")}) {
    SCOPED_TRACE(contract);
    EXPECT_TRUE(test::compile_text(contract, schema).column_kernels.empty());
  }
}

// The contract lists name, amount, id, and sorted names would give amount, id, name. The plan must
// instead follow the schema: id, name, amount. Since ts has no rule it gets no kernel, so position
// in column_kernels is not the schema index, and the expected indices jump from 1 to 3.
TEST(CompileContract, KernelsComeInSchemaOrder) {
  const SchemaRef schema = sample_schema();
  const CompiledPlan plan = test::compile_text(
      v2_contract(R"("columns": {"name": {"pattern": "^a", "max_length": 9}, "amount": {"min": "1.5"},
                                 "id": {"unique": true, "type": "int64"}}, "max_findings": 7)"),
      schema);
  // ASSERT ends the test on a wrong size, which keeps the indexing below within bounds.
  ASSERT_EQ(plan.column_kernels.size(), 3u);
  const size_t expected_index[] = {0, 1, 3};
  for (size_t i = 0; i < 3; ++i) {
    const ColumnKernel& kernel = plan.column_kernels[i];
    EXPECT_EQ(kernel.index, expected_index[i]);
    // Addresses are compared, not contents: the kernel must point at the schema's own field rather
    // than at an equal copy.
    EXPECT_EQ(kernel.field.get(), &schema->fields[expected_index[i]]);
    EXPECT_EQ(kernel.kind, value_kind_of(schema->fields[expected_index[i]].type));
  }
  EXPECT_TRUE(plan.column_kernels[0].unique);
  EXPECT_EQ(plan.column_kernels[1].max_length, 9u);
  // Decimal bounds are stored as an integer at the column's scale: 1.5 at scale 3 is 1.5 × 1000 =
  // 1500.
  EXPECT_EQ(plan.column_kernels[2].min, (CompiledBound{DecimalBound{3, 1500}}));
  EXPECT_EQ(plan.max_findings, 7u);
  EXPECT_TRUE(plan.is_v2);
  EXPECT_EQ(plan.schema, schema);
  EXPECT_FALSE(plan.row_count.has_value());
  EXPECT_TRUE(plan.null_ratio.empty() && plan.sum.empty() && plan.row_rules.empty());
}

// Bounds reach the compiler as written: spellings that a short form would have rewritten still type, and
// messages quote the user's own text.
TEST(CompileContract, BoundsAreTypedFromTheTextAsWritten) {
  const SchemaRef schema = test::schema_of({field("dec", test::decimal_type(10, 6)), field("i", type_of(TypeId::Int64)),
                                            field("u", type_of(TypeId::UInt64)), field("f", type_of(TypeId::Float64))});
  // The value 0.000001 needs exactly the six fractional digits that `dec` allows. The sum limit of
  // 10^20 is beyond both 64-bit integer ranges, yet it is legal because totals are held in 128
  // bits.
  const CompiledPlan plan = test::compile_text(
      v2_contract(R"("columns": {"dec": {"min": 0.000001}, "u": {"min": -0}, "f": {"min": -0, "max": 0.000001}},
                     "dataset_rules": {"sum": [{"name": "s", "column": "i", "max": 100000000000000000000},
                                               {"name": "t", "column": "f", "min": -0}]})"),
      schema);
  ASSERT_EQ(plan.column_kernels.size(), 3u);
  // At scale 6, 0.000001 becomes the unscaled integer 1.
  EXPECT_EQ(plan.column_kernels[0].min, (CompiledBound{DecimalBound{6, 1}}));
  // The minus sign alone does not push a bound out of the unsigned range: -0 is accepted as 0.
  EXPECT_EQ(plan.column_kernels[1].min, (CompiledBound{uint64_t{0}}));
  // -0 written as an integer is zero, not the negative float zero.
  EXPECT_FALSE(std::signbit(std::get<double>(plan.column_kernels[2].min->value)));
  EXPECT_EQ(std::get<double>(plan.column_kernels[2].max->value), 1e-6);
  const auto& integer = std::get<IntegerTotalBounds>(plan.sum[0].bounds.value);
  // The product 10^10 × 10^10 does not fit in 64 bits, so one factor is widened before the
  // multiplication.
  EXPECT_TRUE(integer.max == static_cast<__int128>(10000000000) * 10000000000);
  // Negative and positive zero compare equal, so the sign bit has to be tested directly.
  EXPECT_FALSE(std::signbit(*std::get<FloatTotalBounds>(plan.sum[1].bounds.value).min));
  // The 10^20 accepted above as a total is refused as a column bound, because that must fit the
  // Int64 column itself. Likewise 0.0000001 has seven fractional digits against a scale of 6 and
  // is refused rather than rounded.
  const test::CompileErrorCase cases[] = {
      {v2_contract(R"("columns": {"i": {"min": 100000000000000000000}})"), ErrorCode::ContractInvalidBound,
       "Invalid bound `100000000000000000000` at $.columns.i.min: expected an integer in the Int64 domain",
       "$.columns.i.min"},
      {v2_contract(R"("columns": {"dec": {"max": 0.0000001}})"), ErrorCode::ContractInvalidBound,
       "Invalid decimal bound `0.0000001` at $.columns.dec.max: fractional digits exceed the Arrow scale",
       "$.columns.dec.max"},
      {v2_contract(R"("dataset_rules": {"sum": [{"name": "s", "column": "i", "min": 0.000001}]})"),
       ErrorCode::ContractInvalidBound, "`0.000001` is not an integer total bound", "$.dataset_rules.sum[0].min"},
  };
  test::expect_compile_errors(schema, cases);
}

// Leaving out `max_findings` gives the default of 100, and optional rules that were not written
// stay without a value instead of becoming zero.
TEST(CompileContract, VersionOnePlans) {
  const CompiledPlan plan = test::compile_text(v1_contract(R"("columns": {"id": {"not_null": true}})"), sample_schema());
  EXPECT_FALSE(plan.is_v2);
  EXPECT_FALSE(plan.row_count.has_value());
  EXPECT_EQ(plan.max_findings, 100u);
  ASSERT_EQ(plan.column_kernels.size(), 1u);
  EXPECT_FALSE(plan.column_kernels[0].min_length.has_value());
}

TEST(CompileContract, DuplicateFieldNamesEachGetAKernel) {
  const SchemaRef schema = test::schema_of({field("a", type_of(TypeId::Int64)), field("a", type_of(TypeId::Utf8))});
  // The presence and type check looks at the first field only; both fields get a kernel from the same entry.
  const CompiledPlan plan = test::compile_text(v2_contract(R"("columns": {"a": {"type": "int64", "not_null": true}})"), schema);
  // The second kernel has kind Utf8 although the entry declares int64: each kernel takes its kind
  // from its own field, not from the declared type.
  ASSERT_EQ(plan.column_kernels.size(), 2u);
  EXPECT_EQ(plan.column_kernels[1].index, 1u);
  EXPECT_EQ(plan.column_kernels[1].kind.code, ValueKindCode::Utf8);
}

// A minimum of 5 with a maximum of 2 can never be met, but compilation does not compare the two
// limits and the plan carries both unchanged.
TEST(CompileContract, RowCountIsCopiedAsRead) {
  const CompiledPlan plan =
      test::compile_text(v2_contract(R"("dataset_rules": {"row_count": {"min": 5, "max": 2}})"), sample_schema());
  ASSERT_TRUE(plan.row_count.has_value());
  EXPECT_EQ(plan.row_count->min, 5u);
  EXPECT_EQ(plan.row_count->max, 2u);
  EXPECT_FALSE(plan.row_count->exact.has_value());
}

// The caller's handle is dropped before the field is read, so the plan itself must keep the
// schema's fields alive. The field is at schema index 1 but is the first kernel, as no other
// column has a rule.
TEST(CompileContract, PlanOutlivesTheCallersSchemaHandle) {
  SchemaRef schema = sample_schema();
  CompiledPlan plan = test::compile_text(v1_contract(R"("columns": {"name": {"allowed": ["x"]}})"), schema);
  schema.reset();
  EXPECT_EQ(plan.column_kernels[0].field->name, "name");
}

}  // namespace
}  // namespace qv
