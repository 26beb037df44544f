// A valid evidence document for the evidence tests, and the message of a failing call.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "error_text.h"
#include "evidence/evidence.h"

namespace qv::test {

// Repeats one digit 64 times, the length validate_evidence wants after a digest's prefix; an
// uppercase digit such as 'A' gives a malformed digest.
inline std::string hex64(char digit) { return std::string(64, digit); }

inline EvidenceV2 valid_evidence() {
  EvidenceV2 e;
  e.dataset.fingerprint_version = FingerprintVersion::V2;
  // The 32 bytes run 0, 8, 16 up to 31 * 8 = 248, so each fits a uint8_t and differs from the
  // rest.
  for (size_t i = 0; i < e.dataset.fingerprint_digest.size(); ++i) {
    e.dataset.fingerprint_digest[i] = static_cast<uint8_t>(i * 8);
  }
  e.dataset.rows = 11;
  e.contract_source_digest = "qv-contract-v2:" + hex64('a');
  e.compiled_plan_digest = "qv-plan-v2:" + hex64('b');
  e.schema_digest = "qv-schema-v1:" + hex64('c');
  e.engine = {"quorvalent", "0.7.2"};
  e.execution.operation = "check";
  e.execution.resources = {536870912, 4294967296, 100000, 3};
  // These counts have to agree: 5 violations make the result invalid, 3 kept records fit
  // max_samples 3, and 3 < 5 requires truncated.
  e.result.valid = false;
  e.result.violation_count = 5;
  e.result.output_records = 3;
  e.result.truncated = true;
  e.result.result_digest = "qv-result-v1:" + hex64('1');
  e.result.report_digest = "qv-report-v1:" + hex64('2');
  e.result.findings_digest = "qv-findings-v1:" + hex64('3');
  e.result.metrics_digest = "qv-metrics-v1:" + hex64('4');
  return e;
}


}  // namespace qv::test
