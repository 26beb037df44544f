/*
 * Maps evidence JSON onto the C++ records through static tables that pair each member name with a
 * field and a value reader. The tables nest: evidence_record() pulls in those for dataset, engine,
 * execution and result, and the execution table pulls in the one for the limits, which
 * read_resource_limits_value also uses alone. Text and parsed values take different entry points
 * but end in the same table, so a member added there is known to both.
 */
#include "evidence/evidence_reader.h"

#include "base/error.h"
#include "contract/strict_reader.h"

namespace qv {
namespace {

// The static is built on the first call, which the language makes thread-safe, and the returned
// reference stays valid afterwards. A function instead of a global also lets other tables use it
// while they are being built, without depending on initialisation order.
const StrictRecord<ResourceLimits>& resource_limits_record() {
  static const StrictRecord<ResourceLimits> record(
      "ResourceLimits", {strict_member("max_memory_bytes", &ResourceLimits::max_memory_bytes, kStrictU64),
                         strict_member("max_temp_bytes", &ResourceLimits::max_temp_bytes, kStrictU64),
                         strict_member("max_output_records", &ResourceLimits::max_output_records, kStrictU64),
                         strict_member("max_samples", &ResourceLimits::max_samples, kStrictUsize)});
  return record;
}

// A version of "v1" is read without complaint, because it is a name of the enum; validate_evidence
// is what refuses it.
const StrictRecord<DatasetEvidence>& dataset_record() {
  static const StrictRecord<DatasetEvidence> record(
      "DatasetEvidence",
      {strict_member("fingerprint_version", &DatasetEvidence::fingerprint_version, StrictTag<FingerprintVersion>{}),
       strict_member("fingerprint_digest", &DatasetEvidence::fingerprint_digest, StrictBytes32{}),
       strict_member("rows", &DatasetEvidence::rows, kStrictU64)});
  return record;
}

const StrictRecord<EngineEvidence>& engine_record() {
  static const StrictRecord<EngineEvidence> record(
      "EngineEvidence", {strict_member("name", &EngineEvidence::name, StrictString{}),
                         strict_member("version", &EngineEvidence::version, StrictString{})});
  return record;
}

// Building this table calls resource_limits_record(), so the inner table is ready first whichever
// reader runs first. The nesting must stay free of cycles, since re-entering a static that is
// still being initialised is undefined behaviour.
const StrictRecord<ExecutionEvidence>& execution_record() {
  static const StrictRecord<ExecutionEvidence> record(
      "ExecutionEvidence", {strict_member("operation", &ExecutionEvidence::operation, StrictString{}),
                            strict_member("resources", &ExecutionEvidence::resources, nested(resource_limits_record()))});
  return record;
}

// Members are read independently of each other: `valid` true beside a violation_count of 3 is
// accepted here and fails later in validate_evidence.
const StrictRecord<ResultEvidence>& result_record() {
  static const StrictRecord<ResultEvidence> record(
      "ResultEvidence", {strict_member("valid", &ResultEvidence::valid, StrictBool{}),
                         strict_member("violation_count", &ResultEvidence::violation_count, kStrictU64),
                         strict_member("output_records", &ResultEvidence::output_records, kStrictU64),
                         strict_member("truncated", &ResultEvidence::truncated, StrictBool{}),
                         strict_member("result_digest", &ResultEvidence::result_digest, StrictString{}),
                         strict_member("report_digest", &ResultEvidence::report_digest, StrictString{}),
                         strict_member("findings_digest", &ResultEvidence::findings_digest, StrictString{}),
                         strict_member("metrics_digest", &ResultEvidence::metrics_digest, StrictString{})});
  return record;
}

// The names must stay the same as those evidence_to_value writes; changing one side alone makes
// the engine's own documents unreadable.
const StrictRecord<EvidenceV2>& evidence_record() {
  static const StrictRecord<EvidenceV2> record(
      "EvidenceV2", {strict_member("schema", &EvidenceV2::schema, StrictTag<EvidenceSchemaTag>{}),
                     strict_member("dataset", &EvidenceV2::dataset, nested(dataset_record())),
                     strict_member("contract_source_digest", &EvidenceV2::contract_source_digest, StrictString{}),
                     strict_member("compiled_plan_digest", &EvidenceV2::compiled_plan_digest, StrictString{}),
                     strict_member("schema_digest", &EvidenceV2::schema_digest, StrictString{}),
                     strict_member("engine", &EvidenceV2::engine, nested(engine_record())),
                     strict_member("execution", &EvidenceV2::execution, nested(execution_record())),
                     strict_member("result", &EvidenceV2::result, nested(result_record()))});
  return record;
}

template <class T>
T from_value(const StrictRecord<T>& record, const JsonValue& value) {
  // Only ReaderError is translated, so callers of the value readers see a refused value as the
  // engine's JSON error; other exceptions pass through as they are.
  try {
    return record.from_value(value);
  } catch (const ReaderError& error) {
    throw EngineError::json(error.message());
  }
}

}  // namespace

const StrictRecord<EvidenceV2>& evidence_strict_record() { return evidence_record(); }

EvidenceV2 read_evidence_text(std::string_view text) {
  StrictText in(text);
  EvidenceV2 evidence = evidence_record().from_text(in);
  // Reading the record stops at its closing bracket; this call refuses what follows it, so a
  // complete document with a second one appended is an error.
  in.finish();
  return evidence;
}

EvidenceV2 read_evidence_value(const JsonValue& value) { return from_value(evidence_record(), value); }

ResourceLimits read_resource_limits_value(const JsonValue& value) {
  return from_value(resource_limits_record(), value);
}

}  // namespace qv
