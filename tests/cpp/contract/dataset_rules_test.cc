/*
 * Checks read_dataset_rules from two sides: JSON that must yield a particular DatasetRulesAst, and
 * JSON that must be refused with an exact message. Accepting tests mostly wrap one member through
 * rules_with, then compare the result with a hand-built value or with a second spelling of the
 * same rule. Refusing tests hand a table of ErrorCase to expect_reader_errors, which parses and
 * reads each input on its own and compares the whole message. Where an input holds two errors, the
 * expected text also pins down which one is reported first.
 */
#include "contract/dataset_rules.h"

#include <gtest/gtest.h>

#include <cmath>

#include "contract/reader_test_util.h"

namespace qv {
namespace {

using test::ErrorCase;
using test::expect_reader_errors;
using test::json;
using test::reader_error;

// Reads `dataset_rules` holding one member `kind` with the given value.
DatasetRulesAst rules_with(const char* kind, const char* value) {
  // Both strings are pasted in unescaped, so `value` has to be complete JSON text: "sum" and "[]"
  // become {"sum": []}. The other fifteen members are absent and keep their defaults.
  return read_dataset_rules(json(std::string("{\"") + kind + "\": " + value + "}"));
}

// One row for each of the sixteen kinds. Array elements follow the member order of the struct, so
// [null, 2, null] under distinct_count means exact unset, min 2, max unset. An optional bound that
// an object may simply omit still needs its null in an array: mean takes ["m", "v", null, 2], and
// stopping after two elements is refused. Members with a default, such as `nulls`, can be left
// off.
TEST(DatasetRules, EveryKindInObjectAndArrayForm) {
  struct Case {
    // Both forms hold only the member's value; rules_with adds the name and the braces.
    const char* object_form;
    const char* array_form;
    const char* kind;
  };
  // Each pair must read to the same document; the array forms leave defaulted members off the end.
  const Case cases[] = {
      {R"({"exact": 3})", R"([3, null, null])", "row_count"},
      {R"([{"name": "m", "column": "t", "direction": "increasing"}])", R"([["m", "t", {"increasing": null}]])",
       "monotonicity"},
      {R"([{"name": "g", "column": "t", "expected_step": 60}])", R"([["g", "t", 60]])", "gap_detection"},
      {R"([{"name": "x", "columns": ["a", "b"]}])", R"([["x", ["a", "b"]]])", "mutually_exclusive"},
      {R"([{"name": "s", "column": "v", "min": 1e3}])", R"([["s", "v", 1e3, null]])", "sum"},
      {R"([{"name": "m", "column": "v", "max": 2}])", R"([["m", "v", null, 2]])", "mean"},
      {R"([{"name": "d", "column": "v", "min": null}])", R"([["d", "v", null, null]])", "std_dev"},
      {R"([{"name": "k", "columns": ["a", "b"]}])", R"([["k", ["a", "b"]]])", "composite_unique"},
      {R"([{"name": "c", "columns": ["a"], "when": {"left": ["s"], "op": "eq", "right": [1]}}])",
       R"([["c", ["a"], [["s"], "eq", [1]]]])", "conditional_unique"},
      {R"([{"name": "r", "against_reference": "prev"}])", R"([["r", "prev", null, null]])", "row_count_delta"},
      {R"([{"name": "b", "left_column": "l", "right_column": "r"}])", R"([["b", "l", "r"]])", "balance_equal"},
      {R"([{"name": "d", "column": "c", "max": 0.5}])", R"([["d", "c", 0.5]])", "max_dominant_value_ratio"},
      {R"([{"name": "f", "columns": ["a"], "reference": "dim", "reference_columns": ["id"]}])",
       R"([["f", ["a"], "dim", ["id"]]])", "references"},
      {R"({"a": {"max": 0.1}})", R"({"a": [null, 0.1]})", "null_ratio"},
      {R"({"a": {"min": 2}})", R"({"a": [null, 2, null]})", "distinct_count"},
      {R"({"a": {"min": 1}})", R"({"a": [1, null]})", "distinct_ratio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(rules_with(c.kind, c.object_form), rules_with(c.kind, c.array_form));
    // Guards the comparison above: if the reader dropped the member, both forms would give the
    // same empty document and still compare equal.
    EXPECT_NE(rules_with(c.kind, c.object_form), DatasetRulesAst{});
  }
}

// Pins the values of omitted members and the two spellings of an enumeration, a plain string or a
// map with one key and a null value. Several inputs make little sense as rules, yet they must
// read, because this reader checks shape and type rather than meaning.
TEST(DatasetRules, DefaultsAndEnumerations) {
  DatasetRulesAst r = rules_with("gap_detection", R"([{"name": "g", "column": "t", "expected_step": 0}])");
  // Only the three required members are given, so the next two numbers become 0 and `nulls`
  // becomes Skip. A step of 0 passes, as the reader sets no lower limit.
  EXPECT_EQ(r.gap_detection[0], (GapDetectionAst{"g", "t", 0, 0, 0, RuleNulls::Skip}));
  // Fills all six positions. The fifth number is 2^64 - 1, which must arrive exactly; a detour
  // through double would round it up to 2^64. The fourth may be negative, unlike the unsigned
  // fifth.
  r = rules_with("gap_detection", R"([["g", "t", 1.5, -1, 18446744073709551615, {"reject": null}]])");
  EXPECT_EQ(r.gap_detection[0], (GapDetectionAst{"g", "t", 1.5, -1, UINT64_MAX, RuleNulls::Reject}));
  r = rules_with("monotonicity", R"([["m", "t", "strictly_decreasing", "reject"]])");
  EXPECT_EQ(r.monotonicity[0].direction, MonotonicDirection::StrictlyDecreasing);
  EXPECT_EQ(r.monotonicity[0].nulls, RuleNulls::Reject);
  // An empty column list is accepted, and `mode` is matched by name in the object form.
  r = rules_with("mutually_exclusive", R"([{"name": "x", "columns": [], "mode": "exactly_one"}])");
  EXPECT_EQ(r.mutually_exclusive[0].mode, ExclusiveMode::ExactlyOne);
  // Repeated columns stay as written, in order and without merging.
  r = rules_with("composite_unique", R"([["k", ["a", "a"], "reject"]])");
  EXPECT_EQ(r.composite_unique[0], (CompositeUniqueAst{"k", {"a", "a"}, KeyNulls::Reject}));
  // An empty reference name and column lists of different lengths (0 against 1) are both read
  // without complaint.
  r = rules_with("references", R"([{"name": "f", "columns": [], "reference": "", "reference_columns": ["x"]}])");
  EXPECT_EQ(r.references[0].nulls, RuleNulls::Skip);
  // Two members called `nulls` sit at different depths: "fail" is the fourth element of the inner
  // comparison and "reject" the fourth of the rule. They have different enumeration types, so each
  // must be read with its own list of variants.
  r = rules_with("conditional_unique", R"([["c", ["a"], [["s"], "eq", [1], "fail"], "reject"]])");
  EXPECT_EQ(r.conditional_unique[0].when.nulls, CompareNulls::Fail);
  EXPECT_EQ(r.conditional_unique[0].nulls, KeyNulls::Reject);
  // A bound of `sum` keeps its source text and remembers whether it was a string or a number. "1"
  // therefore stays Text, and 2.50 keeps its trailing zero, which a conversion to double would
  // lose.
  r = rules_with("sum", R"([{"name": "s", "column": "v", "min": "1", "max": 2.50}])");
  EXPECT_EQ(r.sum[0].min, (BoundAst{BoundAst::Kind::Text, "1"}));
  EXPECT_EQ(r.sum[0].max, (BoundAst{BoundAst::Kind::Number, "2.50"}));
  // Ratios are stored as double, so the integer 1 reads as 1.0 and a number too large for double
  // becomes HUGE_VAL instead of an error.
  r = rules_with("null_ratio", R"({"a": {"min": 1, "max": 1e999}})");
  EXPECT_EQ(r.null_ratio.at("a").min, 1.0);
  EXPECT_EQ(r.null_ratio.at("a").max, HUGE_VAL);  // judged by the contract reader, not here
  r = rules_with("row_count_delta", R"([{"name": "r", "against_reference": "p", "min_ratio": 1e999}])");
  EXPECT_EQ(r.row_count_delta[0].min_ratio, HUGE_VAL);
  // The map is ordered by key whatever the order in the text: b, "", B comes out as "", B, b,
  // since upper case sorts before lower case in ASCII. The empty string is an ordinary key.
  r = rules_with("distinct_count", R"({"b": {}, "": {"exact": 0}, "B": {}})");
  // Has to stop the test on a wrong size, because the next lines dereference the first and second
  // entries.
  ASSERT_EQ(r.distinct_count.size(), 3u);
  EXPECT_EQ(r.distinct_count.begin()->first, "");
  EXPECT_EQ(std::next(r.distinct_count.begin())->first, "B");
  // An exact count of 0 is a set value; an unset optional would not compare equal to 0u.
  EXPECT_EQ(r.distinct_count.at("").exact, 0u);
}

TEST(DatasetRules, WholeObject) {
  EXPECT_EQ(read_dataset_rules(json("{}")), DatasetRulesAst{});
  // An array may end after its first element, and null there means no row_count. An entirely empty
  // array is refused, as ObjectLevelRefusals shows.
  EXPECT_EQ(read_dataset_rules(json("[null]")), DatasetRulesAst{});
  EXPECT_EQ(read_dataset_rules(json(R"({"row_count": null})")), DatasetRulesAst{});
  // The first position is row_count, and its own fields run exact, min, max, so only the middle
  // one is set.
  DatasetRulesAst r = read_dataset_rules(json(R"([{"min": 5}])"));
  EXPECT_EQ(r.row_count, (CountRangeAst{std::nullopt, 5, std::nullopt}));
  // Differs from the null case above: {} gives an engaged optional holding an empty range, while
  // null leaves the optional empty.
  r = read_dataset_rules(json(R"({"row_count": {}})"));
  EXPECT_EQ(r.row_count, CountRangeAst{});  // present, with nothing set
  // Keeping the first value instead would leave the list empty and give size 0.
  r = read_dataset_rules(json(R"({"mean": [], "mean": [{"name": "m", "column": "c"}]})"));
  EXPECT_EQ(r.mean.size(), 1u);  // a repeated member keeps its later value
}

// Closing part of the unknown-field message, with the kinds in the same order as the array
// positions. Messages are compared as whole strings, so a new or moved kind has to be changed here
// too, and the "16 elements" text below depends on the count.
const char* kKinds =
    "one of `row_count`, `monotonicity`, `gap_detection`, `mutually_exclusive`, `sum`, `mean`, `std_dev`, "
    "`composite_unique`, `conditional_unique`, `row_count_delta`, `balance_equal`, `max_dominant_value_ratio`, "
    "`references`, `null_ratio`, `distinct_count`, `distinct_ratio`";

TEST(DatasetRules, ObjectLevelRefusals) {
  // ErrorCase stores bare pointers, so these strings must be named locals that outlive the table;
  // c_str() of a temporary would dangle.
  const std::string unknown_row = std::string("unknown field `Row_count`, expected ") + kKinds;
  const std::string unknown_aaa = std::string("unknown field `aaa`, expected ") + kKinds;
  // Members are judged in key order, not text order: with zzz written before balance_equal, the
  // wrong type of balance_equal is reported, and with both sum and mean wrong, mean wins. The
  // 17-element array fills every position validly (one range, twelve lists, three maps), so only
  // its extra last element can be refused. Only row_count may be null; the lists and maps may not.
  const ErrorCase cases[] = {
      {"null", "invalid type: null, expected struct DatasetRulesAst"},
      {"5", "invalid type: number, expected struct DatasetRulesAst"},
      {"[]", "invalid length 0, expected struct DatasetRulesAst with 16 elements"},
      {"[null, null]", "invalid type: null, expected a sequence"},
      {"[null, [], [], [], [], [], [], [], [], [], [], [], [], {}, {}, {}, 1]",
       "invalid length 17, expected fewer elements in array"},
      {R"({"Row_count": {}})", unknown_row.c_str()},
      {R"({"monotonicity": null})", "invalid type: null, expected a sequence"},
      {R"({"null_ratio": []})", "invalid type: sequence, expected a map"},
      {R"({"distinct_count": null})", "invalid type: null, expected a map"},
      {R"({"zzz": 1, "balance_equal": 5})", "invalid type: number, expected a sequence"},
      {R"({"aaa": 1, "mean": 5})", unknown_aaa.c_str()},
      {R"({"sum": 5, "mean": "x"})", "invalid type: string \"x\", expected a sequence"},
  };
  // An input that starts being accepted fails here as well, since reader_error then returns "<no
  // error>", which matches no row.
  expect_reader_errors(read_dataset_rules, cases);
}

TEST(DatasetRules, RangeAndEnumerationRefusals) {
  // A u64 accepts plain non-negative digits only: 5.0, 5e0, -5 and 2^64 are all "invalid number",
  // while the string "5" is a type error. Enumeration names are case-sensitive and belong to one
  // enumeration, so `equal` works for composite_unique but not for references, where `skip` does.
  // The message lists two choices with "or" and three or more with "one of".
  const ErrorCase cases[] = {
      {R"({"row_count": {"min": 5.0}})", "invalid number"},
      {R"({"row_count": {"min": 5e0}})", "invalid number"},
      {R"({"row_count": {"min": -5}})", "invalid number"},
      {R"({"row_count": {"min": 18446744073709551616}})", "invalid number"},
      {R"({"row_count": {"min": "5"}})", "invalid type: string \"5\", expected u64"},
      {R"({"row_count": [1, 2]})", "invalid length 2, expected struct CountRangeAst with 3 elements"},
      {R"({"row_count": [1, 2, 3, 4]})", "invalid length 4, expected fewer elements in array"},
      {R"({"row_count": {"lo": 1}})", "unknown field `lo`, expected one of `exact`, `min`, `max`"},
      {R"({"distinct_count": {"a": null}})", "invalid type: null, expected struct CountRangeAst"},
      {R"({"null_ratio": {"a": null}})", "invalid type: null, expected struct RatioRangeAst"},
      {R"({"null_ratio": {"a": {"lo": 1}}})", "unknown field `lo`, expected `min` or `max`"},
      {R"({"null_ratio": {"a": {"min": "0"}}})", "invalid type: string \"0\", expected f64"},
      {R"({"null_ratio": {"a": [0.5]}})", "invalid length 1, expected struct RatioRangeAst with 2 elements"},
      {R"({"null_ratio": {"a": [0.5, 1, 1]}})", "invalid length 3, expected fewer elements in array"},
      {R"({"references": [["f", ["a"], "d", ["b"], {"skip": 1}]]})", "invalid type: number, expected unit"},
      {R"({"references": [["f", ["a"], "d", ["b"], {}]]})", "invalid value: map, expected map with a single key"},
      {R"({"references": [["f", ["a"], "d", ["b"], {"skip": null, "reject": null}]]})",
       "invalid value: map, expected map with a single key"},
      {R"({"references": [["f", ["a"], "d", ["b"], null]]})", "invalid type: null, expected string or map"},
      {R"({"references": [["f", ["a"], "d", ["b"], ["skip"]]]})", "invalid type: sequence, expected string or map"},
      {R"({"references": [["f", ["a"], "d", ["b"], "Skip"]]})", "unknown variant `Skip`, expected `skip` or `reject`"},
      {R"({"references": [["f", ["a"], "d", ["b"], "equal"]]})", "unknown variant `equal`, expected `skip` or `reject`"},
      {R"({"composite_unique": [["k", ["a"], "skip"]]})", "unknown variant `skip`, expected `equal` or `reject`"},
      {R"({"mutually_exclusive": [{"name": "x", "columns": [], "mode": null}]})",
       "invalid type: null, expected string or map"},
      {R"({"mutually_exclusive": [["x", [], "one"]]})",
       "unknown variant `one`, expected `at_most_one` or `exactly_one`"},
      {R"({"monotonicity": [["m", "t", "ascending"]]})",
       "unknown variant `ascending`, expected one of `increasing`, `strictly_increasing`, `decreasing`, "
       "`strictly_decreasing`"},
      {R"({"monotonicity": [["m", "t", "increasing", "equal"]]})",
       "unknown variant `equal`, expected `skip` or `reject`"},
  };
  expect_reader_errors(read_dataset_rules, cases);
}

TEST(DatasetRules, ElementRefusals) {
  // Messages carry no path or index, so only the trace shows which input failed. Members present
  // are read first, in key order, and required ones are looked for afterwards in declaration
  // order: {} under gap_detection names `name`, not `expected_step`. A member with a default may
  // be omitted but not null, as with `tolerance` and `max_gaps`. Bounds of `sum` take a string or
  // a number, whereas those of `mean` take numbers only.
  const ErrorCase cases[] = {
      {R"({"std_dev": null})", "invalid type: null, expected a sequence"},
      {R"({"composite_unique": null})", "invalid type: null, expected a sequence"},
      {R"({"mean": [5]})", "invalid type: number, expected struct StatisticAst"},
      {R"({"gap_detection": ["g"]})", "invalid type: string \"g\", expected struct GapDetectionAst"},
      {R"({"mean": [["r", "x"]]})", "invalid length 2, expected struct StatisticAst with 4 elements"},
      {R"({"mean": [["r", "x", null, null, 1]]})", "invalid length 5, expected fewer elements in array"},
      {R"({"mean": [{"name": "r", "column": "x", "min": "1"}]})", "invalid type: string \"1\", expected f64"},
      {R"({"sum": [{"name": "s", "column": "x", "min": true}]})",
       "data did not match any variant of untagged enum BoundAst"},
      {R"({"sum": [["s", "x", null, {}]]})", "data did not match any variant of untagged enum BoundAst"},
      {R"({"balance_equal": [{"name": "b", "left_column": "l", "right_column": "r", "tolerance": null}]})",
       "invalid type: null, expected f64"},
      {R"({"balance_equal": [{"left": 1, "left_column": "l"}]})",
       "unknown field `left`, expected one of `name`, `left_column`, `right_column`, `tolerance`"},
      {R"({"balance_equal": [{"name": "b", "left_column": "l"}]})", "missing field `right_column`"},
      {R"({"gap_detection": [{"name": "g", "column": "t", "expected_step": 1, "max_gaps": 2.0}]})", "invalid number"},
      {R"({"gap_detection": [{"name": "g", "column": "t", "expected_step": 1, "max_gaps": -1}]})", "invalid number"},
      {R"({"gap_detection": [{"name": "g", "column": "t", "expected_step": 1, "max_gaps": null}]})",
       "invalid type: null, expected u64"},
      {R"({"gap_detection": [{"name": "g", "column": "t"}]})", "missing field `expected_step`"},
      {R"({"gap_detection": [{}]})", "missing field `name`"},
      {R"({"gap_detection": [["g", "t"]]})", "invalid length 2, expected struct GapDetectionAst with 6 elements"},
      {R"({"gap_detection": [["g", "t", 1, 0, 0, "skip", 1]]})", "invalid length 7, expected fewer elements in array"},
      {R"({"monotonicity": [{"name": "m", "column": "t"}]})", "missing field `direction`"},
      {R"({"max_dominant_value_ratio": [{"name": "d", "column": "c"}]})", "missing field `max`"},
      {R"({"max_dominant_value_ratio": [["d", "c"]]})",
       "invalid length 2, expected struct DominantValueAst with 3 elements"},
      {R"({"mean": [{"name": 1, "column": 2}]})", "invalid type: number, expected a string"},
      {R"({"references": [["f", ["a"], "d"]]})", "invalid length 3, expected struct ReferenceAst with 5 elements"},
      {R"({"references": [["f", ["a"], "d", ["b"], "skip", 1]]})", "invalid length 6, expected fewer elements in array"},
      {R"({"references": [{"name": "f", "columns": "a"}]})", "invalid type: string \"a\", expected a sequence"},
      {R"({"references": [{"name": "f", "columns": ["a", 1]}]})", "invalid type: number, expected a string"},
      {R"({"composite_unique": [{"name": "k", "columns": [], "label": 1}]})",
       "unknown field `label`, expected one of `name`, `columns`, `nulls`"},
      {R"({"composite_unique": [{"name": "k", "column": []}]})",
       "unknown field `column`, expected one of `name`, `columns`, `nulls`"},
      {R"({"composite_unique": [{}]})", "missing field `name`"},
      {R"({"composite_unique": [{"name": 1, "columns": "x"}]})", "invalid type: string \"x\", expected a sequence"},
      {R"({"conditional_unique": [{"name": "c", "columns": []}]})", "missing field `when`"},
      {R"({"conditional_unique": [["c", []]]})", "invalid length 2, expected struct ConditionalUniqueAst with 4 elements"},
      {R"({"conditional_unique": [["c", [], null]]})", "invalid type: null, expected struct CompareAst"},
      {R"({"conditional_unique": [["c", [], [["a"], "eq"]]]})",
       "invalid length 2, expected struct CompareAst with 4 elements"},
      {R"({"conditional_unique": [["c", [], [["a"], "eq", [1], "skip", 0]]]})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"conditional_unique": [["c", [], {"column": "a"}]]})",
       "unknown field `column`, expected one of `left`, `op`, `right`, `nulls`"},
      {R"({"conditional_unique": [["c", [], {"when": 1, "left": 1}]]})",
       "data did not match any variant of untagged enum OperandAst"},
      {R"({"row_count_delta": [["r", "p"]]})", "invalid length 2, expected struct RowCountDeltaAst with 4 elements"},
      {R"({"row_count_delta": [{"name": "r", "against_reference": "p", "max_ratio": "1"}]})",
       "invalid type: string \"1\", expected f64"},
      {R"({"row_count_delta": [{"name": "r"}]})", "missing field `against_reference`"},
      {R"({"mutually_exclusive": [{"name": "x", "mode": "at_most_one", "bad": 1}]})",
       "unknown field `bad`, expected one of `name`, `columns`, `mode`"},
  };
  // Only ReaderError is turned into text; an exception of another type would escape the helper and
  // fail the test.
  expect_reader_errors(read_dataset_rules, cases);
}

}  // namespace
}  // namespace qv
