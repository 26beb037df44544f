/*
 * Checks how the `dataset_rules` section of a contract is compiled, both for rules on single
 * columns and for rules on keys or whole datasets. Rule text is wrapped into a version two
 * contract and compiled against one shared schema, giving either plan records to inspect or an
 * error matched on code, message and path. Refused contracts often hold several faults, so they
 * fix the order of checks within a rule, and the last test fixes the order between kinds of rule.
 * Accepted contracts show what compilation leaves alone, such as contradictory limits and repeated
 * columns.
 */
#include "plan/dataset_column_rules.h"
#include "plan/dataset_key_rules.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace qv {
namespace {

using arrow::TimeUnit;
using arrow::TypeId;
using test::field;
using test::type_of;

// Expected indices below depend on this order: a 0, b 1, f 2, f16 3, d 4, dt 5, st 6, l 7, u 8, ts
// 9, dt64 10, x 11, a second `a` 12, nul 13 and lb 14. New fields belong at the end, or those
// numbers shift. The second `a` is Utf8, so a lookup that picked it would fail the numeric rules
// on `a`. The names q, r, zz and nowhere must stay unused, since the tests rely on them being
// absent.
SchemaRef dataset_schema() {
  return test::schema_of({field("a", type_of(TypeId::Int64)), field("b", type_of(TypeId::Utf8)),
                          field("f", type_of(TypeId::Float32)), field("f16", type_of(TypeId::Float16)),
                          field("d", test::decimal_type(10, 2)), field("dt", type_of(TypeId::Date32)),
                          field("st", test::struct_of({field("m", type_of(TypeId::Int8))})),
                          field("l", test::list_of(type_of(TypeId::Utf8))), field("u", type_of(TypeId::UInt64)),
                          field("ts", test::timestamp_type(TimeUnit::Microsecond, "UTC")),
                          field("dt64", type_of(TypeId::Date64)), field("x", type_of(TypeId::Boolean)),
                          field("a", type_of(TypeId::Utf8)), field("nul", type_of(TypeId::Null)),
                          field("lb", type_of(TypeId::LargeBinary))});
}

// The argument is the inside of the `dataset_rules` object without its braces, so several kinds
// can be given in one string, separated by commas.
std::string rules(const std::string& members) { return test::v2_contract(R"("dataset_rules": {)" + members + "}"); }

const auto kBound = ErrorCode::ContractInvalidBound;
const auto kMissing = ErrorCode::MissingColumn;
const auto kUnsupported = ErrorCode::UnsupportedType;

// An absent column such as `q` serves as a second fault. When a rule has a bad number as well, the
// error reported tells which check ran first. For statistics, gap detection, balances and dominant
// value ratios the numbers are checked before the column lookup; for sums the column comes first,
// since its type decides how the bounds are read.
TEST(DatasetColumnRules, Refusals) {
  // Map rules are visited in key order, so `za` is reported although `zb` is written first, and
  // their keys enter the path unquoted even with a space. Literals such as 1e400 exceed the range
  // of a double and count as not finite. Integer totals refuse 1000.0 and 1e3 although both are
  // whole numbers, and refuse 2^127, one above the signed 128-bit maximum. In a balance the left
  // column is looked up and type-checked before the right one, so a Boolean left side hides an
  // absent right side. An `expected_step` of -0.0 is refused because zero is not positive.
  const test::CompileErrorCase cases[] = {
      {rules(R"("null_ratio": {"zb": {}, "za": {"max": 0.5}})"), kMissing, "Dataset rule column `za` is absent",
       "$.dataset_rules.null_ratio.za"},
      {rules(R"("distinct_ratio": {"unit price": {}})"), kMissing, "Dataset rule column `unit price` is absent",
       "$.dataset_rules.distinct_ratio.unit price"},
      {rules(R"("distinct_count": {"q": {"exact": 1}})"), kMissing, "Distinct-count column `q` is absent",
       "$.dataset_rules.distinct_count.q"},
      {rules(R"("mean": [{"name": "m", "column": "nowhere", "min": 1e400}])"), kBound, "`min` must be a finite number",
       "$.dataset_rules.mean[0].min"},
      {rules(R"("std_dev": [{"name": "s", "column": "a"}, {"name": "t", "column": "a", "max": -1e999}])"), kBound,
       "`max` must be a finite number", "$.dataset_rules.std_dev[1].max"},
      {rules(R"("mean": [{"name": "m", "column": "q"}])"), kMissing, "Statistic column `q` is absent",
       "$.dataset_rules.mean[0].column"},
      {rules(R"("mean": [{"name": "m", "column": "f16"}])"), kUnsupported,
       "A statistic needs a numeric column; `f16` is `Float16`", "$.dataset_rules.mean[0].column"},
      {rules(R"("std_dev": [{"name": "m", "column": "d"}])"), kUnsupported,
       "A statistic needs a numeric column; `d` is `Decimal128(10, 2)`", "$.dataset_rules.std_dev[0].column"},
      {rules(R"("mean": [{"name": "m", "column": "dt"}])"), kUnsupported,
       "A statistic needs a numeric column; `dt` is `Date32`", "$.dataset_rules.mean[0].column"},
      {rules(R"("sum": [{"name": "s", "column": "a", "max": 1000.0}])"), kBound, "`1000.0` is not an integer total bound",
       "$.dataset_rules.sum[0].max"},
      {rules(R"("sum": [{"name": "s", "column": "a", "min": "1e3"}])"), kBound, "`1e3` is not an integer total bound",
       "$.dataset_rules.sum[0].min"},
      {rules(R"("sum": [{"name": "s", "column": "u", "max": "170141183460469231731687303715884105728"}])"), kBound,
       "`170141183460469231731687303715884105728` is not an integer total bound", "$.dataset_rules.sum[0].max"},
      {rules(R"("sum": [{"name": "s", "column": "f", "max": 1e400}])"), kBound, "`1e400` is not a finite total bound",
       "$.dataset_rules.sum[0].max"},
      {rules(R"("sum": [{"name": "s", "column": "f", "min": "inf"}])"), kBound, "`inf` is not a finite total bound",
       "$.dataset_rules.sum[0].min"},
      {rules(R"("sum": [{"name": "s", "column": "q", "min": "junk"}])"), kMissing, "Sum column `q` is absent",
       "$.dataset_rules.sum[0].column"},
      {rules(R"("sum": [{"name": "s", "column": "b", "min": "junk"}])"), kUnsupported,
       "A total needs a numeric column; `b` is `Utf8`", "$.dataset_rules.sum[0].column"},
      {rules(R"("balance_equal": [{"name": "e", "left_column": "q", "right_column": "r", "tolerance": -1}])"), kBound,
       "`tolerance` must be a finite non-negative number", "$.dataset_rules.balance_equal[0].tolerance"},
      {rules(R"("balance_equal": [{"name": "e", "left_column": "a", "right_column": "r"}])"), kMissing,
       "Column `r` is absent", "$.dataset_rules.balance_equal[0].right_column"},
      {rules(R"("balance_equal": [{"name": "e", "left_column": "x", "right_column": "r"}])"), kUnsupported,
       "A balance needs numeric columns; `x` is `Boolean`", "$.dataset_rules.balance_equal[0].left_column"},
      {rules(R"("gap_detection": [{"name": "g", "column": "q", "expected_step": 0}])"), kBound,
       "`expected_step` must be a finite positive number", "$.dataset_rules.gap_detection[0].expected_step"},
      {rules(R"("gap_detection": [{"name": "g", "column": "q", "expected_step": -0.0}])"), kBound,
       "`expected_step` must be a finite positive number", "$.dataset_rules.gap_detection[0].expected_step"},
      {rules(R"("gap_detection": [{"name": "g", "column": "q", "expected_step": 1, "tolerance": -1}])"), kBound,
       "`tolerance` must be a finite non-negative number", "$.dataset_rules.gap_detection[0].tolerance"},
      {rules(R"("gap_detection": [{"name": "g", "column": "q", "expected_step": 1}])"), kMissing,
       "Gap detection column `q` is absent", "$.dataset_rules.gap_detection[0].column"},
      {rules(R"("gap_detection": [{"name": "g", "column": "b", "expected_step": 1}])"), kUnsupported,
       "Gap detection needs an ordered numeric or temporal column; `b` is `Utf8`",
       "$.dataset_rules.gap_detection[0].column"},
      {rules(R"("gap_detection": [{"name": "g", "column": "f16", "expected_step": 1}])"), kUnsupported,
       "Gap detection needs an ordered numeric or temporal column; `f16` is `Float16`",
       "$.dataset_rules.gap_detection[0].column"},
      {rules(R"("monotonicity": [{"name": "m", "column": "a", "direction": "increasing"},
                                  {"name": "n", "column": "q", "direction": "decreasing"}])"),
       kMissing, "Monotonicity column `q` is absent", "$.dataset_rules.monotonicity[1].column"},
      {rules(R"("max_dominant_value_ratio": [{"name": "v", "column": "q", "max": 1.5}])"), kBound,
       "`max` must be a ratio between 0 and 1", "$.dataset_rules.max_dominant_value_ratio[0].max"},
      {rules(R"("max_dominant_value_ratio": [{"name": "v", "column": "q", "max": -0.1}])"), kBound,
       "`max` must be a ratio between 0 and 1", "$.dataset_rules.max_dominant_value_ratio[0].max"},
      {rules(R"("max_dominant_value_ratio": [{"name": "v", "column": "q", "max": 1}])"), kMissing,
       "Column `q` is absent", "$.dataset_rules.max_dominant_value_ratio[0].column"},
  };
  test::expect_compile_errors(dataset_schema(), cases);
}

// One contract covers each kind of column rule, and several rules in it look wrong but must
// compile: `exact` 3 beside `min` 9, a std_dev range from 10 down to 5, and tolerances of -0.0,
// which count as zero and so are not negative. Limits are stored as given, without being checked
// against each other.
TEST(DatasetColumnRules, CompiledRecords) {
  const CompiledPlan plan = test::compile_text(
      rules(R"("null_ratio": {"st": {"max": 0.5}, "a": {}}, "distinct_count": {"l": {"exact": 3, "min": 9}},
               "distinct_ratio": {"f16": {"min": 0.1}},
               "monotonicity": [{"name": "m", "column": "x", "direction": "strictly_decreasing", "nulls": "reject"}],
               "max_dominant_value_ratio": [{"name": "v", "column": "b", "max": 0}, {"name": "w", "column": "l", "max": 1}],
               "std_dev": [{"name": "s", "column": "f", "min": 10, "max": 5}],
               "mean": [{"name": "m", "column": "u"}],
               "sum": [{"name": "i", "column": "a", "max": "1000"}, {"name": "j", "column": "u", "min": -5,
                        "max": "170141183460469231731687303715884105727"},
                       {"name": "k", "column": "f", "min": 1e3}],
               "balance_equal": [{"name": "e", "left_column": "a", "right_column": "f", "tolerance": -0.0},
                                 {"name": "g", "left_column": "u", "right_column": "u"}],
               "gap_detection": [{"name": "g1", "column": "dt", "expected_step": 1},
                                 {"name": "g2", "column": "dt64", "expected_step": 1, "tolerance": -0.0},
                                 {"name": "g3", "column": "ts", "expected_step": 2, "max_gaps": 4},
                                 {"name": "g4", "column": "f", "expected_step": 0.5}])"),
      dataset_schema());
  // Map kinds in byte order of their keys; the first of two fields named `a` wins.
  ASSERT_EQ(plan.null_ratio.size(), 2u);
  EXPECT_EQ(plan.null_ratio[0].column, "a");
  EXPECT_EQ(plan.null_ratio[0].index, 0u);
  // Null ratios accept nested columns, so the struct `st` compiles here. It is second because `a`
  // sorts before `st`, although the contract names `st` first.
  EXPECT_EQ(plan.null_ratio[1].kind.code, ValueKindCode::Nested);
  EXPECT_EQ(plan.null_ratio[1].max, 0.5);
  EXPECT_EQ(plan.distinct_count[0].exact, 3u);
  EXPECT_EQ(plan.distinct_count[0].min, 9u);
  // A Float16 column is classed as NullOnly. It is accepted for a distinct ratio, while statistics
  // and gap detection refuse the same column.
  EXPECT_EQ(plan.distinct_ratio[0].kind.code, ValueKindCode::NullOnly);
  EXPECT_EQ(plan.monotonicity[0].direction, MonotonicDirection::StrictlyDecreasing);
  EXPECT_EQ(plan.monotonicity[0].nulls, RuleNulls::Reject);
  // The ratio limits 0 and 1 are both inclusive, and a list column, `l` at index 7, is allowed.
  EXPECT_EQ(plan.max_dominant_value_ratio[1].index, 7u);
  // Mean rules come before std_dev rules.
  ASSERT_EQ(plan.statistic.size(), 2u);
  EXPECT_EQ(plan.statistic[0].statistic, StatisticKind::Mean);
  // The contract writes `std_dev` before `mean`, so this order comes from the compiler and not
  // from the text.
  EXPECT_EQ(plan.statistic[1].statistic, StatisticKind::StdDev);
  EXPECT_EQ(plan.statistic[1].min, 10.0);
  // The column type picks the kind of bounds: `a` and `u` get 128-bit integer limits, while `f`
  // gets floating ones. Integers written as strings, like "1000", are accepted, and a limit that
  // was not given stays empty.
  const auto& integer = std::get<IntegerTotalBounds>(plan.sum[0].bounds.value);
  EXPECT_FALSE(integer.min.has_value());
  EXPECT_TRUE(integer.max == static_cast<__int128>(1000));
  const auto& wide = std::get<IntegerTotalBounds>(plan.sum[1].bounds.value);
  // A negative minimum is valid even for the unsigned column `u`, because total bounds are signed
  // whatever the column type.
  EXPECT_TRUE(wide.min == static_cast<__int128>(-5));
  // This is 2^127 - 1, the largest accepted limit and one below the value refused above. The shift
  // is done in an unsigned type because 2^127 itself does not fit in a signed 128-bit integer.
  EXPECT_TRUE(wide.max == static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1));
  // The spelling 1e3, refused for integer totals, is fine for a float column.
  EXPECT_EQ(std::get<FloatTotalBounds>(plan.sum[2].bounds.value).min, 1000.0);
  // The two sides of a balance may have different numeric kinds, here Int64 against Float32, and
  // each side records its own.
  EXPECT_EQ(plan.balance_equal[0].left_kind.code, ValueKindCode::I64);
  EXPECT_EQ(plan.balance_equal[0].right_kind.code, ValueKindCode::F32);
  // Comparing a column with itself is allowed, and both sides then resolve to the same index.
  EXPECT_EQ(plan.balance_equal[1].left_index, plan.balance_equal[1].right_index);
  // The unit of a gap follows the column type in rule order: Date32 counts days, Date64
  // milliseconds, a timestamp its own unit, and a plain number just "units". STREQ compares the
  // text, where EXPECT_EQ would compare pointers.
  const char* units[] = {"days", "milliseconds", "microseconds", "units"};
  for (size_t i = 0; i < 4; ++i) EXPECT_STREQ(plan.gap_detection[i].unit, units[i]);
  EXPECT_EQ(plan.gap_detection[2].max_gaps, 4u);
}

TEST(DatasetKeyRules, Refusals) {
  // This condition names an absent column, so it is a fault in its own right. The
  // conditional_unique cases pair it with other faults to find the order: the column count is
  // checked first, then the key columns, and the condition last.
  const std::string bad_when = R"({"left": {"column": "nowhere"}, "op": "eq", "right": {"literal": 1}})";
  // Counts are checked before names: `["q"]` is refused for having one column, not because `q` is
  // absent. With enough columns, the path carries the position of the absent one, as in
  // `columns[1]` for `["a", "zz"]`. In row_count_delta both ratios are checked before the dataset
  // name, so an empty `against_reference` is reported only when the ratios are finite.
  const test::CompileErrorCase cases[] = {
      {rules(R"("composite_unique": [{"name": "k", "columns": ["a", "zz"]}])"), kMissing,
       "Composite key column `zz` is absent", "$.dataset_rules.composite_unique[0].columns[1]"},
      {rules(R"("mutually_exclusive": [{"name": "m", "columns": ["a"]}])"), kBound,
       "`mutually_exclusive` needs at least two columns", "$.dataset_rules.mutually_exclusive[0].columns"},
      {rules(R"("mutually_exclusive": [{"name": "m", "columns": ["q"]}])"), kBound,
       "`mutually_exclusive` needs at least two columns", "$.dataset_rules.mutually_exclusive[0].columns"},
      {rules(R"("mutually_exclusive": [{"name": "m", "columns": []}])"), kBound,
       "`mutually_exclusive` needs at least two columns", "$.dataset_rules.mutually_exclusive[0].columns"},
      {rules(R"("mutually_exclusive": [{"name": "m", "columns": ["q", "a"]}])"), kMissing,
       "Mutually exclusive column `q` is absent", "$.dataset_rules.mutually_exclusive[0].columns[0]"},
      {rules(R"("conditional_unique": [{"name": "c", "columns": [], "when": )" + bad_when + "}]"), kBound,
       "`conditional_unique` needs at least one column", "$.dataset_rules.conditional_unique[0].columns"},
      {rules(R"("conditional_unique": [{"name": "c", "columns": ["a"], "when": )" + bad_when + "}]"), kMissing,
       "Relational column `nowhere` is absent", "$.dataset_rules.conditional_unique[0].when.left.column"},
      {rules(R"("conditional_unique": [{"name": "c", "columns": ["a", "q"], "when": )" + bad_when + "}]"), kMissing,
       "Conditional key column `q` is absent", "$.dataset_rules.conditional_unique[0].columns[1]"},
      {rules(R"("references": [{"name": "r", "columns": ["a", "q"], "reference": "dim",
                                "reference_columns": ["x", "y"]}])"),
       kMissing, "Reference key column `q` is absent", "$.dataset_rules.references[0].columns[1]"},
      {rules(R"("row_count_delta": [{"name": "d", "against_reference": "", "min_ratio": 1e400}])"), kBound,
       "`min_ratio` must be a finite number", "$.dataset_rules.row_count_delta[0].min_ratio"},
      {rules(R"("row_count_delta": [{"name": "d", "against_reference": "", "max_ratio": -1e400}])"), kBound,
       "`max_ratio` must be a finite number", "$.dataset_rules.row_count_delta[0].max_ratio"},
      {rules(R"("row_count_delta": [{"name": "d", "against_reference": ""}])"), kBound,
       "`against_reference` must name a dataset", "$.dataset_rules.row_count_delta[0].against_reference"},
  };
  test::expect_compile_errors(dataset_schema(), cases);
}

// Key rules put no demand on the column type: struct, list, null and large binary columns all
// compile. Reference datasets are not looked up at this stage either, so names such as "never
// bound" and the columns `p` and `q` are simply carried into the plan.
TEST(DatasetKeyRules, CompiledRecordsAcceptEveryColumnType) {
  const SchemaRef schema = dataset_schema();
  const CompiledPlan plan = test::compile_text(
      rules(R"("composite_unique": [{"name": "k", "columns": ["a", "a"], "nulls": "reject"}, {"name": "n", "columns": ["st", "nul"]}],
               "references": [{"name": "r", "columns": ["lb", "l"], "reference": "never bound",
                               "reference_columns": ["p", "q"]}],
               "mutually_exclusive": [{"name": "m", "columns": ["b", "st", "b"], "mode": "exactly_one"}],
               "conditional_unique": [{"name": "c", "columns": ["l"], "when": {"left": {"literal": 3}, "op": "lt",
                                       "right": {"column": "a"}}}],
               "row_count_delta": [{"name": "d", "against_reference": "yesterday", "min_ratio": 2, "max_ratio": 0.5}])"),
      schema);
  // Both entries resolve to the first field named `a`, and the repetition is kept, giving 0 twice
  // instead of a single index or the pair 0 and 12.
  EXPECT_EQ(plan.composite_unique[0].indices, (std::vector<size_t>{0, 0}));
  EXPECT_EQ(plan.composite_unique[0].nulls, KeyNulls::Reject);
  EXPECT_EQ(plan.composite_unique[1].indices, (std::vector<size_t>{6, 13}));
  const ReferenceRule& reference = plan.references[0];
  // Indices keep the order written in the rule, `lb` then `l`, and are not sorted into schema
  // order. The same order holds for key_fields, so position i in each refers to one key part, and
  // reference_columns is kept as written too.
  EXPECT_EQ(reference.indices, (std::vector<size_t>{14, 7}));
  ASSERT_EQ(reference.key_fields.size(), 2u);
  // The key field must be the schema's own object, which is why addresses are compared.
  EXPECT_EQ(reference.key_fields[0].get(), &schema->fields[14]);
  EXPECT_EQ(reference.reference, "never bound");
  EXPECT_EQ(reference.reference_columns, (std::vector<std::string>{"p", "q"}));
  // A repeated column stays repeated, so indices and names remain the same length and line up: b,
  // st, b gives 1, 6, 1.
  EXPECT_EQ(plan.mutually_exclusive[0].indices, (std::vector<size_t>{1, 6, 1}));
  EXPECT_EQ(plan.mutually_exclusive[0].columns, (std::vector<std::string>{"b", "st", "b"}));
  EXPECT_EQ(plan.mutually_exclusive[0].mode, ExclusiveMode::ExactlyOne);
  const ConditionalUniqueRule& conditional = plan.conditional_unique[0];
  EXPECT_EQ(conditional.indices, (std::vector<size_t>{7}));
  // The literal may stand on the left of a comparison. The sides are not swapped to put the column
  // first, so the operator also stays `lt`, meaning 3 < a.
  EXPECT_EQ(std::get<CompiledLiteral>(conditional.when.left.value), CompiledLiteral{int64_t{3}});
  EXPECT_EQ(conditional.when.op, CompareOp::Lt);
  // A minimum ratio of 2 with a maximum of 0.5 cannot be met, but it compiles and both values are
  // kept.
  EXPECT_EQ(plan.row_count_delta[0].min_ratio, 2.0);
  EXPECT_EQ(plan.row_count_delta[0].max_ratio, 0.5);
}

// Taken together the pairs fix this partial order: distinct_count before distinct_ratio and
// max_dominant_value_ratio, references before monotonicity, mutually_exclusive before sum, sum
// before mean, and row_count_delta before balance_equal. In those pairs the kind reported is
// written second, so the order of the text cannot explain the result. Reordering the compile steps
// changes which error a user sees first, and these cases would then fail.
TEST(DatasetRuleCompile, TheDriversKindOrderDecidesTheFirstError) {
  // Each pair names two faulty kinds; the one compiled first is reported.
  const test::CompileErrorCase cases[] = {
      {rules(R"("max_dominant_value_ratio": [{"name": "v", "column": "q", "max": 1}], "distinct_count": {"q": {}})"),
       kMissing, "Distinct-count column `q` is absent", "$.dataset_rules.distinct_count.q"},
      {rules(R"("distinct_ratio": {"q": {}}, "distinct_count": {"q": {}})"), kMissing,
       "Distinct-count column `q` is absent", "$.dataset_rules.distinct_count.q"},
      {rules(R"("monotonicity": [{"name": "m", "column": "q", "direction": "increasing"}],
                "references": [{"name": "r", "columns": ["q"], "reference": "x", "reference_columns": ["y"]}])"),
       kMissing, "Reference key column `q` is absent", "$.dataset_rules.references[0].columns[0]"},
      {rules(R"("sum": [{"name": "s", "column": "q"}], "mutually_exclusive": [{"name": "m", "columns": ["a"]}])"), kBound,
       "`mutually_exclusive` needs at least two columns", "$.dataset_rules.mutually_exclusive[0].columns"},
      {rules(R"("mean": [{"name": "m", "column": "q"}], "sum": [{"name": "s", "column": "q"}])"), kMissing,
       "Sum column `q` is absent", "$.dataset_rules.sum[0].column"},
      {rules(R"("balance_equal": [{"name": "e", "left_column": "q", "right_column": "a"}],
                "row_count_delta": [{"name": "d", "against_reference": ""}])"),
       kBound, "`against_reference` must name a dataset", "$.dataset_rules.row_count_delta[0].against_reference"},
      // Row rules compile before dataset rules, column kernels before row rules.
      {test::v2_contract(R"("dataset_rules": {"null_ratio": {"q": {}}},
                             "row_rules": [{"name": "r", "compare": {"left": {"column": "q"}, "op": "eq", "right": {"literal": 1}}}])"),
       kMissing, "Relational column `q` is absent", "$.row_rules[0].compare.left.column"},
      {test::v2_contract(R"("columns": {"a": {"min": "x"}},
                             "row_rules": [{"name": "r", "compare": {"left": {"column": "q"}, "op": "eq", "right": {"literal": 1}}}])"),
       kBound, "Invalid bound `x` at $.columns.a.min: expected an integer in the Int64 domain", "$.columns.a.min"},
  };
  test::expect_compile_errors(dataset_schema(), cases);
}

}  // namespace
}  // namespace qv
