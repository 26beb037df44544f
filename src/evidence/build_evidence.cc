/*
 * Builds the evidence record that ties one dataset fingerprint to a contract, its compiled plan
 * and a validation report. There are two routes: `build_evidence` copies from a report struct
 * already in memory, while `assemble_evidence` starts from a data stream and two JSON texts,
 * recomputes the digests and row count, and refuses a report that disagrees. Both start from
 * `evidence_head`, take the four report digests from the report's JSON value, and run
 * `validate_evidence` last, once every field they set is in place.
 */
#include "evidence/build_evidence.h"

#include <utility>

#include "base/error.h"
#include "base/version.h"
#include "contract/contract_digest.h"
#include "contract/contract_document.h"
#include "contract/reader_messages.h"
#include "encoding/fingerprint_stream.h"
#include "evidence/evidence_reader.h"
#include "evidence/report_digests.h"
#include "json/reader.h"
#include "plan/compiled_plan.h"
#include "plan/plan_digest.h"

namespace qv {
namespace {

// A report that is not an object gives null, the same result callers test for a missing member, so
// one check covers both.
const JsonValue* report_member(const JsonValue& report, std::string_view name) {
  return report.is_object() ? report.find(name) : nullptr;
}

// Being [[noreturn]], it lets callers dereference the member right after their check without
// another branch.
[[noreturn]] void refuse_field(std::string_view name, const char* must_be) {
  throw EngineError::invalid_receipt("Validation report field `" + std::string(name) + "` must be " + must_be);
}

// The four report digests, in their fixed order.
void put_report_digests(ResultEvidence& result, const JsonValue& report_value) {
  result.result_digest = digest_validation_result(report_value);
  result.report_digest = digest_validation_report(report_value);
  result.findings_digest = digest_validation_findings(report_value);
  result.metrics_digest = digest_validation_metrics(report_value);
}

EvidenceV2 evidence_head(const DatasetFingerprint& fingerprint) {
  EvidenceV2 evidence;
  evidence.dataset = {fingerprint.version, fingerprint.digest, fingerprint.rows};
  evidence.engine = {std::string(kEvidenceEngineName), kEngineVersion};
  evidence.execution.operation = kEvidenceOperation;
  return evidence;
}

}  // namespace

// Parses the number's text rather than a double, which could not hold 9007199254740993 (2^53 + 1)
// exactly. The initial 0 never escapes: a failed parse throws.
uint64_t read_report_u64(const JsonValue& report, std::string_view name) {
  const JsonValue* member = report_member(report, name);
  uint64_t value = 0;
  if (member == nullptr || !member->is_number() || !parse_plain_u64(member->number_text(), value)) {
    refuse_field(name, "an unsigned integer");
  }
  return value;
}

bool read_report_bool(const JsonValue& report, std::string_view name) {
  const JsonValue* member = report_member(report, name);
  if (member == nullptr || !member->is_bool()) refuse_field(name, "a boolean");
  return member->as_bool();
}

// A missing or non-string member and a differing digest are refused with different messages. The
// comparison is exact, so letter case counts.
void check_report_digest(const JsonValue& report, std::string_view name, std::string_view expected) {
  const JsonValue* member = report_member(report, name);
  if (member == nullptr || !member->is_string()) refuse_field(name, "a digest string");
  if (member->as_string() != expected) {
    throw EngineError::invalid_receipt("Validation report `" + std::string(name) +
                                       "` digest does not match the supplied data contract");
  }
}

// `report` and `report_value` must describe the same report: counts and flags come from the
// struct, the four report digests from the JSON, and nothing here compares the two.
EvidenceV2 build_evidence(const ValidationReport& report, const JsonValue& report_value,
                          const DatasetFingerprint& fingerprint, std::string contract_source_digest) {
  EvidenceV2 evidence = evidence_head(fingerprint);
  evidence.compiled_plan_digest = report.compiled_plan_digest;
  evidence.schema_digest = report.schema_digest;
  put_report_digests(evidence.result, report_value);
  evidence.contract_source_digest = std::move(contract_source_digest);
  evidence.execution.resources = report.resources;
  evidence.result.valid = report.valid;
  evidence.result.violation_count = report.violation_count;
  evidence.result.truncated = report.truncated;
  evidence.result.output_records = report.findings.size();
  validate_evidence(evidence);
  return evidence;
}

EvidenceV2 assemble_evidence(arrow::StreamReader source, std::string_view contract_json,
                             std::string_view report_json) {
  // Declared outside the block so that the plan outlives the parsed contract document, which is
  // released before the stream is read.
  CompiledPlan plan;
  {
    const ContractDocument document = parse_contract_document(contract_json);
    plan = compile_contract(document, source.schema());
  }
  const std::string contract_digest = digest_contract_source(contract_json);
  const std::string plan_digest = digest_compiled_plan(plan);
  const std::string schema_digest = digest_schema(plan);
  // Moves `source` away, so its schema has to be read for the plan before this point.
  const DatasetFingerprint fingerprint = fingerprint_stream(std::move(source), FingerprintVersion::V2);

  const JsonValue report = parse_json(report_json);
  const uint64_t rows = read_report_u64(report, "rows");
  // With 1000 rows fingerprinted and 999 claimed, the report is refused here, before any digest is
  // compared.
  if (rows != fingerprint.rows) {
    throw EngineError::invalid_receipt("Evidence data has " + std::to_string(fingerprint.rows) +
                                       " rows but the validation report claims " + std::to_string(rows));
  }
  const JsonValue* resources = report_member(report, "resources");
  if (resources == nullptr) throw missing_resources_error();

  EvidenceV2 evidence = evidence_head(fingerprint);
  evidence.execution.resources = read_resource_limits_value(*resources);
  const JsonValue* findings = report_member(report, "findings");
  // Without a findings array the result digest below refuses the report.
  evidence.result.output_records = findings != nullptr && findings->is_array() ? findings->as_array().size() : 0;
  // The expected values were computed above from the contract text and the stream's schema. The
  // first mismatch throws, so this order decides which one is reported.
  check_report_digest(report, "contract_source_digest", contract_digest);
  check_report_digest(report, "compiled_plan_digest", plan_digest);
  check_report_digest(report, "schema_digest", schema_digest);
  evidence.result.valid = read_report_bool(report, "valid");
  evidence.result.violation_count = read_report_u64(report, "violation_count");
  evidence.result.truncated = read_report_bool(report, "truncated");
  put_report_digests(evidence.result, report);
  evidence.contract_source_digest = contract_digest;
  evidence.compiled_plan_digest = plan_digest;
  evidence.schema_digest = schema_digest;
  validate_evidence(evidence);
  return evidence;
}

}  // namespace qv
