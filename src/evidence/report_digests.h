// The four digests that bind an evidence document to a validation report, and the checks of digest texts.
//
// Every digest is taken over the report in its JSON form (the value a check function returns, or the value
// parsed from a report text a caller supplies), never over the engine's in-memory report, so a report written
// with other spacing, member order or number notation (3.0 for 3) digests alike:
//   result    "qv-result-v1:"    over {output_records, truncated, valid, violation_count}, output_records being
//                                the length of `findings` and the other three copied unchanged;
//   report    "qv-report-v1:"    over the whole report;
//   findings  "qv-findings-v1:"  over the member `findings`, whatever its value;
//   metrics   "qv-metrics-v1:"   over the member `metrics`, whatever its value.
// A report of the wrong shape is refused with InvalidReceipt "Validation report is missing `{}`"; a value the
// canonical writer refuses with InvalidReceipt carrying the writer's message.
//
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace qv {

std::string digest_validation_result(const JsonValue& report);
std::string digest_validation_report(const JsonValue& report);
std::string digest_validation_findings(const JsonValue& report);
std::string digest_validation_metrics(const JsonValue& report);

//! Whether `text` is `prefix` followed by exactly 64 lowercase hex digits.
bool has_digest_form(std::string_view text, std::string_view prefix);
//! Accepts `prefix` followed by exactly 64 lowercase hex digits. Refusals (InvalidReceipt), the label in the
//! placeholder: "Evidence {} digest has the wrong prefix", then "Evidence {} digest must contain 64 lowercase
//! hexadecimal characters".
void check_digest_text(std::string_view text, std::string_view prefix, std::string_view label);
//! Accepts either prefix followed by exactly 64 lowercase hex digits; otherwise InvalidReceipt "Evidence {}
//! digest has an unsupported prefix or malformed digest" (one message for both faults).
void check_digest_text_either(std::string_view text, std::string_view first_prefix, std::string_view second_prefix,
                              std::string_view label);

//! InvalidReceipt "Validation report is not a JSON object".
EngineError report_not_object_error();
//! InvalidReceipt "Validation report is missing `resources`".
EngineError missing_resources_error();
//! CorruptData "Partition report is not a JSON object".
EngineError partition_report_not_object_error();

}  // namespace qv
