/*
 * Checks how row rules from a contract are turned into compiled comparisons and conditional
 * assertions, and which error a faulty rule gives. Small string helpers build the JSON from
 * operand to comparison to rule list, and compile_text runs it against one fixed schema. The
 * refusal tests compare code, message and path exactly, so they also fix the order in which checks
 * run. The other tests look inside the compiled plan, where columns appear as positions in that
 * schema.
 */
#include "plan/row_rule.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace qv {
namespace {

using arrow::TimeUnit;
using arrow::TypeId;
using test::field;
using test::type_of;

// Positions matter: the tests below expect i32 at 0, d2 at 7 and amount at 11, so new fields
// belong at the end. The pairs bin and bin2, d and d2, and ts and ts2 allow comparisons between
// two columns; ts and ts2 differ in their timezone alone.
SchemaRef row_schema() {
  return test::schema_of({field("i32", type_of(TypeId::Int32)), field("i64", type_of(TypeId::Int64)),
                          field("flag", type_of(TypeId::Boolean)), field("bin", type_of(TypeId::Binary)),
                          field("bin2", type_of(TypeId::Binary)), field("s", type_of(TypeId::Utf8)),
                          field("d", test::decimal_type(5, 2)), field("d2", test::decimal_type(5, 2)),
                          field("ts", test::timestamp_type(TimeUnit::Millisecond, "UTC")),
                          field("ts2", test::timestamp_type(TimeUnit::Millisecond)),
                          field("f16", type_of(TypeId::Float16)), field("amount", type_of(TypeId::Int64))});
}

std::string col(const std::string& name) { return R"({"column": ")" + name + R"("})"; }
// Takes JSON, not plain text, so a string literal must bring its own quotes, as in lit("\"x\"").
std::string lit(const std::string& json) { return R"({"literal": )" + json + "}"; }
// Operands go in as finished JSON objects: cmp(col("i32"), "eq", lit("1")) gives {"left":
// {"column": "i32"}, "op": "eq", "right": {"literal": 1}}.
std::string cmp(const std::string& left, const std::string& op, const std::string& right) {
  return R"({"left": )" + left + R"(, "op": ")" + op + R"(", "right": )" + right + "}";
}
// Several rules are passed as one string with commas between them; their place in it is the index
// in error paths.
std::string rules(const std::string& items) { return test::v2_contract(R"("row_rules": [)" + items + "]"); }
std::string relational(const std::string& compare, const std::string& name = "r") {
  return R"({"name": ")" + name + R"(", "compare": )" + compare + "}";
}

TEST(RowRuleCompile, RefusedComparisons) {
  const auto json = ErrorCode::ContractInvalidJson;
  const auto missing = ErrorCode::MissingColumn;
  const auto mismatch = ErrorCode::ContractTypeMismatch;
  // Path of the comparison in the first rule. Cases add the operand or op that is blamed; faults
  // of the comparison as a whole use it unchanged.
  const std::string c = "$.row_rules[0].compare";
  // With both columns absent the left one is reported. Column types must match exactly: Int32 is
  // not widened to Int64, and a timezone on one side is enough to refuse. Binary and Float16 are
  // refused even against the same type, with the path inside the message. A literal that does not
  // fit is blamed on its own side, and so is any literal against a decimal column. For Boolean the
  // operands pass and the operator is at fault, so the path ends in .op.
  const test::CompileErrorCase cases[] = {
      {rules(relational(cmp(lit("1"), "eq", lit("2")))), json, "At least one relational operand must name an Arrow column", c},
      {rules(relational(cmp(col("x"), "eq", col("y")))), missing, "Relational column `x` is absent", c + ".left.column"},
      {rules(relational(cmp(col("i32"), "eq", col("y")))), missing, "Relational column `y` is absent", c + ".right.column"},
      {rules(relational(cmp(lit("1"), "eq", col("y")))), missing, "Relational column `y` is absent", c + ".right.column"},
      {rules(relational(cmp(col("i32"), "eq", col("i64")))), mismatch,
       "Relational operands have incompatible types `Int32` and `Int64`", c},
      {rules(relational(cmp(col("ts"), "eq", col("ts2")))), mismatch,
       "Relational operands have incompatible types `Timestamp(ms, \"UTC\")` and `Timestamp(ms)`", c},
      {rules(relational(cmp(col("bin"), "eq", col("bin2")))), mismatch,
       "Arrow type cannot be used in a relational rule at `$.row_rules[0].compare`", c},
      {rules(relational(cmp(col("f16"), "eq", col("f16")))), mismatch,
       "Arrow type cannot be used in a relational rule at `$.row_rules[0].compare`", c},
      {rules(relational(cmp(col("bin"), "eq", lit("\"x\"")))), mismatch,
       "Literal is not representable as Arrow type `Binary`", c + ".right.literal"},
      {rules(relational(cmp(col("d"), "lt", lit("1")))), mismatch,
       "Literal is not representable as Arrow type `Decimal128(5, 2)`", c + ".right.literal"},
      {rules(relational(cmp(lit("\"x\""), "lt", col("i32")))), mismatch,
       "Literal is not representable as Arrow type `Int32`", c + ".left.literal"},
      {rules(relational(cmp(col("flag"), "lt", lit("true")))), mismatch,
       "Boolean relational rules support only `eq` and `ne`", c + ".op"},
      {rules(relational(cmp(col("flag"), "gte", col("flag")))), mismatch,
       "Boolean relational rules support only `eq` and `ne`", c + ".op"},
      // The first faulty rule is the one reported.
      {rules(relational(cmp(col("i32"), "eq", lit("1"))) + "," + relational(cmp(col("x"), "eq", lit("1")), "b") + "," +
             relational(cmp(col("y"), "eq", lit("1")), "c")),
       missing, "Relational column `x` is absent", "$.row_rules[1].compare.left.column"},
  };
  test::expect_compile_errors(row_schema(), cases);
}

TEST(RowRuleCompile, ConditionalRules) {
  auto conditional = [](const std::string& when, const std::string& assertion) {
    return rules(R"({"name": "c", "when": )" + when + R"(, "assert": )" + assertion + "}");
  };
  // Names an absent column, so each case that uses it has a faulty condition. Where the assertion
  // is faulty too, the reported error shows which part is checked first.
  const std::string bad_when = cmp(col("nowhere"), "eq", lit("1"));
  // The assertion's column is looked up first, then its bounds and pattern are compiled, and the
  // condition comes last. Only the fourth case has a sound assertion, so only there does the error
  // about `nowhere` appear.
  const test::CompileErrorCase cases[] = {
      {conditional(bad_when, R"({"column": "zz", "not_null": true})"), ErrorCode::MissingColumn,
       "Conditional assertion column `zz` is absent", "$.row_rules[0].assert.column"},
      // The assertion is compiled first and reports under $.columns.
      {conditional(bad_when, R"({"column": "amount", "min": "x"})"), ErrorCode::ContractInvalidBound,
       "Invalid bound `x` at $.columns.amount.min: expected an integer in the Int64 domain", "$.columns.amount.min"},
      {conditional(bad_when, R"({"column": "s", "pattern": "("})"), ErrorCode::ContractInvalidBound,
       "Invalid regular expression for column `s`: missing ): (", "$.columns.s.pattern"},
      {conditional(bad_when, R"({"column": "amount", "min": 1})"), ErrorCode::MissingColumn,
       "Relational column `nowhere` is absent", "$.row_rules[0].when.left.column"},
  };
  test::expect_compile_errors(row_schema(), cases);

  // Kept in a variable because the address of one of its fields is compared below; a second call
  // to row_schema() would build other fields.
  const SchemaRef schema = row_schema();
  const CompiledPlan plan = test::compile_text(
      conditional(cmp(col("flag"), "eq", lit("true")), R"({"column": "amount", "min": 1, "not_null": true})"), schema);
  ASSERT_EQ(plan.row_rules.size(), 1u);
  EXPECT_EQ(plan.row_rules[0].name, "c");
  // std::get throws if the rule was compiled as the other kind, which fails the test.
  const auto& body = std::get<ConditionalRowRule>(plan.row_rules[0].body);
  EXPECT_EQ(body.index, 11u);
  // The compiled rule must point at the field inside the caller's schema, not at an equal copy.
  EXPECT_EQ(body.field.get(), &schema->fields[11]);
  // The assertion's bound is typed by the column, here Int64, so it is held as int64_t.
  EXPECT_EQ(body.assertion.min, (CompiledBound{int64_t{1}}));
  EXPECT_TRUE(body.assertion.not_null);
  EXPECT_FALSE(body.assertion.required || body.assertion.unique);
  EXPECT_FALSE(body.assertion.min_length.has_value());
  EXPECT_EQ(std::get<CompiledLiteral>(body.when.right.value), CompiledLiteral{true});
}

TEST(RowRuleCompile, GuardsAgainstHalfConditionalRules) {
  // Built by hand and given straight to compile_row_rules, so the check is reached without going
  // through the JSON parser. With just an assertion set, the missing half is `when`.
  RowRuleAst rule;
  rule.name = "c";
  rule.assertion = AssertionAst{};
  rule.assertion->column = "amount";
  test::expect_contract_error([&] { (void)compile_row_rules({rule}, row_schema()); }, ErrorCode::ContractInvalidJson,
                              "Conditional row rule is missing `when`", "$.row_rules[0]");
  // The same rule is now turned round: it has a condition and no assertion. Both errors point at
  // the rule itself, as the missing member has no path of its own.
  rule.when = CompareAst{};
  rule.assertion.reset();
  test::expect_contract_error([&] { (void)compile_row_rules({rule}, row_schema()); }, ErrorCode::ContractInvalidJson,
                              "Conditional row rule is missing `assert`", "$.row_rules[0]");
}

TEST(RowRuleCompile, OperandsKeepTheirWrittenOrder) {
  const SchemaRef schema = row_schema();
  // Five rules in one contract, each with a different mix of operands. Two decimal columns can be
  // compared although a decimal column and a literal cannot, and `ne` is accepted for Boolean.
  const CompiledPlan plan = test::compile_text(
      rules(relational(cmp(lit("5"), "gt", col("i32")), "a") + "," +
            relational(cmp(col("s"), "gte", lit("\"abc\"")), "b") + "," + relational(cmp(col("d"), "ne", col("d2")), "c") +
            "," + relational(cmp(col("flag"), "ne", lit("false")), "e") + "," +
            // `when` beside `compare` is not looked at, even when it is faulty.
            R"({"name": "w", "compare": )" + cmp(col("ts"), "eq", col("ts")) + R"(, "when": )" +
            cmp(col("nowhere"), "eq", lit("1")) + "}"),
      schema);
  ASSERT_EQ(plan.row_rules.size(), 5u);
  const CompiledCompare& first = std::get<RelationalRowRule>(plan.row_rules[0].body).compare;
  // The literal stays on the left and the operator stays Gt: 5 > i32 is not rewritten as i32 < 5.
  // Code that evaluates a comparison must therefore accept a literal on either side.
  EXPECT_EQ(std::get<CompiledLiteral>(first.left.value), CompiledLiteral{int64_t{5}});
  EXPECT_EQ(std::get<ColumnOperand>(first.right.value).index, 0u);
  EXPECT_EQ(first.op, CompareOp::Gt);
  // The contract says nothing about nulls, so this is the default.
  EXPECT_EQ(first.nulls, CompareNulls::Skip);
  const CompiledCompare& text = std::get<RelationalRowRule>(plan.row_rules[1].body).compare;
  EXPECT_EQ(std::get<CompiledLiteral>(text.right.value), CompiledLiteral{std::string("abc")});
  EXPECT_EQ(std::get<ColumnOperand>(text.left.value).kind.code, ValueKindCode::Utf8);
  const CompiledCompare& decimals = std::get<RelationalRowRule>(plan.row_rules[2].body).compare;
  // d2 is the eighth field, so its index counted from zero is 7.
  EXPECT_EQ(std::get<ColumnOperand>(decimals.right.value).index, 7u);
  // The last rule compiled and kept its place, although its unused `when` names an absent column.
  EXPECT_EQ(plan.row_rules[4].name, "w");
}

}  // namespace
}  // namespace qv
