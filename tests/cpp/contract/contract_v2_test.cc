/*
 * Checks parse_contract_document on version 2 contracts, from the smallest document to one that
 * uses many rule kinds together. The refusal tests follow the stages of parsing: member names and
 * object shapes first, then declared column types, then the typed read of the values. Further
 * tests cover the rules on row rules and dataset rules, such as unique names and ratio ranges.
 * Many cases contain two faults, so moving a check to another place changes which error comes out
 * and fails a test.
 */
#include "contract/contract_v2.h"

#include <gtest/gtest.h>

#include "contract/contract_document.h"
#include "contract/contract_test_util.h"

namespace qv {
namespace {

using test::ContractErrorCase;
using test::expect_contract_errors;

constexpr ErrorCode kJson = ErrorCode::ContractInvalidJson;
constexpr ErrorCode kUnknown = ErrorCode::ContractUnknownField;
constexpr ErrorCode kType = ErrorCode::ContractInvalidType;
constexpr ErrorCode kRatio = ErrorCode::ContractInvalidRatio;
constexpr ErrorCode kDuplicate = ErrorCode::ContractDuplicateRule;

// Builds a document with the version 2 tag followed by the given members, which must be a JSON
// member list without outer braces.
std::string v2(std::string_view members) { return test::contract_text("quorvalent.contract.v2", members); }

// Part of the expected message for an unknown type name, with the names in the order the message
// lists them. It has no final full stop, because type_message adds one before the hint.
const char* kPrimitiveList =
    "one of `boolean`, `int8`, `int16`, `int32`, `int64`, `uint8`, `uint16`, `uint32`, `uint64`, `float32`, "
    "`float64`, `date32`, `date64`, `utf8`, `large_utf8`, `utf8_view`, `binary`, `large_binary`, `binary_view`";

// A hint must start with its own blank, since it directly follows the full stop; an empty hint
// leaves the message ending there. The column name is inserted without escaping, so a name holding
// quotes or control characters needs its message written out in full.
std::string type_message(const char* column, const char* word, const char* hint) {
  return std::string("Column \"") + column + "\", field `type`: unknown variant `" + word + "`, expected " +
         kPrimitiveList + "." + hint;
}

// These three fragments are valid on their own, so a row rule built from them can fail only
// through its name or through the combination of parts.
const char* kCompare = R"({"left": ["a"], "op": "lt", "right": ["b"]})";
const char* kWhen = R"({"left": ["a"], "op": "eq", "right": [1]})";
const char* kAssert = R"({"column": "b", "not_null": true})";

// Builds one row rule with the chosen parts. With the three flags off the result holds nothing but
// the name, which is a well-formed object but not an accepted rule. The name is not escaped, so
// callers must pass plain text.
std::string row_rule(const char* name, bool compare, bool when, bool assertion) {
  std::string out = std::string(R"({"name": ")") + name + "\"";
  if (compare) out += std::string(", \"compare\": ") + kCompare;
  if (when) out += std::string(", \"when\": ") + kWhen;
  if (assertion) out += std::string(", \"assert\": ") + kAssert;
  return out + "}";
}

// A document with the version alone must be accepted as an active contract with no rules and a
// limit of 100. The second document then shows that null for suggested_from or for a column type
// means the same as leaving it out.
TEST(ContractV2, MinimalDocumentAndDrafts) {
  ContractDocument doc = parse_contract_document(v2(""));
  ASSERT_TRUE(doc.is_v2());
  const ContractAstV2& c = doc.v2();
  EXPECT_EQ(c.status, ContractStatus::Active);
  EXPECT_FALSE(c.suggested_from.has_value());
  EXPECT_TRUE(c.columns.empty() && c.row_rules.empty());
  EXPECT_EQ(c.dataset_rules, DatasetRulesAst{});
  EXPECT_EQ(c.max_findings, 100u);

  doc = parse_contract_document(v2(R"("status": "draft", "suggested_from": null, "max_findings": 0,
      "columns": {"p": {"type": null}, "q": {"type": {"name": "timestamp", "unit": "ms"}}})"));
  EXPECT_EQ(doc.v2().status, ContractStatus::Draft);
  EXPECT_EQ(doc.v2().max_findings, 0u);
  EXPECT_FALSE(doc.v2().columns.at("p").type.has_value());
  // The timezone was not given, so the description shows None; the realistic contract below covers
  // the case where one is set.
  EXPECT_EQ(describe_type_ast(*doc.v2().columns.at("q").type), "Parameterized(Timestamp { unit: Ms, timezone: None })");
}

// These checks look at member names and at whether values are objects or arrays, before any value
// is read. Paths are joined with plain dots here, so the column order id appears as
// $.columns.order id without brackets or quotes.
TEST(ContractV2, StructuralChecks) {
  // In the first case Alpha is reported ahead of zeta because uppercase letters sort first in byte
  // order, and the negative max_findings is not reached at all. A null counts as a wrong shape for
  // columns, row_rules and compare, unlike the null column type accepted above. Array positions in
  // paths count from zero, so a fault in the second row rule is at row_rules[1].
  const ContractErrorCase cases[] = {
      {v2(R"("zeta": 1, "Alpha": 2, "max_findings": -1)"), kUnknown, "Unknown contract field `Alpha`", "$.Alpha"},
      {v2(R"("columns": [])"), kJson, "Expected a JSON object", "$.columns"},
      {v2(R"("columns": null)"), kJson, "Expected a JSON object", "$.columns"},
      {v2(R"("columns": {"order id": 5})"), kJson, "Expected a JSON object", "$.columns.order id"},
      // An undeclared column member wins over a bad type in another column and a bad max_findings.
      {v2(R"("max_findings": "x", "columns": {"a": {"type": "string"}, "b": {"typ": "int64"}})"), kUnknown,
       "Unknown contract field `typ`", "$.columns.b.typ"},
      {v2(R"("row_rules": {})"), kJson, "row_rules must be an array", "$.row_rules"},
      {v2(R"("row_rules": null)"), kJson, "row_rules must be an array", "$.row_rules"},
      {v2(R"("row_rules": [5])"), kJson, "Expected a JSON object", "$.row_rules[0]"},
      {v2(R"("row_rules": [{"name": "r", "compare": {"left": ["a"], "op": "lt", "right": ["b"]}}, {"nam": "x"}])"),
       kUnknown, "Unknown contract field `nam`", "$.row_rules[1].nam"},
      {v2(R"("row_rules": [{"name": "r", "compare": null}])"), kJson, "Expected a JSON object",
       "$.row_rules[0].compare"},
      {v2(R"("row_rules": [{"name": "r", "when": []}])"), kJson, "Expected a JSON object", "$.row_rules[0].when"},
      {v2(R"("row_rules": [{"name": "r", "compare": {"left": ["a"], "Op": "lt"}}])"), kUnknown,
       "Unknown contract field `Op`", "$.row_rules[0].compare.Op"},
      {v2(R"("row_rules": [{"name": "r", "assert": "x"}])"), kJson, "Expected a JSON object", "$.row_rules[0].assert"},
      {v2(R"("row_rules": [{"name": "r", "assert": {"column": "c", "type": "int64"}}])"), kUnknown,
       "Unknown contract field `type`", "$.row_rules[0].assert.type"},
      // Shapes come before declared types.
      {v2(R"("columns": {"a": {"type": "string"}}, "row_rules": [5])"), kJson, "Expected a JSON object",
       "$.row_rules[0]"},
  };
  expect_contract_errors(cases);
}

// A wrong type is reported with the column name, the reader's own message and, for some familiar
// names, a hint on what to write. Paths put the column in brackets and quotes even when it is a
// plain word, unlike the structural paths above.
TEST(ContractV2, DeclaredTypeCheck) {
  // Names must match in case, so Int64 is refused, and it gets no hint. In the column name with a
  // quote and a tab, both characters are escaped in the message and in the path. A type may also
  // be written as an array with the name first: in ["decimal128", 300, 0] the 300 stands for the
  // precision and is refused because it does not fit in a u8, whose maximum is 255.
  const ContractErrorCase cases[] = {
      {v2(R"("columns": {"price": {"type": "string"}})"), kType,
       type_message("price", "string", " Use `utf8` for Arrow strings."), "$.columns[\"price\"].type"},
      {v2(R"("columns": {"n": {"type": "integer"}})"), kType,
       type_message("n", "integer", " Choose the Arrow width explicitly, for example `int64`."), "$.columns[\"n\"].type"},
      {v2(R"("columns": {"t": {"type": "timestamp"}})"), kType,
       type_message("t", "timestamp", " Use an object with name, unit and optional timezone."), "$.columns[\"t\"].type"},
      {v2(R"("columns": {"d": {"type": "decimal128"}})"), kType,
       type_message("d", "decimal128", " Use an object with name, precision and scale."), "$.columns[\"d\"].type"},
      {v2(R"("columns": {"x": {"type": "Int64"}})"), kType, type_message("x", "Int64", ""), "$.columns[\"x\"].type"},
      {v2(R"("columns": {"a\"b\tc": {"type": 5}})"), kType,
       "Column \"a\\\"b\\tc\", field `type`: invalid type: integer `5`, expected internally tagged enum "
       "ParameterizedTypeAst.",
       "$.columns[\"a\\\"b\\tc\"].type"},
      {v2(R"("columns": {"x": {"type": {"precision": 1}}})"), kType, "Column \"x\", field `type`: missing field `name`.",
       "$.columns[\"x\"].type"},
      {v2(R"("columns": {"b": {"type": "utf8"}, "a": {"type": ["decimal128", 300, 0]}})"), kType,
       "Column \"a\", field `type`: invalid value: integer `300`, expected u8.", "$.columns[\"a\"].type"},
      // A bad type wins over a bad max_findings and over typed-read faults.
      {v2(R"("max_findings": -1, "columns": {"a": {"required": 1}, "b": {"type": "str"}})"), kType,
       type_message("b", "str", ""), "$.columns[\"b\"].type"},
  };
  expect_contract_errors(cases);
}

// Once names, shapes and declared types have passed, a fault in a value is reported with a fixed
// prefix and no path, so the last field of these cases is nullptr.
TEST(ContractV2, TypedReadIsWrappedWithoutPath) {
  // A null is refused for dataset_rules and for the review list, although suggested_from itself
  // may be null. When several members are missing from suggested_from, quorvalent_version is the
  // one named. In the last case both status and max_findings are wrong; max_findings sorts first,
  // so its message is the one expected.
  const ContractErrorCase cases[] = {
      {v2(R"("max_findings": -1)"), kJson, "Invalid V2 contract value: invalid number", nullptr},
      {v2(R"("max_findings": 1.5)"), kJson, "Invalid V2 contract value: invalid number", nullptr},
      {v2(R"("max_findings": "100")"), kJson, "Invalid V2 contract value: invalid type: string \"100\", expected u64",
       nullptr},
      {v2(R"("status": 1)"), kJson, "Invalid V2 contract value: invalid type: number, expected string or map", nullptr},
      {v2(R"("status": "Draft")"), kJson,
       "Invalid V2 contract value: unknown variant `Draft`, expected `active` or `draft`", nullptr},
      {v2(R"("dataset_rules": null)"), kJson,
       "Invalid V2 contract value: invalid type: null, expected struct DatasetRulesAst", nullptr},
      {v2(R"("suggested_from": {"quorvalent_version": "v", "dataset_fingerprint": "f", "rows_observed": 1,
          "uniqueness_inferred": true, "review": null})"),
       kJson, "Invalid V2 contract value: invalid type: null, expected a sequence", nullptr},
      {v2(R"("suggested_from": {"rows_observed": 1})"), kJson, "Invalid V2 contract value: missing field `quorvalent_version`",
       nullptr},
      {v2(R"("row_rules": [{"compare": {"left": ["a"], "op": "lt", "right": ["b"]}}])"), kJson,
       "Invalid V2 contract value: missing field `name`", nullptr},
      // Members in byte order: columns, dataset_rules, max_findings, row_rules, status, suggested_from.
      {v2(R"("dataset_rules": {"mean": 1}, "columns": {"a": {"unique": null}})"), kJson,
       "Invalid V2 contract value: invalid type: null, expected a boolean", nullptr},
      {v2(R"("max_findings": -1, "dataset_rules": {"mean": 1})"), kJson,
       "Invalid V2 contract value: invalid type: number, expected a sequence", nullptr},
      {v2(R"("status": 1, "max_findings": "x")"), kJson, "Invalid V2 contract value: invalid type: string \"x\", expected u64",
       nullptr},
  };
  expect_contract_errors(cases);
}

// Covers the eight combinations of compare, when and assert, then the rules on names. Names must
// be non-empty and unique among the row rules.
TEST(ContractV2, RowRuleNamesAndShapes) {
  struct Shape {
    bool compare, when, assertion, accepted;
  };
  // A rule is accepted when exactly one of two things holds: compare is present, or when and
  // assert are both present. Compare with when alone therefore passes, because the second
  // condition is false, while a rule with the three parts together fails because both are true.
  const Shape shapes[] = {
      {true, false, false, true},  {false, true, true, true},   {true, true, false, true},  {true, false, true, true},
      {false, false, false, false}, {false, true, false, false}, {false, false, true, false}, {true, true, true, false},
  };
  for (const Shape& s : shapes) {
    // A valid rule is placed first so that the one under test has index 1. The expected path would
    // be wrong if the position were ignored or counted from one.
    std::string text = v2("\"row_rules\": [" + row_rule("ok", true, false, false) + ", " +
                          row_rule("r", s.compare, s.when, s.assertion) + "]");
    if (s.accepted) {
      SCOPED_TRACE(text);
      // The rule count shows that the tested rule was kept and not silently dropped.
      EXPECT_EQ(parse_contract_document(text).v2().row_rules.size(), 2u);
    } else {
      test::expect_contract_error(
          {text, kJson, "A row rule must contain either compare or both when and assert", "$.row_rules[1]"});
    }
  }
  // A repeated name is reported at its second use, so the path points to index 1. In the last case
  // the second rule repeats the name a, but the error belongs to the first rule, because a rule is
  // checked completely before the next one is looked at.
  const ContractErrorCase cases[] = {
      {v2("\"row_rules\": [" + row_rule("a", true, false, false) + ", " + row_rule("a", true, false, false) + "]"),
       kDuplicate, "Row rule name `a` is empty or duplicated", "$.row_rules[1].name"},
      {v2("\"row_rules\": [" + row_rule("", true, false, false) + "]"), kDuplicate,
       "Row rule name `` is empty or duplicated", "$.row_rules[0].name"},
      // The name of the second rule is judged before its shape, the first rule's shape before that.
      {v2("\"row_rules\": [" + row_rule("a", false, false, false) + ", " + row_rule("a", true, false, false) + "]"),
       kJson, "A row rule must contain either compare or both when and assert", "$.row_rules[0]"},
  };
  expect_contract_errors(cases);
  // A row rule and a reference rule may share a name.
  EXPECT_NO_THROW(parse_contract_document(v2("\"row_rules\": [" + row_rule("k", true, false, false) +
                                             R"(], "dataset_rules": {"references": [["k", ["a"], "d", ["b"]]]})")));
}

// Covers rules on the content of dataset rules that have already been read: ratio limits, the
// number of columns in a composite key, and the make-up of reference keys.
TEST(ContractV2, DatasetRuleChecks) {
  // Wraps the members in a dataset_rules object inside a version 2 document, so a case needs to
  // spell out just the rule it is about.
  auto rules = [](const char* members) { return v2(std::string("\"dataset_rules\": {") + members + "}"); };
  const char* kBounds = "Ratio bounds must be finite values between zero and one";
  // Ratios are checked for range before minimum and maximum are compared: 1.5 with 2 is reported
  // at min as out of range, while 0.5 with 0.2 is in range and reported at the column as reversed.
  // A number too large for a double, such as 1e400, is also a ratio error and not a JSON error.
  // References are checked in the order name, dataset, local columns, equal lengths, repeated
  // columns. So the key a, a paired with x alone fails on length, and the repeated a is reported
  // once the lengths agree.
  const ContractErrorCase cases[] = {
      {rules(R"("null_ratio": {"c": {"min": 0.5, "max": 0.2}})"), kRatio, "Ratio minimum exceeds maximum",
       "$.dataset_rules.null_ratio.c"},
      {rules(R"("null_ratio": {"c": {"min": 1.5, "max": 2}})"), kRatio, kBounds, "$.dataset_rules.null_ratio.c.min"},
      {rules(R"("null_ratio": {"c": {"min": -0.1}})"), kRatio, kBounds, "$.dataset_rules.null_ratio.c.min"},
      {rules(R"("null_ratio": {"c": {"max": 1e400}})"), kRatio, kBounds, "$.dataset_rules.null_ratio.c.max"},
      {rules(R"("distinct_ratio": {"a b": {"max": -1e400}})"), kRatio, kBounds,
       "$.dataset_rules.distinct_ratio.a b.max"},
      // Every null_ratio entry is checked before the first distinct_ratio entry.
      {rules(R"("distinct_ratio": {"a": {"min": 2}}, "null_ratio": {"z": {"max": 2}})"), kRatio, kBounds,
       "$.dataset_rules.null_ratio.z.max"},
      {rules(R"("composite_unique": [["ok", ["a", "b"]], ["one", ["a"]]])"), kJson,
       "Composite uniqueness requires at least two columns", "$.dataset_rules.composite_unique[1].columns"},
      {rules(R"("references": [["f", ["a"], "d", ["b"]], ["f", ["a"], "d", ["b"]]])"), kDuplicate,
       "Reference rule name `f` is empty or duplicated", "$.dataset_rules.references[1].name"},
      {rules(R"("references": [["", [], "", []]])"), kDuplicate, "Reference rule name `` is empty or duplicated",
       "$.dataset_rules.references[0].name"},
      {rules(R"("references": [["f", [], "", []]])"), kJson,
       "A reference rule must name the reference dataset it binds to", "$.dataset_rules.references[0].reference"},
      {rules(R"("references": [["f", [], "d", []]])"), kJson, "A reference rule requires at least one local key column",
       "$.dataset_rules.references[0].columns"},
      {rules(R"("references": [["f", ["a", "a"], "d", ["x"]]])"), kJson,
       "A reference rule pairs key columns by position, so both sides need equal lengths",
       "$.dataset_rules.references[0].reference_columns"},
      {rules(R"("references": [["f", ["a", "a"], "d", ["x", "y"]]])"), kJson, "A reference key repeats a local column",
       "$.dataset_rules.references[0].columns"},
      {rules(R"("references": [["f", ["a", "b"], "d", ["x", "x"]]])"), kJson,
       "A reference key repeats a reference column", "$.dataset_rules.references[0].reference_columns"},
      // Row rules are checked before the dataset rules.
      {v2("\"row_rules\": [" + row_rule("", true, false, false) + R"(], "dataset_rules": {"null_ratio": {"c": {"min": 2}}})"),
       kDuplicate, "Row rule name `` is empty or duplicated", "$.row_rules[0].name"},
  };
  expect_contract_errors(cases);
  // The limits are inclusive: -0.0 compares equal to zero and so is not below the range, and a
  // minimum equal to the maximum is allowed.
  for (const char* ok : {R"("null_ratio": {"c": {"min": -0.0, "max": 0}})", R"("null_ratio": {"c": {"min": 1, "max": 1}})",
                         R"("composite_unique": [["k", ["a", "a"]]])"}) {
    SCOPED_TRACE(ok);
    EXPECT_NO_THROW(parse_contract_document(rules(ok)));
  }
}

// Reads one contract that combines the features the other tests take singly, and checks samples of
// the result. It guards against rule kinds or spellings that work alone but fail side by side.
TEST(ContractV2, RealisticContractWithEveryKind) {
  // Equivalent spellings are mixed on purpose. Column types appear as a plain name, as an object
  // with the name as its key, as an object with a name member, and as an array. The sides of a
  // comparison appear both as an object with a column member and as a one-element array. The when
  // part of conditional_unique is an array, whereas the one in the row rule is an object.
  const char* text = R"({
    "version": "quorvalent.contract.v2",
    "status": "active",
    "max_findings": 250,
    "suggested_from": {"quorvalent_version": "0.7.2", "dataset_fingerprint": "qv-fp-v1:ab", "rows_observed": 1000,
                       "uniqueness_inferred": true, "review": [{"column": "ts", "reason": "timestamp_range_omitted"}]},
    "columns": {
      "order_id": {"type": "int64", "required": true, "not_null": true, "unique": true, "min": 1},
      "status": {"type": {"utf8": null}, "allowed": ["open", "closed", "open"], "min_length": 1, "max_length": 16},
      "amount": {"type": {"name": "decimal128", "precision": 12, "scale": 2}, "min": "0.00", "max": 1e6},
      "ts": {"type": ["timestamp", "us", "UTC"], "not_null": true},
      "score": {"type": "float64", "nan": "reject"},
      "code": {"pattern": "^[A-Z]{3}$"}
    },
    "row_rules": [
      {"name": "shipped_after_ordered", "compare": {"left": {"column": "shipped"}, "op": "gte",
                                                    "right": {"column": "ordered"}, "nulls": "skip"}},
      {"name": "closed_has_amount", "when": {"left": ["status"], "op": "eq", "right": ["closed"]},
       "assert": {"column": "amount", "not_null": true, "min": 0.01}}
    ],
    "dataset_rules": {
      "row_count": {"min": 1, "max": 1000000},
      "monotonicity": [{"name": "ts_up", "column": "ts", "direction": "increasing", "nulls": "reject"}],
      "gap_detection": [{"name": "ts_gaps", "column": "ts", "expected_step": 60000000, "tolerance": 1000, "max_gaps": 3}],
      "mutually_exclusive": [{"name": "one_contact", "columns": ["email", "phone"], "mode": "exactly_one"}],
      "sum": [{"name": "total", "column": "amount", "min": "0", "max": 1e9}],
      "mean": [{"name": "avg_score", "column": "score", "min": 0, "max": 1}],
      "std_dev": [{"name": "sd_score", "column": "score", "max": 0.5}],
      "composite_unique": [{"name": "order_line", "columns": ["order_id", "line"], "nulls": "reject"}],
      "conditional_unique": [{"name": "open_unique", "columns": ["customer"],
                              "when": [["status"], "eq", ["open"]]}],
      "row_count_delta": [{"name": "growth", "against_reference": "yesterday", "min_ratio": 0.9, "max_ratio": 1.5}],
      "balance_equal": [{"name": "ledger", "left_column": "debit", "right_column": "credit", "tolerance": 0.01}],
      "max_dominant_value_ratio": [{"name": "no_dominant_status", "column": "status", "max": 0.95}],
      "references": [{"name": "customer_fk", "columns": ["customer"], "reference": "customers",
                      "reference_columns": ["id"], "nulls": "skip"}],
      "null_ratio": {"email": {"max": 0.2}},
      "distinct_count": {"status": {"min": 1, "max": 10}},
      "distinct_ratio": {"order_id": {"min": 1, "max": 1}}
    }
  })";
  ContractDocument doc = parse_contract_document(text);
  const ContractAstV2& c = doc.v2();
  EXPECT_EQ(c.max_findings, 250u);
  ASSERT_TRUE(c.suggested_from.has_value());
  EXPECT_EQ(c.suggested_from->review.size(), 1u);
  EXPECT_EQ(c.columns.size(), 6u);
  // The bound keeps the spelling from the document and is not expanded to 1000000.
  EXPECT_EQ(c.columns.at("amount").max->text, "1e6");
  // The list has three entries, but open occurs twice and the set keeps it once.
  EXPECT_EQ(c.columns.at("status").allowed->size(), 2u);
  // The array form assigns its parts by position, so the third entry must arrive as the timezone.
  EXPECT_EQ(describe_type_ast(*c.columns.at("ts").type), "Parameterized(Timestamp { unit: Us, timezone: Some(\"UTC\") })");
  EXPECT_EQ(c.row_rules.size(), 2u);
  const DatasetRulesAst& d = c.dataset_rules;
  EXPECT_EQ(d.row_count->max, 1000000u);
  // The document holds one entry for each of these containers, which gives 15. The row_count rule
  // is a single value and not a container, so it is checked separately above. Adding an entry to
  // the text or a new container to this sum means changing the expected number as well.
  size_t kinds = d.monotonicity.size() + d.gap_detection.size() + d.mutually_exclusive.size() + d.sum.size() +
                 d.mean.size() + d.std_dev.size() + d.composite_unique.size() + d.conditional_unique.size() +
                 d.row_count_delta.size() + d.balance_equal.size() + d.max_dominant_value_ratio.size() +
                 d.references.size() + d.null_ratio.size() + d.distinct_count.size() + d.distinct_ratio.size();
  EXPECT_EQ(kinds, 15u);
  EXPECT_EQ(d.gap_detection[0].max_gaps, 3u);
  // The operator came from the second position of the array form, so this shows that the positions
  // are mapped to the right members.
  EXPECT_EQ(d.conditional_unique[0].when.op, CompareOp::Eq);
  EXPECT_EQ(d.sum[0].max->text, "1e9");
}

}  // namespace
}  // namespace qv
