/*
 * Checks parse_contract_document on version 1 contracts, and with it the path and error builders
 * used for contract faults. Accepted documents are inspected through v1(), and refused ones go
 * through expect_contract_errors, which compares code, message and path. The refusal table also
 * fixes the order of the checks, since a document with several faults reports one of them.
 */
#include "contract/contract_document.h"

#include <gtest/gtest.h>

#include "contract/contract_errors.h"
#include "contract/contract_test_util.h"

namespace qv {
namespace {

using test::ContractErrorCase;
using test::expect_contract_errors;

constexpr ErrorCode kJson = ErrorCode::ContractInvalidJson;
constexpr ErrorCode kUnknown = ErrorCode::ContractUnknownField;

// Builds a document whose first member is the version 1 tag. With empty members the result is an
// object holding the version alone, which is the smallest accepted contract.
std::string v1(std::string_view members) { return test::contract_text("quorvalent.contract.v1", members); }

// Shared by the cases where no version string can be found: a top level that is not an object, a
// missing member, a number or null. A string with the wrong content gets a different message that
// quotes it.
const char* kVersionMessage =
    "Contract version must be a string: use \"quorvalent.contract.v1\" or \"quorvalent.contract.v2\" (not a number)";

TEST(ContractDocument, VersionOneDocuments) {
  // Whitespace after the closing brace is accepted; anything else there is refused as trailing
  // characters.
  ContractDocument doc = parse_contract_document(v1("") + " \t\r\n");
  ASSERT_TRUE(doc.is_v1());
  EXPECT_TRUE(doc.v1().columns.empty());
  // 100 is the default when the member is left out.
  EXPECT_EQ(doc.v1().max_findings, 100u);

  doc = parse_contract_document(v1(R"("max_findings": 0, "columns": {})"));
  // An explicit zero is kept and must not be mistaken for a missing member, which would give 100.
  EXPECT_EQ(doc.v1().max_findings, 0u);
  EXPECT_TRUE(doc.v1().columns.empty());

  // The nan policy is written here as an object with the variant name as its one key and null as
  // its value, which reads the same as the plain string "allow".
  doc = parse_contract_document(v1(R"("max_findings": 18446744073709551615, "columns": {
      "b": {"required": true, "min": 1e3, "allowed": ["y", "x"]}, "a": {"nan": {"allow": null}}})"));
  EXPECT_EQ(doc.v1().max_findings, UINT64_MAX);
  ASSERT_EQ(doc.v1().columns.size(), 2u);
  EXPECT_EQ(doc.v1().columns.at("a").nan, NanPolicy::Allow);
  const RuleAst& b = doc.v1().columns.at("b");
  EXPECT_TRUE(b.required);
  EXPECT_EQ(b.min->text, "1e3");
  EXPECT_EQ(b.allowed, (std::set<std::string>{"x", "y"}));
}

TEST(ContractDocument, RefusalsWithCodesAndPaths) {
  // The version is judged first, then member names and shapes, then values. A status member is
  // reported ahead of alpha although alpha sorts first, and its path is $.version because the cure
  // is a different version tag. Without such a member the first unknown name in byte order is
  // reported. Faults found while reading values carry no path, hence nullptr. The trailing text
  // case gives column 39 because the document takes 37 characters, a blank is the 38th and the
  // second brace is the 39th.
  const ContractErrorCase cases[] = {
      {"", kJson, "Invalid contract JSON: EOF while parsing a value at line 1 column 0", nullptr},
      {v1("") + " {}", kJson, "Invalid contract JSON: trailing characters at line 1 column 39", nullptr},
      {"[]", kJson, kVersionMessage, "$.version"},
      {"{}", kJson, kVersionMessage, "$.version"},
      {R"("quorvalent.contract.v1")", kJson, kVersionMessage, "$.version"},
      {R"({"version": 1})", kJson, kVersionMessage, "$.version"},
      {R"({"version": null})", kJson, kVersionMessage, "$.version"},
      {R"({"version": "Quorvalent.contract.v1"})", kJson, "Unsupported contract version `Quorvalent.contract.v1`",
       "$.version"},
      {R"({"version": " quorvalent.contract.v1"})", kJson, "Unsupported contract version ` quorvalent.contract.v1`",
       "$.version"},
      {v1(R"("zeta": 1, "status": "draft", "alpha": 2)"), kUnknown,
       "The field `status` belongs to V2: set version to \"quorvalent.contract.v2\"; omitted Python versions default "
       "to V1",
       "$.version"},
      {v1(R"("zeta": 1, "alpha": 2)"), kUnknown, "Unknown contract field `alpha`", "$.alpha"},
      {v1(R"("row rules": [])"), kUnknown, "Unknown contract field `row rules`", "$[\"row rules\"]"},
      {v1(R"("columns": null)"), kJson, "Contract field `columns` must be a JSON object", "$.columns"},
      {v1(R"("columns": [])"), kJson, "Contract field `columns` must be a JSON object", "$.columns"},
      {v1(R"("columns": {"b": 5, "a": {"bogus": 1}})"), kUnknown, "Unknown contract field `bogus`",
       "$.columns.a.bogus"},
      {v1(R"("columns": {"a b": []})"), kJson, "Rules for column `a b` must be a JSON object", "$.columns[\"a b\"]"},
      {v1(R"("columns": {"order_id": {"type": "int64"}})"), kUnknown, "Unknown contract field `type`",
       "$.columns.order_id.type"},
      {v1(R"("columns": {"order id": {"min_length": 1}})"), kUnknown, "Unknown contract field `min_length`",
       "$.columns[\"order id\"].min_length"},
      {v1(R"("columns": {"2024": {"Unique": true}})"), kUnknown, "Unknown contract field `Unique`",
       "$.columns[\"2024\"].Unique"},
      {v1(R"("columns": {"": {"x": 1}})"), kUnknown, "Unknown contract field `x`", "$.columns[\"\"].x"},
      {v1(R"("max_findings": -1)"), kJson, "Invalid contract value: invalid number", nullptr},
      {v1(R"("max_findings": 1.5)"), kJson, "Invalid contract value: invalid number", nullptr},
      {v1(R"("max_findings": 1e2)"), kJson, "Invalid contract value: invalid number", nullptr},
      {v1(R"("max_findings": 18446744073709551616)"), kJson, "Invalid contract value: invalid number", nullptr},
      {v1(R"("max_findings": "100")"), kJson, "Invalid contract value: invalid type: string \"100\", expected u64",
       nullptr},
      {v1(R"("max_findings": null)"), kJson, "Invalid contract value: invalid type: null, expected u64", nullptr},
      // Members are read in name order: the column's fault is reported before the one of max_findings.
      {v1(R"("max_findings": "x", "columns": {"a": {"required": 1}})"), kJson,
       "Invalid contract value: invalid type: number, expected a boolean", nullptr},
      {v1(R"("columns": {"b": {"min": true}, "a": {"pattern": 1}})"), kJson,
       "Invalid contract value: invalid type: number, expected a string", nullptr},
  };
  expect_contract_errors(cases);
}

TEST(JsonPath, MemberSteps) {
  struct Case {
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"version", "$.version"},        {"_a1", "$._a1"},         {"order id", "$[\"order id\"]"},
      {"2024", "$[\"2024\"]"},         {"", "$[\"\"]"},          {"a-b", "$[\"a-b\"]"},
      {"q\"b\\", "$[\"q\\\"b\\\\\"]"}, {"\t\n\r\b\f", "$[\"\\t\\n\\r\\b\\f\"]"},
      {"\x01\x1f\x7f", "$[\"\\u0001\\u001f\x7f\"]"},
      {"é", "$[\"é\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(append_json_path("$", c.name), c.path);
  }
}

// The two bound builders repeat the path inside the message and also store it on the error, so
// both places are checked. contract_json_error takes the message first and the path second.
TEST(ContractErrors, BoundBuilders) {
  EngineError e = nonfinite_bound_error("1e400", "$.columns.x.min");
  EXPECT_EQ(e.code(), ErrorCode::ContractInvalidBound);
  EXPECT_EQ(error_message(e), "Invalid bound `1e400` at $.columns.x.min: floating-point bounds must be finite");
  EXPECT_EQ(e.path(), "$.columns.x.min");
  e = invalid_decimal_bound_error("1.234", "$.columns.p.max", "scale exceeds 2");
  EXPECT_EQ(e.code(), ErrorCode::ContractInvalidBound);
  EXPECT_EQ(error_message(e), "Invalid decimal bound `1.234` at $.columns.p.max: scale exceeds 2");
  e = contract_json_error("m", "$.p");
  EXPECT_EQ(e.code(), ErrorCode::ContractInvalidJson);
  EXPECT_EQ(e.path(), "$.p");
}

}  // namespace
}  // namespace qv
