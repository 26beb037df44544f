/*
 * Checks which evidence records validate_evidence accepts, which message each broken rule gives
 * and which rule is reported first, then pins the JSON and hash of a record. The validation tests
 * start from the fixture's valid record, change a few members and compare the text from
 * validation_error with the expected message or "accepted". One table of mutations serves two
 * tests: each entry is applied alone, and a chosen subset is applied in pairs to prove the order
 * of the checks. The table's order therefore matters, as do its names, which the pair test looks
 * up.
 */
#include "evidence/evidence.h"

#include <gtest/gtest.h>

#include <vector>

#include "evidence_fixture.h"
#include "json/canonical.h"
#include "json/writer.h"

namespace qv {
namespace {

using test::hex64;
using test::valid_evidence;

// Expects the code ReceiptInvalid, unlike the reader's refusals, which use ContractInvalidJson: a
// record can be well formed JSON and still break these rules.
std::string validation_error(const EvidenceV2& evidence) {
  return test::error_text([&] { validate_evidence(evidence); }, ErrorCode::ReceiptInvalid);
}

struct Mutation {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; each one
  // edits the record it is given in place.
  void (*apply)(EvidenceV2&);
  const char* message;
};

// Each check failing alone, in check order.
const Mutation kSingleFailures[] = {
    {"v1 fingerprint", [](EvidenceV2& e) { e.dataset.fingerprint_version = FingerprintVersion::V1; },
     "V2 evidence requires the V2 dataset fingerprint"},
    {"contract v3", [](EvidenceV2& e) { e.contract_source_digest = "qv-contract-v3:" + hex64('a'); },
     "Evidence contract source digest has an unsupported prefix or malformed digest"},
    {"plan upper", [](EvidenceV2& e) { e.compiled_plan_digest = "qv-plan-v1:" + hex64('A'); },
     "Evidence compiled plan digest has an unsupported prefix or malformed digest"},
    {"schema prefix", [](EvidenceV2& e) { e.schema_digest = "qv-plan-v2:" + hex64('a'); },
     "Evidence schema digest has the wrong prefix"},
    {"schema upper", [](EvidenceV2& e) { e.schema_digest = "qv-schema-v1:" + hex64('A'); },
     "Evidence schema digest must contain 64 lowercase hexadecimal characters"},
    {"result", [](EvidenceV2& e) { e.result.result_digest = "qv-report-v1:" + hex64('a'); },
     "Evidence validation result digest has the wrong prefix"},
    {"report", [](EvidenceV2& e) { e.result.report_digest = "qv-report-v1:" + hex64('a') + "0"; },
     "Evidence validation report digest must contain 64 lowercase hexadecimal characters"},
    {"findings", [](EvidenceV2& e) { e.result.findings_digest = ""; },
     "Evidence validation findings digest has the wrong prefix"},
    {"metrics", [](EvidenceV2& e) { e.result.metrics_digest = "qv-metrics-v1:" + std::string(63, 'a'); },
     "Evidence validation metrics digest must contain 64 lowercase hexadecimal characters"},
    {"engine case", [](EvidenceV2& e) { e.engine.name = "Quorvalent"; },
     "Evidence engine must be `quorvalent` with a non-empty version"},
    {"version spaces", [](EvidenceV2& e) { e.engine.version = "  \t "; },
     "Evidence engine must be `quorvalent` with a non-empty version"},
    {"version nbsp", [](EvidenceV2& e) { e.engine.version = "\u00a0"; },
     "Evidence engine must be `quorvalent` with a non-empty version"},
    {"version ideographic space", [](EvidenceV2& e) { e.engine.version = "\u3000\u2028"; },
     "Evidence engine must be `quorvalent` with a non-empty version"},
    {"operation", [](EvidenceV2& e) { e.execution.operation = "diff"; },
     "V2 evidence supports only the `check` operation"},
    {"valid with violations", [](EvidenceV2& e) { e.result.valid = true; },
     "Evidence validity must equal a zero violation count"},
    {"invalid without violations",
     [](EvidenceV2& e) {
       // Clearing the violations alone would leave 3 records above 0 violations and a truncated
       // flag that no longer fits. Zeroing all three keeps those rules satisfied, so only valid ==
       // false contradicts the zero count.
       e.result.violation_count = 0;
       e.result.output_records = 0;
       e.result.truncated = false;
     },
     "Evidence validity must equal a zero violation count"},
    {"more records than violations",
     [](EvidenceV2& e) {
       // The 3 kept records now exceed both the 2 violations and the 1 sample, so the expected
       // message also fixes that the violation count is compared first.
       e.result.violation_count = 2;
       e.execution.resources.max_samples = 1;
     },
     "Evidence output records exceed the violation count"},
    {"more records than samples", [](EvidenceV2& e) { e.execution.resources.max_samples = 2; },
     "Evidence output records exceed the configured sample limit"},
    {"truncated false", [](EvidenceV2& e) { e.result.truncated = false; },
     "Evidence truncation does not match retained output records"},
    {"truncated with all kept",
     [](EvidenceV2& e) {
       // With 3 violations and 3 kept records nothing was dropped, yet truncated is still true
       // from the fixture.
       e.result.violation_count = 3;
     },
     "Evidence truncation does not match retained output records"},
};

TEST(Evidence, EachCheckAlone) {
  // The untouched record has to pass first; otherwise a message below could come from the fixture
  // and not from the mutation.
  EXPECT_EQ(validation_error(valid_evidence()), "accepted");
  for (const Mutation& m : kSingleFailures) {
    // A fresh record for each entry keeps one mutation from leaking into the next.
    EvidenceV2 e = valid_evidence();
    m.apply(e);
    EXPECT_EQ(validation_error(e), m.message) << m.name;
  }
}

// Proves the order of the checks pair by pair: 13 names give 13 * 12 / 2 = 78 combinations, each
// of which must report the check listed first.
TEST(Evidence, EarlierCheckWins) {
  // Mutations of distinct members, one per check: with any two applied, the earlier check is reported.
  const char* disjoint[] = {"v1 fingerprint", "contract v3", "plan upper", "schema prefix", "result", "report",
                            "findings", "metrics", "engine case", "operation", "valid with violations",
                            "more records than samples", "truncated false"};
  std::vector<const Mutation*> chosen;
  for (const char* name : disjoint) {
    for (const Mutation& m : kSingleFailures) {
      // The outer loop runs over the names, so chosen follows the order of disjoint, which must be
      // the order of the checks. The pointers stay valid because the table is static.
      if (std::string(m.name) == name) chosen.push_back(&m);
    }
  }
  // Catches a renamed or removed mutation, which would otherwise drop out of the pairs unnoticed.
  ASSERT_EQ(chosen.size(), std::size(disjoint));
  for (size_t i = 0; i < chosen.size(); ++i) {
    for (size_t j = i + 1; j < chosen.size(); ++j) {
      EvidenceV2 e = valid_evidence();
      // The later check's mutation goes in first. Since the two touch different members, neither
      // undoes the other and both faults are present when the record is validated.
      chosen[j]->apply(e);
      chosen[i]->apply(e);
      EXPECT_EQ(validation_error(e), chosen[i]->message) << chosen[i]->name << " + " << chosen[j]->name;
    }
  }
  // A V1 document is refused before its digests are looked at, even when all of them are malformed.
  EvidenceV2 e = valid_evidence();
  e.dataset.fingerprint_version = FingerprintVersion::V1;
  e.contract_source_digest = e.compiled_plan_digest = e.schema_digest = "x";
  e.result.result_digest = e.result.report_digest = e.result.findings_digest = e.result.metrics_digest = "";
  EXPECT_EQ(validation_error(e), "V2 evidence requires the V2 dataset fingerprint");
}

// Walks the edges of the four count rules: valid equals zero violations, records stay within the
// violations, records stay within the samples, and truncated equals records < violations.
TEST(Evidence, CountBoundaries) {
  struct Case {
    bool valid;
    uint64_t violations, records, samples;
    bool truncated;
    const char* message;
  };
  // Keeping nothing is allowed: 4 violations with a limit of 0 pass as long as truncated is true.
  // Equality passes as well, so 3 records of 3 violations with 3 samples are accepted untruncated.
  // In the row 5, 3, 2 the flag is right, since 3 < 5, but 3 records exceed 2 samples. The last
  // row shows that the largest uint64_t values are compared without overflow.
  const Case cases[] = {
      {true, 0, 0, 0, false, "accepted"},
      {false, 4, 0, 0, true, "accepted"},
      {false, 4, 0, 0, false, "Evidence truncation does not match retained output records"},
      {false, 4, 1, 0, true, "Evidence output records exceed the configured sample limit"},
      {false, 3, 3, 3, false, "accepted"},
      {false, 3, 3, 5, true, "Evidence truncation does not match retained output records"},
      {true, 0, 0, 5, true, "Evidence truncation does not match retained output records"},
      {false, 5, 3, 2, true, "Evidence output records exceed the configured sample limit"},
      {false, UINT64_MAX, UINT64_MAX, UINT64_MAX, false, "accepted"},
  };
  for (const Case& c : cases) {
    EvidenceV2 e = valid_evidence();
    e.result.valid = c.valid;
    e.result.violation_count = c.violations;
    e.result.output_records = c.records;
    // The sample limit sits with the execution's resources, not with the result, so a case has to
    // set both parts of the record.
    e.execution.resources.max_samples = c.samples;
    e.result.truncated = c.truncated;
    EXPECT_EQ(validation_error(e), c.message) << c.violations << " " << c.records << " " << c.samples;
  }
}

// Fixes the exact JSON text and the hash recipe, so that a renamed member, another order or a
// different prefix cannot change stored hashes unnoticed.
TEST(Evidence, ValueFormAndHash) {
  EvidenceV2 e = valid_evidence();
  e.dataset.rows = (uint64_t{1} << 53) + 1;  // exact in the value, rounded in the canonical form
  const JsonValue value = evidence_to_value(e);
  // Member names come out sorted at every level, not in declared order, and the digest is written
  // as an array of 32 numbers.
  const std::string expected_text =
      R"({"compiled_plan_digest":"qv-plan-v2:)" + hex64('b') + R"(","contract_source_digest":"qv-contract-v2:)" +
      hex64('a') +
      R"(","dataset":{"fingerprint_digest":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,)"
      R"(160,168,176,184,192,200,208,216,224,232,240,248],"fingerprint_version":"v2","rows":9007199254740993},)"
      R"("engine":{"name":"quorvalent","version":"0.7.2"},"execution":{"operation":"check","resources":)"
      R"({"max_memory_bytes":536870912,"max_output_records":100000,"max_samples":3,"max_temp_bytes":4294967296}},)"
      R"("result":{"findings_digest":"qv-findings-v1:)" + hex64('3') + R"(","metrics_digest":"qv-metrics-v1:)" +
      hex64('4') + R"(","output_records":3,"report_digest":"qv-report-v1:)" + hex64('2') +
      R"(","result_digest":"qv-result-v1:)" + hex64('1') +
      R"(","truncated":true,"valid":false,"violation_count":5},"schema":"quorvalent.evidence.v2",)"
      R"("schema_digest":"qv-schema-v1:)" + hex64('c') + R"("})";
  EXPECT_EQ(write_json_text(value), expected_text);

  Blake3Hasher hasher;
  // The length is given because the prefix ends in a zero byte: 22 characters plus that byte make
  // 23. Without it the view would stop at the zero and the hash would differ.
  hasher.update(std::string_view("quorvalent:evidence:v2\0", 23));
  // The hash covers the canonical bytes, not the text compared above; for this row count the two
  // differ.
  hasher.update(canonical_json_bytes(value));
  EXPECT_EQ(hash_evidence(e), hasher.finalize());
  // 2^53 + 1 = 9007199254740993 has no exact double, so the canonical form holds 9007199254740992,
  // while the plain text keeps the final 3.
  EXPECT_NE(canonical_json_bytes(value).find("\"rows\":9007199254740992"), std::string::npos);

  EvidenceV2 other = e;
  // One changed character in the engine version must be enough to give another hash.
  other.engine.version = "0.7.3";
  EXPECT_NE(hash_evidence(other), hash_evidence(e));
}

}  // namespace
}  // namespace qv
