/*
 * Checks the readers for operands, comparisons and row rules, whose values nest: a rule may hold
 * comparisons, and a comparison holds two operands. Accepted inputs are compared with values built
 * by the `column` and `literal` helpers or field by field. Refused inputs are compared by exact
 * message, which for operands is one fixed text and for the outer levels names the field or type
 * at issue.
 */
#include "contract/row_rules.h"

#include <gtest/gtest.h>

#include "contract/reader_test_util.h"

namespace qv {
namespace {

using test::ErrorCase;
using test::expect_reader_errors;
using test::json;

OperandAst column(std::string name) { return {ColumnOperandAst{std::move(name)}}; }
// Parses the expected value with the same parser as the input, so a string needs its own quotes
// inside the text: literal(R"("a")") is the string a.
OperandAst literal(const char* text) { return {LiteralOperandAst{json(text)}}; }

// An array of one element could be either form, and the column form wins whenever it fits: ["a"]
// is column a, while [5] and [["a"]] cannot name a column and become literals. A string literal
// therefore has to be spelled {"literal": "a"}.
TEST(Operand, ColumnFormsThenLiteralForms) {
  struct Case {
    const char* input;
    OperandAst expected;
  };
  const Case cases[] = {
      {R"({"column": "a"})", column("a")},
      {R"(["a"])", column("a")},
      {R"({"literal": null})", literal("null")},
      {R"({"literal": "a"})", literal(R"("a")")},
      {R"({"literal": {"x": [1, true]}})", literal(R"({"x": [1, true]})")},
      {R"([5])", literal("5")},
      {R"([["a"]])", literal(R"(["a"])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_operand_ast(json(c.input)), c.expected);
  }
  // Once neither form fits, the reason each one failed is dropped and a single message remains.
  // Bare values are not operands, and a map may not mix the two keys or add another.
  for (const char* input : {R"("a")", "5", "null", "true", "{}", "[]", R"(["a", "b"])", R"({"column": "a", "literal": 1})",
                            R"({"column": 5})", R"({"column": "a", "x": 1})"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(test::reader_error(read_operand_ast, input), "data did not match any variant of untagged enum OperandAst");
  }
}

// A literal must give back the digits it was written with. The list holds values that a 64-bit
// integer or a double would alter or overflow, such as 2^64 and 1e400, and spellings that a
// conversion would normalize, such as 1.50 and -0.
TEST(Operand, LiteralsKeepTheirExactNumbers) {
  for (const char* text : {"0.1", "18446744073709551616", "1267650600228229401496703205376",
                           "123456789012345678901234567890123456789012345", "-0", "1.50", "1e400"}) {
    SCOPED_TRACE(text);
    OperandAst operand = read_operand_ast(json(std::string(R"({"literal": )") + text + "}"));
    EXPECT_EQ(std::get<LiteralOperandAst>(operand.value).literal.number_text(), text);
  }
}

TEST(Compare, ObjectAndArrayForms) {
  // Object members may come in any order, and an omitted `nulls` reads as Skip.
  CompareAst c = read_compare_ast(json(R"({"right": {"literal": 1}, "op": "lt", "left": {"column": "a"}})"));
  EXPECT_EQ(c, (CompareAst{column("a"), CompareOp::Lt, literal("1"), CompareNulls::Skip}));
  c = read_compare_ast(json(R"({"left": ["a"], "op": {"lte": null}, "right": ["b"], "nulls": {"equal": null}})"));
  EXPECT_EQ(c, (CompareAst{column("a"), CompareOp::Lte, column("b"), CompareNulls::Equal}));
  // Array order is left, op, right, nulls, and the fourth may be left off. [0] is a literal
  // because 0 cannot be a column name.
  c = read_compare_ast(json(R"([["a"], "ne", [0]])"));
  EXPECT_EQ(c, (CompareAst{column("a"), CompareOp::Ne, literal("0"), CompareNulls::Skip}));
  c = read_compare_ast(json(R"([["a"], "gte", [0], "fail"])"));
  EXPECT_EQ(c.nulls, CompareNulls::Fail);
}

TEST(Compare, Refusals) {
  // Key order decides between two errors: `column` sorts before `left` and is reported as unknown,
  // but `when` sorts after it, so the bad operand is reported instead. The length message counts
  // all 4 elements although 3 are enough.
  const ErrorCase cases[] = {
      {R"({"left": ["a"], "op": "eq", "right": ["b"], "nulls": null})", "invalid type: null, expected string or map"},
      {R"({"left": ["a"], "op": "EQ", "right": ["b"]})",
       "unknown variant `EQ`, expected one of `eq`, `ne`, `lt`, `lte`, `gt`, `gte`"},
      {R"({"left": ["a"], "op": {"lt": 1}, "right": ["b"]})", "invalid type: number, expected unit"},
      {R"({"left": ["a"], "op": {"lt": null, "gt": null}, "right": ["b"]})",
       "invalid value: map, expected map with a single key"},
      {R"({"left": ["a"], "op": "eq", "right": ["b"], "nulls": "Skip"})",
       "unknown variant `Skip`, expected one of `skip`, `fail`, `equal`"},
      {R"({"right": ["b"]})", "missing field `left`"},
      {R"({"left": ["a"], "right": ["b"]})", "missing field `op`"},
      {R"({"left": ["a"], "op": "eq"})", "missing field `right`"},
      {R"({"column": "a", "left": "bad"})", "unknown field `column`, expected one of `left`, `op`, `right`, `nulls`"},
      {R"({"when": 1, "left": "bad"})", "data did not match any variant of untagged enum OperandAst"},
      {R"([["a"], "eq"])", "invalid length 2, expected struct CompareAst with 4 elements"},
      {R"([])", "invalid length 0, expected struct CompareAst with 4 elements"},
      {R"([["a"], "eq", ["b"], "skip", 1])", "invalid length 5, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct CompareAst"},
      {R"("a")", "invalid type: string \"a\", expected struct CompareAst"},
  };
  expect_reader_errors(read_compare_ast, cases);
}

TEST(RowRules, RulesAndAssertions) {
  EXPECT_TRUE(read_row_rules(json("[]")).empty());
  std::vector<RowRuleAst> rules = read_row_rules(json(R"([
    {"name": "r1", "compare": {"left": ["a"], "op": "lt", "right": ["b"]}},
    {"name": "", "when": {"left": ["a"], "op": "eq", "right": [1]},
     "assert": {"column": "b", "min": 0.000001, "pattern": null, "allowed": ["b", "a", "b"], "nan": "reject"}},
    {"name": "r3", "assert": {"column": "c", "allowed": []}}
  ])"));
  ASSERT_EQ(rules.size(), 3u);
  // The three parts of a rule are independent optionals; this one has only `compare`.
  EXPECT_TRUE(rules[0].compare && !rules[0].when && !rules[0].assertion);
  EXPECT_EQ(rules[1].name, "");  // empty names are judged by the version 2 reader
  ASSERT_TRUE(rules[1].assertion.has_value());
  const AssertionAst& a = *rules[1].assertion;
  EXPECT_EQ(a.column, "b");
  EXPECT_FALSE(a.not_null);
  // The bound keeps its source text, so a small number is not rewritten in exponent form.
  EXPECT_EQ(a.min, (BoundAst{BoundAst::Kind::Number, "0.000001"}));
  // An explicit null pattern reads the same as an absent one.
  EXPECT_FALSE(a.pattern.has_value());
  // `allowed` is a set: b, a, b collapses to two entries.
  EXPECT_EQ(a.allowed, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(a.nan, NanPolicy::Reject);
  // An empty list is still a list, so the optional is engaged and must not be confused with an
  // absent `allowed`.
  ASSERT_TRUE(rules[2].assertion->allowed.has_value());
  EXPECT_TRUE(rules[2].assertion->allowed->empty());
}

TEST(RowRules, Refusals) {
  // `compare` is read before `name`, so its missing `op` hides the numeric name. The last row
  // shows that a rule with nothing but a name is accepted: the error comes from the second rule.
  // Unlike `pattern`, `not_null` may not be null.
  const ErrorCase cases[] = {
      {R"({})", "invalid type: map, expected a sequence"},
      {R"([{}])", "missing field `name`"},
      {R"([{"name": 7}])", "invalid type: number, expected a string"},
      {R"([{"name": 7, "compare": {"left": ["a"], "right": ["b"]}}])", "missing field `op`"},
      {R"([{"name": "r", "assert": {"column": "c", "not_null": null}}])", "invalid type: null, expected a boolean"},
      {R"([{"name": "r", "assert": {"min": 1}}])", "missing field `column`"},
      {R"([{"name": "r", "assert": {"column": "c", "allowed": "a"}}])", "invalid type: string \"a\", expected a sequence"},
      {R"([{"name": "r", "assert": {"column": "c", "max": [1]}}])",
       "data did not match any variant of untagged enum BoundAst"},
      {R"([{"name": "r", "assert": {"column": "c", "pattern": 1}}])", "invalid type: number, expected a string"},
      {R"([{"name": "ok"}, {"name": 1}])", "invalid type: number, expected a string"},
  };
  expect_reader_errors(read_row_rules, cases);
}

}  // namespace
}  // namespace qv
