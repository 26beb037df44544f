/*
 * Gives an evidence record its JSON form and its canonical hash, and checks that its parts agree
 * with each other. The JSON side is built member by member through the put_ helpers, while the
 * canonical side first flattens the nested record with head_fields, so hash_evidence and
 * canonical_evidence_field draw on one field list. Neither side calls validate_evidence: a record
 * that breaks the rules can still be written out, and callers have to run the check themselves. No
 * function keeps state between calls.
 */
#include "evidence/evidence.h"

#include <utility>

#include "base/error.h"
#include "evidence/report_digests.h"
#include "text/unicode.h"

namespace qv {

void put_fingerprint_version(JsonValue& object, FingerprintVersion version) {
  object.set("fingerprint_version", JsonValue::string(fingerprint_version_text(version)));
}

// Keeps the byte order of the digest and writes plain integers, not hex: leading bytes 0x0a 0xff
// come out as 10, 255.
void put_fingerprint_digest(JsonValue& object, const Digest32& digest) {
  JsonValue bytes = JsonValue::array();
  bytes.reserve(digest.size());
  for (uint8_t byte : digest) bytes.push_back(JsonValue::number(static_cast<uint64_t>(byte)));
  object.set("fingerprint_digest", std::move(bytes));
}

namespace {

// The NUL ends the tag inside the hashed bytes, so a longer tag that begins with the same text
// cannot produce the same hash input.
constexpr std::string_view kEvidenceHashDomain = tag_with_nul("quorvalent:evidence:v2");

void put_engine(JsonValue& object, const EngineEvidence& engine) {
  JsonValue value = JsonValue::object();
  value.set("name", JsonValue::string(engine.name));
  value.set("version", JsonValue::string(engine.version));
  object.set("engine", std::move(value));
}

// The limits go inside the `execution` object beside the operation, which is where the strict
// reader looks for them.
void put_execution(JsonValue& object, const ExecutionEvidence& execution) {
  JsonValue value = JsonValue::object();
  value.set("operation", JsonValue::string(execution.operation));
  put_resource_limits(value, execution.resources);
  object.set("execution", std::move(value));
}

void put_result_evidence(JsonValue& object, const ResultEvidence& result) {
  JsonValue value = JsonValue::object();
  value.set("valid", JsonValue::boolean(result.valid));
  value.set("violation_count", JsonValue::number(result.violation_count));
  value.set("output_records", JsonValue::number(result.output_records));
  value.set("truncated", JsonValue::boolean(result.truncated));
  value.set("result_digest", JsonValue::string(result.result_digest));
  value.set("report_digest", JsonValue::string(result.report_digest));
  value.set("findings_digest", JsonValue::string(result.findings_digest));
  value.set("metrics_digest", JsonValue::string(result.metrics_digest));
  object.set("result", std::move(value));
}

// Feeds both canonical writers, so a field added to EvidenceV2 but not copied here stays out of
// the evidence hash. The schema tag is not copied; its enum has a single value, so it cannot tell
// two records apart.
EvidenceHeadFields head_fields(const EvidenceV2& evidence) {
  EvidenceHeadFields head;
  head.fingerprint_version = evidence.dataset.fingerprint_version;
  head.fingerprint_digest = evidence.dataset.fingerprint_digest;
  head.rows = evidence.dataset.rows;
  head.contract_source_digest = evidence.contract_source_digest;
  head.compiled_plan_digest = evidence.compiled_plan_digest;
  head.schema_digest = evidence.schema_digest;
  head.engine_name = evidence.engine.name;
  head.engine_version = evidence.engine.version;
  head.operation = evidence.execution.operation;
  head.resources = evidence.execution.resources;
  head.result = evidence.result;
  return head;
}

[[noreturn]] void refuse(const char* message) { throw EngineError::invalid_receipt(message); }

}  // namespace

// The order of the set calls follows the record, not the output: members come out sorted by name.
JsonValue evidence_to_value(const EvidenceV2& evidence) {
  JsonValue dataset = JsonValue::object();
  put_fingerprint_version(dataset, evidence.dataset.fingerprint_version);
  put_fingerprint_digest(dataset, evidence.dataset.fingerprint_digest);
  dataset.set("rows", JsonValue::number(evidence.dataset.rows));

  JsonValue document = JsonValue::object();
  document.set("schema", JsonValue::string(std::string(enum_text(evidence.schema))));
  document.set("dataset", std::move(dataset));
  document.set("contract_source_digest", JsonValue::string(evidence.contract_source_digest));
  document.set("compiled_plan_digest", JsonValue::string(evidence.compiled_plan_digest));
  document.set("schema_digest", JsonValue::string(evidence.schema_digest));
  put_engine(document, evidence.engine);
  put_execution(document, evidence.execution);
  put_result_evidence(document, evidence.result);
  return document;
}

Digest32 hash_evidence(const EvidenceV2& evidence) {
  std::string canonical;
  // Only the canonical writing can be relabelled: an EngineError raised there leaves as
  // InvalidReceipt with the text of the first error, so a record that cannot be written
  // canonically is reported like one that fails validation.
  try {
    CanonicalWriter writer;
    canonical_begin_map(writer);
    canonical_evidence_members(writer, head_fields(evidence));
    canonical_end_map(writer);
    canonical = writer.take_bytes();
  } catch (const EngineError& error) {
    throw EngineError::invalid_receipt(error_message(error));
  }
  Blake3Hasher hasher;
  // The domain tag has to go in before the document; swapping the two updates would change every
  // evidence hash.
  hasher.update(kEvidenceHashDomain);
  hasher.update(canonical);
  return hasher.finalize();
}

// Unlike hash_evidence, this opens no map of its own and lets an EngineError through unchanged,
// since both belong to the caller's document.
void canonical_evidence_field(CanonicalWriter& writer, const EvidenceV2& evidence) {
  canonical_evidence_head(writer, head_fields(evidence));
}

void validate_evidence(const EvidenceV2& evidence) {
  if (evidence.dataset.fingerprint_version != FingerprintVersion::V2) {
    refuse("V2 evidence requires the V2 dataset fingerprint");
  }
  // Contract and plan digests may carry either of two prefixes, the schema digest just one. These
  // checks look at the digest text alone; nothing is recomputed from a contract, plan or report.
  check_digest_text_either(evidence.contract_source_digest, "qv-contract-v1:", "qv-contract-v2:", "contract source");
  check_digest_text_either(evidence.compiled_plan_digest, "qv-plan-v1:", "qv-plan-v2:", "compiled plan");
  check_digest_text(evidence.schema_digest, "qv-schema-v1:", "schema");
  const ResultEvidence& result = evidence.result;
  check_digest_text(result.result_digest, "qv-result-v1:", "validation result");
  check_digest_text(result.report_digest, "qv-report-v1:", "validation report");
  check_digest_text(result.findings_digest, "qv-findings-v1:", "validation findings");
  check_digest_text(result.metrics_digest, "qv-metrics-v1:", "validation metrics");
  // The name must match exactly, while the version is trimmed only for this test: "  " is refused,
  // and " 1 " passes and stays as it is in the record.
  if (evidence.engine.name != kEvidenceEngineName || trim_white_space(evidence.engine.version).empty()) {
    refuse("Evidence engine must be `quorvalent` with a non-empty version");
  }
  if (evidence.execution.operation != kEvidenceOperation) refuse("V2 evidence supports only the `check` operation");
  if (result.valid != (result.violation_count == 0)) refuse("Evidence validity must equal a zero violation count");
  if (result.output_records > result.violation_count) refuse("Evidence output records exceed the violation count");
  if (result.output_records > evidence.execution.resources.max_samples) {
    refuse("Evidence output records exceed the configured sample limit");
  }
  // The earlier check ensures that output_records is not above violation_count, so "less than"
  // means that some findings were left out. With 5 violations and 3 records kept, truncated must
  // be true; with 5 kept it must be false; with 0 violations the records are 0 too and it must be
  // false.
  if (result.truncated != (result.output_records < result.violation_count)) {
    refuse("Evidence truncation does not match retained output records");
  }
}

}  // namespace qv
