// The evidence of a finished check run, and the evidence of a report produced elsewhere.
//
// build_evidence makes the document for a run that has just ended: the plan and schema digests and the verdict
// come from the run's report, the four report digests from that report's JSON form (with its
// `contract_source_digest`, so the report digest covers exactly the report handed back), the dataset from the
// V2 fingerprint the run folded in batch by batch.
//
// assemble_evidence makes the document for a report supplied as JSON text, without checking the data again:
// it recomputes everything that identifies the data, contract and plan (fingerprint and row count, the three
// digests) and requires the report to agree with them, but takes the verdict, the findings, the metrics and the
// limits from the report as they are. The evidence is only as true as the report it was given. Refusals, in
// the order of the steps: contract and compile errors, fingerprint errors (the stream is read whole first),
// the report text's JSON error, then the report's fields (InvalidReceipt, `resources` as a JSON error with the
// reader's text) and validate_evidence.
//
// Both run validate_evidence before they return; neither keeps anything. Not thread-affine.
#pragma once

#include <string>
#include <string_view>

#include "arrow/stream_reader.h"
#include "encoding/dataset_fingerprint.h"
#include "evidence/evidence.h"
#include "execution/validation_report.h"
#include "json/value.h"

namespace qv {

//! `report_value` is `report` in its JSON form after `contract_source_digest` was added to it.
EvidenceV2 build_evidence(const ValidationReport& report, const JsonValue& report_value,
                          const DatasetFingerprint& fingerprint, std::string contract_source_digest);

//! Reads `source` to its end once.
EvidenceV2 assemble_evidence(arrow::StreamReader source, std::string_view contract_json, std::string_view report_json);

//! "Validation report field `{}` must be an unsigned integer" unless the member is a plain digit run within 64 bits.
uint64_t read_report_u64(const JsonValue& report, std::string_view name);
//! "Validation report field `{}` must be a boolean".
bool read_report_bool(const JsonValue& report, std::string_view name);
//! The member must be a string equal to `expected`: "Validation report `{}` digest does not match the supplied
//! data contract" for another string, "Validation report field `{}` must be a digest string" otherwise.
void check_report_digest(const JsonValue& report, std::string_view name, std::string_view expected);

}  // namespace qv
