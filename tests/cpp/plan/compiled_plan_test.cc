#include "plan/compiled_plan.h"

#include <gtest/gtest.h>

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

SchemaRef sample_schema() {
  return test::schema_of({field("id", type_of(TypeId::Int64)), field("name", type_of(TypeId::Utf8)),
                          field("ts", test::timestamp_type(TimeUnit::Millisecond, "UTC")),
                          field("amount", test::decimal_type(10, 3)), field("plain_ts", test::timestamp_type(TimeUnit::Millisecond))});
}

TEST(CompileContract, DraftIsRefusedBeforeAnythingElse) {
  test::expect_contract_error(
      [] {
        (void)test::compile_text(v2_contract(R"("status": "draft", "columns": {"nowhere": {"required": true}})"),
                                 sample_schema());
      },
      ErrorCode::ContractDraft,
      "Draft contracts cannot be executed; review the suggested rules and set `status` to `active`", "$.status");
}

TEST(CompileContract, PresenceAndDeclaredTypes) {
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

  const SchemaRef wide = test::schema_of({field("d", test::decimal_type(10, 2, TypeId::Decimal256))});
  test::expect_contract_error(
      [&] { (void)test::compile_text(v2_contract(R"("columns": {"d": {"type": ["decimal128", 10, 2]}})"), wide); },
      kMismatch, "Column `d` requires `Parameterized(Decimal128 { precision: 10, scale: 2 })`, found `Decimal256(10, 2)`",
      "$.columns.d.type");
}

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

TEST(CompileContract, KernelsComeInSchemaOrder) {
  const SchemaRef schema = sample_schema();
  const CompiledPlan plan = test::compile_text(
      v2_contract(R"("columns": {"name": {"pattern": "^a", "max_length": 9}, "amount": {"min": "1.5"},
                                 "id": {"unique": true, "type": "int64"}}, "max_findings": 7)"),
      schema);
  ASSERT_EQ(plan.column_kernels.size(), 3u);
  const size_t expected_index[] = {0, 1, 3};
  for (size_t i = 0; i < 3; ++i) {
    const ColumnKernel& kernel = plan.column_kernels[i];
    EXPECT_EQ(kernel.index, expected_index[i]);
    EXPECT_EQ(kernel.field.get(), &schema->fields[expected_index[i]]);
    EXPECT_EQ(kernel.kind, value_kind_of(schema->fields[expected_index[i]].type));
  }
  EXPECT_TRUE(plan.column_kernels[0].unique);
  EXPECT_EQ(plan.column_kernels[1].max_length, 9u);
  EXPECT_EQ(plan.column_kernels[2].min, (CompiledBound{DecimalBound{3, 1500}}));
  EXPECT_EQ(plan.max_findings, 7u);
  EXPECT_TRUE(plan.is_v2);
  EXPECT_EQ(plan.schema, schema);
  EXPECT_FALSE(plan.row_count.has_value());
  EXPECT_TRUE(plan.null_ratio.empty() && plan.sum.empty() && plan.row_rules.empty());
}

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
  ASSERT_EQ(plan.column_kernels.size(), 2u);
  EXPECT_EQ(plan.column_kernels[1].index, 1u);
  EXPECT_EQ(plan.column_kernels[1].kind.code, ValueKindCode::Utf8);
}

TEST(CompileContract, RowCountIsCopiedAsRead) {
  const CompiledPlan plan =
      test::compile_text(v2_contract(R"("dataset_rules": {"row_count": {"min": 5, "max": 2}})"), sample_schema());
  ASSERT_TRUE(plan.row_count.has_value());
  EXPECT_EQ(plan.row_count->min, 5u);
  EXPECT_EQ(plan.row_count->max, 2u);
  EXPECT_FALSE(plan.row_count->exact.has_value());
}

TEST(CompileContract, PlanOutlivesTheCallersSchemaHandle) {
  SchemaRef schema = sample_schema();
  CompiledPlan plan = test::compile_text(v1_contract(R"("columns": {"name": {"allowed": ["x"]}})"), schema);
  schema.reset();
  EXPECT_EQ(plan.column_kernels[0].field->name, "name");
}

}  // namespace
}  // namespace qv
