/*
 * Checks the digests taken from a validation report and the checks on the text of a digest.
 * Expected digests are built by hashing hand-written canonical JSON under the same prefix and tag,
 * so a change to the hashed members, their order or the tag shows up as a mismatch. Further tests
 * compare reports that mean the same but are spelled differently, and reports that differ in one
 * finding. Refusals run through one helper that turns a thrown error into its message, with
 * "accepted" standing for no error.
 */
#include "evidence/report_digests.h"

#include <gtest/gtest.h>

#include "evidence_fixture.h"
#include "json/canonical.h"
#include "json/reader.h"

namespace qv {
namespace {

using test::error_text;
using test::hex64;

// Fixes the expected error code to ReceiptInvalid, so the tables below need to hold only messages.
std::string receipt_error(const std::function<void()>& action) {
  return error_text(action, ErrorCode::ReceiptInvalid);
}

// The violation count is 3 but two findings are listed. The two numbers differ on purpose here, so
// a digest that took one for the other would not match.
const char* kReport = R"({"valid": false, "violation_count": 3, "truncated": false, "rows": 7,
  "findings": [{"column": "a", "message": "too small", "row": 1}, {"column": "a", "message": "x", "row": 2}],
  "metrics": {"peak_memory_bytes": 10, "spill_bytes": 0}})";

// The result digest takes valid, violation_count and truncated from the report and adds
// output_records, the length of the findings array. The expected bytes have the members in name
// order and no spaces. The rows and metrics of the report do not appear in them.
TEST(ReportDigests, ResultDigestHashesTheFourMembersOnly) {
  // The hashed bytes of a clean report are fixed by the document format.
  const JsonValue clean = parse_json(R"({"valid": true, "violation_count": 0, "truncated": false, "findings": [],
                                         "rows": 5, "metrics": null})");
  EXPECT_EQ(digest_validation_result(clean),
            digest_canonical_bytes("qv-result-v1:", tag_with_nul("quorvalent:validation-result:v1"),
                                   R"({"output_records":0,"truncated":false,"valid":true,"violation_count":0})"));
  EXPECT_EQ(digest_validation_findings(clean),
            digest_canonical_bytes("qv-findings-v1:", tag_with_nul("quorvalent:validation-findings:v1"), "[]"));
  // Metrics that are present but null are hashed as the text null. A report without the member is
  // refused instead, as the shape test shows.
  EXPECT_EQ(digest_validation_metrics(clean),
            digest_canonical_bytes("qv-metrics-v1:", tag_with_nul("quorvalent:validation-metrics:v1"), "null"));
  EXPECT_EQ(digest_validation_report(clean),
            digest_canonical_bytes("qv-report-v1:", tag_with_nul("quorvalent:validation-report:v1"),
                                   canonical_json_bytes(clean)));
  // Two listed findings give output_records 2, while violation_count stays 3 as the report states
  // it.
  EXPECT_EQ(digest_validation_result(parse_json(kReport)),
            digest_canonical_bytes("qv-result-v1:", tag_with_nul("quorvalent:validation-result:v1"),
                                   R"({"output_records":2,"truncated":false,"valid":false,"violation_count":3})"));
  // valid as a string is hashed as a string.
  EXPECT_NE(digest_validation_result(clean),
            digest_validation_result(parse_json(R"({"valid": "true", "violation_count": 0, "truncated": false,
                                                   "findings": []})")));
}

// Digests must depend on what a report says, not on how it is written. The second text reorders
// members and respells numbers, such as 1e1 for 10 and 7.0 for 7, and all four digests must stay
// equal.
TEST(ReportDigests, FormIndependentAndFindingSensitive) {
  const JsonValue report = parse_json(kReport);
  const JsonValue respelled = parse_json(R"({"metrics":{"spill_bytes":0.0,"peak_memory_bytes":1e1},"rows":7.0,
    "findings":[{"row":1,"message":"too small","column":"a"},{"row":2.0,"message":"x","column":"a"}],
    "truncated":false,"violation_count":3.0,"valid":false})");
  using Digest = std::string (*)(const JsonValue&);
  const Digest all[] = {digest_validation_result, digest_validation_report, digest_validation_findings,
                        digest_validation_metrics};
  for (Digest digest : all) EXPECT_EQ(digest(report), digest(respelled));

  // One message changes while the number of findings stays the same. The result and metrics
  // digests must not move, because neither hashes the text of a finding; the findings and report
  // digests must.
  JsonValue edited = report;
  edited.mutable_find("findings")->mutable_array()[0].set("message", JsonValue::string("too large"));
  EXPECT_EQ(digest_validation_result(report), digest_validation_result(edited));
  EXPECT_EQ(digest_validation_metrics(report), digest_validation_metrics(edited));
  EXPECT_NE(digest_validation_findings(report), digest_validation_findings(edited));
  EXPECT_NE(digest_validation_report(report), digest_validation_report(edited));
}

// Covers reports that lack a member or have the wrong shape. Several cases lack more than one
// member, and the expected message then shows the order of the checks: findings comes first, and
// valid comes before truncated.
TEST(ReportDigests, ShapeRefusals) {
  struct Case {
    const char* report;
    std::string (*digest)(const JsonValue&);
    const char* message;
  };
  // The result digest needs findings to be an array because it counts them. The findings digest
  // needs only the member to exist, so the string "x" is accepted there, and the report digest
  // accepts even a bare number. The value 1e400 is beyond the range of a double, hence the message
  // about infinity.
  const Case cases[] = {
      {"[]", digest_validation_result, "Validation report is missing `findings`"},
      {R"({"findings": {}, "valid": true})", digest_validation_result, "Validation report is missing `findings`"},
      {R"({"findings": "x"})", digest_validation_result, "Validation report is missing `findings`"},
      {R"({"findings": [], "violation_count": 0})", digest_validation_result, "Validation report is missing `valid`"},
      {R"({"findings": [], "valid": true, "violation_count": 0})", digest_validation_result,
       "Validation report is missing `truncated`"},
      {R"({"findings": [], "valid": true, "truncated": false})", digest_validation_result,
       "Validation report is missing `violation_count`"},
      {"3", digest_validation_findings, "Validation report is missing `findings`"},
      {R"({"findings": []})", digest_validation_metrics, "Validation report is missing `metrics`"},
      {R"({"findings": "x", "metrics": 1})", digest_validation_findings, "accepted"},
      {"7", digest_validation_report, "accepted"},
      {R"({"metrics": 1e400})", digest_validation_metrics, "NaN and +/-Infinity are not permitted in JSON"},
  };
  for (const Case& c : cases) {
    // Parsing happens inside the action, so an error raised by the parser is compared in the same
    // way as one raised by the digest.
    EXPECT_EQ(receipt_error([&] { (void)c.digest(parse_json(c.report)); }), c.message) << c.report;
  }
  // These functions return an error object instead of throwing it, so the code and message are
  // read directly.
  EXPECT_EQ(error_message(report_not_object_error()), "Validation report is not a JSON object");
  EXPECT_EQ(error_message(missing_resources_error()), "Validation report is missing `resources`");
  // The partition form carries CorruptPartition, so a caller can tell it from an error with the
  // ReceiptInvalid code by the code alone.
  EXPECT_EQ(partition_report_not_object_error().code(), ErrorCode::CorruptPartition);
  EXPECT_EQ(error_message(partition_report_not_object_error()), "Partition report is not a JSON object");
}

// A digest text is a prefix followed by exactly 64 lowercase hexadecimal characters. With one
// permitted prefix, a wrong prefix and a malformed rest have separate messages.
TEST(ReportDigests, DigestTextChecks) {
  const std::string wrong = "Evidence validation report digest has the wrong prefix";
  const std::string malformed = "Evidence validation report digest must contain 64 lowercase hexadecimal characters";
  struct Case {
    std::string text;
    std::string message;
  };
  // The prefix alone counts as malformed because the prefix matches and no digits follow. Bare
  // digits and an uppercase prefix both count as a wrong prefix, so the comparison is
  // case-sensitive.
  const Case single[] = {
      {"qv-report-v1:" + hex64('f'), "accepted"},
      {"qv-report-v1:" + hex64('F'), malformed},
      {"qv-report-v1:" + std::string(63, 'a'), malformed},
      {"qv-report-v1:" + std::string(65, 'a'), malformed},
      {"qv-report-v1:" + std::string(63, 'a') + "g", malformed},
      {"qv-report-v1:", malformed},
      {"qv-result-v1:" + hex64('a'), wrong},
      {"QV-REPORT-V1:" + hex64('a'), wrong},
      {hex64('a'), wrong},
  };
  for (const Case& c : single) {
    EXPECT_EQ(receipt_error([&] { check_digest_text(c.text, "qv-report-v1:", "validation report"); }), c.message)
        << c.text;
  }
  // With two permitted prefixes there is one message for both kinds of fault, so v3 and a trailing
  // capital A read the same.
  const std::string either = "Evidence contract source digest has an unsupported prefix or malformed digest";
  const Case pair[] = {
      {"qv-contract-v1:" + hex64('0'), "accepted"},
      {"qv-contract-v2:" + hex64('9'), "accepted"},
      {"qv-contract-v3:" + hex64('0'), either},
      {hex64('0'), either},
      {"qv-contract-v2:" + std::string(63, '0') + "A", either},
      {"qv-contract-v1:" + std::string(65, '0'), either},
  };
  for (const Case& c : pair) {
    EXPECT_EQ(receipt_error([&] {
                check_digest_text_either(c.text, "qv-contract-v1:", "qv-contract-v2:", "contract source");
              }),
              c.message)
        << c.text;
  }
}

}  // namespace
}  // namespace qv
