/*
 * Checks the readers that turn a JSON object of column names into a map of rules, in a version 1
 * and a version 2 form. Successful reads are compared member by member, and refusals are compared
 * by their exact message. Several cases hold two faults at once, because the order in which
 * members and columns are visited decides which one is reported.
 */
#include "contract/column_rules.h"

#include <gtest/gtest.h>

#include "contract/reader_test_util.h"

namespace qv {
namespace {

using test::ErrorCase;
using test::expect_reader_errors;
using test::json;

// Column b leaves its members out and column a sets the optional ones to null; both must give the
// same result. The three boolean members are not set to null here, since null is refused for them.
TEST(ColumnRules, DefaultsAndNullMembers) {
  ColumnRulesV2 rules = read_column_rules_v2(json(R"({
    "b": {},
    "a": {"min": null, "max": null, "nan": null, "pattern": null, "allowed": null, "min_length": null,
          "max_length": null, "type": null}
  })"));
  // A fatal check, because the next line dereferences begin(), which is not allowed on an empty
  // map.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules.begin()->first, "a");  // byte order of the names
  for (const auto& [name, rule] : rules) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(rule.required || rule.not_null || rule.unique);
    EXPECT_FALSE(rule.type || rule.min || rule.max || rule.nan || rule.pattern || rule.allowed || rule.min_length ||
                 rule.max_length);
  }
  EXPECT_TRUE(read_column_rules_v1(json("{}")).empty());
}

TEST(ColumnRules, EveryMemberRead) {
  ColumnRulesV2 rules = read_column_rules_v2(json(R"({"x": {
    "required": true, "not_null": true, "unique": true, "type": "int64", "min": 1.50, "max": "z", "nan": "allow",
    "pattern": "[", "allowed": ["b", "a", "b", "B"], "min_length": 0, "max_length": 18446744073709551615}})"));
  const RuleAstV2& r = rules.at("x");
  EXPECT_TRUE(r.required && r.not_null && r.unique);
  EXPECT_EQ(r.type, TypeAst{PrimitiveTypeAst::Int64});
  EXPECT_EQ(r.min, (BoundAst{BoundAst::Kind::Number, "1.50"}));
  EXPECT_EQ(r.max, (BoundAst{BoundAst::Kind::Text, "z"}));
  EXPECT_EQ(r.nan, NanPolicy::Allow);
  EXPECT_EQ(r.pattern, "[");  // patterns are compiled by the plan compiler, not here
  // The four input entries shrink to three: the second b is dropped, while B and b stay apart
  // because the comparison is case-sensitive.
  EXPECT_EQ(r.allowed, (std::set<std::string>{"B", "a", "b"}));
  EXPECT_EQ(r.min_length, 0u);
  // The largest uint64 is still accepted; the next number up is one of the refusals below.
  EXPECT_EQ(r.max_length, UINT64_MAX);

  // Copied by value on purpose, since the map is a temporary that is gone after this statement and
  // a reference into it would dangle.
  RuleAst v1 = read_column_rules_v1(json(R"({"x": {"allowed": []}})")).at("x");
  ASSERT_TRUE(v1.allowed.has_value());  // an empty array is a present, empty set
  EXPECT_TRUE(v1.allowed->empty());
}

TEST(ColumnRules, Refusals) {
  // Lengths are judged by spelling as well as value: 5.0 and 5e0 are whole numbers, yet both are
  // refused. For two faults in one column, allowed sorts before unique, so the message asks for a
  // sequence and not a boolean. Column names sort by byte, so B comes before a and its fault wins,
  // whereas b comes after a and loses.
  const ErrorCase cases[] = {
      {R"({"x": {"required": null}})", "invalid type: null, expected a boolean"},
      {R"({"x": {"not_null": 1}})", "invalid type: number, expected a boolean"},
      {R"({"x": {"unique": "true"}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"x": {"min": true}})", "data did not match any variant of untagged enum BoundAst"},
      {R"({"x": {"nan": "Reject"}})", "unknown variant `Reject`, expected `reject` or `allow`"},
      {R"({"x": {"pattern": 1}})", "invalid type: number, expected a string"},
      {R"({"x": {"allowed": "a"}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"x": {"allowed": ["a", 1]}})", "invalid type: number, expected a string"},
      {R"({"x": {"min_length": 18446744073709551616}})", "invalid number"},
      {R"({"x": {"min_length": 5.0}})", "invalid number"},
      {R"({"x": {"max_length": 5e0}})", "invalid number"},
      {R"({"x": {"max_length": -1}})", "invalid number"},
      {R"({"x": {"min_length": "5"}})", "invalid type: string \"5\", expected u64"},
      // The first faulty member by name order, then the first faulty column by name order.
      {R"({"x": {"unique": "yes", "allowed": 5}})", "invalid type: number, expected a sequence"},
      {R"({"b": {"required": 1}, "a": {"pattern": 2}})", "invalid type: number, expected a string"},
      {R"({"B": {"required": 1}, "a": {"pattern": 2}})", "invalid type: number, expected a boolean"},
      {R"({"x": {"required": 1, "required": true}})", "<no error>"},  // only the last of a repeated name is read
  };
  expect_reader_errors(read_column_rules_v2, cases);
  expect_reader_errors(read_column_rules_v1, {{R"({"x": {"not_null": null}})", "invalid type: null, expected a boolean"}});
}

// A value that is not a record is refused with the name of the struct, so the two versions give
// different texts. The 11 elements of version 2 match the members set in EveryMemberRead.
TEST(ColumnRules, RecordTextsOfBothVersions) {
  EXPECT_EQ(test::reader_error(read_rule_ast, "5"), "invalid type: number, expected struct RuleAst");
  EXPECT_EQ(test::reader_error(read_rule_ast_v2, "[true]"), "invalid length 3, expected struct RuleAstV2 with 11 elements");
  EXPECT_EQ(test::reader_error(read_rule_ast, "[]"), "invalid length 3, expected struct RuleAst with 8 elements");
}

}  // namespace
}  // namespace qv
