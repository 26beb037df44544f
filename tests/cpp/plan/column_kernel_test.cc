/*
 * Checks how a column's type, rule and length limits are compiled into a ColumnKernel, or refused
 * with a contract error. The tests call a local compile helper and compare refusals by code, full
 * message and JSON path, so a change in wording or in the order of checks shows up here. They go
 * from which kinds accept a rule, through the comparison of bounds and the choice among several
 * errors, to the contents of a finished kernel.
 */
#include "plan/column_kernel.h"

#include <gtest/gtest.h>

#include <limits>

#include "plan_test_util.h"

namespace qv {
namespace {

using arrow::DataType;
using arrow::TimeUnit;
using arrow::TypeId;
using test::type_of;

// A bound is handed over as text and gets its meaning from the column's type: "1" compiles to the
// integer 1 for an Int32 column, while "x" is refused for Int8.
BoundAst bound(const char* text) { return BoundAst{BoundAst::Kind::Text, text}; }

// The value kind is derived from the same type that is passed on, so the two arguments cannot
// disagree. The default name "c" is what puts `$.columns.c` into the expected paths.
ColumnKernel compile(const DataType& type, const RuleAst& rule, std::optional<uint64_t> min_length = std::nullopt,
                     std::optional<uint64_t> max_length = std::nullopt, const char* column = "c") {
  return compile_column_kernel(column, type, value_kind_of(type), rule, min_length, max_length);
}

RuleAst with_min(const char* text) {
  RuleAst rule;
  rule.min = bound(text);
  return rule;
}

// A rule that does not fit the column's kind is refused with the kinds it needs, the type found,
// and a path ending in the rule's name.
TEST(ColumnKernel, RulesRefusedByKindInStepOrder) {
  const std::string numeric = "numeric, decimal, date, or timestamp";
  RuleAst min_rule = with_min("1");
  RuleAst max_rule;
  max_rule.max = bound("1");
  // Min, max and pattern are all wrong for a Utf8 column here, and min is the one reported.
  RuleAst both = min_rule;
  both.max = bound("2");
  both.pattern = "(";  // a kind error comes before any pattern error
  RuleAst pattern_rule;
  pattern_rule.pattern = "a";
  RuleAst allowed_rule;
  allowed_rule.allowed = std::set<std::string>{"a"};
  RuleAst nan_rule;
  nan_rule.nan = NanPolicy::Allow;
  RuleAst unique_rule;
  unique_rule.unique = true;
  RuleAst dictionary_unique = unique_rule;

  DataType dictionary = type_of(TypeId::Dictionary);
  // The expected message spells out the value type, as in Dictionary(Int32, Utf8), so it has to be
  // set.
  dictionary.dictionary = std::make_shared<const DataType>(type_of(TypeId::Utf8));
  struct Case {
    DataType type;
    RuleAst rule;
    const char* rule_name;
    std::string needs;
    const char* found;
  };
  // Float16 is refused for min and for unique alike, although it is a floating point type. A list
  // is refused for min, yet the next test accepts one for unique.
  const Case cases[] = {
      {type_of(TypeId::Boolean), min_rule, "min", numeric, "Boolean"},
      {type_of(TypeId::Utf8), max_rule, "max", numeric, "Utf8"},
      {type_of(TypeId::Utf8), both, "min", numeric, "Utf8"},
      {type_of(TypeId::Float16), min_rule, "min", numeric, "Float16"},
      {test::list_of(type_of(TypeId::Int64)), min_rule, "min", numeric, "List(Int64)"},
      {type_of(TypeId::Binary), pattern_rule, "pattern", "UTF-8", "Binary"},
      {type_of(TypeId::Int64), allowed_rule, "allowed", "UTF-8", "Int64"},
      {type_of(TypeId::Int64), nan_rule, "nan", "floating point", "Int64"},
      {type_of(TypeId::Float16), unique_rule, "unique", "canonically encodable", "Float16"},
      {dictionary, dictionary_unique, "unique", "canonically encodable", "Dictionary(Int32, Utf8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    test::expect_contract_error([&] { (void)compile(c.type, c.rule); }, ErrorCode::ContractTypeMismatch,
                                std::string("Rule `") + c.rule_name + "` on column `c` requires " + c.needs +
                                    " values, found `" + c.found + "`",
                                std::string("$.columns.c.") + c.rule_name);
  }
}

TEST(ColumnKernel, RulesAcceptedByKind) {
  RuleAst unique_rule;
  unique_rule.unique = true;
  RuleAst pattern_rule;
  pattern_rule.pattern = "^a";
  RuleAst nan_rule;
  nan_rule.nan = NanPolicy::Reject;
  RuleAst lengths_only;
  const std::pair<DataType, RuleAst> cases[] = {
      {type_of(TypeId::Date32), with_min("2024-01-01")},
      {test::decimal_type(5, 2), with_min("1.5")},
      {test::timestamp_type(TimeUnit::Second, "UTC"), with_min("0")},
      {type_of(TypeId::LargeUtf8), pattern_rule},
      {type_of(TypeId::Utf8View), pattern_rule},
      {type_of(TypeId::Float32), nan_rule},
      {test::list_of(type_of(TypeId::Int32)), unique_rule},
      {test::struct_of({}), unique_rule},
      {type_of(TypeId::Binary), unique_rule},
  };
  for (const auto& [type, rule] : cases) {
    SCOPED_TRACE(static_cast<int>(type.id));
    EXPECT_FALSE(test::error_of([&] { (void)compile(type, rule); }).has_value());
  }
  // Length limits are accepted on every kind, and a single limit is never checked.
  EXPECT_EQ(compile(type_of(TypeId::Int64), lengths_only, 3, std::nullopt).min_length, 3u);
  // Equal limits are allowed; a minimum above the maximum is what gets refused.
  EXPECT_EQ(compile(type_of(TypeId::Utf8), lengths_only, 4, 4).max_length, 4u);
}

TEST(ColumnKernel, BoundOrderIsComparedInTheColumnsDomain) {
  auto rule = [](const char* min, const char* max) {
    RuleAst r = with_min(min);
    r.max = bound(max);
    return r;
  };
  // Equal bounds are valid and leave a single permitted value.
  EXPECT_FALSE(test::error_of([&] { (void)compile(type_of(TypeId::Int64), rule("7", "7")); }).has_value());
  // These bounds are 2^63 and 2^64 - 1, both above the Int64 range, so they have to be read in an
  // unsigned domain.
  EXPECT_FALSE(test::error_of([&] {
                 (void)compile(type_of(TypeId::UInt64), rule("9223372036854775808", "18446744073709551615"));
               }).has_value());
  // At scale 2 both spellings mean 1.50, so they must compile to the same bound.
  const ColumnKernel decimal = compile(test::decimal_type(5, 2), rule("1.50", "1.5"));
  EXPECT_EQ(decimal.min, decimal.max);
  // Compared as text, the integer, float and decimal pairs would look well ordered: "10" sorts
  // before "9", "-0.5" before "-1" and "-1.00" before "-1.01". Comparing typed values is what
  // exposes them. The error concerns both bounds, so its path names the column and neither rule.
  for (const auto& [type, min, max] : {std::tuple{type_of(TypeId::Int64), "10", "9"},
                                       std::tuple{type_of(TypeId::Float64), "-0.5", "-1"},
                                       std::tuple{type_of(TypeId::Date32), "2024-01-02", "2024-01-01"},
                                       std::tuple{test::decimal_type(5, 2), "-1.00", "-1.01"}}) {
    SCOPED_TRACE(min);
    test::expect_contract_error([&] { (void)compile(type, rule(min, max)); }, ErrorCode::ContractInvalidBound,
                                "Contract minimum exceeds maximum for column `c`", "$.columns.c");
  }
}

// Several inputs here break two rules at once, and the expected error shows which check runs
// first: typing of bounds before their order, and the pattern before the length limits.
TEST(ColumnKernel, StepOrderDecidesTheReportedError) {
  // A bound that does not type is reported before an order problem and at its own path.
  RuleAst bad_max = with_min("10");
  bad_max.max = bound("x");
  test::expect_contract_error([&] { (void)compile(type_of(TypeId::Int8), bad_max); }, ErrorCode::ContractInvalidBound,
                              "Invalid bound `x` at $.columns.c.max: expected an integer in the Int8 domain",
                              "$.columns.c.max");
  // A pattern error comes before a length error.
  RuleAst pattern = {};
  pattern.pattern = "a(b";
  test::expect_contract_error([&] { (void)compile(type_of(TypeId::Utf8), pattern, 5, 3); },
                              ErrorCode::ContractInvalidBound,
                              "Invalid regular expression for column `c`: missing ): a(b", "$.columns.c.pattern");
  // With an empty rule the same limits, 5 and 3, reach the length check, which reports at the path
  // of min_length.
  test::expect_contract_error([&] { (void)compile(type_of(TypeId::Utf8), RuleAst{}, 5, 3); },
                              ErrorCode::ContractInvalidBound, "`min_length` exceeds `max_length` for column `c`",
                              "$.columns.c.min_length");
  // This pattern is well formed; it is refused because a thousand repeats of the class compile to
  // more than the limit of 10485760 bytes, which is 10 MiB.
  pattern.pattern = "\\w{1000}";
  test::expect_contract_error(
      [&] { (void)compile(type_of(TypeId::Utf8), pattern); }, ErrorCode::ContractInvalidBound,
      "Invalid regular expression for column `c`: Compiled regex exceeds size limit of 10485760 bytes.",
      "$.columns.c.pattern");
}

// A name with a space, or one that starts with a digit, is written in the path as a quoted
// subscript instead of after a dot. The message text itself still shows the name as it is, between
// backticks.
TEST(ColumnKernel, PathsQuoteColumnNamesThatAreNotIdentifiers) {
  test::expect_contract_error(
      [&] { (void)compile(type_of(TypeId::Int8), with_min("x"), std::nullopt, std::nullopt, "order id"); },
      ErrorCode::ContractInvalidBound,
      "Invalid bound `x` at $.columns[\"order id\"].min: expected an integer in the Int8 domain",
      "$.columns[\"order id\"].min");
  test::expect_contract_error(
      [&] { (void)compile(type_of(TypeId::Boolean), with_min("1"), std::nullopt, std::nullopt, "2024"); },
      ErrorCode::ContractTypeMismatch,
      "Rule `min` on column `2024` requires numeric, decimal, date, or timestamp values, found `Boolean`",
      "$.columns[\"2024\"].min");
}

TEST(ColumnKernel, FlagsPatternAndAllowlist) {
  // No nan rule is given, yet the kernel for this integer column has its NaN check on with NaN not
  // allowed. The Utf8 kernel below has the check off.
  const ColumnKernel integer = compile(type_of(TypeId::Int32), with_min("1"));
  EXPECT_TRUE(integer.nan_checked);
  EXPECT_FALSE(integer.nan_allowed);
  // The compiled bound is an int64_t although the column is Int32.
  EXPECT_EQ(integer.min, CompiledBound{int64_t{1}});
  EXPECT_FALSE(integer.max.has_value());

  RuleAst nan_allow;
  nan_allow.nan = NanPolicy::Allow;
  nan_allow.required = true;
  nan_allow.not_null = true;
  const ColumnKernel floating = compile(type_of(TypeId::Float64), nan_allow);
  EXPECT_TRUE(floating.nan_checked);
  EXPECT_TRUE(floating.nan_allowed);
  EXPECT_TRUE(floating.required);
  EXPECT_TRUE(floating.not_null);
  EXPECT_FALSE(floating.unique);

  RuleAst text;
  text.pattern = "^\\d{3}$";
  text.allowed = std::set<std::string>{"Yes", "yes", "YES"};
  text.unique = true;
  const ColumnKernel strings = compile(type_of(TypeId::Utf8), text);
  EXPECT_FALSE(strings.nan_checked);
  // This must be a fatal check, since the lines below dereference the pattern.
  ASSERT_TRUE(strings.pattern.has_value());
  EXPECT_EQ(strings.pattern->source, "^\\d{3}$");
  // The subject is three Arabic-Indic digits, two bytes each in UTF-8. A match shows that \d
  // covers digits beyond ASCII and that {3} counts characters, not the six bytes.
  EXPECT_TRUE(strings.pattern->regex->search("\u0663\u0664\u0665"));
  ASSERT_NE(strings.allowed, nullptr);
  EXPECT_EQ(strings.allowed->size(), 3u);
  EXPECT_EQ(strings.allowed->count(std::string_view("yes")), 1u);
  // Lookup is by exact case: three spellings of the word are in the list, and this fourth one is
  // not.
  EXPECT_EQ(strings.allowed->count(std::string_view("yES")), 0u);
  EXPECT_TRUE(strings.unique);

  // Copies share the compiled pattern and the allowlist.
  const ColumnKernel copy = strings;
  // Pointers are compared, not contents, because an equal but separately built list or regex would
  // also pass a comparison by value.
  EXPECT_EQ(copy.allowed.get(), strings.allowed.get());
  EXPECT_EQ(copy.pattern->regex.get(), strings.pattern->regex.get());
}

}  // namespace
}  // namespace qv
